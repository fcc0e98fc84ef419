// The passes over the data, shared by deofcovcor_, deofpcs_, deoftotvar_ and
// the core: products between samples or points and sums of squares here,
// projections in eof/projections.hpp. Each pass takes its data from a source, either the caller's
// array as it stands or its values centred and weighted, and runs the same
// tiles on them in the same order, so a source that changes no value
// changes no bit. Centred and weighted values are formed on the way into
// the panels and, with AVX2, into the projection tiles; other passes take
// them packed block by block. Either way they are the same values.
//
// Threads split these passes into shares without splitting a sum, so that
// any count gives the same bits: unswitched products by groups of q rows;
// projections by ranges of rows (switched) or groups of samples
// (unswitched). Groups go round the shares in a zigzag (see Share), which
// evens out the triangle. Switched products through panels instead hand out
// tiles, block by block, to whichever share asks first (see Tickets): a
// share the machine slows down leaves more to the others. Each share has a
// source of its own; the panels of the switched products are shared.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EOF_PRODUCTS_HPP
#define GEOMODES_EOF_PRODUCTS_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/index.hpp"
#include "common/parallel.hpp"
#include "eof/kernels.hpp"

namespace geomodes {
namespace {

// Blocks of summed terms: the data they touch stay in the outer caches while
// every tile of the triangle uses them.
constexpr int switched_rows = 512;
constexpr int unswitched_cols = 64;
constexpr int unswitched_rows = 240;

// A block of the data: element (r, c), 0-based within the block, at
// p[r + c * ld].
struct Block {
    const double* p;
    std::size_t ld;
};

// Columns in a panel: the sample count rounded up to whole panel tiles.
constexpr int panel_width = 12;
inline std::size_t panel_columns(int nt) {
    return (std::size_t(nt > 0 ? nt : 0) + panel_width - 1) / panel_width * panel_width;
}

#if GEOMODES_X86_SIMD
// Rows first .. first+count-1 (count <= switched_rows) of the claimed
// groups of 4 columns into a panel at out (see panel_tile), columns past nt
// zero. The caller's own rows of column t are at rows + t * ld (double or
// float32), formed on the way with m and w at the same rows (see
// interleave4_formed); a group that runs past nt takes its columns from
// column(t, tmp), which forms them in tmp if it must.
template <bool Centre, bool Weigh, class Column, class T>
void fill_panel(Column column, const T* rows, std::size_t ld, int count, int nt, double* out,
                Tickets::Claims& claims, const double* m = nullptr, const double* w = nullptr) {
    constexpr int unit = 4; // groups a claim fills
    static const double zeros[switched_rows] = {};
    double tmp[4][switched_rows];
    const int groups = int(panel_columns(nt)) / 4, units = (groups + unit - 1) / unit;
    for (int u; (u = claims.next(units)) >= 0;)
        for (int g = unit * u; g < groups && g < unit * (u + 1); ++g) {
            const T* c[4];
            const double* part[4];
            const T* ahead[4];
            const bool whole = 4 * g + 3 < nt;
            for (int i = 0; i < 4; ++i) {
                const int t = 4 * g + i;
                c[i] = rows + std::size_t(whole ? t : 0) * ld;
                part[i] = whole ? nullptr : t < nt ? column(t, tmp[i]) : zeros;
                const int next = t + 4;
                ahead[i] = rows + std::size_t(next < nt ? next : nt - 1) * ld;
            }
            double* group = out + std::size_t(g) * 4 * std::size_t(count);
            // Columns past nt stay 0: they are not formed.
            if (whole)
                interleave4_formed<Centre, Weigh>(c, std::size_t(count), group, ahead, m, w);
            else
                interleave4(part, std::size_t(count), group, ahead);
        }
}
#endif

// The caller's array, read in place.
struct DirectSource {
    const double* data;
    std::size_t ld;
    const double* centre() const { return nullptr; }
    const double* weights() const { return nullptr; }
    Block rows(int first, int /*count*/) { return {data + first, ld}; }
    Block cols(int first, int /*count*/) { return {data + std::size_t(first) * ld, ld}; }
#if GEOMODES_X86_SIMD
    void panel(int first, int count, int nt, double* out, Tickets::Claims& claims) {
        fill_panel<false, false>([&](int t, double*) { return data + first + std::size_t(t) * ld; },
                                 data + first, ld, count, nt, out, claims);
    }
#endif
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
void switched_products(Tile tile, Source& src, int nx, int nt, Store s, Share sh) {
    constexpr int PB = Tile::PB, QB = Tile::QB, QBLOCK = 16 * QB;
    static_assert(QBLOCK % PB == 0, "groups of p columns must not depend on the block");
    for (int k0 = 0; k0 < nx; k0 += switched_rows) {
        const int kc = nx - k0 < switched_rows ? nx - k0 : switched_rows;
        const Block b = src.rows(k0, kc);
        for (int qb = 0; qb < nt; qb += QBLOCK) {
            const int qend = qb + QBLOCK < nt ? qb + QBLOCK : nt;
            for (int p0 = qb; p0 < nt; p0 += PB) {
                if (!sh.mine(p0 / PB)) continue;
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
void unswitched_products(Tile tile, Source& src, int nx, int nt, Store s, Share sh) {
    constexpr int R = Tile::R, QB = Tile::QB;
    for (int t0 = 0; t0 < nt; t0 += unswitched_cols) {
        const int tc = nt - t0 < unswitched_cols ? nt - t0 : unswitched_cols;
        const Block b = src.cols(t0, tc);
        // Rows pb .. pe-1 of the block stay in L2 while every q group meets
        // them; each row's sums are the same whatever tile holds it.
        for (int pb = 0; pb < nx; pb += unswitched_rows) {
            const int pe = nx - pb < unswitched_rows ? nx : pb + unswitched_rows;
            for (int q0 = 0; q0 < pe; q0 += QB) {
                if (!sh.mine(q0 / QB)) continue;
                // y(t, j) = row q0 + j of the block, stride ld.
                const double* y[QB];
                for (int j = 0; j < QB; ++j)
                    y[j] = b.p + (q0 + j < nx ? q0 + j : nx - 1);
                for (int p0 = q0 > pb ? q0 : pb; p0 < pe; p0 += R) {
                    double out[QB][R];
                    outer_tile(tile, b.p, b.ld, p0, pe, y, b.ld, tc, out);
                    for (int j = 0; j < QB && q0 + j < nx; ++j) {
                        double* col = s.col(q0 + j + 1);
                        for (int r = (p0 > q0 + j ? 0 : q0 + j - p0); r < R && p0 + r < pe; ++r)
                            col[p0 + r - (q0 + j)] += out[j][r];
                    }
                }
            }
        }
    }
}

// Teams of shares for the segments: one for each segment when the count of
// shares is even, else one team that sums both in turn (two teams of
// unequal size would leave the larger one waiting).
inline int panel_teams(int segments, int shares) {
    return segments == 2 && shares % 2 == 0 ? 2 : 1;
}

// Panel buffers the teams of `shares` take: two for a team of more than one.
inline int panel_buffers(int segments, int shares) {
    const int teams = panel_teams(segments, shares), size = shares / teams;
    return teams * (size > 1 ? 2 : 1);
}

// Rows where segment `seg` of `segments` starts (seg = segments: nx).
inline int segment_start(int nx, int segments, int seg) {
    const int blocks = (nx + switched_rows - 1) / switched_rows;
    const int at = (blocks * seg + segments - 1) / segments * switched_rows;
    return at < nx ? at : nx;
}

#if GEOMODES_X86_SIMD
// Panels of the switched products: one buffer for one share; two for more,
// filled in turns, so that a share may fill the next block's panel while
// another still reads this one's. The shares claim the groups that fill a
// panel and the tiles that read it as they go.
struct Panels {
    double* buf[2];
    Barrier* barrier;
    Tickets* fills;
    Tickets* tiles;
};

// The units of tiles of a block: unit u is a batch of group_block groups of
// PW p columns, the highest first, whose tiles stay in L2 while up to
// q_block groups of QW q columns meet them from L1.
struct TileUnits {
    static constexpr int PW = panel_width, QW = 4, group_block = 6, q_block = 8;
    int nt, groups, batches, count;
    explicit TileUnits(int nt_)
        : nt(nt_), groups((nt_ + PW - 1) / PW), batches((groups + group_block - 1) / group_block),
          count(0) {
        for (int i = 0; i < batches; ++i)
            count += chunks(i);
    }
    int batch_end(int i) const { return groups - i * group_block; }
    int q_end(int i) const { return PW * batch_end(i) < nt ? PW * batch_end(i) : nt; }
    int chunks(int i) const { return (q_end(i) + QW * q_block - 1) / (QW * q_block); }
};

// Where a share's last unit lay: its units come in increasing order within
// a block, so the batch of the next is found from there.
struct UnitCursor {
    int batch = 0, first_unit = 0;
};

// The tiles of unit u on the panel of a block of kc rows, added to s.
template <class Store>
void tile_unit(const TileUnits& tu, int u, UnitCursor& at, const double* panel, int kc, Store s) {
    constexpr int PW = TileUnits::PW, QW = TileUnits::QW;
    const int nt = tu.nt;
    if (u < at.first_unit) at = UnitCursor{};
    for (; u >= at.first_unit + tu.chunks(at.batch); ++at.batch)
        at.first_unit += tu.chunks(at.batch);
    const int g1 = tu.batch_end(at.batch),
              g0 = g1 > TileUnits::group_block ? g1 - TileUnits::group_block : 0;
    const int q_lo = (u - at.first_unit) * QW * TileUnits::q_block;
    const int q_hi = q_lo + QW * TileUnits::q_block < tu.q_end(at.batch)
                         ? q_lo + QW * TileUnits::q_block
                         : tu.q_end(at.batch);
    const std::size_t group = 4 * std::size_t(kc);
    for (int q0 = q_lo; q0 < q_hi; q0 += QW) {
        const double* q = panel + std::size_t(q0 / 4) * group;
        for (int g = g0; g < g1; ++g) {
            const int p0 = PW * g;
            // Tiles wholly above the diagonal are skipped.
            if (q0 >= p0 + PW) continue;
            const double* p = panel + std::size_t(p0 / 4) * group;
            if (p0 >= q0 + QW && p0 + PW <= nt) {
                double* const cols[QW] = {s.col(q0 + 1) + (p0 - q0), s.col(q0 + 2) + (p0 - q0 - 1),
                                          s.col(q0 + 3) + (p0 - q0 - 2),
                                          s.col(q0 + 4) + (p0 - q0 - 3)};
                panel_tile_add(p, q, std::size_t(kc), cols);
                continue;
            }
            // Groups of 4 p columns wholly above the diagonal or past the
            // last column are not summed.
            const int v0 = q0 > p0 ? (q0 - p0) / 4 : 0;
            const int v1 = nt - p0 < PW ? (nt - p0 + 3) / 4 : PW / 4;
            const double* pv = p + std::size_t(v0) * group;
            double out[QW][PW];
            if (v1 - v0 == 1) panel_tile<1>(pv, q, std::size_t(kc), out);
            if (v1 - v0 == 2) panel_tile<2>(pv, q, std::size_t(kc), out);
            if (v1 - v0 == 3) panel_tile<3>(pv, q, std::size_t(kc), out);
            for (int j = 0; j < QW && q0 + j < nt; ++j) {
                double* col = s.col(q0 + j + 1);
                for (int i = (p0 > q0 + j ? 0 : q0 + j - p0); i < PW && p0 + i < nt; ++i)
                    col[p0 + i - (q0 + j)] += out[j][i - 4 * v0];
            }
        }
    }
}

// A segment summed by one share, whose tiles the share of the other segment
// may take once it has done its own (see Lend): each block of rows is a
// round, and the helper finds the block's panel and rows here.
struct PanelLoad {
    const double* panel = nullptr;
    int first = 0, stop = 0;
};
using PanelLend = Lend<PanelLoad>;

// Takes units of the other segment's blocks until its owner is through.
template <class Store> void help(PanelLend& l, int nt, Store s) {
    const TileUnits tu(nt);
    UnitCursor at;
    std::uint64_t block_at = PanelLend::none;
    for (;;) {
        // Over only once every unit of the last block is done.
        if (!l.wait_for_units(tu.count)) return;
        const std::uint64_t t = l.take();
        const std::uint64_t block = t >> 32;
        const int u = int(t & 0xffffffffu);
        if (u >= tu.count) continue; // taken meanwhile
        if (block != block_at) at = UnitCursor{}, block_at = block;
        const int k0 = l.load.first + int(block) * switched_rows;
        tile_unit(tu, u, at, l.load.panel,
                  l.load.stop - k0 < switched_rows ? l.load.stop - k0 : switched_rows, s);
        l.did_one();
    }
}

// The same products over rows first .. stop-1 from panels of a block of
// rows: every sum in a lane of its own, no lanes to add at the end, and
// operands that stream from L1. The shares fill each panel together and
// wait for one another before any reads it: the barrier of block b also
// tells that all have done with block b - 1, whose buffer block b + 1
// fills. Each element takes one sum per block, from whichever share claimed
// its tile, so the bits do not depend on who claims what. A share alone
// lends its units through `lend` where that is given.
template <class Source, class Store>
void switched_panel_products(Source& src, int first, int stop, int nt, Store s, Share sh,
                             Panels pan, PanelLend* lend = nullptr) {
    const TileUnits tu(nt);
    Tickets::Claims fills = pan.fills->claims(sh.shares), tiles = pan.tiles->claims(sh.shares);
    if (lend != nullptr) {
        lend->load.panel = pan.buf[0];
        lend->load.first = first;
        lend->load.stop = stop;
    }
    for (int k0 = first, b = 0; k0 < stop; k0 += switched_rows, ++b) {
        const int kc = stop - k0 < switched_rows ? stop - k0 : switched_rows;
        double* panel = pan.buf[sh.shares > 1 ? b % 2 : 0];
        src.panel(k0, kc, nt, panel, fills);
        if (sh.shares > 1) pan.barrier->wait();
        UnitCursor at;
        if (lend == nullptr) {
            for (int u; (u = tiles.next(tu.count)) >= 0;)
                tile_unit(tu, u, at, panel, kc, s);
            continue;
        }
        lend->open(std::uint64_t(b));
        for (;;) {
            const int u = int(lend->take() & 0xffffffffu);
            if (u >= tu.count) break;
            tile_unit(tu, u, at, panel, kc, s);
            lend->did_one();
        }
        // The helper's last units of this block, before the panel is filled
        // again or the next block adds to the same elements.
        lend->wait_round(tu.count);
    }
    if (lend != nullptr) lend->close();
}

// The rows of the switched products through panels, in one segment or in
// two of whole blocks. Segment 0 adds to s; segment 1 is summed from zero
// into a packed lower triangle of its own, which is added to s at the end.
// So every element is (s + segment 0) + segment 1 whatever the shares, and
// two teams of shares, one on each segment, share no panel, tile or barrier:
// neither waits on the other's block, and each keeps its own part of the
// matrix in its own cache. An odd count of shares forms one team, which
// sums both segments in turn (see panel_teams).
struct Segments {
    int count;             // 1 or 2
    double* second;        // segment 1's triangle (count 2)
    double* const* panels; // the buffers
    int buffers;           // how many; at least panel_buffers(count, shares)
    Barrier* team_barrier; // [2]
    Tickets* fills;        // [2], one for each segment
    Tickets* tiles;        // [2]
    PanelLend* lends;      // [2], one for each segment
};

template <class Source, class Store>
void segmented_panel_products(Source& src, int nx, int nt, Store s, Share sh, Barrier& all,
                              const Segments& seg) {
    // A thread that could not be started leaves fewer shares than planned,
    // which may need more buffers: they then form one team.
    const int teams =
        panel_buffers(seg.count, sh.shares) > seg.buffers ? 1 : panel_teams(seg.count, sh.shares);
    const int team = sh.share % teams;
    const Share member{sh.share / teams, sh.shares / teams};
    // The team barriers count their own shares; none waits before all have
    // been set.
    if (sh.share == 0)
        for (int j = 0; j < teams; ++j)
            seg.team_barrier[j].set_count(member.shares);
    all.wait();
    const int first_buffer = team * (member.shares > 1 ? 2 : 1);
    double* const panels[2] = {seg.panels[first_buffer],
                               seg.panels[first_buffer + (member.shares > 1)]};
    for (int g = team; g < seg.count; g += teams) {
        const int first = segment_start(nx, seg.count, g),
                  stop = segment_start(nx, seg.count, g + 1);
        // A team that goes on to the next segment fills its panels from the
        // first again: none may still read them.
        if (g > team) seg.team_barrier[team].wait();
        // Tickets of the segment's own: a claim counts rounds from zero.
        const Panels pan{
            {panels[0], panels[1]}, &seg.team_barrier[team], &seg.fills[g], &seg.tiles[g]};
        // Two shares, one on each segment, lend each other their tiles.
        PanelLend* lend = teams == 2 && member.shares == 1 ? &seg.lends[g] : nullptr;
        if (g == 0) {
            switched_panel_products(src, first, stop, nt, s, member, pan, lend);
            continue;
        }
        // Zeroed before the team's first barrier, which comes before any
        // tile, and before any block is lent.
        if (member.share == 0)
            for (std::size_t i = 0, n = packed_size(nt); i < n; ++i)
                seg.second[i] = 0.0;
        switched_panel_products(src, first, stop, nt, PackedLower{seg.second, nt}, member, pan,
                                lend);
    }
    if (seg.count < 2) return;
    if (teams == 2 && member.shares == 1) {
        if (team == 0)
            help(seg.lends[1], nt, PackedLower{seg.second, nt});
        else
            help(seg.lends[0], nt, s);
    }
    all.wait();
    const PackedLower second{seg.second, nt};
    for (int q = 1; q <= nt; ++q) {
        if (!sh.mine(q - 1)) continue;
        double* to = s.col(q);
        const double* from = second.col(q);
        for (int i = 0; i <= nt - q; ++i)
            to[i] += from[i];
    }
}
#endif

template <class Source, class Store>
void products(Isa isa, Source& src, int nx, int nt, bool switched, Store s, Share sh = {0, 1}) {
    if (switched) {
        if (isa == Isa::avx512)
            switched_products(DotTile512{}, src, nx, nt, s, sh);
        else if (isa == Isa::avx2)
            switched_products(DotTile256{}, src, nx, nt, s, sh);
        else
            switched_products(DotTilePlain{}, src, nx, nt, s, sh);
    } else {
        if (isa == Isa::avx512)
            unswitched_products(OuterTile512{}, src, nx, nt, s, sh);
        else if (isa == Isa::avx2)
            unswitched_products(OuterTile256{}, src, nx, nt, s, sh);
        else
            unswitched_products(OuterTilePlain{}, src, nx, nt, s, sh);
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
