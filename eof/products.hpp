// The passes over the data, shared by deofcovcor_, deofpcs_, deoftotvar_ and
// the core: products between samples or points, projections, sums of
// squares. Each pass takes its data from a source, either the caller's
// array as it stands or blocks packed centred and weighted on the fly, and
// runs the same tiles on them in the same order, so a source that changes
// no value changes no bit.
//
// Threads (nthreads, not used yet) must split these passes without
// splitting a sum, so that any count gives the same bits: switched products
// by groups of p columns, the same groups in every block of rows; unswitched
// ones by groups of q rows; projections by blocks of rows (switched) or
// groups of samples (unswitched). A packing source is then one per thread.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EOF_PRODUCTS_HPP
#define GEOMODES_EOF_PRODUCTS_HPP

#include <cmath>
#include <cstddef>

#include "common/index.hpp"
#include "eof/kernels.hpp"

namespace geomodes {
namespace {

// Blocks of summed terms: the data they touch stay in the outer caches while
// every tile of the triangle uses them.
constexpr int switched_rows = 512;
constexpr int unswitched_cols = 256;

// A block of the data: element (r, c), 0-based within the block, at
// p[r + c * ld].
struct Block {
    const double* p;
    std::size_t ld;
};

// The caller's array, read in place.
struct DirectSource {
    const double* data;
    std::size_t ld;
    Block rows(int first, int /*count*/) { return {data + first, ld}; }
    Block cols(int first, int /*count*/) { return {data + std::size_t(first) * ld, ld}; }
};

// Lower triangles whose column q, from its diagonal down, is contiguous.
struct PackedLower {
    double* a;
    int n;
    double* col(int q) const { return a + packed_at(q, q, n); } // 1-based q
};
struct FullLower {
    double* a;
    int ld;
    double* col(int q) const { return a + at(q, q, ld); }
};

// Columns first .. first+B-1 of a block from its row 0; past the last column
// the last one repeats, and its sums are dropped.
template <int B> void columns(Block b, int first, int ncols, const double* (&out)[B]) {
    for (int j = 0; j < B; ++j)
        out[j] = b.p + std::size_t(first + j < ncols ? first + j : ncols - 1) * b.ld;
}

// Switched: S(p, q) += column p . column q over the nx rows. Within a block
// of rows, a block of q columns stays in L2 while each group of p columns,
// loaded once, meets every q tile of the block.
template <class Tile, class Source, class Store>
void switched_products(Tile tile, Source& src, int nx, int nt, Store s) {
    constexpr int PB = Tile::PB, QB = Tile::QB, QBLOCK = 16 * QB;
    for (int k0 = 0; k0 < nx; k0 += switched_rows) {
        const int kc = nx - k0 < switched_rows ? nx - k0 : switched_rows;
        const Block b = src.rows(k0, kc);
        for (int qb = 0; qb < nt; qb += QBLOCK) {
            const int qend = qb + QBLOCK < nt ? qb + QBLOCK : nt;
            for (int p0 = qb; p0 < nt; p0 += PB) {
                const double* pc[PB];
                columns(b, p0, nt, pc);
                // Tiles wholly above the diagonal are skipped.
                for (int q0 = qb; q0 < qend && q0 < p0 + PB; q0 += QB) {
                    const double* qc[QB];
                    columns(b, q0, nt, qc);
                    double out[PB][QB];
                    dot_tile(tile, pc, qc, std::size_t(kc), out);
                    // Only the lower triangle is kept.
                    for (int j = 0; j < QB && q0 + j < qend; ++j) {
                        double* col = s.col(q0 + j + 1);
                        for (int i = (p0 > q0 + j ? 0 : q0 + j - p0); i < PB && p0 + i < nt; ++i)
                            col[p0 + i - (q0 + j)] += out[i][j];
                    }
                }
            }
        }
    }
}

// Unswitched: S(p, q) += row p . row q over the nt columns, vectorised down
// the rows.
template <class Tile, class Source, class Store>
void unswitched_products(Tile tile, Source& src, int nx, int nt, Store s) {
    constexpr int R = Tile::R, QB = Tile::QB;
    for (int t0 = 0; t0 < nt; t0 += unswitched_cols) {
        const int tc = nt - t0 < unswitched_cols ? nt - t0 : unswitched_cols;
        const Block b = src.cols(t0, tc);
        for (int q0 = 0; q0 < nx; q0 += QB) {
            // y(t, j) = row q0 + j of the block, stride ld.
            const double* y[QB];
            for (int j = 0; j < QB; ++j)
                y[j] = b.p + (q0 + j < nx ? q0 + j : nx - 1);
            for (int p0 = q0; p0 < nx; p0 += R) {
                double out[QB][R];
                outer_tile(tile, b.p, b.ld, p0, nx, y, b.ld, tc, out);
                for (int j = 0; j < QB && q0 + j < nx; ++j) {
                    double* col = s.col(q0 + j + 1);
                    for (int r = (p0 > q0 + j ? 0 : q0 + j - p0); r < R && p0 + r < nx; ++r)
                        col[p0 + r - (q0 + j)] += out[j][r];
                }
            }
        }
    }
}

template <class Source, class Store>
void products(Isa isa, Source& src, int nx, int nt, bool switched, Store s) {
    if (switched) {
        if (isa == Isa::avx512)
            switched_products(DotTile512{}, src, nx, nt, s);
        else if (isa == Isa::avx2)
            switched_products(DotTile256{}, src, nx, nt, s);
        else
            switched_products(DotTilePlain{}, src, nx, nt, s);
    } else {
        if (isa == Isa::avx512)
            unswitched_products(OuterTile512{}, src, nx, nt, s);
        else
            unswitched_products(OuterTilePlain{}, src, nx, nt, s);
    }
}

// Switched: out(i, k) = sum_t x(i, t) evecs(t, k) for the rows of one block
// (row 0 of the block is row first of out). A tile holds a group of rows for
// several modes, summed over the samples in increasing order: each row's
// sums are the same whatever block it comes in.
template <class Tile>
void project_rows(Tile tile, Block b, int first, int nrows, int nt, int nmodes, const double* evecs,
                  int ldv, double* out, int ldo) {
    constexpr int R = Tile::R, QB = Tile::QB;
    for (int i0 = 0; i0 < nrows; i0 += R) {
        for (int k0 = 0; k0 < nmodes; k0 += QB) {
            const double* y[QB];
            for (int j = 0; j < QB; ++j)
                y[j] = evecs + at(1, k0 + j < nmodes ? k0 + j + 1 : nmodes, ldv);
            double o[QB][R];
            outer_tile(tile, b.p, b.ld, i0, nrows, y, 1, nt, o);
            for (int j = 0; j < QB && k0 + j < nmodes; ++j) {
                double* col = out + at(first + 1, k0 + j + 1, ldo);
                for (int r = 0; r < R && i0 + r < nrows; ++r)
                    col[i0 + r] = o[j][r];
            }
        }
    }
}

// Unswitched: out(t, k) = x(., t) . evecs(., k), dot products down two
// columns of nx values.
template <class Tile, class Source>
void project_cols(Tile tile, Source& src, int nx, int nt, int nmodes, const double* evecs, int ldv,
                  double* out, int ldo) {
    constexpr int PB = Tile::PB, QB = Tile::QB;
    for (int t0 = 0; t0 < nt; t0 += PB) {
        const int tc = nt - t0 < PB ? nt - t0 : PB;
        const double* pc[PB];
        columns(src.cols(t0, tc), 0, tc, pc);
        for (int k0 = 0; k0 < nmodes; k0 += QB) {
            const double* qc[QB];
            for (int j = 0; j < QB; ++j)
                qc[j] = evecs + at(1, k0 + j < nmodes ? k0 + j + 1 : nmodes, ldv);
            double o[PB][QB];
            dot_tile(tile, pc, qc, std::size_t(nx > 0 ? nx : 0), o);
            for (int i = 0; i < PB && t0 + i < nt; ++i)
                for (int j = 0; j < QB && k0 + j < nmodes; ++j)
                    out[at(t0 + i + 1, k0 + j + 1, ldo)] = o[i][j];
        }
    }
}

// Switched projections take the rows in blocks of this many from a source
// that packs them.
constexpr int projected_rows = 480;

template <class Source>
void project(Isa isa, Source& src, int nx, int nt, bool switched, int row_block, int nmodes,
             const double* evecs, int ldv, double* out, int ldo) {
    if (nmodes < 1) return;
    if (switched) {
        for (int i0 = 0; i0 < nx; i0 += row_block) {
            const int rc = nx - i0 < row_block ? nx - i0 : row_block;
            const Block b = src.rows(i0, rc);
            if (isa == Isa::avx512)
                project_rows(OuterTile512{}, b, i0, rc, nt, nmodes, evecs, ldv, out, ldo);
            else
                project_rows(OuterTilePlain{}, b, i0, rc, nt, nmodes, evecs, ldv, out, ldo);
        }
    } else {
        if (isa == Isa::avx512)
            project_cols(DotTile512{}, src, nx, nt, nmodes, evecs, ldv, out, ldo);
        else if (isa == Isa::avx2)
            project_cols(DotTile256{}, src, nx, nt, nmodes, evecs, ldv, out, ldo);
        else
            project_cols(DotTilePlain{}, src, nx, nt, nmodes, evecs, ldv, out, ldo);
    }
}

// f times the sum of the squares of all data, column after column.
template <class Source> double total_variance(Isa isa, Source& src, int nx, int nt, double f) {
    const std::size_t len = nx > 0 ? std::size_t(nx) : 0;
    double total = 0.0;
    for (int t = 0; t < nt; ++t) {
        const double s = sum_squares(isa, src.cols(t, 1).p, len);
        total += s * f;
    }
    return total;
}

// The covariance form f S or the correlation form S(p, q) / (sqrt(S(p, p))
// sqrt(S(q, q))) of the raw sums, in place. Correlation: columns in
// increasing order, and within a column from the bottom up, so that every
// S(p, p) this element needs is still raw: the diagonals of later columns
// are untouched and this column's own diagonal is converted last.
template <class Store> void finish_matrix(Store s, int n, bool covariance, double f) {
    for (int q = 1; q <= n; ++q) {
        double* col = s.col(q);
        if (covariance) {
            for (int p = q; p <= n; ++p)
                col[p - q] *= f;
            continue;
        }
        const double sqq = std::sqrt(col[0]);
        for (int p = n; p >= q; --p) {
            const double spp = std::sqrt(s.col(p)[0]);
            col[p - q] = col[p - q] * (1.0 / (spp * sqq));
        }
    }
}

} // namespace
} // namespace geomodes

#endif
