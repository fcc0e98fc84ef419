// deof_ against an independent reference: the matrix formed in long double
// from the raw data and decomposed by a cyclic Jacobi solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "eof/deof_runner.hpp"
#include "eof/jacobi.hpp"

namespace {

using geomodes::testing::lines_of;
using LD = long double;

using geomodes::testing::Eigen;
using geomodes::testing::jacobi;
using geomodes::testing::raw_products;

// Square roots of weights: plain values that print the same in any format.
// Every sixth point has weight zero.
const double varied_weights[] = {1.5, 0.5, 0.0, 1.25, 0.75, 2.0};

struct Case {
    int nx, nt, nmodes, icovcor;
    bool weighted;
    int extra_ld; // added to iminnxnt and imaxnxnt beyond what is needed
    int rank = 0; // > 0: that many planted modes plus small noise
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << "nx" << c.nx << "_nt" << c.nt << "_modes" << c.nmodes << "_icovcor" << c.icovcor
              << (c.weighted ? "_weighted" : "_unit") << "_ld+" << c.extra_ld
              << (c.rank > 0 ? "_rank" + std::to_string(c.rank) : "");
}

// The numbers after a text in a free-format line, each set off by exactly
// one blank.
std::vector<double> numbers_after(const std::string& line, const std::string& text) {
    std::vector<double> values;
    EXPECT_EQ(line.substr(0, text.size()), text) << line;
    std::size_t pos = text.size();
    while (pos < line.size()) {
        EXPECT_EQ(line[pos], ' ') << line;
        const std::size_t end = std::min(line.find(' ', pos + 1), line.size());
        const std::string token = line.substr(pos + 1, end - pos - 1);
        char* stop = nullptr;
        values.push_back(std::strtod(token.c_str(), &stop));
        EXPECT_TRUE(!token.empty() && *stop == '\0') << "bad number '" << token << "' in " << line;
        pos = end;
    }
    return values;
}

class DeofMatchesJacobi : public ::testing::TestWithParam<Case> {};

TEST_P(DeofMatchesJacobi, EigenpairsPatternsComponentsVarianceAndProgressLines) {
    const Case c = GetParam();
    const int nx = c.nx, nt = c.nt, nm = c.nmodes, icovcor = c.icovcor;
    const bool switched = nx > nt;
    const int n = switched ? nt : nx, terms = switched ? nx : nt;
    const int iminnxnt = n + c.extra_ld, imaxnxnt = std::max(nx, nt) + c.extra_ld;

    std::mt19937 rng(1000 * nx + 10 * nt + icovcor);
    std::vector<double> orig(std::size_t(nx) * nt), w(nx);
    for (double& x : orig)
        x = double(rng()) / 4294967296.0 - 0.5;
    if (c.rank > 0) {
        // Low rank: planted products of point and sample factors, with the
        // uniform values above scaled down to a noise floor.
        std::vector<double> a(std::size_t(nx) * c.rank), b(std::size_t(nt) * c.rank);
        for (double& v : a)
            v = double(rng()) / 4294967296.0 - 0.5;
        for (double& v : b)
            v = double(rng()) / 4294967296.0 - 0.5;
        for (int t = 0; t < nt; ++t)
            for (int i = 0; i < nx; ++i) {
                double& x = orig[i + std::size_t(t) * nx];
                x *= 1e-3;
                for (int r = 0; r < c.rank; ++r)
                    x += double(c.rank - r) * a[i + std::size_t(r) * nx] *
                         b[t + std::size_t(r) * nt];
            }
    }
    for (int i = 0; i < nx; ++i)
        w[i] = c.weighted ? varied_weights[i % 6] : 1.0;

    // Reference matrix from the raw data, in long double.
    auto D = [&](int i, int t) -> LD { return LD(orig[i + std::size_t(t) * nx]) * LD(w[i]); };
    auto x = [&](int p, int k) { return switched ? D(k, p) : D(p, k); };
    const LD f = LD(1.0f / float(terms - 1));
    const std::vector<LD> S = raw_products(n, terms, x);
    std::vector<LD> A(std::size_t(n) * n);
    for (int q = 0; q < n; ++q)
        for (int p = 0; p < n; ++p) {
            const LD spq = S[p + std::size_t(q) * n];
            A[p + std::size_t(q) * n] =
                icovcor == 0
                    ? f * spq
                    : spq / std::sqrt(S[p + std::size_t(p) * n] * S[q + std::size_t(q) * n]);
        }
    LD trace = 0.0L;
    for (int p = 0; p < n; ++p)
        trace += A[p + std::size_t(p) * n];
    std::vector<LD> lower; // the lower triangle, column after column
    for (int q = 0; q < n; ++q)
        for (int p = q; p < n; ++p)
            lower.push_back(A[p + std::size_t(q) * n]);
    const Eigen ref = jacobi(A, n);
    const LD lmax = ref.values[0];

    // Run deof on a copy, every output and work array poisoned first.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> data = orig, eigenvalues(nm, nan), eigenvectors(std::size_t(nx) * nm, nan),
                        princomp(std::size_t(nt) * nm, nan), variance(nm, nan),
                        cumvariance(nm, nan),
                        spacked(std::size_t(iminnxnt) * (iminnxnt + 1) / 2, nan),
                        evals(iminnxnt, nan), evecs(std::size_t(iminnxnt) * nm, nan),
                        rlawork(8 * std::size_t(iminnxnt), nan),
                        tentpcs(std::size_t(imaxnxnt) * nm, nan);
    std::vector<int> ilawork(5 * std::size_t(iminnxnt)), ifail(iminnxnt);
    ::testing::internal::CaptureStdout();
    deof_(data.data(), &nx, &nt, &nm, &icovcor, eigenvalues.data(), eigenvectors.data(),
          princomp.data(), variance.data(), cumvariance.data(), &iminnxnt, &imaxnxnt,
          spacked.data(), evals.data(), evecs.data(), rlawork.data(), ilawork.data(), ifail.data(),
          tentpcs.data(), w.data());
    const std::vector<std::string> out = lines_of(::testing::internal::GetCapturedStdout());

    // The weighted data stay in data.
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i)
            ASSERT_EQ(data[i + std::size_t(t) * nx], orig[i + std::size_t(t) * nx] * w[i]);

    LD running = 0.0L;
    for (int j = 0; j < nm; ++j) {
        SCOPED_TRACE("mode " + std::to_string(j + 1));
        const LD lref = ref.values[j];
        EXPECT_NEAR(eigenvalues[j], double(lref), 1e-11 * double(lmax));
        if (j > 0) {
            EXPECT_GE(eigenvalues[j - 1], eigenvalues[j]);
        }

        // Reference pattern: the spatial eigenvector (D e in switched mode)
        // without weights, normalised; its series scaled by the same norm.
        const LD* e = &ref.vectors[std::size_t(j) * n];
        std::vector<LD> pat(nx, 0.0L), pc(nt, 0.0L);
        for (int i = 0; i < nx; ++i) {
            LD v = 0.0L;
            if (switched)
                for (int t = 0; t < nt; ++t)
                    v += D(i, t) * e[t];
            else
                v = e[i];
            pat[i] = w[i] == 0.0 ? 0.0L : v / LD(w[i]);
        }
        LD norm = 0.0L;
        for (LD v : pat)
            norm += v * v;
        norm = std::sqrt(norm);
        for (LD& v : pat)
            v /= norm;
        for (int t = 0; t < nt; ++t) {
            LD v = 0.0L;
            if (switched)
                v = e[t];
            else
                for (int i = 0; i < nx; ++i)
                    v += D(i, t) * e[i];
            pc[t] = v * norm;
        }

        const double* p = &eigenvectors[std::size_t(j) * nx];
        const double* a = &princomp[std::size_t(j) * nt];
        LD dot = 0.0L;
        for (int i = 0; i < nx; ++i)
            dot += LD(p[i]) * pat[i];
        const LD sign = dot < 0 ? -1.0L : 1.0L;

        // Eigenvector accuracy is limited by the gap to the neighbours.
        LD gap = std::numeric_limits<LD>::max();
        if (j > 0) gap = std::min(gap, ref.values[j - 1] - lref);
        if (j + 1 < n) gap = std::min(gap, lref - ref.values[j + 1]);
        const double tol = 1e-10 * double(lmax / gap) + 1e-12;
        LD pc_max = 0.0L;
        for (LD v : pc)
            pc_max = std::max(pc_max, std::fabs(v));
        for (int i = 0; i < nx; ++i) {
            EXPECT_NEAR(p[i], double(sign * pat[i]), tol) << "pattern row " << i + 1;
            if (w[i] == 0.0) {
                EXPECT_EQ(p[i], 0.0) << "zero-weight row " << i + 1;
            }
        }
        for (int t = 0; t < nt; ++t)
            EXPECT_NEAR(a[t], double(sign * pc[t]), tol * double(pc_max)) << "sample " << t + 1;

        const LD share = 100.0L * lref / trace;
        running += share;
        EXPECT_NEAR(variance[j], double(share), 1e-9);
        EXPECT_NEAR(cumvariance[j], double(running), 1e-9);
    }
    if (nm == n) {
        EXPECT_NEAR(cumvariance[nm - 1], 100.0, 1e-9);
    }

    // Exact properties where they hold (covariance, or unswitched mode):
    // patterns of unit length, orthogonal under the weights, and each series
    // is the weighted least-squares amplitude of its pattern in every sample
    // (with unit weights: princomp = D^T pattern).
    if (icovcor == 0 || !switched) {
        for (int j = 0; j < nm; ++j) {
            const double* pj = &eigenvectors[std::size_t(j) * nx];
            LD len = 0.0L, wlen = 0.0L;
            for (int i = 0; i < nx; ++i) {
                len += LD(pj[i]) * pj[i];
                wlen += LD(w[i]) * w[i] * pj[i] * pj[i];
            }
            EXPECT_NEAR(double(len), 1.0, 1e-12) << "mode " << j + 1;
            for (int k = 0; k < j; ++k) {
                const double* pk = &eigenvectors[std::size_t(k) * nx];
                LD cross = 0.0L, klen = 0.0L;
                for (int i = 0; i < nx; ++i) {
                    cross += LD(w[i]) * w[i] * pj[i] * pk[i];
                    klen += LD(w[i]) * w[i] * pk[i] * pk[i];
                }
                EXPECT_NEAR(double(cross / std::sqrt(wlen * klen)), 0.0, 1e-9)
                    << "modes " << k + 1 << ", " << j + 1;
            }
            const double* a = &princomp[std::size_t(j) * nt];
            LD amax = 0.0L;
            for (int t = 0; t < nt; ++t)
                amax = std::max(amax, std::fabs(LD(a[t])));
            for (int t = 0; t < nt; ++t) {
                LD proj = 0.0L;
                for (int i = 0; i < nx; ++i)
                    proj += LD(data[i + std::size_t(t) * nx]) * w[i] * pj[i];
                EXPECT_NEAR(a[t], double(proj / wlen), 1e-10 * double(amax))
                    << "mode " << j + 1 << " sample " << t + 1;
            }
        }
    }

    // Progress lines on standard output.
    ASSERT_EQ(out.size(), std::size_t(4 + nm));
    std::ostringstream head;
    head << " sqrootweights:";
    for (int i = 0; i < std::min(nx, 3); ++i)
        head << ' ' << w[i];
    EXPECT_EQ(out[0], head.str());
    EXPECT_EQ(out[1],
              switched ? " deof: Working in switched mode" : " deof: Working in unswitched mode");
    const std::vector<double> shown = numbers_after(out[2], " about to call dspevx, spacked=");
    ASSERT_EQ(shown.size(), std::size_t(n == 1 ? 1 : 3));
    for (std::size_t k = 0; k < shown.size(); ++k)
        EXPECT_NEAR(shown[k], double(lower[k]), 1e-13 * double(std::fabs(lower[0])))
            << "packed element " << k + 1;
    for (int j = 0; j < nm; ++j) {
        const std::vector<double> row = numbers_after(out[3 + j], "");
        ASSERT_EQ(row.size(), 3u) << out[3 + j];
        EXPECT_NEAR(row[0], double(trace), 1e-12 * double(trace));
        EXPECT_EQ(row[1], variance[j]);
        EXPECT_EQ(row[2], cumvariance[j]);
    }
    EXPECT_EQ(out.back(), " deof done: returning");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeofMatchesJacobi,
    ::testing::Values(Case{40, 12, 3, 0, false, 0},  // switched, covariance
                      Case{40, 12, 12, 0, true, 0},  // switched, weights with zeros, all modes
                      Case{40, 12, 1, 1, true, 5},   // switched correlation, one mode, spare ld
                      Case{30, 12, 12, 1, false, 0}, // switched correlation, all modes
                      Case{8, 30, 8, 0, false, 0},   // unswitched, all modes
                      Case{8, 30, 2, 1, false, 3},   // unswitched correlation, spare ld
                      Case{10, 10, 10, 1, false, 0}, // nx == nt is unswitched
                      Case{10, 10, 1, 0, true, 2},   // nx == nt, weighted
                      Case{9, 25, 4, 0, true, 0},    // unswitched, zero-weight rows
                      Case{2, 1, 1, 0, false, 0},    // order 1
                      Case{2, 30, 2, 0, false, 0},   // order 2: (2,2) is the third element
                      Case{2, 30, 1, 1, true, 1},    // order 2, correlation, weighted
                      // Large low-rank fields: the product kernels' blocks
                      // of rows, columns and samples all come into play.
                      Case{3000, 150, 5, 0, false, 0, 5}, // switched
                      Case{130, 600, 6, 0, true, 1, 4},   // unswitched, weighted
                      Case{1200, 140, 8, 1, false, 0, 3}, // switched correlation
                      // Panels: more groups of columns than stay in L2
                      // together, samples projected in several sets, and
                      // more modes than one sweep carries.
                      Case{2000, 150, 70, 0, false, 0},
                      // Panels whose rows stay in one segment: deof_'s
                      // tentpcs holds no second segment's matrix.
                      Case{2000, 150, 40, 0, false, 0}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::ostringstream name;
        name << info.param;
        std::string s = name.str();
        std::replace(s.begin(), s.end(), '+', 'p');
        return s;
    });

} // namespace
