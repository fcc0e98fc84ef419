// geomodes_eof_multivariate and geomodes_mca: their argument checks, float32
// data against the same values as doubles, the thread count, and one field
// against the plain solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "eof/eof_core.h"

namespace {

// Generates seeded random fields, runs them through the multivariate and two-field solvers, and
// compares whole result sets. A Field lends pointers to its own vectors through problem(),
// outputs() adds the options and points the struct at an Out, and multivariate() and mca() do the
// solving and return that Out. The structs own nothing, so the Field and the Out must outlive the
// call and keep their sizes until it returns. Reproducibility tests compare with operator==, the
// others with tolerances or expected status codes.
struct Field {
    int nx, nt;
    std::vector<double> x, w;
    std::vector<float> x32;
    Field(int nx_, int nt_, unsigned seed) : nx(nx_), nt(nt_) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal;
        // Three time series, one per column of nt samples; each point mixes them with its own
        // coefficients u.
        std::vector<double> a(std::size_t(nt) * 3);
        for (double& v : a)
            v = normal(gen);
        x.resize(std::size_t(nx) * nt);
        x32.resize(x.size());
        w.resize(nx);
        for (int i = 0; i < nx; ++i) {
            const double u[3] = {normal(gen), normal(gen), normal(gen)};
            // Weights stay between 0.3 and 1.0, so no point drops out.
            w[i] = 0.3 + 0.7 * std::fabs(std::sin(0.1 * i));
            for (int t = 0; t < nt; ++t) {
                // Factors 4, 2 and 1 give three signals of clearly different strength above the
                // 0.1 noise, which keeps the leading three modes apart. The offset of 3 gives
                // centring something to remove.
                const double v = 4.0 * a[t] * u[0] + 2.0 * a[t + nt] * u[1] + a[t + 2 * nt] * u[2] +
                                 0.1 * normal(gen) + 3.0;
                // Values a float holds exactly.
                x32[i + std::size_t(t) * nx] = float(v);
                // Widened back from the float, not taken from v: both arrays then hold identical
                // values, and the runs on floats and doubles can be compared without a tolerance.
                x[i + std::size_t(t) * nx] = double(float(v));
            }
        }
    }
    geomodes_eof_problem problem(bool single) const {
        geomodes_eof_problem p{};
        p.nx = nx;
        p.nt = nt;
        p.lddata = nx;
        // Exactly one of the two data pointers is set; setting both is an error that a test below
        // provokes on purpose.
        p.data = single ? nullptr : x.data();
        p.data32 = single ? x32.data() : nullptr;
        p.sqrootweights = w.data();
        return p;
    }
};

struct Out {
    std::vector<double> values, patterns, right_patterns, pcs, right_pcs, mean;
    double total = 0;
    int status = 0;
    // Exact equality with no tolerance, and a NaN in either result makes them unequal. The status
    // takes no part.
    bool operator==(const Out& o) const {
        return values == o.values && patterns == o.patterns && right_patterns == o.right_patterns &&
               pcs == o.pcs && right_pcs == o.right_pcs && mean == o.mean && total == o.total;
    }
};

// p's options and its outputs into o, sized for nx points (all fields), nt
// samples and k modes: centred, ddof 1.
void outputs(geomodes_eof_problem& p, Out& o, int nx, int nt, int k, int nthreads) {
    o.values.resize(k);
    o.patterns.resize(std::size_t(nx) * k);
    o.pcs.resize(std::size_t(nt) * k);
    p.nmodes = k;
    p.center = 1;
    p.ddof = 1;
    p.nthreads = nthreads;
    p.eigenvalues = o.values.data();
    p.eigenvectors = o.patterns.data();
    p.ldvec = nx;
    p.princomp = o.pcs.data();
    p.ldpc = nt;
    p.totvar = &o.total;
    // Unlike the arrays resized above, mean must already have its size when this is called, since
    // its address is taken here.
    p.mean = o.mean.data();
}

Out multivariate(const std::vector<const Field*>& fields, int k, bool single, int nthreads,
                 std::vector<double> scales = {}) {
    const int nt = fields[0]->nt;
    int nx = 0;
    std::vector<geomodes_eof_problem> each;
    for (const Field* f : fields) {
        each.push_back(f->problem(single));
        nx += f->nx;
    }
    Out o;
    o.mean.resize(nx);
    geomodes_eof_problem p{};
    p.nt = nt;
    outputs(p, o, nx, nt, k, nthreads);
    // Must be read before the resize below, which makes scales non-empty in either case. When
    // false, scales is only room for the values the solver computes.
    const bool given = !scales.empty();
    scales.resize(fields.size());
    // The entries of each describe inputs only; options and outputs are on p. Every entry carries
    // its own nt, which is how a mismatch between fields can be noticed.
    o.status = geomodes_eof_multivariate(&p, int(fields.size()), each.data(), scales.data(), given);
    return o;
}

Out mca(const Field& x, const Field& y, int k, bool single, int nthreads) {
    Out o;
    o.right_patterns.resize(std::size_t(y.nx) * k);
    o.right_pcs.resize(std::size_t(x.nt) * k);
    o.mean.resize(x.nx + y.nx);
    geomodes_eof_problem l = x.problem(single), r = y.problem(single);
    // Only the left problem receives the mode count, centring, ddof and threads. The right one
    // adds just its own output arrays.
    outputs(l, o, x.nx, x.nt, k, nthreads);
    r.eigenvectors = o.right_patterns.data();
    r.ldvec = y.nx;
    r.princomp = o.right_pcs.data();
    r.ldpc = x.nt;
    // Both means share one vector, the right field's following the left's: with 300 and 200 points
    // it starts at index 300.
    r.mean = o.mean.data() + x.nx;
    o.status = geomodes_mca(&l, &r);
    return o;
}

// Points against samples: products between samples (switched), and the
// fields side by side or C formed whole.
struct Sizes {
    int nx, ny, nt;
};
// Two fields together make 500 points over 40 samples, then 21 points over 80, so the tests meet
// both more points than samples and fewer.
const Sizes sizes[] = {{300, 200, 40}, {12, 9, 80}};

TEST(Multivariate, Float32AndThreadsGiveTheSameBits) {
    for (const Sizes& s : sizes) {
        const Field a(s.nx, s.nt, 1), b(s.ny, s.nt, 2);
        const Out base = multivariate({&a, &b}, 3, false, 1);
        ASSERT_EQ(base.status, GEOMODES_EOF_SUCCESS);
        // Without given scales each field is brought to a total variance of 1, so two fields add
        // up to 2.
        EXPECT_NEAR(base.total, 2.0, 1e-12);
        for (int threads : {1, 2, 4})
            for (bool single : {false, true}) {
                const Out o = multivariate({&a, &b}, 3, single, threads);
                EXPECT_TRUE(o == base) << s.nx << " points, " << threads << " threads";
            }
    }
}

TEST(Multivariate, OneFieldOfScaleOneIsThePlainAnalysis) {
    for (const Sizes& s : sizes) {
        const Field a(s.nx, s.nt, 3);
        const int k = 3;
        const Out o = multivariate({&a}, k, false, 2, {1.0});
        ASSERT_EQ(o.status, GEOMODES_EOF_SUCCESS);
        std::vector<double> values(k), patterns(std::size_t(s.nx) * k), pcs(std::size_t(s.nt) * k);
        double total = 0;
        geomodes_eof_problem p = a.problem(false);
        p.nmodes = k;
        p.center = 1;
        // outputs() does not set these three options, so they are spelled out here to make the
        // plain result comparable. Orientation matters most: an eigenvector's sign is otherwise
        // arbitrary, and the patterns are compared entry by entry.
        p.scaling = GEOMODES_EOF_SCALING_PROJECTION;
        p.orient = 1;
        p.variances = 1;
        p.ddof = 1;
        p.eigenvalues = values.data();
        p.eigenvectors = patterns.data();
        p.ldvec = s.nx;
        p.princomp = pcs.data();
        p.ldpc = s.nt;
        p.totvar = &total;
        ASSERT_EQ(geomodes_eof_solve(&p), GEOMODES_EOF_SUCCESS);
        // The tolerance is relative to the largest eigenvalue, because rounding errors in a
        // symmetric eigenproblem scale with the matrix norm and not with each value.
        for (int j = 0; j < k; ++j)
            EXPECT_NEAR(o.values[j], values[j], 1e-12 * values[0]);
        for (std::size_t i = 0; i < patterns.size(); ++i)
            EXPECT_NEAR(o.patterns[i], patterns[i], 1e-10);
        EXPECT_NEAR(o.total, total, 1e-12 * total);
    }
}

TEST(Multivariate, ChecksItsArguments) {
    const Field a(30, 20, 4), b(25, 20, 5), c(25, 21, 6);
    EXPECT_EQ(multivariate({&a, &c}, 2, false, 1).status, GEOMODES_EOF_ERR_SIZE);
    // The 55 points would allow 21 modes, but 20 samples do not.
    EXPECT_EQ(multivariate({&a, &b}, 21, false, 1).status, GEOMODES_EOF_ERR_TOO_MANY_MODES);
    EXPECT_EQ(multivariate({&a, &b}, 0, false, 1).status, GEOMODES_EOF_ERR_NO_MODES);
    EXPECT_EQ(multivariate({&a, &b}, 2, false, -1).status, GEOMODES_EOF_ERR_THREADS);
    EXPECT_EQ(multivariate({&a, &b}, 2, false, 1, {1.0, 0.0}).status, GEOMODES_EOF_ERR_OPTION);
    EXPECT_EQ(multivariate({&a, &b}, 2, false, 1, {1.0, NAN}).status, GEOMODES_EOF_ERR_OPTION);
    // A field without variance cannot be scaled: its scale is 0.
    Field flat(25, 20, 7);
    // A constant field is exactly zero once centred. Only the doubles are flattened; x32 keeps its
    // random values and serves below merely as a second data pointer.
    std::fill(flat.x.begin(), flat.x.end(), 2.0);
    std::vector<geomodes_eof_problem> each = {a.problem(false), flat.problem(false)};
    // Starting from -1 shows that both entries were written, even though the call fails.
    double scales[2] = {-1, -1};
    std::vector<double> v(2), e(55 * 2), pc(20 * 2);
    geomodes_eof_problem p{};
    p.nt = 20;
    p.nmodes = 2;
    p.center = 1;
    p.ddof = 1;
    p.eigenvalues = v.data();
    p.eigenvectors = e.data();
    p.ldvec = 55;
    p.princomp = pc.data();
    p.ldpc = 20;
    EXPECT_EQ(geomodes_eof_multivariate(&p, 2, each.data(), scales, 0),
              GEOMODES_EOF_ERR_NONPOSITIVE);
    EXPECT_GT(scales[0], 0.0);
    EXPECT_EQ(scales[1], 0.0);
    each[1].data32 = flat.x32.data();
    EXPECT_EQ(geomodes_eof_multivariate(&p, 2, each.data(), scales, 0), GEOMODES_EOF_ERR_TWO_DATA);
    const volatile int stop = 1;
    p.cancel = &stop;
    // Back to one data source, so that error no longer applies. The flat field is still there, so
    // the expected status also shows that cancellation is reported ahead of the missing variance.
    each[1].data32 = nullptr;
    EXPECT_EQ(geomodes_eof_multivariate(&p, 2, each.data(), scales, 0), GEOMODES_EOF_CANCELLED);
}

TEST(Mca, Float32AndThreadsGiveTheSameBits) {
    for (const Sizes& s : sizes) {
        const Field x(s.nx, s.nt, 8), y(s.ny, s.nt, 9);
        const Out base = mca(x, y, 3, false, 1);
        ASSERT_EQ(base.status, GEOMODES_EOF_SUCCESS);
        // s_k = a_k . b_k / (nt - 1), and the pair's sign rule.
        for (int j = 0; j < 3; ++j) {
            // The mean product of the paired series, divided by nt - 1 to match ddof 1, is their
            // covariance and must equal the singular value; 40 samples divide by 39.
            double dot = 0;
            for (int t = 0; t < s.nt; ++t)
                dot +=
                    base.pcs[t + std::size_t(j) * s.nt] * base.right_pcs[t + std::size_t(j) * s.nt];
            EXPECT_NEAR(dot / (s.nt - 1), base.values[j], 1e-10 * base.values[0]);
            // Keeps the sign of the entry largest in magnitude, which the sign rule requires to be
            // positive in the left pattern.
            double big = 0;
            for (int i = 0; i < s.nx; ++i)
                if (std::fabs(base.patterns[i + std::size_t(j) * s.nx]) > std::fabs(big))
                    big = base.patterns[i + std::size_t(j) * s.nx];
            EXPECT_GT(big, 0.0);
        }
        for (int threads : {1, 2, 4})
            for (bool single : {false, true})
                EXPECT_TRUE(mca(x, y, 3, single, threads) == base)
                    << s.nx << " points, " << threads << " threads";
    }
}

TEST(Mca, ChecksItsArguments) {
    const Field x(30, 20, 10), y(8, 20, 11), z(8, 19, 12);
    EXPECT_EQ(mca(x, z, 2, false, 1).status, GEOMODES_EOF_ERR_SIZE);
    // The smaller field has 8 points, so at most 8 pairs exist, whatever the 30 points and 20
    // samples would allow.
    EXPECT_EQ(mca(x, y, 9, false, 1).status, GEOMODES_EOF_ERR_TOO_MANY_MODES);
    EXPECT_EQ(mca(x, y, 0, false, 1).status, GEOMODES_EOF_ERR_NO_MODES);
    EXPECT_EQ(mca(x, y, 2, false, -1).status, GEOMODES_EOF_ERR_THREADS);
    EXPECT_EQ(geomodes_mca(nullptr, nullptr), GEOMODES_EOF_ERR_NULL);
    // g is a 2 x 2 identity used for both matrices. The outputs have room for one mode only, so
    // the request for three must be refused before anything is written.
    double g[4] = {1, 0, 0, 1}, s[1], a[2], b[2];
    EXPECT_EQ(geomodes_mca_cross(2, 3, g, 2, g, 2, s, a, b, 2, nullptr),
              GEOMODES_EOF_ERR_TOO_MANY_MODES);
    // The next call asks for one mode, a valid count, which leaves the NaN as the reason for
    // refusal.
    g[1] = NAN;
    EXPECT_EQ(geomodes_mca_cross(2, 1, g, 2, g, 2, s, a, b, 2, nullptr),
              GEOMODES_EOF_ERR_NOT_FINITE);
}

} // namespace
