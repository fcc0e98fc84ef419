// Covariance or correlation matrix in packed lower-triangular storage.
#include "eof/eof.h"

#include <cmath>

#include "common/console.hpp"
#include "eof/factor.hpp"
#include "common/index.hpp"
#include "eof/kernels.hpp"

namespace geomodes {
namespace {

// The raw sums S(p, q) accumulate straight in spacked, one block of summed
// terms after another, so no work storage is needed. The blocks keep the
// data they touch in the outer caches while every tile of the triangle uses
// them.
constexpr int switched_rows = 512;
constexpr int unswitched_cols = 256;

void clear(double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0.0;
}

// Columns first .. first+B-1 of a column-major matrix with leading dimension
// ld, from row row (1-based); past the last column the last one repeats, and
// its sums are dropped.
template <int B>
void columns(const double* m, int row, int first, int ncols, int ld, const double* (&out)[B]) {
    for (int j = 0; j < B; ++j)
        out[j] = m + at(row, first + j < ncols ? first + j + 1 : ncols, ld);
}

// Switched: S(p, q) = column p . column q over the nx rows. Within a block
// of rows, a block of q columns stays in L2 while each group of p columns,
// loaded once, meets every q tile of the block.
template <class Tile>
void switched_products(Tile tile, const double* data, int nx, int nt, double* spacked) {
    constexpr int PB = Tile::PB, QB = Tile::QB, QBLOCK = 16 * QB;
    clear(spacked, packed_size(nt));
    for (int k0 = 0; k0 < nx; k0 += switched_rows) {
        const int kc = nx - k0 < switched_rows ? nx - k0 : switched_rows;
        for (int qb = 0; qb < nt; qb += QBLOCK) {
            const int qend = qb + QBLOCK < nt ? qb + QBLOCK : nt;
            for (int p0 = qb; p0 < nt; p0 += PB) {
                const double* pc[PB];
                columns(data, k0 + 1, p0, nt, nx, pc);
                // Tiles wholly above the diagonal are skipped.
                for (int q0 = qb; q0 < qend && q0 < p0 + PB; q0 += QB) {
                    const double* qc[QB];
                    columns(data, k0 + 1, q0, nt, nx, qc);
                    double out[PB][QB];
                    dot_tile(tile, pc, qc, std::size_t(kc), out);
                    // Only the lower triangle is kept.
                    for (int j = 0; j < QB && q0 + j < qend; ++j) {
                        double* col = spacked + packed_at(q0 + j + 1, q0 + j + 1, nt);
                        for (int i = (p0 > q0 + j ? 0 : q0 + j - p0); i < PB && p0 + i < nt; ++i)
                            col[p0 + i - (q0 + j)] += out[i][j];
                    }
                }
            }
        }
    }
}

// Unswitched: S(p, q) = row p . row q over the nt columns, vectorised down
// the rows; packed column q is contiguous in p.
template <class Tile>
void unswitched_products(Tile tile, const double* data, int nx, int nt, double* spacked) {
    constexpr int R = Tile::R, QB = Tile::QB;
    clear(spacked, packed_size(nx));
    for (int t0 = 0; t0 < nt; t0 += unswitched_cols) {
        const int tc = nt - t0 < unswitched_cols ? nt - t0 : unswitched_cols;
        for (int q0 = 0; q0 < nx; q0 += QB) {
            // y(t, j) = data(q0 + j, t): rows of the data, stride nx.
            const double* y[QB];
            for (int j = 0; j < QB; ++j)
                y[j] = data + at(q0 + j < nx ? q0 + j + 1 : nx, t0 + 1, nx);
            for (int p0 = q0; p0 < nx; p0 += R) {
                double out[QB][R];
                outer_tile(tile, data + at(1, t0 + 1, nx), std::size_t(nx), p0, nx, y,
                           std::size_t(nx), tc, out);
                for (int j = 0; j < QB && q0 + j < nx; ++j) {
                    double* col = spacked + packed_at(q0 + j + 1, q0 + j + 1, nx);
                    for (int r = (p0 > q0 + j ? 0 : q0 + j - p0); r < R && p0 + r < nx; ++r)
                        col[p0 + r - (q0 + j)] += out[j][r];
                }
            }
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
    const double f = covariance_factor(sw ? *nx : *nt);

    const Isa isa = detect_isa();
    if (sw) {
        if (isa == Isa::avx512)
            switched_products(DotTile512{}, data, *nx, *nt, spacked);
        else if (isa == Isa::avx2)
            switched_products(DotTile256{}, data, *nx, *nt, spacked);
        else
            switched_products(DotTilePlain{}, data, *nx, *nt, spacked);
    } else {
        if (isa == Isa::avx512)
            unswitched_products(OuterTile512{}, data, *nx, *nt, spacked);
        else
            unswitched_products(OuterTilePlain{}, data, *nx, *nt, spacked);
    }

    if (*icovcor == *icov) {
        const std::size_t size = packed_size(n);
        for (std::size_t i = 0; i < size; ++i)
            spacked[i] *= f;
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
