// Extended EOFs: the lagged block sum and the lag vectors worked out by
// hand, the solver's checks, and the same bits for any thread count, any
// leading dimension and float32 data.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "eof/eof_core.h"

namespace {

TEST(LaggedSum, SumsTheShiftedDiagonalBlocks) {
    // gram(p, q) = 10 p + q (1-based); lags 3 at step 2 of nt = 7 leave 3.
    const int nt = 7, ld = 8;
    std::vector<double> gram(ld * nt, -1.0), matrix(4 * 3, -7.0);
    for (int q = 1; q <= nt; ++q)
        for (int p = 1; p <= nt; ++p)
            gram[(p - 1) + (q - 1) * ld] = 10 * p + q;
    ASSERT_EQ(geomodes_eof_lagged_sum(nt, 3, 2, gram.data(), ld, matrix.data(), 4), 0);
    for (int q = 1; q <= 3; ++q)
        for (int p = 1; p <= 4; ++p) {
            // sum over l of 10 (p + 2l) + q + 2l = 3 (10 p + q) + 66, lower
            // triangle only.
            const double want = p <= 3 && p >= q ? 3 * (10 * p + q) + 66 : -7.0;
            EXPECT_EQ(matrix[(p - 1) + (q - 1) * 4], want) << p << "," << q;
        }
    EXPECT_EQ(geomodes_eof_lagged_sum(nt, 4, 2, gram.data(), ld, matrix.data(), 4),
              GEOMODES_EXTENDED_ERR_LAGS);
    EXPECT_EQ(geomodes_eof_lagged_sum(nt, 3, 0, gram.data(), ld, matrix.data(), 4),
              GEOMODES_EXTENDED_ERR_LAGS);
    EXPECT_EQ(geomodes_eof_lagged_sum(nt, 3, 2, gram.data(), ld, matrix.data(), 2),
              GEOMODES_EOF_ERR_LDMATRIX);
}

TEST(LagVectors, PlaceEachVectorAtEachLag) {
    // nt = 5, lags 2 at step 3: nt' = 2; k = 2 vectors (1, 2) and (3, 4).
    const double v[] = {1, 2, 3, 4};
    std::vector<double> out(5 * 4, -1.0);
    ASSERT_EQ(geomodes_eof_lag_vectors(5, 2, 3, 2, v, 2, out.data(), 5), 0);
    const std::vector<double> want = {1, 2, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 3, 4};
    EXPECT_EQ(out, want);
}

struct Field {
    int nx, nt;
    std::vector<double> x, w;
    std::vector<float> x32;
    Field(int nx_, int nt_) : nx(nx_), nt(nt_), x(std::size_t(nx_) * nt_), w(nx_) {
        std::mt19937 gen(5);
        std::normal_distribution<double> normal;
        // Two modes that travel, and noise; rounded to float so that the
        // float32 copy holds the same values.
        for (int t = 0; t < nt; ++t)
            for (int i = 0; i < nx; ++i)
                x[i + std::size_t(t) * nx] =
                    float(std::sin(0.05 * i - 0.3 * t) + 0.5 * std::cos(0.11 * i + 0.2 * t) +
                          0.1 * normal(gen));
        x32.assign(x.begin(), x.end());
        for (int i = 0; i < nx; ++i)
            w[i] = i % 17 == 0 ? 0.0 : 0.5 + 0.5 * std::cos(0.001 * i);
    }
};

struct Out {
    std::vector<double> ev, patterns, pcs, mean;
    double totvar = 0;
    int status = 0;
};

constexpr int lags = 4, k = 3;

Out solve(const Field& f, int step, int nthreads, int pad = 0, bool floats = false) {
    const int n = f.nt - (lags - 1) * step, ldvec = lags * f.nx + pad;
    Out o{std::vector<double>(k), std::vector<double>(std::size_t(ldvec) * k),
          std::vector<double>(std::size_t(n) * k), std::vector<double>(f.nx)};
    geomodes_eof_problem p{};
    p.nx = f.nx;
    p.nt = f.nt;
    p.nmodes = k;
    p.data = floats ? nullptr : f.x.data();
    p.data32 = floats ? f.x32.data() : nullptr;
    p.lddata = f.nx;
    p.sqrootweights = f.w.data();
    p.center = 1;
    p.nthreads = nthreads;
    p.variances = 1;
    p.ddof = 1;
    p.eigenvalues = o.ev.data();
    p.eigenvectors = o.patterns.data();
    p.ldvec = ldvec;
    p.princomp = o.pcs.data();
    p.ldpc = n;
    p.totvar = &o.totvar;
    p.mean = o.mean.data();
    o.status = geomodes_eof_extended_solve(&p, lags, step);
    if (pad > 0) { // the patterns without the rows of padding
        std::vector<double> packed;
        for (int j = 0; j < k; ++j)
            packed.insert(packed.end(), o.patterns.begin() + std::size_t(j) * ldvec,
                          o.patterns.begin() + std::size_t(j) * ldvec + lags * f.nx);
        o.patterns = packed;
    }
    return o;
}

void expect_same_bits(const Out& a, const Out& b) {
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(a.ev, b.ev);
    EXPECT_EQ(a.patterns, b.patterns);
    EXPECT_EQ(a.pcs, b.pcs);
    EXPECT_EQ(a.mean, b.mean);
    EXPECT_EQ(a.totvar, b.totvar);
}

// (nx, nt, step). Many points: the products between samples; few points
// and a long record: between the lagged points, at step 1 on the data as
// they stand, else on a copy of the series.
class ExtendedSolve : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(ExtendedSolve, SameBitsForAnyThreadsLeadingDimensionAndFloat32) {
    const auto [nx, nt, step] = GetParam();
    const Field f(nx, nt);
    const Out one = solve(f, step, 1);
    expect_same_bits(one, solve(f, step, 2));
    expect_same_bits(one, solve(f, step, 3));
    expect_same_bits(one, solve(f, step, 2, 5));
    expect_same_bits(one, solve(f, step, 3, 0, true));
    // Unit patterns over all lags (weights divided out: the weighted
    // length), the sign rule over the whole pattern, zero weight gives 0.
    for (int j = 0; j < k; ++j) {
        double ss = 0, most = 0, at = 0;
        for (int r = 0; r < lags * f.nx; ++r) {
            const double v = one.patterns[std::size_t(j) * lags * f.nx + r];
            ss += v * f.w[r % f.nx] * v * f.w[r % f.nx];
            if (std::fabs(v) > most) {
                most = std::fabs(v);
                at = v;
            }
            if (f.w[r % f.nx] == 0.0) {
                EXPECT_EQ(v, 0.0);
            }
        }
        EXPECT_NEAR(ss, 1.0, 1e-12);
        EXPECT_GT(at, 0.0);
    }
    EXPECT_EQ(one.mean[0], 0.0); // zero weight: no mean subtracted
}

INSTANTIATE_TEST_SUITE_P(BothForms, ExtendedSolve,
                         ::testing::Values(std::make_tuple(3000, 64, 3),
                                           std::make_tuple(40, 3000, 3),
                                           std::make_tuple(40, 3000, 1)));

TEST(ExtendedSolveChecks, ChecksItsArguments) {
    const Field f(10, 20);
    std::vector<double> ev(30), pat(40 * 30), pcs(20 * 30);
    struct Case {
        int lags, step, nmodes, icovcor, ldvec, ldpc, ddof, status;
    };
    // nt' = 20 - 3 * 2 = 14 for 4 lags at step 2.
    const Case cases[] = {
        {0, 1, 2, 0, 40, 14, 1, GEOMODES_EXTENDED_ERR_LAGS},
        {4, 0, 2, 0, 40, 14, 1, GEOMODES_EXTENDED_ERR_LAGS},
        {11, 2, 2, 0, 110, 14, 1, GEOMODES_EXTENDED_ERR_LAGS}, // leaves 0
        {4, 2, 0, 0, 40, 14, 1, GEOMODES_EOF_ERR_NO_MODES},
        {4, 2, 15, 0, 40, 14, 1, GEOMODES_EOF_ERR_TOO_MANY_MODES},
        {4, 2, 2, 1, 40, 14, 1, GEOMODES_EOF_ERR_ICOVCOR},
        {4, 2, 2, 0, 39, 14, 1, GEOMODES_EOF_ERR_LDVEC},
        {4, 2, 2, 0, 40, 13, 1, GEOMODES_EOF_ERR_LDPC},
        {4, 2, 2, 0, 40, 14, 14, GEOMODES_EOF_ERR_DDOF},
        {4, 2, 2, 0, 40, 14, 13, GEOMODES_EOF_SUCCESS},
    };
    for (const Case& c : cases) {
        geomodes_eof_problem p{};
        p.nx = f.nx;
        p.nt = f.nt;
        p.nmodes = c.nmodes;
        p.data = f.x.data();
        p.lddata = f.nx;
        p.icovcor = c.icovcor;
        p.variances = 1;
        p.ddof = c.ddof;
        p.eigenvalues = ev.data();
        p.eigenvectors = pat.data();
        p.ldvec = c.ldvec;
        p.princomp = pcs.data();
        p.ldpc = c.ldpc;
        EXPECT_EQ(geomodes_eof_extended_solve(&p, c.lags, c.step), c.status)
            << c.lags << " " << c.step << " " << c.nmodes;
    }
    EXPECT_EQ(geomodes_eof_extended_solve(nullptr, 2, 1), GEOMODES_EOF_ERR_NULL);
}

} // namespace
