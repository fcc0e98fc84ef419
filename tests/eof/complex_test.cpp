// Complex EOFs on waves whose analytic signal, modes and PCs are worked out
// by hand, in both forms, and the statuses of bad arguments.
#include "eof/eof_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

namespace {

using cpx = std::complex<double>;

// nx points x_j(t) = cos(pi t / 2 - j pi / 2), 4 samples: whole cycles, so
// (no padding) z_j(t) = exp(i (pi t / 2 - j pi / 2)) = (-i)^j z_0(t). Rank 1:
// v_j = i^j / sqrt(nx) (v_0 real and positive, the first of equal
// magnitudes), pc(t) = sqrt(nx) z_0(t), eigenvalue nx * 4 / 3 = the total.
struct Wave {
    // Four samples at a quarter turn each make one whole cycle; the data and PC vectors are sized
    // for this count, so a change of nt needs a change there too.
    int nx, nt = 4;
    std::vector<double> data;
    std::vector<double> eigenvalues = std::vector<double>(1);
    std::vector<cpx> patterns, pcs;
    double totvar = 0.0;
    // Holds pointers into the vectors and to totvar of this same object. A Wave must therefore not
    // be copied: the copy's p would still read and write the original's arrays.
    geomodes_eof_problem p{};

    explicit Wave(int points, int threads)
        : nx(points), data(std::size_t(points) * 4), patterns(std::size_t(points)), pcs(4) {
        // One column per sample, points running fastest. For nx = 2 the columns are (1, 0), (0,
        // 1), (-1, 0), (0, -1) up to rounding, so each row sums to zero over the cycle.
        for (int t = 0; t < nt; ++t)
            for (int j = 0; j < nx; ++j)
                data[std::size_t(j + t * nx)] = std::cos(M_PI * t / 2 - j * M_PI / 2);
        p.nx = nx;
        p.nt = nt;
        p.nmodes = 1;
        p.data = data.data();
        p.lddata = nx;
        // Each point's mean over the cycle is already 0, so centring changes nothing but rounding.
        // With ddof 1 the divisor is 3: a point has |z| = 1 in 4 samples, hence 4 / 3 per point.
        p.center = 1;
        p.ddof = 1;
        p.nthreads = threads;
        p.eigenvalues = eigenvalues.data();
        // std::complex<double> is laid out as two doubles, real part first, which permits the
        // cast. The leading dimensions still count complex elements, so ldvec is nx and not 2 nx.
        p.eigenvectors = reinterpret_cast<double*>(patterns.data());
        p.ldvec = nx;
        p.princomp = reinterpret_cast<double*>(pcs.data());
        p.ldpc = nt;
        p.totvar = &totvar;
    }
};

TEST(ComplexEof, WaveModesWorkedOutByHand) {
    // 2 points: products between points; 5: between samples.
    for (int nx : {2, 5}) {
        for (int threads : {1, 2}) {
            Wave w(nx, threads);
            ASSERT_EQ(geomodes_eof_complex(&w.p, GEOMODES_EOF_PADDING_NONE, 0.0),
                      GEOMODES_EOF_SUCCESS);
            const double tol = 1e-14;
            EXPECT_NEAR(w.eigenvalues[0], nx * 4.0 / 3.0, tol * nx);
            EXPECT_NEAR(w.totvar, nx * 4.0 / 3.0, tol * nx);
            cpx power(1.0, 0.0);
            // power steps through i^j, that is 1, i, -1, -i, 1. For nx = 2 the expected pattern is
            // (1, i) / sqrt(2).
            for (int j = 0; j < nx; ++j, power *= cpx(0.0, 1.0)) {
                EXPECT_NEAR(std::abs(w.patterns[j] - power / std::sqrt(double(nx))), 0.0, tol)
                    << nx << " " << j;
            }
            // Compared exactly: the element that fixes the phase must have no imaginary part at
            // all, not merely one within tol.
            EXPECT_EQ(w.patterns[0].imag(), 0.0);
            for (int t = 0; t < 4; ++t) {
                const cpx want = std::sqrt(double(nx)) * std::exp(cpx(0.0, M_PI * t / 2));
                EXPECT_NEAR(std::abs(w.pcs[t] - want), 0.0, tol * nx) << nx << " " << t;
            }
        }
    }
}

TEST(ComplexEof, BadArgumentsGiveTheirStatus) {
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // each receives all three arguments and changes one of them.
        void (*spoil)(geomodes_eof_problem&, int&, double&);
        int status;
    };
    // Each row spoils one thing in a valid 2 by 4 problem: 3 modes exceed min(2, 4) = 2, lddata 1
    // is below nx = 2, ldpc 3 is below nt = 4, and ddof 4 leaves a divisor of 0.
    const Case cases[] = {
        {[](geomodes_eof_problem& p, int&, double&) { p.nmodes = 3; },
         GEOMODES_EOF_ERR_TOO_MANY_MODES},
        {[](geomodes_eof_problem& p, int&, double&) { p.nmodes = 0; }, GEOMODES_EOF_ERR_NO_MODES},
        {[](geomodes_eof_problem& p, int&, double&) { p.lddata = 1; }, GEOMODES_EOF_ERR_LDDATA},
        {[](geomodes_eof_problem& p, int&, double&) { p.ldpc = 3; }, GEOMODES_EOF_ERR_LDPC},
        {[](geomodes_eof_problem& p, int&, double&) { p.princomp = nullptr; },
         GEOMODES_EOF_ERR_NULL},
        {[](geomodes_eof_problem& p, int&, double&) {
             p.data32 = reinterpret_cast<const float*>(p.data);
         },
         GEOMODES_EOF_ERR_TWO_DATA},
        {[](geomodes_eof_problem& p, int&, double&) { p.ddof = 4; }, GEOMODES_EOF_ERR_DDOF},
        {[](geomodes_eof_problem&, int& padding, double&) { padding = 2; },
         GEOMODES_EOF_ERR_OPTION},
        {[](geomodes_eof_problem&, int&, double& decay) { decay = NAN; }, GEOMODES_EOF_ERR_OPTION},
    };
    for (const Case& c : cases) {
        Wave w(2, 1);
        int padding = GEOMODES_EOF_PADDING_EXP;
        double decay = 0.01;
        c.spoil(w.p, padding, decay);
        EXPECT_EQ(geomodes_eof_complex(&w.p, padding, decay), c.status);
    }
    EXPECT_EQ(geomodes_eof_complex(nullptr, 0, 0.0), GEOMODES_EOF_ERR_NULL);
    Wave w(5, 1);
    // The flag is already raised when the call begins, so a valid problem must come back as
    // cancelled.
    const int stop = 1;
    w.p.cancel = &stop;
    EXPECT_EQ(geomodes_eof_complex(&w.p, 0, 0.0), GEOMODES_EOF_CANCELLED);
    // A NaN at a point of nonzero weight, in both forms.
    for (int nx : {2, 5}) {
        Wave v(nx, 1);
        // Element 1 is the second point in the first sample. p carries no weights here, so no
        // point is exempt from the check.
        v.data[1] = NAN;
        EXPECT_EQ(geomodes_eof_complex(&v.p, 0, 0.0), GEOMODES_EOF_ERR_NOT_FINITE) << nx;
    }
}

// Big enough for the passes to run in several shares, in both forms.
TEST(ComplexEof, SameBitsOnAnyThreadCount) {
    struct Size {
        int nx, nt;
    };
    // 8000 points exceed 60 samples, which gives products between samples; 150 points against 2000
    // samples give products between points.
    for (const Size size : {Size{8000, 60}, Size{150, 2000}}) {
        const int nx = size.nx, nt = size.nt, k = 3;
        std::mt19937_64 rng(7);
        std::normal_distribution<double> normal;
        std::vector<double> data(std::size_t(nx) * nt);
        // Filled once per size, outside the loop over threads, so that the runs compared below
        // read identical data.
        for (double& v : data)
            v = normal(rng);
        std::vector<double> first;
        for (int threads : {1, 2, 3}) {
            // Two doubles per complex element, hence the factor 2; the eigenvalues are real and
            // need k doubles.
            std::vector<double> values(k), patterns(2 * std::size_t(nx) * k),
                pcs(2 * std::size_t(nt) * k);
            geomodes_eof_problem p{};
            p.nx = nx;
            p.nt = nt;
            p.nmodes = k;
            p.data = data.data();
            p.lddata = nx;
            p.center = 1;
            p.ddof = 1;
            p.nthreads = threads;
            p.eigenvalues = values.data();
            p.eigenvectors = patterns.data();
            p.ldvec = nx;
            p.princomp = pcs.data();
            p.ldpc = nt;
            ASSERT_EQ(geomodes_eof_complex(&p, GEOMODES_EOF_PADDING_EXP, 0.01),
                      GEOMODES_EOF_SUCCESS);
            // Eigenvalues, patterns and PCs are joined into one array so that a single comparison
            // covers them.
            std::vector<double> all(values);
            all.insert(all.end(), patterns.begin(), patterns.end());
            all.insert(all.end(), pcs.begin(), pcs.end());
            // The run on one thread comes first and becomes the reference. memcmp is stricter than
            // ==, since it also tells 0.0 from -0.0.
            if (first.empty())
                first = all;
            else
                EXPECT_EQ(std::memcmp(all.data(), first.data(), sizeof(double) * all.size()), 0)
                    << nx << " " << threads;
        }
    }
}

} // namespace
