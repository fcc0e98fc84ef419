// geomodes_eof_rotate: its argument checks, what a rotation must keep, and
// the same bits for any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "eof/eof_core.h"

namespace {

// Rotates random loadings and scores and checks what must survive: the product of the two, the
// total variance for varimax, and identical results for every thread count tried. A Case holds the
// untouched input, rotate() copies it into an Out and rotates that copy, and field() multiplies
// loadings and scores back together so that before and after can be compared. The last test
// bypasses these helpers and calls the solver on small arrays to pin down its status codes.
struct Case {
    int nx, nt, m;
    std::vector<double> loadings, scores, w;
    Case(int nx_, int nt_, int m_, unsigned seed) : nx(nx_), nt(nt_), m(m_) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal;
        loadings.resize(std::size_t(nx) * m);
        scores.resize(std::size_t(nt) * m);
        w.resize(nx);
        for (double& x : loadings)
            x = normal(gen);
        for (double& x : scores)
            x = normal(gen);
        // Weights run from 1 at the first point down to almost 0 near i = 314, so cases of 700 and
        // 3000 points cover nearly the whole range.
        for (int i = 0; i < nx; ++i)
            w[i] = 0.5 + 0.5 * std::cos(0.01 * i);
        for (int j = 0; j < m; ++j) // a row of zero communality
            loadings[std::size_t(j) * nx] = 0.0;
    }
};

// rotate() fills the vectors by position, so their order here must match its initializer.
struct Out {
    std::vector<double> loadings, scores, rotation, correlation, explained;
    int iterations = 0, status = 0;
};

Out rotate(const Case& c, int method, int nthreads, double tol = 1e-12) {
    // The solver overwrites loadings and scores in place; copying them keeps c usable as the
    // reference and for further runs.
    Out o{c.loadings, c.scores, std::vector<double>(std::size_t(c.m) * c.m),
          std::vector<double>(std::size_t(c.m) * c.m), std::vector<double>(c.m)};
    // The literals are power 4, normalization on, and at most 1000 iterations. With normalization
    // on, the zero row set up in Case is a row without length to divide by.
    o.status =
        geomodes_eof_rotate(c.nx, c.nt, c.m, o.loadings.data(), c.nx, o.scores.data(), c.nt,
                            c.w.data(), method, 4.0, 1, 1000, tol, nthreads, o.rotation.data(), c.m,
                            o.correlation.data(), o.explained.data(), &o.iterations);
    return o;
}

// scores loadings^T, (nt, nx)
std::vector<double> field(const std::vector<double>& l, const std::vector<double>& s, int nx,
                          int nt, int m) {
    std::vector<double> f(std::size_t(nx) * nt, 0.0);
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < nx; ++i)
            for (int t = 0; t < nt; ++t)
                f[t + std::size_t(i) * nt] +=
                    s[t + std::size_t(j) * nt] * l[i + std::size_t(j) * nx];
    return f;
}

TEST(Rotate, KeepsTheFieldAndVarimaxKeepsTheVariance) {
    const Case c(700, 30, 5, 3);
    for (int method : {GEOMODES_EOF_VARIMAX, GEOMODES_EOF_PROMAX}) {
        const Out o = rotate(c, method, 1);
        ASSERT_EQ(o.status, GEOMODES_EOF_SUCCESS);
        // Staying below the cap of 1000 shows that the iteration converged and was not cut off.
        EXPECT_LT(o.iterations, 1000);
        const auto before = field(c.loadings, c.scores, c.nx, c.nt, c.m);
        const auto after = field(o.loadings, o.scores, c.nx, c.nt, c.m);
        // ASSERT stops at the first mismatch and avoids reporting up to 700 * 30 = 21000 of them.
        for (std::size_t q = 0; q < before.size(); ++q)
            ASSERT_NEAR(after[q], before[q], 1e-11);
        double total = 0.0, kept = 0.0;
        // A plain sum of squares: explained is compared without weights, although rotate() passes
        // them.
        for (double x : c.loadings)
            total += x * x;
        for (int j = 0; j < c.m; ++j) {
            kept += o.explained[j];
            // Rotated modes must come back sorted by explained variance, largest first.
            if (j > 0) {
                EXPECT_GE(o.explained[j - 1], o.explained[j]);
            }
            EXPECT_NEAR(o.correlation[j + std::size_t(j) * c.m], 1.0, 1e-12);
        }
        // Varimax is an orthogonal rotation and keeps the sum of squares. Promax is oblique, so
        // its explained values need not add up to the same total.
        if (method == GEOMODES_EOF_VARIMAX) {
            EXPECT_NEAR(kept, total, 1e-10 * total);
        }
    }
}

TEST(Rotate, TheBitsDoNotDependOnTheThreads) {
    const Case c(3000, 20, 6, 5);
    for (int method : {GEOMODES_EOF_VARIMAX, GEOMODES_EOF_PROMAX}) {
        const Out one = rotate(c, method, 1);
        for (int threads : {2, 3, 5}) {
            const Out o = rotate(c, method, threads);
            ASSERT_EQ(o.status, GEOMODES_EOF_SUCCESS);
            // The count is compared too, since a difference in the last bit could change when the
            // iteration stops.
            EXPECT_EQ(o.iterations, one.iterations);
            EXPECT_EQ(o.loadings, one.loadings) << threads;
            EXPECT_EQ(o.scores, one.scores) << threads;
            EXPECT_EQ(o.correlation, one.correlation) << threads;
        }
    }
}

TEST(Rotate, ChecksItsArgumentsInOrder) {
    // Sized for the valid shape of 4 points, 2 samples and 2 modes used by the accepted row.
    double l[8] = {1, 2, 3, 4, 5, 6, 7, 8}, s[4] = {1, 2, 3, 4}, r[4], e[2];
    int it;
    struct Row {
        int nx, nt, m, ldl, lds, ldr, method, normalize, maxiter;
        double power, tol;
        int threads, status;
    } rows[] = {
        {-1, 2, 2, 4, 2, 2, 0, 1, 10, 4, 0, 0, GEOMODES_EOF_ERR_SIZE},
        {1, 2, 2, 4, 2, 2, 0, 1, 10, 4, 0, 0, GEOMODES_EOF_ERR_TOO_MANY_MODES},
        {4, 2, 0, 4, 2, 2, 0, 1, 10, 4, 0, 0, GEOMODES_EOF_ERR_NO_MODES},
        {4, 2, 2, 3, 2, 2, 0, 1, 10, 4, 0, 0, GEOMODES_EOF_ERR_LDVEC},
        {4, 2, 2, 4, 1, 2, 0, 1, 10, 4, 0, 0, GEOMODES_EOF_ERR_LDPC},
        {4, 2, 2, 4, 2, 1, 0, 1, 10, 4, 0, 0, GEOMODES_EOF_ERR_LDMATRIX},
        {4, 2, 2, 4, 2, 2, 0, 1, 10, 4, 0, -1, GEOMODES_EOF_ERR_THREADS},
        {4, 2, 2, 4, 2, 2, 2, 1, 10, 4, 0, 0, GEOMODES_EOF_ERR_OPTION},
        {4, 2, 2, 4, 2, 2, 0, 2, 10, 4, 0, 0, GEOMODES_EOF_ERR_OPTION},
        {4, 2, 2, 4, 2, 2, 0, 1, 0, 4, 0, 0, GEOMODES_EOF_ERR_OPTION},
        {4, 2, 2, 4, 2, 2, 0, 1, 10, 4, -1, 0, GEOMODES_EOF_ERR_OPTION},
        {4, 2, 2, 4, 2, 2, 1, 1, 10, 0.5, 0, 0, GEOMODES_EOF_ERR_OPTION},
        {4, 2, 2, 4, 2, 2, 0, 1, 10, 0.5, 0, 0, GEOMODES_EOF_SUCCESS}, // varimax: no power
    };
    // Rows differ from the valid shape mainly in one argument. The first also has more modes than
    // points, so it shows that a bad size is reported before the mode count. The final row
    // succeeds with null weights and a null correlation, which makes both optional.
    for (const Row& w : rows)
        EXPECT_EQ(geomodes_eof_rotate(w.nx, w.nt, w.m, l, w.ldl, s, w.lds, nullptr, w.method,
                                      w.power, w.normalize, w.maxiter, w.tol, w.threads, r, w.ldr,
                                      nullptr, e, &it),
                  w.status)
            << w.nx << " " << w.status;
    // Same arguments as an accepted call except for the null scores, which are required.
    EXPECT_EQ(geomodes_eof_rotate(4, 2, 2, l, 4, nullptr, 2, nullptr, 0, 4, 1, 10, 0, 0, r, 2,
                                  nullptr, e, &it),
              GEOMODES_EOF_ERR_NULL);
}

} // namespace
