// The projections of the data on the eigenvectors, shared by deofpcs_ and
// the core: switched, a row of output for each point; unswitched, one for
// each sample. They read the data through the sources of eof/products.hpp
// and split into shares as its passes do, never within a sum: switched by
// ranges of rows, unswitched by groups of samples.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EOF_PROJECTIONS_HPP
#define GEOMODES_EOF_PROJECTIONS_HPP

#include <cstddef>
#include <type_traits>

#include "common/index.hpp"
#include "common/parallel.hpp"
#include "eof/kernels.hpp"
#include "eof/products.hpp"

namespace geomodes {
namespace {

// Output column of mode k (0-based): in order, or last first.
struct Columns {
    double* out;
    int ldo, nmodes;
    bool reversed;
    double* col(int k) const { return out + at(1, reversed ? nmodes - k : k + 1, ldo); }
};

// Samples of a switched projection taken at a time: the rows of a tile over
// these samples stay in L1 while every group of modes meets them.
constexpr int projected_samples = 64;
// Groups of modes whose sums are carried from one set of samples to the
// next.
constexpr int projected_groups = 16;

// The block's rows as they stand.
template <class Tile> struct RowsInPlace {
    Block b;
    int nrows;
    void operator()(Tile tile, int i0, int t0, int tc, const double* const* y,
                    double (&o)[Tile::QB][Tile::R]) const {
        outer_tile(tile, b.p + std::size_t(t0) * b.ld, b.ld, i0, nrows, y, 1, tc, o, t0 > 0);
    }
};

#if GEOMODES_X86_SIMD
// The block's rows (double or float32, from p with leading dimension ld)
// formed on the way as the source would pack them (see outer_tile_formed),
// m and w at the block's rows.
template <bool Centre, bool Weigh, class T> struct RowsFormed {
    const T* p;
    std::size_t ld;
    int nrows;
    const double* m;
    const double* w;
    void operator()(OuterTile256, int i0, int t0, int tc, const double* const* y,
                    double (&o)[4][12]) const {
        outer_tile_formed<Centre, Weigh>(p + std::size_t(t0) * ld, ld, i0, nrows, m, w, y, 1, tc, o,
                                         t0 > 0);
    }
};
#endif

// Switched: out(i, k) = sum_t x(i, t) evecs(t, k) for the rows of one block
// (row 0 of the block is row first of out). A tile holds a group of rows for
// several modes, summed over the samples in increasing order: each row's
// sums are the same whatever block it comes in.
template <class Tile, class Rows>
void project_rows(Tile tile, Rows rows, int first, int nrows, int nt, int nmodes,
                  const double* evecs, int ldv, Columns out) {
    constexpr int R = Tile::R, QB = Tile::QB, KB = projected_groups * QB;
    for (int i0 = 0; i0 < nrows; i0 += R) {
        for (int kb = 0; kb < nmodes; kb += KB) {
            const int ke = nmodes - kb < KB ? nmodes : kb + KB;
            double o[projected_groups][QB][R];
            // Once with no samples when nt = 0, for sums of zero.
            for (int t0 = 0; t0 == 0 || t0 < nt; t0 += projected_samples) {
                const int tc = nt - t0 < projected_samples ? nt - t0 : projected_samples;
                for (int k0 = kb; k0 < ke; k0 += QB) {
                    const double* y[QB];
                    for (int j = 0; j < QB; ++j)
                        y[j] = evecs + at(t0 + 1, k0 + j < nmodes ? k0 + j + 1 : nmodes, ldv);
                    rows(tile, i0, t0, tc, y, o[(k0 - kb) / QB]);
                }
            }
            for (int k0 = kb; k0 < ke; k0 += QB)
                for (int j = 0; j < QB && k0 + j < nmodes; ++j) {
                    double* col = out.col(k0 + j) + first;
                    for (int r = 0; r < R && i0 + r < nrows; ++r)
                        col[i0 + r] = o[(k0 - kb) / QB][j][r];
                }
        }
    }
}

// Unswitched: out(t, k) = x(., t) . evecs(., k), dot products down two
// columns of nx values.
template <class Tile, class Source>
void project_cols(Tile tile, Source& src, int nx, int nt, int nmodes, const double* evecs, int ldv,
                  Columns out, Share sh) {
    constexpr int PB = Tile::PB, QB = Tile::QB;
    for (int t0 = 0; t0 < nt; t0 += PB) {
        if (!sh.mine(t0 / PB)) continue;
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
                    out.col(k0 + j)[t0 + i] = o[i][j];
        }
    }
}

// Switched projections take the rows in blocks of this many from a source
// that packs them.
constexpr int projected_rows = 480;

// Rows before the first whose elements start a cache line in every column,
// or 0 where none does. Tiles that start there never straddle two lines.
template <class T> int rows_to_line(const T* data, std::size_t ld) {
    const std::size_t addr = reinterpret_cast<std::size_t>(data);
    if (addr % sizeof(T) != 0 || ld % (64 / sizeof(T)) != 0) return 0;
    return int((64 - addr % 64) % 64 / sizeof(T));
}

// Rows [lo, hi) of a share of the switched projections: ranges after the
// first `lead` rows start on a multiple of 8 rows from there.
inline void row_range(int nx, int lead, Share sh, int& lo, int& hi) {
    const int body = nx > lead ? nx - lead : 0;
    auto edge = [&](int s) {
        if (s == 0) return 0;
        if (s == sh.shares) return nx;
        const int e =
            lead + int(std::size_t(body) * std::size_t(s) / std::size_t(sh.shares) / 8 * 8);
        return e < nx ? e : nx;
    };
    lo = edge(sh.share);
    hi = edge(sh.share + 1);
}

#if GEOMODES_X86_SIMD
// Rows first .. first+nrows-1 of a switched projection with AVX2, each tile
// formed from the caller's data as the source would pack it.
template <class Source>
void project_formed(const Source& src, int first, int nrows, int nt, int nmodes,
                    const double* evecs, int ldv, Columns out) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(src.data)>>;
    const T* p = src.data + first;
    const std::size_t ld = src.ld;
    const double* m = src.centre() != nullptr ? src.centre() + first : nullptr;
    const double* w = src.weights() != nullptr ? src.weights() + first : nullptr;
    auto run = [&](auto rows) {
        project_rows(OuterTile256{}, rows, first, nrows, nt, nmodes, evecs, ldv, out);
    };
    if (m != nullptr && w != nullptr)
        run(RowsFormed<true, true, T>{p, ld, nrows, m, w});
    else if (m != nullptr)
        run(RowsFormed<true, false, T>{p, ld, nrows, m, w});
    else if (w != nullptr)
        run(RowsFormed<false, true, T>{p, ld, nrows, m, w});
    else if constexpr (std::is_same_v<T, double>)
        run(RowsInPlace<OuterTile256>{Block{p, ld}, nrows});
    else
        run(RowsFormed<false, false, T>{p, ld, nrows, m, w});
}
#endif

// Projections of one share. Switched, each row's sums are the same whatever
// range or block it comes in, so the first `lead` rows (see rows_to_line)
// form a block of their own.
template <class Source>
void project(Isa isa, Source& src, int nx, int nt, bool switched, int row_block, int lead,
             int nmodes, const double* evecs, int ldv, Columns out, Share sh = {0, 1}) {
    if (nmodes < 1) return;
    if (switched) {
        int lo = 0, hi = 0;
        row_range(nx, lead, sh, lo, hi);
        for (int i0 = lo; i0 < hi;) {
            const int stop = i0 < lead && lead < hi ? lead : hi;
            const int rc = stop - i0 < row_block ? stop - i0 : row_block;
#if GEOMODES_X86_SIMD
            if (isa == Isa::avx2) {
                project_formed(src, i0, rc, nt, nmodes, evecs, ldv, out);
                i0 += rc;
                continue;
            }
#endif
            const Block b = src.rows(i0, rc);
            if (isa == Isa::avx512)
                project_rows(OuterTile512{}, RowsInPlace<OuterTile512>{b, rc}, i0, rc, nt, nmodes,
                             evecs, ldv, out);
            else
                project_rows(OuterTilePlain{}, RowsInPlace<OuterTilePlain>{b, rc}, i0, rc, nt,
                             nmodes, evecs, ldv, out);
            i0 += rc;
        }
    } else {
        if (isa == Isa::avx512)
            project_cols(DotTile512{}, src, nx, nt, nmodes, evecs, ldv, out, sh);
        else if (isa == Isa::avx2)
            project_cols(DotTile256{}, src, nx, nt, nmodes, evecs, ldv, out, sh);
        else
            project_cols(DotTilePlain{}, src, nx, nt, nmodes, evecs, ldv, out, sh);
    }
}

} // namespace
} // namespace geomodes

#endif
