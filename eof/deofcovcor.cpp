// Covariance or correlation matrix in packed lower-triangular storage.
#include "eof/eof.h"

#include <cmath>

#include "eof/console.hpp"
#include "eof/factor.hpp"
#include "eof/index.hpp"

namespace geomodes {
namespace {

// Raw sums S(p, q) of the unswitched product (rows p and q of data over the
// nt columns) into packed column q. The packed column is contiguous, so the
// products accumulate down a data column and the packed column together.
void row_products(const double* data, int nx, int nt, double* spacked) {
    for (int q = 1; q <= nx; ++q) {
        double* col = spacked + packed_at(q, q, nx);
        const int len = nx - q + 1;
        for (int r = 0; r < len; ++r) col[r] = 0.0;
        for (int t = 1; t <= nt; ++t) {
            const double* x = data + at(q, t, nx);
            const double e = x[0];
            for (int r = 0; r < len; ++r) col[r] += x[r] * e;
        }
    }
}

// Raw sums S(p, q) of the switched product (columns p and q of data over the
// nx rows).
void column_products(const double* data, int nx, int nt, double* spacked) {
    for (int q = 1; q <= nt; ++q) {
        const double* xq = data + at(1, q, nx);
        for (int p = q; p <= nt; ++p) {
            const double* xp = data + at(1, p, nx);
            double s = 0.0;
            for (int k = 0; k < nx; ++k) s += xp[k] * xq[k];
            spacked[packed_at(p, q, nt)] = s;
        }
    }
}

} // namespace
} // namespace geomodes

extern "C" void deofcovcor_(const double* data, const int* nx, const int* nt, const int* icovcor,
                            const int* icov, const int* /*icor*/, double* spacked,
                            const int* switched, const int* /*iminnxnt*/) {
    using namespace geomodes;
    if (*nx < 2) {
        free_line(stderr, "deofcovcor: error: nx too small!! nx=", *nx);
        stop_run("", -1);
    }
    const bool sw = (*switched & 1) != 0;
    const int n = sw ? *nt : *nx;
    const int terms = sw ? *nx : *nt;
    const double f = covariance_factor(terms);

    if (sw)
        column_products(data, *nx, *nt, spacked);
    else
        row_products(data, *nx, *nt, spacked);

    if (*icovcor == *icov) {
        const std::size_t size = packed_size(n);
        for (std::size_t i = 0; i < size; ++i) spacked[i] *= f;
        return;
    }
    // Correlation. Columns in increasing order, and within a column from the
    // bottom up, so that every S(p, p) this element needs is still raw: the
    // diagonals of later columns are untouched and this column's own
    // diagonal is converted last.
    for (int q = 1; q <= n; ++q) {
        const double sqq = std::sqrt(spacked[packed_at(q, q, n)]);
        for (int p = n; p >= q; --p) {
            const double spp = std::sqrt(spacked[packed_at(p, p, n)]);
            double& a = spacked[packed_at(p, q, n)];
            a = a * (1.0 / (spp * sqq));
        }
    }
}
