// The EOF core against a long-double Jacobi reference, against deof_ bit for
// bit where the two promise that, its stages composed over blocks, and every
// status it returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "eof/core_fixture.hpp"
#include "eof/eof.h"
#include "eof/eof_core.h"
#include "eof/jacobi.hpp"
#include "support/child.hpp"
#include "support/text.hpp"

namespace {

using namespace geomodes::testing;

// Short names for the two scalings: DEOF gives patterns of unit length, while PROJ keeps the
// projection on the unit eigenvector as the series.
constexpr int DEOF = GEOMODES_EOF_SCALING_DEOF, PROJ = GEOMODES_EOF_SCALING_PROJECTION;
constexpr int AUTO = GEOMODES_EOF_DRIVER_AUTO, SPEVX = GEOMODES_EOF_DRIVER_DSPEVX,
              SYEVR = GEOMODES_EOF_DRIVER_DSYEVR;

// ---- the reference ----------------------------------------------------------

struct Reference {
    // Stored column after column without padding, the layout of CoreResult, so that expect_modes
    // can step through both with the same offsets.
    std::vector<LD> values, patterns, pcs, mean; // patterns nx x nm, pcs nt x nm
    LD totvar = 0.0L;
};

// Every output as documented, from the data in long double: D, the matrix,
// Jacobi, then the patterns and series of either scaling.
Reference reference(const std::vector<double>& x, int nx, int nt, int ld, int nm, int icovcor,
                    bool center, const std::vector<double>& w, int scaling) {
    Reference r;
    r.mean.assign(nx, 0.0L);
    // Without centring the loop does not run and the means stay 0, so D below can subtract them in
    // either case.
    for (int i = 0; i < nx && center; ++i) {
        // A point of zero weight may hold NaN; skipping it keeps its mean at 0, the value the core
        // must report for it.
        if (w[i] == 0.0) continue;
        LD s = 0.0L;
        for (int t = 0; t < nt; ++t)
            s += x[i + std::size_t(t) * ld];
        r.mean[i] = s / nt;
    }
    auto D = [&](int i, int t) -> LD {
        // The weight is tested before the data are read: multiplying NaN by 0 would give NaN and
        // spoil each sum the point enters.
        return w[i] == 0.0 ? 0.0L : (LD(x[i + std::size_t(t) * ld]) - r.mean[i]) * LD(w[i]);
    };
    // The matrix takes the smaller dimension. 40 points by 12 samples give order n = 12 with sums
    // of 40 terms; a tie such as 20 by 20 counts as unswitched.
    const bool switched = nx > nt;
    const int n = switched ? nt : nx, terms = switched ? nx : nt;
    // Gives D the same orientation in both forms: p runs over the order of the matrix and k over
    // the terms of a product.
    auto y = [&](int p, int k) { return switched ? D(k, p) : D(p, k); };
    // The division is done in single precision on purpose, before widening. For 28 the factor is
    // 0.0357142873..., not 0.0357142857..., a relative difference of about 4e-8 that the 1e-12
    // tolerance on eigenvalues would not let pass.
    const LD f = LD(1.0f / float(terms - 1));
    const std::vector<LD> S = raw_products(n, terms, y);
    std::vector<LD> A(std::size_t(n) * n);
    // Points of zero weight are left out of a correlation between points.
    auto out = [&](int p) { return icovcor == 1 && !switched && w[p] == 0.0; };
    // A correlation divides by the square roots of two diagonal sums. For a left-out point that
    // sum is 0 and the quotient 0 / 0, so its row and column are set to zero instead.
    for (int q = 0; q < n; ++q)
        for (int p = 0; p < n; ++p)
            A[p + std::size_t(q) * n] =
                icovcor == 0 ? f * S[p + std::size_t(q) * n]
                : out(p) || out(q)
                    ? 0.0L
                    : S[p + std::size_t(q) * n] /
                          std::sqrt(S[p + std::size_t(p) * n] * S[q + std::size_t(q) * n]);
    // A correlation counts 1 for each point that takes part. With 12 points and zero weights at 0,
    // 5 and 10 the total is 9, not 12; between samples nothing is left out and the total is nt.
    for (int p = 0; p < n; ++p)
        r.totvar += icovcor == 0 ? A[p + std::size_t(p) * n] : out(p) ? 0.0L : 1.0L;
    const Eigen e = jacobi(A, n);

    for (int j = 0; j < nm; ++j) {
        r.values.push_back(e.values[j]);
        // u has length n, so it runs over samples in the switched form and over points otherwise.
        // The two branches below bring both to the same v and pc.
        const LD* u = &e.vectors[std::size_t(j) * n];
        // v: the unit eigenvector in point space; pc = D^T v.
        std::vector<LD> v(nx), pc(nt);
        // With covariance the sums S = D^T D satisfy S u = s^2 u, where s = |D u|. Then v = D u /
        // s has unit length and D^T v = S u / s = s u, which saves a second pass over the data.
        if (switched) {
            LD ss = 0.0L;
            for (int i = 0; i < nx; ++i) {
                for (int t = 0; t < nt; ++t)
                    v[i] += D(i, t) * u[t];
                ss += v[i] * v[i];
            }
            const LD s = std::sqrt(ss);
            for (int i = 0; i < nx; ++i)
                v[i] /= s;
            for (int t = 0; t < nt; ++t)
                pc[t] = s * u[t];
        } else {
            // Here u already lies in point space with unit length, so only the series needs a
            // product with the data.
            for (int i = 0; i < nx; ++i)
                v[i] = u[i];
            for (int t = 0; t < nt; ++t)
                for (int i = 0; i < nx; ++i)
                    pc[t] += D(i, t) * v[i];
        }
        // c gathers the squared length after the weights are divided out. That division turns the
        // unit vector v into one whose length is in general not 1, which is why the DEOF scaling
        // has something to move.
        LD c = 0.0L;
        for (int i = 0; i < nx; ++i) {
            // A zero weight cannot be divided out, so the pattern is defined as 0 there.
            v[i] = w[i] == 0.0 ? 0.0L : v[i] / LD(w[i]);
            c += v[i] * v[i];
        }
        // deof_'s scaling: unit patterns, the length moved to the series.
        c = scaling == DEOF ? std::sqrt(c) : 1.0L;
        // Dividing the pattern and multiplying the series by the same c leaves their product
        // unchanged. If the length is 2, the pattern is halved and the series doubled; under PROJ
        // c is 1 and both stay as they are.
        for (int i = 0; i < nx; ++i)
            r.patterns.push_back(v[i] / c);
        for (int t = 0; t < nt; ++t)
            r.pcs.push_back(pc[t] * c);
    }
    return r;
}

// Patterns and series against the reference, each mode's sign taken from
// its pattern; within tol times the largest element of the column.
void expect_modes(const CoreResult& r, const Reference& ref, int nx, int nt, int nm, double tol) {
    for (int j = 0; j < nm; ++j) {
        const double* p = &r.patterns[std::size_t(j) * nx];
        const double* c = &r.pcs[std::size_t(j) * nt];
        const LD* rp = &ref.patterns[std::size_t(j) * nx];
        const LD* rc = &ref.pcs[std::size_t(j) * nt];
        // An eigenvector is determined up to its sign, so the dot product decides whether the two
        // patterns point the same way. pmax and cmax are taken from the reference, not from the
        // result under test.
        LD dot = 0.0L, pmax = 0.0L, cmax = 0.0L;
        for (int i = 0; i < nx; ++i) {
            dot += LD(p[i]) * rp[i];
            pmax = std::max(pmax, std::fabs(rp[i]));
        }
        for (int t = 0; t < nt; ++t)
            cmax = std::max(cmax, std::fabs(rc[t]));
        // One sign serves both the pattern and its series. A series negated without its pattern
        // therefore fails, although each alone would be a valid choice.
        const double sign = dot < 0 ? -1.0 : 1.0;
        for (int i = 0; i < nx; ++i)
            EXPECT_NEAR(sign * p[i], double(rp[i]), tol * double(pmax))
                << "pattern (" << i + 1 << ", " << j + 1 << ")";
        for (int t = 0; t < nt; ++t)
            EXPECT_NEAR(sign * c[t], double(rc[t]), tol * double(cmax))
                << "pc (" << t + 1 << ", " << j + 1 << ")";
    }
}

struct Case {
    const char* name;
    int nx, nt, nmodes, icovcor, center;
    Weights weights;
    // extra_ld adds rows between the columns. planted_field fills them with NaN, so a core that
    // reads past nx gives itself away in the results.
    int scaling, driver, extra_ld;
};

// Lets GoogleTest print a failing case by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class CoreMatchesJacobi : public ::testing::TestWithParam<Case> {};

TEST_P(CoreMatchesJacobi, EveryOutput) {
    const Case c = GetParam();
    const int ld = c.nx + c.extra_ld;
    // The seed follows from the shape, so cases of different size get different noise: 40 by 12
    // uses 7 + 480 = 487.
    std::vector<double> x = planted_field(c.nx, c.nt, ld, 7u + unsigned(c.nx * c.nt));
    // Must come before both runs, because weights_for may also write NaN into x at the points it
    // gives weight 0.
    const std::vector<double> w = weights_for(c.weights, c.nx, x, ld, c.nt);
    // Unit weights are passed as a null pointer, which makes the core take its path without
    // weights, while the reference works with a vector of ones.
    const CoreResult r =
        run_core(x, c.nx, c.nt, ld, c.nmodes, c.icovcor, c.center,
                 c.weights == Weights::unit ? nullptr : w.data(), c.scaling, c.driver);
    ASSERT_EQ(r.status, GEOMODES_EOF_SUCCESS);
    const Reference ref =
        reference(x, c.nx, c.nt, ld, c.nmodes, c.icovcor, c.center != 0, w, c.scaling);

    // Errors of an eigenvalue solver scale with the size of the matrix, so the small eigenvalues
    // are held to a bound set by the largest.
    const double top = double(ref.values[0]);
    for (int j = 0; j < c.nmodes; ++j) {
        EXPECT_NEAR(r.values[j], double(ref.values[j]), 1e-12 * top) << "eigenvalue " << j + 1;
        const double pct = double(ref.values[j] / ref.totvar * 100.0L);
        EXPECT_NEAR(r.variance[j], pct, 1e-10) << "variance " << j + 1;
    }
    EXPECT_NEAR(r.totvar, double(ref.totvar), 1e-12 * double(ref.totvar));
    // Rounding may differ between the core's running sum and the one formed here, hence a
    // tolerance instead of equality.
    EXPECT_NEAR(r.cumvariance.back(), std::accumulate(r.variance.begin(), r.variance.end(), 0.0),
                1e-12);

    expect_modes(r, ref, c.nx, c.nt, c.nmodes, 1e-9);

    for (int i = 0; i < c.nx; ++i) {
        // The means are compared with the reference just when centring was asked for; the rows of
        // zero weight are checked in either case.
        if (c.center) {
            EXPECT_NEAR(r.mean[i], double(ref.mean[i]), 1e-12) << "mean " << i + 1;
        }
        // Exact zeros are required here, even in the cases where the data of these points are NaN.
        if (w[i] == 0.0) {
            EXPECT_EQ(r.mean[i], 0.0);
            for (int j = 0; j < c.nmodes; ++j)
                EXPECT_EQ(r.patterns[i + std::size_t(j) * c.nx], 0.0) << "row " << i + 1;
        }
    }

    // deof_'s progress lines: the mode, the matrix, one per mode, done.
    ASSERT_EQ(r.lines.size(), std::size_t(c.nmodes + 3));
    EXPECT_EQ(r.lines[0], c.nx > c.nt ? " deof: Working in switched mode"
                                      : " deof: Working in unswitched mode");
    // rfind with start 0 can match at the beginning alone, so this is a prefix test. The matrix
    // elements printed after it are not compared here.
    EXPECT_EQ(r.lines[1].rfind(" about to call dspevx, spacked= ", 0), 0u);
    EXPECT_EQ(r.lines.back(), " deof done: returning");
}

// The name of a case becomes part of the test's name, so it must be unique in the table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreMatchesJacobi,
    ::testing::Values(
        // Switched, then unswitched, then the tie; zero weights with NaN data.
        Case{"switched_centred_weighted", 40, 12, 4, 0, 1, Weights::varied, DEOF, SPEVX, 3},
        Case{"switched_zero_weights_projection", 40, 12, 4, 0, 1, Weights::zero_nan, PROJ, SYEVR,
             0},
        Case{"switched_correlation_projection", 40, 12, 3, 1, 1, Weights::zero_nan, PROJ, SPEVX, 1},
        Case{"unswitched_zero_weights_projection", 9, 30, 3, 0, 1, Weights::zero_nan, PROJ, SPEVX,
             2},
        Case{"unswitched_raw_weighted", 9, 30, 3, 0, 0, Weights::varied, DEOF, SYEVR, 0},
        Case{"unswitched_correlation_zero_weights", 12, 30, 3, 1, 1, Weights::zero_nan, DEOF, SPEVX,
             0},
        Case{"tie_correlation_centred", 20, 20, 5, 1, 1, Weights::unit, DEOF, AUTO, 1},
        // Past one packed block of rows (switched) or of samples (unswitched).
        Case{"switched_many_points", 1100, 24, 3, 0, 1, Weights::zero_nan, DEOF, SPEVX, 5},
        Case{"unswitched_many_samples", 24, 600, 3, 0, 1, Weights::zero_nan, PROJ, SYEVR, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- deof_'s bits ----------------------------------------------------------

// Without centring, with deof_'s scaling and its driver, the core repeats
// deof_ bit for bit, weights included, and hands over the lines deof_
// prints after its weights.
TEST(CoreAsDeof, SameBitsAndLines) {
    struct Shape {
        int nx, nt, nm, icovcor;
        bool weighted;
    };
    // 6000 x 20 x 3 is large enough for the switched products to go through
    // panels (held in deof_'s tentpcs); the others are not.
    for (const Shape s : {Shape{700, 37, 5, 0, false}, Shape{700, 37, 4, 1, true},
                          Shape{30, 300, 4, 0, true}, Shape{30, 300, 3, 1, false},
                          Shape{6000, 20, 3, 0, false}, Shape{6000, 20, 3, 1, true}}) {
        SCOPED_TRACE(std::to_string(s.nx) + " x " + std::to_string(s.nt));
        // Not const, and held in named variables, because deof_ takes each of its arguments by
        // address.
        int nx = s.nx, nt = s.nt, nm = s.nm, icovcor = s.icovcor;
        int n = std::min(nx, nt), mx = std::max(nx, nt);
        // The leading dimension is nx without spare rows, since deof_ has no argument for it.
        std::vector<double> x = planted_field(nx, nt, nx, 3u);
        std::vector<double> w =
            weights_for(s.weighted ? Weights::varied : Weights::unit, nx, x, nx, nt);
        // The core has to run before deof_: deof_ leaves the weighted data in x, and a later run
        // would apply the weights a second time. Centring is off because deof_ decomposes the data
        // as they are given.
        const CoreResult core = run_core(x, nx, nt, nx, nm, icovcor, 0, w.data(), DEOF, SPEVX, 2);

        // Workspace of exactly the size the problem needs. The packed triangle takes n (n + 1) / 2
        // elements, 703 for n = 37, and the work arrays hold 8 n doubles and 5 n integers as
        // LAPACK's dspevx requires.
        std::vector<double> ev(nm), vec(std::size_t(nx) * nm), pc(std::size_t(nt) * nm), var(nm),
            cum(nm), sp(std::size_t(n) * (n + 1) / 2), evals(n), evecs(std::size_t(n) * nm),
            rw(8 * std::size_t(n)), tent(std::size_t(mx) * nm);
        std::vector<int> iw(5 * std::size_t(n)), ifail(n);
        ::testing::internal::CaptureStdout();
        deof_(x.data(), &nx, &nt, &nm, &icovcor, ev.data(), vec.data(), pc.data(), var.data(),
              cum.data(), &n, &mx, sp.data(), evals.data(), evecs.data(), rw.data(), iw.data(),
              ifail.data(), tent.data(), w.data());
        std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());

        ASSERT_EQ(core.status, 0);
        // Compares the bytes, so a zero of the other sign counts as a difference, which == on the
        // elements would miss.
        auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
            return a.size() == b.size() &&
                   std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
        };
        EXPECT_TRUE(same(core.values, ev));
        EXPECT_TRUE(same(core.patterns, vec));
        EXPECT_TRUE(same(core.pcs, pc));
        EXPECT_TRUE(same(core.variance, var));
        EXPECT_TRUE(same(core.cumvariance, cum));
        // The core does not report the weights, so this line has no counterpart in core.lines and
        // would shift each later one by a place.
        lines.erase(lines.begin()); // deof_'s own "sqrootweights:" line
        EXPECT_EQ(core.lines, lines);
    }
}

// For large orders AUTO takes DSYEVR: the same eigenpairs to rounding.
TEST(CoreDrivers, AutoForLargeOrdersAgreesWithDspevx) {
    // Fewer points than samples, so the matrix is between points and of order 230. Few modes are
    // asked for, each held to a relative bound of its own below.
    const int nx = 230, nt = 260, nm = 6;
    std::vector<double> x = planted_field(nx, nt, nx, 11u);
    const CoreResult a = run_core(x, nx, nt, nx, nm, 0, 1, nullptr, PROJ, AUTO);
    const CoreResult b = run_core(x, nx, nt, nx, nm, 0, 1, nullptr, PROJ, SPEVX);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    for (int j = 0; j < nm; ++j) {
        EXPECT_NEAR(a.values[j], b.values[j], 1e-12 * b.values[j]);
        // Without weights the PROJ patterns are unit eigenvectors, so a dot product of 1 or -1
        // means the same direction. The absolute value is needed as neither run has had the sign
        // rule applied.
        double dot = 0.0;
        for (int i = 0; i < nx; ++i)
            dot += a.patterns[i + std::size_t(j) * nx] * b.patterns[i + std::size_t(j) * nx];
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9) << "mode " << j + 1;
    }
}

// ---- the stages ------------------------------------------------------------

// The stages over blocks: products between samples over blocks of points,
// between points over blocks of samples; projections over blocks of points.
TEST(CoreStages, ComposedOverBlocksAgreeWithTheSolver) {
    for (const bool switched : {true, false}) {
        SCOPED_TRACE(switched ? "switched" : "unswitched");
        // The sizes differ so that blocks cut the long dimension in each form: 700 points into
        // 250, 250 and 200, or 400 samples into 150, 150 and 100. The last block is shorter in
        // both.
        const int nx = switched ? 700 : 30, nt = switched ? 20 : 400, nm = 4, ld = nx + 2;
        std::vector<double> x = planted_field(nx, nt, ld, 5u);
        const std::vector<double> w = weights_for(Weights::zero_nan, nx, x, ld, nt);
        // The solver on the whole field is the standard for the composed stages; it uses the other
        // LAPACK driver, so agreement is to rounding and not bit for bit.
        const CoreResult solver = run_core(x, nx, nt, ld, nm, 0, 1, w.data(), PROJ, SPEVX);
        ASSERT_EQ(solver.status, 0);

        const int n = switched ? nt : nx, block = switched ? 250 : 150;
        std::vector<double> mean(nx), matrix(std::size_t(n) * n, 0.0);
        ASSERT_EQ(geomodes_eof_point_stats(x.data(), nx, nt, ld, 0, mean.data(), nullptr), 0);
        for (int i = 0; i < nx; ++i)
            if (w[i] == 0.0) mean[i] = 0.0; // their data are NaN
        // The matrix is a sum of products over the long dimension, so it can be built up block by
        // block. This relies on geomodes_eof_accumulate adding to matrix, which starts as zeros.
        for (int b0 = 0; b0 < (switched ? nx : nt); b0 += block) {
            const int len = std::min(block, (switched ? nx : nt) - b0);
            // A block of points starts b0 rows down, and its means and weights shift with it. A
            // block of samples starts b0 whole columns on and keeps the means and weights of all
            // points. The leading dimension is ld either way.
            const int status =
                switched ? geomodes_eof_accumulate(&x[b0], len, nt, ld, &mean[b0], &w[b0], 1,
                                                   matrix.data(), n, 1)
                         : geomodes_eof_accumulate(&x[std::size_t(b0) * ld], nx, len, ld,
                                                   mean.data(), w.data(), 0, matrix.data(), n, 1);
            ASSERT_EQ(status, 0);
        }
        // Applied once to the finished sums and formed from the full count of terms. A factor per
        // block would weight the shorter last block differently.
        const double f = double(1.0f / float((switched ? nx : nt) - 1));
        for (double& v : matrix)
            v *= f;
        std::vector<double> values(nm), vectors(std::size_t(n) * nm);
        ASSERT_EQ(
            geomodes_eof_eigen(n, matrix.data(), n, nm, SYEVR, values.data(), vectors.data(), n),
            0);
        for (int j = 0; j < nm; ++j)
            EXPECT_NEAR(values[j], solver.values[j], 1e-12 * solver.values[0]);

        // Projections over blocks of 64 points.
        std::vector<double> pattern(std::size_t(nx) * nm), pc(std::size_t(nt) * nm, 0.0);
        // 700 points make ten blocks of 64 and one of 60, so the cuts differ from those of the
        // accumulation; 30 points fit in one block.
        for (int i0 = 0; i0 < nx; i0 += 64) {
            const int len = std::min(64, nx - i0);
            // In the switched form a point's projection depends on its own row alone, so each
            // block writes its final values straight into its rows of pattern.
            if (switched) {
                ASSERT_EQ(geomodes_eof_project(&x[i0], len, nt, ld, &mean[i0], &w[i0], 1,
                                               vectors.data(), n, nm, &pattern[i0], nx, 1),
                          0);
            } else {
                // In the unswitched form the series is a sum over points. A block yields just its
                // part of that sum for all samples, so the parts are added up afterwards.
                std::vector<double> share(std::size_t(nt) * nm);
                ASSERT_EQ(geomodes_eof_project(&x[i0], len, nt, ld, &mean[i0], &w[i0], 0,
                                               &vectors[i0], n, nm, share.data(), nt, 1),
                          0);
                for (std::size_t k = 0; k < share.size(); ++k)
                    pc[k] += share[k];
            }
        }
        // To the solver's scaling: v = D u / |D u|, pc = |D u| u (switched);
        // v = u, pc = D^T v (unswitched); patterns v / w.
        for (int j = 0; j < nm; ++j) {
            double* p = &pattern[std::size_t(j) * nx];
            double* c = &pc[std::size_t(j) * nt];
            const double* u = &vectors[std::size_t(j) * n];
            double s = 1.0;
            if (switched) {
                // The length runs over all points, so it cannot be known until the last block has
                // been projected.
                double ss = 0.0;
                for (int i = 0; i < nx; ++i)
                    ss += p[i] * p[i];
                s = std::sqrt(ss);
                for (int t = 0; t < nt; ++t)
                    c[t] = s * u[t];
            } else {
                // The eigenvector is the pattern itself here, and pc is already complete from the
                // sums over blocks.
                for (int i = 0; i < nx; ++i)
                    p[i] = u[i];
            }
            double dot = 0.0;
            for (int i = 0; i < nx; ++i) {
                // The scaling by s comes before the weight is divided out, since s is the length
                // in weighted space. In the unswitched form s stays 1.
                p[i] = w[i] == 0.0 ? 0.0 : p[i] / s / w[i];
                dot += p[i] * solver.patterns[i + std::size_t(j) * nx];
            }
            // Neither side has been oriented, so the sign is read from the patterns and must then
            // suit the series as well.
            const double sign = dot < 0 ? -1.0 : 1.0;
            for (int i = 0; i < nx; ++i)
                EXPECT_NEAR(sign * p[i], solver.patterns[i + std::size_t(j) * nx], 1e-9)
                    << "pattern (" << i + 1 << ", " << j + 1 << ")";
            // In the switched form |D u| is about sqrt(eigenvalue * nx), because the eigenvalue
            // was divided by nx - 1. The bound is thus relative to the length of the leading
            // series.
            for (int t = 0; t < nt; ++t)
                EXPECT_NEAR(sign * c[t], solver.pcs[t + std::size_t(j) * nt],
                            1e-9 * std::sqrt(solver.values[0] * nx))
                    << "pc (" << t + 1 << ", " << j + 1 << ")";
        }
    }
}

// The switched stages over blocks of points, finished by
// geomodes_eof_finish, give the solver's projection scaling with the sign
// rule, to rounding; the finish keeps its bits on any thread count.
TEST(CoreStages, FinishOverBlocksAgreesWithTheOrientedSolver) {
    // Four blocks of 160 points and a last one of 60, with two spare rows under each column.
    const int nx = 700, nt = 20, nm = 4, ld = nx + 2, block = 160;
    std::vector<double> x = planted_field(nx, nt, ld, 8u);
    const std::vector<double> w = weights_for(Weights::zero_nan, nx, x, ld, nt);
    CoreResult solver = run_core(x, nx, nt, ld, nm, 0, 1, w.data(), PROJ, SPEVX);
    ASSERT_EQ(solver.status, 0);
    // The solver's own output has no fixed signs. Orienting it here lets the comparisons below be
    // made directly, without a sign taken from the patterns.
    ASSERT_EQ(geomodes_eof_orient(nx, nt, nm, solver.patterns.data(), nx, solver.pcs.data(), nt),
              0);
    // The last but three arguments are ddof 1 and factor 1: the solver's values carry the
    // single-precision factor, which has to be divided out again before nt - 1 divides them.
    ASSERT_EQ(geomodes_eof_variances(nx, nt, 1, 1, nm, solver.values.data(), &solver.totvar), 0);

    // The means as the stages take them: NaN where the data are (zero weight).
    std::vector<double> mean(nx), matrix(std::size_t(nt) * nt, 0.0);
    ASSERT_EQ(geomodes_eof_point_stats_threads(x.data(), nx, nt, ld, 0, mean.data(), nullptr, 2),
              0);
    for (int b0 = 0; b0 < nx; b0 += block)
        ASSERT_EQ(geomodes_eof_accumulate(&x[b0], std::min(block, nx - b0), nt, ld, &mean[b0],
                                          &w[b0], 1, matrix.data(), nt, 1),
                  0);
    // The trace of the unscaled sums equals the sum of all their eigenvalues, so it supplies the
    // total even though only nm of them are computed.
    double trace = 0.0;
    for (int t = 0; t < nt; ++t)
        trace += matrix[std::size_t(t) * nt + t];
    std::vector<double> values(nm), vectors(std::size_t(nt) * nm);
    ASSERT_EQ(geomodes_eof_eigen(nt, matrix.data(), nt, nm, AUTO, values.data(), vectors.data(),
                                 nt),
              0);
    std::vector<double> projections(std::size_t(nx) * nm);
    // Each block fills its own rows of projections. They are still D u, with neither the length
    // nor the weights divided out; the finish does both.
    for (int b0 = 0; b0 < nx; b0 += block)
        ASSERT_EQ(geomodes_eof_project(&x[b0], std::min(block, nx - b0), nt, ld, &mean[b0],
                                       &w[b0], 1, vectors.data(), nt, nm, &projections[b0], nx, 1),
                  0);
    std::vector<double> first;
    for (const int threads : {1, 3}) {
        // Fresh copies for each thread count, because the finish rewrites the patterns and means
        // in place and a second pass over finished values would scale them twice.
        std::vector<double> pattern = projections, pc(std::size_t(nt) * nm), m = mean;
        ASSERT_EQ(geomodes_eof_finish(nx, nt, nm, w.data(), pattern.data(), nx, vectors.data(),
                                      nt, pc.data(), nt, m.data(), threads),
                  0);
        // Exact equality also shows that the NaN means of the zero-weight points have been
        // replaced, since NaN equals nothing, itself included.
        for (int i = 0; i < nx; ++i)
            ASSERT_EQ(m[i], solver.mean[i]) << i;
        // The series are appended to the patterns, so first holds nx * nm pattern elements
        // followed by nt * nm series elements.
        pattern.insert(pattern.end(), pc.begin(), pc.end());
        // The run on one thread sets the standard and is compared with itself; the run on three
        // threads is the real check.
        if (first.empty()) first = pattern;
        EXPECT_EQ(std::memcmp(first.data(), pattern.data(), sizeof(double) * first.size()), 0);
    }
    // Factor 0 this time: these eigenvalues come from plain sums that were never multiplied by the
    // single-precision factor, so only nt - 1 divides them.
    ASSERT_EQ(geomodes_eof_variances(nx, nt, 1, 0, nm, values.data(), &trace), 0);
    EXPECT_NEAR(trace, solver.totvar, 1e-13 * solver.totvar);
    for (int j = 0; j < nm; ++j) {
        EXPECT_NEAR(values[j], solver.values[j], 1e-12 * solver.values[0]);
        for (int i = 0; i < nx; ++i)
            ASSERT_NEAR(first[std::size_t(j) * nx + i], solver.patterns[std::size_t(j) * nx + i],
                        1e-9)
                << "pattern (" << i + 1 << ", " << j + 1 << ")";
        // The series begin after the nx * nm pattern elements, hence the offset. No sign is
        // adjusted, as both sides follow the sign rule.
        for (int t = 0; t < nt; ++t)
            ASSERT_NEAR(first[std::size_t(nx) * nm + std::size_t(j) * nt + t],
                        solver.pcs[std::size_t(j) * nt + t], 1e-9 * std::sqrt(solver.values[0]))
                << "pc (" << t + 1 << ", " << j + 1 << ")";
    }
}

// The sign rule on patterns worked out by hand: the first of equal
// magnitudes decides; the PC follows; variances divide by nt - ddof, after
// the single-precision factor of the solver's matrix.
TEST(CoreStages, OrientAndVariancesByHand) {
    // In the first column -2 comes before 2, so the mode is negated. In the second, -3 comes
    // before 3 and it is negated too. In the third, 1 comes before -1 and the mode stays as it is.
    double patterns[] = {0.5, -2.0, 2.0, 1.0, /**/ -3.0, 1.0, 3.0, 0.0, /**/ 1.0, 0.0, -1.0, 0.5};
    double pcs[] = {1.0, -1.0, /**/ 2.0, 0.0, /**/ -4.0, 4.0};
    ASSERT_EQ(geomodes_eof_orient(4, 2, 3, patterns, 4, pcs, 2), 0);
    const double want_patterns[] = {-0.5, 2.0, -2.0, -1.0, /**/ 3.0, -1.0, -3.0, -0.0,
                                    /**/ 1.0, 0.0, -1.0, 0.5};
    const double want_pcs[] = {-1.0, 1.0, /**/ -2.0, -0.0, /**/ -4.0, 4.0};
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the signs of the zeros in the tables are not
    // tested.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(patterns[i], want_patterns[i]) << i;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(pcs[i], want_pcs[i]) << i;

    // 29 points by 5 samples: f = 1/28 in single precision, 0.0357142873108387.
    double values[] = {2.0, 1.0}, total = 4.0;
    ASSERT_EQ(geomodes_eof_variances(29, 5, 1, 1, 2, values, &total), 0);
    // Dividing by the factor restores the plain sum, and nt - ddof = 5 - 1 = 4 then divides it.
    // The result is about 13.9999994, not 14, because the factor is itself rounded.
    EXPECT_DOUBLE_EQ(values[0], 2.0 / (0.0357142873108387 * 4.0));
    EXPECT_DOUBLE_EQ(total, 4.0 / (0.0357142873108387 * 4.0));
    // Works on the values left by the first call. With factor 0 and ddof 0 it merely divides by 5,
    // so about 7 becomes about 1.4; a null total is accepted.
    ASSERT_EQ(geomodes_eof_variances(29, 5, 0, 0, 2, values, nullptr), 0);
    EXPECT_DOUBLE_EQ(values[1], 1.0 / (0.0357142873108387 * 4.0) / 5.0);
}

// A problem for geomodes_eof_solve writing into r, sized as run_core's.
geomodes_eof_problem problem_for(const std::vector<double>& x, int nx, int nt, int ld, int nm,
                                 const double* w, CoreResult& r) {
    // problem_of sizes the vectors of r and stores their addresses in p. r must outlive the
    // problem, and its vectors must not be resized before the solve.
    geomodes_eof_problem p = problem_of(x.data(), nx, nt, ld, nm, w, r);
    // Progress is switched off here, so a test that wants lines has to set the callback and its
    // context again.
    p.progress = nullptr;
    p.center = 1;
    p.scaling = PROJ;
    return p;
}

// The problem's options give the bits of geomodes_eof followed by the
// stages they name.
TEST(CoreSolve, OrientAndVariancesAreTheStagesAfterTheSolver) {
    for (const bool switched : {true, false}) {
        SCOPED_TRACE(switched ? "switched" : "unswitched");
        // 300 by 20 gives a matrix between samples and 30 by 90 one between points, so the options
        // are tried in both forms.
        const int nx = switched ? 300 : 30, nt = switched ? 20 : 90, nm = 3, ld = nx + 1;
        std::vector<double> x = planted_field(nx, nt, ld, 21u);
        const std::vector<double> w = weights_for(Weights::zero_nan, nx, x, ld, nt);
        CoreResult want = run_core(x, nx, nt, ld, nm, 0, 1, w.data(), PROJ, AUTO, 2);
        ASSERT_EQ(want.status, 0);
        // The same order as inside the solver: signs first, then the division of the eigenvalues.
        // Neither step uses what the other changes.
        ASSERT_EQ(geomodes_eof_orient(nx, nt, nm, want.patterns.data(), nx, want.pcs.data(), nt),
                  0);
        ASSERT_EQ(geomodes_eof_variances(nx, nt, 2, 1, nm, want.values.data(), &want.totvar), 0);
        CoreResult got;
        geomodes_eof_problem p = problem_for(x, nx, nt, ld, nm, w.data(), got);
        p.nthreads = 2;
        p.orient = 1;
        p.variances = 1;
        p.ddof = 2;
        ASSERT_EQ(geomodes_eof_solve(&p), 0);
        // Exact equality is justified because both ways use the same data, options and number of
        // threads; any difference would mean a different path of computation.
        EXPECT_EQ(got.values, want.values);
        EXPECT_EQ(got.patterns, want.patterns);
        EXPECT_EQ(got.pcs, want.pcs);
        EXPECT_EQ(got.mean, want.mean);
        EXPECT_EQ(got.totvar, want.totvar);
    }
}

// A progress callback that ignores the line and uses its context as the cancel flag, so that the
// run is cancelled from within, at a known point.
void cancel_on_first_line(const char*, void* flag) {
    *static_cast<volatile int*>(flag) = 1;
}

// The problem's own checks, and the cancel flag read before the run and
// between its stages.
TEST(CoreSolve, ChecksAndCancel) {
    const int nx = 40, nt = 12, nm = 2;
    const std::vector<double> x = planted_field(nx, nt, nx, 3u);
    EXPECT_EQ(geomodes_eof_solve(nullptr), GEOMODES_EOF_ERR_NULL);
    struct Row {
        const char* name;
        // The lambdas can use nt without capturing it, because it is a const int with a constant
        // initializer and just its value is read.
        std::function<void(geomodes_eof_problem&)> spoil;
        int want;
    };
    // A ddof of -3 is accepted while variances is 0, since nothing then divides by nt - ddof. The
    // last row has two bad fields and shows that the leading dimension is checked before the
    // problem's own options.
    const Row rows[] = {
        {"orient", [](geomodes_eof_problem& p) { p.orient = 2; }, GEOMODES_EOF_ERR_OPTION},
        {"variances", [](geomodes_eof_problem& p) { p.variances = -1; }, GEOMODES_EOF_ERR_OPTION},
        {"ddof", [](geomodes_eof_problem& p) { p.variances = 1, p.ddof = nt; },
         GEOMODES_EOF_ERR_DDOF},
        {"ddof_unused", [](geomodes_eof_problem& p) { p.ddof = -3; }, GEOMODES_EOF_SUCCESS},
        {"lddata_first", [](geomodes_eof_problem& p) { p.lddata = 3, p.orient = 2; },
         GEOMODES_EOF_ERR_LDDATA},
    };
    for (const Row& row : rows) {
        // A new result for each row keeps a call that succeeds from leaving values behind for the
        // next.
        CoreResult r;
        geomodes_eof_problem p = problem_for(x, nx, nt, nx, nm, nullptr, r);
        row.spoil(p);
        EXPECT_EQ(geomodes_eof_solve(&p), row.want) << row.name;
    }
    for (const bool at_start : {true, false}) {
        CoreResult r;
        geomodes_eof_problem p = problem_for(x, nx, nt, nx, nm, nullptr, r);
        // With at_start the flag is seen before any work. Otherwise it begins at 0, the first
        // progress line raises it, and a later check has to notice.
        volatile int stop = at_start ? 1 : 0;
        p.cancel = &stop;
        p.progress = cancel_on_first_line;
        // context is a plain void pointer, so volatile has to be cast away here; the callback
        // casts it back before writing.
        p.context = const_cast<int*>(&stop);
        EXPECT_EQ(geomodes_eof_solve(&p), GEOMODES_EOF_CANCELLED) << at_start;
        // size_outputs set the eigenvalues to zero, so zeros afterwards mean that the cancelled
        // run wrote none.
        EXPECT_TRUE(std::all_of(r.values.begin(), r.values.end(), [](double v) { return v == 0; }));
    }
}

// The stage entries on problems of blocks give what geomodes_eof_solve
// gives for the whole, to rounding; each stops on the cancel flag.
TEST(CoreSolve, StageEntriesOverBlocksAgreeWithTheSolver) {
    // Four blocks of 120 points and one of 20, each with all 16 samples.
    const int nx = 500, nt = 16, nm = 3, ld = nx, block = 120;
    std::vector<double> x = planted_field(nx, nt, ld, 13u);
    const std::vector<double> w = weights_for(Weights::zero_nan, nx, x, ld, nt);
    CoreResult want;
    geomodes_eof_problem whole = problem_for(x, nx, nt, ld, nm, w.data(), want);
    whole.orient = 1;
    whole.variances = 1;
    whole.ddof = 1;
    ASSERT_EQ(geomodes_eof_solve(&whole), 0);

    volatile int stop = 0;
    // Describes len points from b0 on as a problem of their own, with the leading dimension of the
    // whole field. switched is stated outright because the form belongs to the whole problem, not
    // to the shape of a block.
    auto part = [&](int b0, int len) {
        geomodes_eof_problem p{};
        p.nx = len;
        p.nt = nt;
        p.nmodes = nm;
        p.data = &x[b0];
        p.lddata = ld;
        p.sqrootweights = &w[b0];
        p.switched = 1;
        p.nthreads = 2;
        // The flag is shared by address, so raising stop later also cancels calls on problems that
        // were built earlier.
        p.cancel = &stop;
        return p;
    };
    std::vector<double> mean(nx), matrix(std::size_t(nt) * nt, 0.0), vectors(std::size_t(nt) * nm);
    // Within a block the means must be ready before the accumulation, which subtracts them. matrix
    // gathers the sums over all blocks and so is set to zero once, before the loop.
    for (int b0 = 0; b0 < nx; b0 += block) {
        const geomodes_eof_problem p = part(b0, std::min(block, nx - b0));
        ASSERT_EQ(geomodes_eof_problem_stats(&p, &mean[b0], nullptr), 0);
        ASSERT_EQ(geomodes_eof_problem_accumulate(&p, &mean[b0], matrix.data(), nt), 0);
    }
    CoreResult got;
    // Stands for all points in the steps that need the whole: the eigenproblem and the finish. Its
    // outputs are attached as they become needed.
    geomodes_eof_problem all = part(0, nx);
    all.orient = 1;
    all.variances = 1;
    all.ddof = 1;
    got.values.assign(nm, 0.0);
    all.eigenvalues = got.values.data();
    got.patterns.assign(std::size_t(nx) * nm, 0.0);
    got.pcs.assign(std::size_t(nt) * nm, 0.0);
    all.totvar = &got.totvar; // the trace of the sums
    // The eigenvectors go to a separate array because they run over the 16 samples; the patterns
    // over points arise later, from the projections.
    ASSERT_EQ(geomodes_eof_problem_eigen(&all, matrix.data(), nt, vectors.data(), nt), 0);
    // Runs over the same blocks again, now that the eigenvectors are known. The data are thus
    // passed over twice in all: once for means and sums, once here.
    for (int b0 = 0; b0 < nx; b0 += block) {
        const geomodes_eof_problem p = part(b0, std::min(block, nx - b0));
        ASSERT_EQ(geomodes_eof_problem_project(&p, &mean[b0], vectors.data(), nt,
                                               &got.patterns[b0], nx),
                  0);
    }
    // The finish takes the raw projections from eigenvectors and leaves the patterns in the same
    // place, so this must point at the array the blocks have just filled.
    all.eigenvectors = got.patterns.data();
    all.ldvec = nx;
    all.princomp = got.pcs.data();
    all.ldpc = nt;
    all.mean = mean.data();
    ASSERT_EQ(geomodes_eof_problem_finish(&all, vectors.data(), nt), 0);
    EXPECT_NEAR(got.totvar, want.totvar, 1e-13 * want.totvar);
    // Equal bits are expected since each mean depends on its own point alone. It also shows that
    // no NaN is left at the points of zero weight.
    EXPECT_EQ(mean, want.mean);
    for (int j = 0; j < nm; ++j) {
        EXPECT_NEAR(got.values[j], want.values[j], 1e-12 * want.values[0]);
        for (int i = 0; i < nx; ++i)
            ASSERT_NEAR(got.patterns[std::size_t(j) * nx + i],
                        want.patterns[std::size_t(j) * nx + i], 1e-9);
    }

    // all still holds the address of stop, so each of the five stage entries must now return at
    // once.
    stop = 1;
    // Kept to show that the cancelled projection and finish leave the patterns as they were.
    const std::vector<double> before = got.patterns;
    EXPECT_EQ(geomodes_eof_problem_stats(&all, mean.data(), nullptr), GEOMODES_EOF_CANCELLED);
    EXPECT_EQ(geomodes_eof_problem_accumulate(&all, nullptr, matrix.data(), nt),
              GEOMODES_EOF_CANCELLED);
    EXPECT_EQ(geomodes_eof_problem_eigen(&all, matrix.data(), nt, vectors.data(), nt),
              GEOMODES_EOF_CANCELLED);
    EXPECT_EQ(geomodes_eof_problem_project(&all, nullptr, vectors.data(), nt,
                                           got.patterns.data(), nx),
              GEOMODES_EOF_CANCELLED);
    EXPECT_EQ(geomodes_eof_problem_finish(&all, vectors.data(), nt), GEOMODES_EOF_CANCELLED);
    EXPECT_EQ(got.patterns, before);
    EXPECT_EQ(geomodes_eof_problem_finish(nullptr, vectors.data(), nt), GEOMODES_EOF_ERR_NULL);
}

// Means and standard deviations worked out by hand.
TEST(CoreStages, PointStatsByHand) {
    // Point 1: 1, 2, 3, 6 (mean 3, squares about it 4 + 1 + 0 + 9 = 14);
    // point 2: all 5. Leading dimension 3: row 3 is never read.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two points and four samples, with the padding row set to NaN so that reading it would turn
    // the results into NaN.
    const double x[] = {1, 5, nan, 2, 5, nan, 3, 5, nan, 6, 5, nan};
    double mean[2], sd[2];
    ASSERT_EQ(geomodes_eof_point_stats(x, 2, 4, 3, 1, mean, sd), 0);
    EXPECT_EQ(mean[0], 3.0);
    EXPECT_EQ(mean[1], 5.0);
    EXPECT_DOUBLE_EQ(sd[0], std::sqrt(14.0 / 3.0));
    EXPECT_EQ(sd[1], 0.0);
    // The mean may be left out by a null pointer. With ddof 0 the same squares are divided by 4:
    // 14 / 4 = 3.5.
    ASSERT_EQ(geomodes_eof_point_stats(x, 2, 4, 3, 0, nullptr, sd), 0);
    EXPECT_DOUBLE_EQ(sd[0], std::sqrt(14.0 / 4.0));
}

// Split over threads, the statistics keep the bits of one thread; the field
// is large enough for each count to split it.
TEST(CoreStages, PointStatsSameBitsOnAnyThreadCount) {
    // 5001 points divide evenly by 3 but not by 2 or 7, so equal shares are not possible for each
    // count.
    const int nx = 5001, nt = 130, ld = nx + 3;
    const std::vector<double> x = planted_field(nx, nt, ld, 11u);
    std::vector<double> mean1(nx), sd1(nx);
    ASSERT_EQ(geomodes_eof_point_stats(x.data(), nx, nt, ld, 1, mean1.data(), sd1.data()), 0);
    // 0 is a valid count too, and must give the same bits.
    for (const int threads : {0, 2, 3, 7}) {
        SCOPED_TRACE(threads);
        std::vector<double> mean(nx), sd(nx);
        ASSERT_EQ(geomodes_eof_point_stats_threads(x.data(), nx, nt, ld, 1, mean.data(),
                                                   sd.data(), threads),
                  0);
        EXPECT_EQ(std::memcmp(mean.data(), mean1.data(), sizeof(double) * nx), 0);
        EXPECT_EQ(std::memcmp(sd.data(), sd1.data(), sizeof(double) * nx), 0);
    }
}

// ---- statuses --------------------------------------------------------------

// A valid call of geomodes_eof that a case then spoils.
struct EofCall {
    // The defaults describe 6 points by 4 samples, with each leading dimension at its smallest
    // valid value; lowering one by 1 is enough to make it invalid.
    int nx = 6, nt = 4, lddata = 6, nmodes = 2, icovcor = 0, center = 0, scaling = 0, driver = 0,
        nthreads = 0, ldvec = 6, ldpc = 4;
    // Flags rather than pointers, since the arrays come into being in the test body after the case
    // has been applied.
    bool null_data = false, null_vectors = false;
};

struct StatusCase {
    const char* name;
    std::function<void(EofCall&)> spoil;
    int status;
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) {
    return os << c.name;
}

class CoreStatus : public ::testing::TestWithParam<StatusCase> {};

// The status, nothing written, no line reported.
TEST_P(CoreStatus, EachBadArgumentHasItsCode) {
    EofCall c;
    GetParam().spoil(c);
    // The outputs all lie in one array filled with -7.0, so a single scan shows whether a rejected
    // call wrote to any of them.
    std::vector<double> x(64, 1.0), out(64, -7.0);
    // Squares of the index inside the sine give irregular values, so the valid cases have a matrix
    // that is not degenerate as constant data would make it.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(double(i * i));
    std::vector<std::string> lines;
    const int status = geomodes_eof(
        c.null_data ? nullptr : x.data(), c.nx, c.nt, c.lddata, c.nmodes, c.icovcor, c.center,
        nullptr, c.scaling, c.driver, c.nthreads, &out[0], c.null_vectors ? nullptr : &out[4],
        c.ldvec, &out[40], c.ldpc, &out[56], &out[58], &out[60], &out[61], collect_line, &lines);
    EXPECT_EQ(status, GetParam().status);
    // Errors are negative. The valid cases do write results and lines, so they are exempt from
    // these two checks.
    if (status < 0) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7.0; }));
        EXPECT_TRUE(lines.empty());
    }
}

// The mixed cases fix the order of the checks: too many modes, too few points, no modes, icovcor,
// leading dimensions, null pointers, threads, then the options. In negative_order nmodes is
// lowered to -1 as well, because anything above min(6, -1) = -1 would be reported as too many
// modes first.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreStatus,
    ::testing::Values(
        StatusCase{"valid", [](EofCall&) {}, GEOMODES_EOF_SUCCESS},
        StatusCase{"no_modes_of_an_empty_problem",
                   [](EofCall& c) { c.nt = 0, c.nmodes = 0, c.ldpc = 0; }, GEOMODES_EOF_SUCCESS},
        StatusCase{"empty_problem_without_data",
                   [](EofCall& c) { c.nt = 0, c.nmodes = 0, c.ldpc = 0, c.null_data = true; },
                   GEOMODES_EOF_SUCCESS},
        StatusCase{"too_many_modes", [](EofCall& c) { c.nmodes = 5; },
                   GEOMODES_EOF_ERR_TOO_MANY_MODES},
        StatusCase{"one_point", [](EofCall& c) { c.nx = 1, c.nmodes = 1; },
                   GEOMODES_EOF_ERR_TOO_FEW_POINTS},
        StatusCase{"negative_order", [](EofCall& c) { c.nt = -1, c.nmodes = -1; },
                   GEOMODES_EOF_ERR_NEGATIVE_ORDER},
        StatusCase{"zero_modes", [](EofCall& c) { c.nmodes = 0; }, GEOMODES_EOF_ERR_NO_MODES},
        StatusCase{"negative_modes_of_an_empty_problem",
                   [](EofCall& c) { c.nt = 0, c.nmodes = -1, c.ldpc = 0; },
                   GEOMODES_EOF_ERR_NO_MODES},
        StatusCase{"icovcor_2", [](EofCall& c) { c.icovcor = 2; }, GEOMODES_EOF_ERR_ICOVCOR},
        StatusCase{"icovcor_minus_1", [](EofCall& c) { c.icovcor = -1; }, GEOMODES_EOF_ERR_ICOVCOR},
        StatusCase{"lddata", [](EofCall& c) { c.lddata = 5; }, GEOMODES_EOF_ERR_LDDATA},
        StatusCase{"ldvec", [](EofCall& c) { c.ldvec = 5; }, GEOMODES_EOF_ERR_LDVEC},
        StatusCase{"ldpc", [](EofCall& c) { c.ldpc = 3; }, GEOMODES_EOF_ERR_LDPC},
        StatusCase{"null_data", [](EofCall& c) { c.null_data = true; }, GEOMODES_EOF_ERR_NULL},
        StatusCase{"null_patterns", [](EofCall& c) { c.null_vectors = true; },
                   GEOMODES_EOF_ERR_NULL},
        StatusCase{"threads", [](EofCall& c) { c.nthreads = -1; }, GEOMODES_EOF_ERR_THREADS},
        StatusCase{"center", [](EofCall& c) { c.center = 2; }, GEOMODES_EOF_ERR_OPTION},
        StatusCase{"scaling", [](EofCall& c) { c.scaling = -1; }, GEOMODES_EOF_ERR_OPTION},
        StatusCase{"driver", [](EofCall& c) { c.driver = 3; }, GEOMODES_EOF_ERR_OPTION},
        // Two bad arguments: the one checked first.
        StatusCase{"one_point_and_too_many_modes", [](EofCall& c) { c.nx = 1, c.nmodes = 3; },
                   GEOMODES_EOF_ERR_TOO_MANY_MODES},
        StatusCase{"zero_modes_and_icovcor", [](EofCall& c) { c.nmodes = 0, c.icovcor = 3; },
                   GEOMODES_EOF_ERR_NO_MODES},
        StatusCase{"icovcor_and_lddata", [](EofCall& c) { c.icovcor = 3, c.lddata = 1; },
                   GEOMODES_EOF_ERR_ICOVCOR},
        StatusCase{"ldpc_and_null_data", [](EofCall& c) { c.ldpc = 1, c.null_data = true; },
                   GEOMODES_EOF_ERR_LDPC},
        StatusCase{"null_data_and_threads", [](EofCall& c) { c.nthreads = -2, c.null_data = true; },
                   GEOMODES_EOF_ERR_NULL},
        StatusCase{"threads_and_driver", [](EofCall& c) { c.nthreads = -2, c.driver = 9; },
                   GEOMODES_EOF_ERR_THREADS}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// geomodes_deof_ws: deof_'s checks on its own workspace, in deof_'s order.
TEST(CoreStatus, DeofWorkspaceChecks) {
    struct Row {
        const char* name;
        int nx, nt, nmodes, icovcor, iminnxnt, nthreads, status;
    };
    // The order is min(6, 4) = 4, so an iminnxnt of 3 is too small, and it is reported even with 9
    // modes asked for. With nt = 0 an iminnxnt of 0 covers the order, yet as a leading dimension
    // it must be at least 1, which gives the LDZ status.
    const Row rows[] = {
        {"valid", 6, 4, 2, 0, 4, 1, GEOMODES_EOF_SUCCESS},
        {"workspace", 6, 4, 2, 0, 3, 1, GEOMODES_EOF_ERR_WORKSPACE},
        {"workspace_before_modes", 6, 4, 9, 0, 3, 1, GEOMODES_EOF_ERR_WORKSPACE},
        {"too_many_modes", 6, 4, 5, 0, 4, 1, GEOMODES_EOF_ERR_TOO_MANY_MODES},
        {"one_point", 1, 4, 1, 0, 4, 1, GEOMODES_EOF_ERR_TOO_FEW_POINTS},
        {"negative_order", 6, -2, -2, 0, 4, 1, GEOMODES_EOF_ERR_NEGATIVE_ORDER},
        {"zero_modes", 6, 4, 0, 0, 4, 1, GEOMODES_EOF_ERR_NO_MODES},
        {"ldz_of_an_empty_problem", 6, 0, 0, 0, 0, 1, GEOMODES_EOF_ERR_LDZ},
        {"modes_before_ldz", 6, 0, -1, 0, 0, 1, GEOMODES_EOF_ERR_NO_MODES},
        {"icovcor", 6, 4, 2, 5, 4, 1, GEOMODES_EOF_ERR_ICOVCOR},
        {"threads", 6, 4, 2, 0, 4, -1, GEOMODES_EOF_ERR_THREADS},
    };
    // One array is cut into the outputs and workspaces by offsets. The largest piece for the valid
    // case is the work array at 96, which needs 8 * 4 = 32 doubles and ends at 128, before the
    // next piece at 160.
    std::vector<double> x(24), big(256, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::cos(double(i * i));
    std::vector<int> ints(64);
    for (const Row& r : rows) {
        int detail = 0;
        const int status = geomodes_deof_ws(
            x.data(), r.nx, r.nt, r.nmodes, r.icovcor, &big[0], &big[8], &big[24], &big[40],
            &big[48], r.iminnxnt, 6, &big[56], &big[72], &big[80], &big[96], &ints[0], &ints[40],
            &big[160], nullptr, r.nthreads, nullptr, nullptr, &detail);
        EXPECT_EQ(status, r.status) << r.name;
    }
}

// The stages' checks, each in its documented place.
TEST(CoreStatus, StageChecks) {
    // The contents hardly matter, as only statuses are compared. The arrays are shared by all
    // rows, and the valid calls among them may overwrite O, M or V.
    std::vector<double> x(64, 0.5), m(64, 0.0), v(64, 0.25), o(64);
    double* X = x.data();
    double* M = m.data();
    double* V = v.data();
    double* O = o.data();
    struct Row {
        const char* name;
        int got, want;
    };
    // The calls run while the table is being built, from top to bottom, so each result is stored
    // before the first is compared. The required leading dimension depends on the form: an ldm of
    // 3 is too small when switched, where the order is 4 samples, but is enough for 3 points. Rows
    // with two bad arguments show which check comes first.
    const Row rows[] = {
        {"stats_valid", geomodes_eof_point_stats(X, 3, 4, 3, 1, O, O + 3), 0},
        {"stats_no_samples", geomodes_eof_point_stats(X, 3, 0, 3, 0, O, nullptr),
         GEOMODES_EOF_ERR_SIZE},
        {"stats_negative_points", geomodes_eof_point_stats(X, -1, 4, 1, 0, O, nullptr),
         GEOMODES_EOF_ERR_SIZE},
        {"stats_lddata", geomodes_eof_point_stats(X, 3, 4, 2, 0, O, nullptr),
         GEOMODES_EOF_ERR_LDDATA},
        {"stats_ddof", geomodes_eof_point_stats(X, 3, 4, 3, 4, O, nullptr), GEOMODES_EOF_ERR_DDOF},
        {"stats_null", geomodes_eof_point_stats(nullptr, 3, 4, 3, 0, O, nullptr),
         GEOMODES_EOF_ERR_NULL},
        {"orient_valid", geomodes_eof_orient(3, 4, 2, V, 3, O, 4), 0},
        {"orient_size", geomodes_eof_orient(3, -1, 2, V, 3, O, 4), GEOMODES_EOF_ERR_SIZE},
        {"orient_modes", geomodes_eof_orient(3, 4, -1, V, 3, O, 4), GEOMODES_EOF_ERR_NO_MODES},
        {"orient_ldp", geomodes_eof_orient(3, 4, 2, V, 2, O, 4), GEOMODES_EOF_ERR_LDVEC},
        {"orient_ldpc", geomodes_eof_orient(3, 4, 2, V, 3, O, 3), GEOMODES_EOF_ERR_LDPC},
        {"orient_null", geomodes_eof_orient(3, 4, 2, V, 3, nullptr, 4), GEOMODES_EOF_ERR_NULL},
        {"finish_valid", geomodes_eof_finish(3, 4, 2, nullptr, V, 3, M, 4, O, 4, nullptr, 2), 0},
        {"finish_size", geomodes_eof_finish(-1, 4, 2, nullptr, V, 3, M, 4, O, 4, nullptr, 0),
         GEOMODES_EOF_ERR_SIZE},
        {"finish_modes", geomodes_eof_finish(3, 4, -2, nullptr, V, 3, M, 4, O, 4, nullptr, 0),
         GEOMODES_EOF_ERR_NO_MODES},
        {"finish_ldv", geomodes_eof_finish(3, 4, 2, nullptr, V, 3, M, 3, O, 4, nullptr, 0),
         GEOMODES_EOF_ERR_LDVEC},
        {"finish_ldpc", geomodes_eof_finish(3, 4, 2, nullptr, V, 3, M, 4, O, 2, nullptr, 0),
         GEOMODES_EOF_ERR_LDPC},
        {"finish_null", geomodes_eof_finish(3, 4, 2, nullptr, V, 3, nullptr, 4, O, 4, nullptr, 0),
         GEOMODES_EOF_ERR_NULL},
        {"finish_threads", geomodes_eof_finish(3, 4, 2, nullptr, V, 3, M, 4, O, 4, nullptr, -1),
         GEOMODES_EOF_ERR_THREADS},
        {"variances_valid", geomodes_eof_variances(3, 4, 1, 0, 2, O, nullptr), 0},
        {"variances_size", geomodes_eof_variances(3, 0, 0, 0, 2, O, nullptr),
         GEOMODES_EOF_ERR_SIZE},
        {"variances_ddof", geomodes_eof_variances(3, 4, 4, 0, 2, O, nullptr),
         GEOMODES_EOF_ERR_DDOF},
        {"variances_null", geomodes_eof_variances(3, 4, 1, 0, 2, nullptr, nullptr),
         GEOMODES_EOF_ERR_NULL},
        {"variances_factor", geomodes_eof_variances(3, 4, 1, 2, 2, O, nullptr),
         GEOMODES_EOF_ERR_OPTION},
        {"stats_threads", geomodes_eof_point_stats_threads(X, 3, 4, 3, 0, O, nullptr, -1),
         GEOMODES_EOF_ERR_THREADS},
        {"stats_threads_after_null",
         geomodes_eof_point_stats_threads(nullptr, 3, 4, 3, 0, O, nullptr, -1),
         GEOMODES_EOF_ERR_NULL},
        {"acc_valid", geomodes_eof_accumulate(X, 3, 4, 3, nullptr, nullptr, 1, M, 4, 0), 0},
        {"acc_size", geomodes_eof_accumulate(X, -1, 4, 3, nullptr, nullptr, 1, M, 4, 0),
         GEOMODES_EOF_ERR_SIZE},
        {"acc_lddata", geomodes_eof_accumulate(X, 3, 4, 2, nullptr, nullptr, 1, M, 4, 0),
         GEOMODES_EOF_ERR_LDDATA},
        {"acc_ldm", geomodes_eof_accumulate(X, 3, 4, 3, nullptr, nullptr, 1, M, 3, 0),
         GEOMODES_EOF_ERR_LDMATRIX},
        {"acc_null", geomodes_eof_accumulate(X, 3, 4, 3, nullptr, nullptr, 0, nullptr, 3, 0),
         GEOMODES_EOF_ERR_NULL},
        {"acc_threads", geomodes_eof_accumulate(X, 3, 4, 3, nullptr, nullptr, 0, M, 3, -1),
         GEOMODES_EOF_ERR_THREADS},
        {"acc_switched", geomodes_eof_accumulate(X, 3, 4, 3, nullptr, nullptr, 2, M, 3, 0),
         GEOMODES_EOF_ERR_OPTION},
        {"acc_ldm_before_option", geomodes_eof_accumulate(X, 3, 4, 3, nullptr, nullptr, 2, M, 2, 0),
         GEOMODES_EOF_ERR_LDMATRIX},
        {"eigen_size", geomodes_eof_eigen(0, M, 1, 1, 0, O, O + 1, 1), GEOMODES_EOF_ERR_SIZE},
        {"eigen_too_many", geomodes_eof_eigen(3, M, 3, 4, 0, O, O + 4, 3),
         GEOMODES_EOF_ERR_TOO_MANY_MODES},
        {"eigen_no_modes", geomodes_eof_eigen(3, M, 3, 0, 0, O, O + 4, 3),
         GEOMODES_EOF_ERR_NO_MODES},
        {"eigen_ldm", geomodes_eof_eigen(3, M, 2, 1, 0, O, O + 4, 3), GEOMODES_EOF_ERR_LDMATRIX},
        {"eigen_ldz", geomodes_eof_eigen(3, M, 3, 1, 0, O, O + 4, 2), GEOMODES_EOF_ERR_LDVEC},
        {"eigen_null", geomodes_eof_eigen(3, M, 3, 1, 0, nullptr, O + 4, 3), GEOMODES_EOF_ERR_NULL},
        {"eigen_driver", geomodes_eof_eigen(3, M, 3, 1, 7, O, O + 4, 3), GEOMODES_EOF_ERR_OPTION},
        {"proj_valid", geomodes_eof_project(X, 3, 4, 3, M, V, 1, V, 4, 2, O, 3, 0), 0},
        {"proj_size", geomodes_eof_project(X, 3, -4, 3, M, V, 1, V, 4, 2, O, 3, 0),
         GEOMODES_EOF_ERR_SIZE},
        {"proj_modes", geomodes_eof_project(X, 3, 4, 3, M, V, 1, V, 4, -1, O, 3, 0),
         GEOMODES_EOF_ERR_NO_MODES},
        {"proj_lddata", geomodes_eof_project(X, 3, 4, 2, M, V, 1, V, 4, 2, O, 3, 0),
         GEOMODES_EOF_ERR_LDDATA},
        {"proj_ldv", geomodes_eof_project(X, 3, 4, 3, M, V, 1, V, 3, 2, O, 3, 0),
         GEOMODES_EOF_ERR_LDVEC},
        {"proj_ldo", geomodes_eof_project(X, 3, 4, 3, M, V, 0, V, 3, 2, O, 3, 0),
         GEOMODES_EOF_ERR_LDPC},
        {"proj_null", geomodes_eof_project(X, 3, 4, 3, M, V, 1, V, 4, 2, nullptr, 3, 0),
         GEOMODES_EOF_ERR_NULL},
        {"proj_threads", geomodes_eof_project(X, 3, 4, 3, M, V, 1, V, 4, 2, O, 3, -3),
         GEOMODES_EOF_ERR_THREADS},
        {"proj_switched", geomodes_eof_project(X, 3, 4, 3, M, V, 5, V, 4, 2, O, 4, 0),
         GEOMODES_EOF_ERR_OPTION},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.name;
}

// A NaN or an infinity that counts stops the solver before LAPACK sees it,
// with nothing written but the means; the same value at a point of zero
// weight counts for nothing.
TEST(CoreStatus, NotFiniteDataStopBeforeTheEigenproblem) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        int nx, nt, icovcor, center;
        double bad;
        bool zero_weight;
        int status;
    };
    // 1e300 is finite, but its square exceeds the largest double and becomes infinite, so the
    // check must cover the products and not just the data. The last two rows repeat a bad value at
    // a point of zero weight, where it must do no harm.
    const Row rows[] = {
        {"switched_nan", 40, 12, 0, 0, nan, false, GEOMODES_EOF_ERR_NOT_FINITE},
        {"switched_inf_centred", 40, 12, 0, 1, inf, false, GEOMODES_EOF_ERR_NOT_FINITE},
        {"switched_minus_inf_correlation", 40, 12, 1, 0, -inf, false, GEOMODES_EOF_ERR_NOT_FINITE},
        {"unswitched_nan_centred", 9, 30, 0, 1, nan, false, GEOMODES_EOF_ERR_NOT_FINITE},
        {"unswitched_inf", 9, 30, 0, 0, inf, false, GEOMODES_EOF_ERR_NOT_FINITE},
        {"squares_overflow", 40, 12, 0, 0, 1e300, false, GEOMODES_EOF_ERR_NOT_FINITE},
        {"switched_nan_zero_weight", 40, 12, 0, 1, nan, true, GEOMODES_EOF_SUCCESS},
        {"unswitched_inf_zero_weight", 9, 30, 1, 0, inf, true, GEOMODES_EOF_SUCCESS},
    };
    for (const Row& r : rows) {
        std::vector<double> x(std::size_t(r.nx) * r.nt), w(r.nx, 0.5);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = std::sin(double(i * i));
        // Point 5 in sample 7, counted from 0, exists in both shapes used. The weight set to 0
        // below belongs to this same point.
        x[5 + std::size_t(7) * r.nx] = r.bad;
        if (r.zero_weight) w[5] = 0.0;
        const int nm = 3;
        // Filled with -7.0 so that any write can be recognised afterwards.
        std::vector<double> ev(nm, -7.0), pat(std::size_t(r.nx) * nm, -7.0),
            pc(std::size_t(r.nt) * nm, -7.0), var(nm, -7.0), mean(r.nx, -7.0);
        double totvar = -7.0;
        const int status =
            geomodes_eof(x.data(), r.nx, r.nt, r.nx, nm, r.icovcor, r.center, w.data(), PROJ, AUTO,
                         2, ev.data(), pat.data(), r.nx, pc.data(), r.nt, var.data(), nullptr,
                         &totvar, mean.data(), nullptr, nullptr);
        EXPECT_EQ(status, r.status) << r.name;
        if (status == GEOMODES_EOF_SUCCESS) {
            // A successful run must not let the ignored value leak into the patterns, not even in
            // the row of its own point.
            EXPECT_TRUE(std::all_of(pat.begin(), pat.end(), [](double v) {
                return std::isfinite(v);
            })) << r.name;
            continue;
        }
        // mean is not in this list, because the means may already have been written when the check
        // stops the run.
        for (const std::vector<double>* out : {&ev, &pat, &pc, &var})
            EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](double v) { return v == -7.0; }))
                << r.name;
        EXPECT_EQ(totvar, -7.0) << r.name;
    }

    // The eigen stage reads the lower triangle only.
    for (const bool lower : {true, false}) {
        std::vector<double> a = {2, 1, 0, 1, 3, 1, 0, 1, 4}, out(12, -7.0);
        // In column order, element 1 is row 2 of column 1, below the diagonal, and element 3 is
        // row 1 of column 2, above it. The same NaN is an error in the first place and goes unread
        // in the second.
        a[lower ? 1 : 3] = nan;
        const int status = geomodes_eof_eigen(3, a.data(), 3, 2, SPEVX, &out[0], &out[2], 3);
        EXPECT_EQ(status, lower ? GEOMODES_EOF_ERR_NOT_FINITE : GEOMODES_EOF_SUCCESS);
        if (lower) {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7.0; }));
        }
    }
}

// ---- deof_ --------------------------------------------------------------------

// icovcor outside 0 and 1 used to decompose a correlation matrix and divide
// by a covariance total. Now: one line naming icovcor and its values, no
// stop line, status 1, nothing after the mode line on standard output.
TEST(DeofIcovcor, StopsWithOneLineAndStatusOne) {
    for (const int bad : {2, -1}) {
        // Run in a child process because deof_ ends the process itself here, and the test needs
        // its exit status and both output streams.
        const Outcome r = run_captured([bad] {
            // 5 points by 3 samples is the switched form, so 3 and 5 are the exact smaller and
            // larger dimensions that deof_ needs for its workspace.
            int nx = 5, nt = 3, nm = 2, icovcor = bad, ld = 3, mx = 5;
            std::vector<double> x = planted_field(nx, nt, nx, 1u), w(nx, 1.0), big(200);
            std::vector<int> ints(40);
            deof_(x.data(), &nx, &nt, &nm, &icovcor, &big[0], &big[2], &big[12], &big[18], &big[20],
                  &ld, &mx, &big[22], &big[28], &big[31], &big[40], &ints[0], &ints[20], &big[70],
                  w.data());
        });
        EXPECT_EQ(r.status, 1);
        // The weights and the mode line are printed before icovcor is examined; the absence of
        // further lines shows that no matrix was formed and reported.
        EXPECT_EQ(r.out, " sqrootweights: 1 1 1\n deof: Working in switched mode\n");
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_NE(err[0].find("icovcor"), std::string::npos);
        // The message must show the value that was passed in, and the blanks in the next two
        // searches make sure that 0 and 1 stand as separate words.
        EXPECT_NE(err[0].find(std::to_string(bad)), std::string::npos);
        EXPECT_NE(err[0].find(" 0 "), std::string::npos);
        EXPECT_NE(err[0].find(" 1 "), std::string::npos);
        EXPECT_EQ(r.err.find("eof near line"), std::string::npos);
    }
}

} // namespace
