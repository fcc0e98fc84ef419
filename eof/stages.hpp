// The stages of an analysis that read the data: the point statistics, the
// products and the projections, each split into shares on up to nthreads
// threads, reading the data as they stand or packed.
//
// Internal linkage on purpose (see common/index.hpp); only eof_core.cpp
// includes it.
#ifndef GEOMODES_EOF_STAGES_HPP
#define GEOMODES_EOF_STAGES_HPP

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "common/parallel.hpp"
#include "eof/kernels.hpp"
#include "eof/products.hpp"
#include "eof/projections.hpp"
#include "eof/work.hpp"

namespace geomodes {
namespace {

// D(i, t) = (data(i, t) - mean(i)) * w(i), packed block by block as
// doubles; a zero weight gives exactly 0 whatever the data hold. float32
// data are converted exactly as they are packed, so every sum after is the
// one their float64 copy gives; they are packed even with neither mean nor
// weights.
template <class T> struct PackingSource {
    const T* data;
    std::size_t ld;
    int nx, nt;
    const double* mean; // or null
    const double* w;    // or null
    double* buf;
    const double* centre() const { return mean; }
    const double* weights() const { return w; }

    void pack(const T* x, double* out, int first, int count) const {
        const double* m = mean != nullptr ? mean + first : nullptr;
        const double* s = w != nullptr ? w + first : nullptr;
        if (s == nullptr && m == nullptr) {
            for (int r = 0; r < count; ++r)
                out[r] = x[r];
        } else if (s == nullptr) {
            for (int r = 0; r < count; ++r)
                out[r] = x[r] - m[r];
        } else if (m == nullptr) {
            for (int r = 0; r < count; ++r)
                out[r] = s[r] == 0.0 ? 0.0 : x[r] * s[r];
        } else {
            for (int r = 0; r < count; ++r)
                out[r] = s[r] == 0.0 ? 0.0 : (x[r] - m[r]) * s[r];
        }
    }
#if GEOMODES_X86_SIMD
    void panel(int first, int count, int n, double* out, Tickets::Claims& claims) const {
        auto column = [&](int t, double* tmp) {
            pack(data + first + std::size_t(t) * ld, tmp, first, count);
            return static_cast<const double*>(tmp);
        };
        const double* m = mean != nullptr ? mean + first : nullptr;
        const double* s = w != nullptr ? w + first : nullptr;
        // A packing source of doubles has a mean, weights or both (see
        // with_source); one of floats may have neither.
        if (m != nullptr && s != nullptr)
            fill_panel<true, true>(column, data + first, ld, count, n, out, claims, m, s);
        else if (m != nullptr)
            fill_panel<true, false>(column, data + first, ld, count, n, out, claims, m, s);
        else if (s != nullptr)
            fill_panel<false, true>(column, data + first, ld, count, n, out, claims, m, s);
        else
            fill_panel<false, false>(column, data + first, ld, count, n, out, claims, m, s);
    }
#endif
    Block rows(int first, int count) {
        for (int t = 0; t < nt; ++t)
            pack(data + first + std::size_t(t) * ld, buf + std::size_t(t) * count, first, count);
        return {buf, std::size_t(count)};
    }
    Block cols(int first, int count) {
        for (int c = 0; c < count; ++c)
            pack(data + std::size_t(first + c) * ld, buf + std::size_t(c) * nx, 0, nx);
        return {buf, std::size_t(nx)};
    }
};

// Runs one pass on the data as they stand or packed.
template <class T, class Pass>
void with_source(const T* data, std::size_t ld, int nx, int nt, const double* mean, const double* w,
                 double* buf, Pass pass) {
    if constexpr (std::is_same_v<T, double>) {
        if (mean == nullptr && w == nullptr) {
            DirectSource src{data, ld};
            pass(src);
            return;
        }
    }
    PackingSource<T> src{data, ld, nx, nt, mean, w, buf};
    pass(src);
}

// The data of a pass: D(i, t) = (data(i, t) - mean(i)) * w(i), the data
// double or float32.
template <class T> struct Data {
    const T* data;
    std::size_t ld;
    int nx, nt;
    const double* mean; // or null
    const double* w;    // or null
    // Switched products through panels in this many segments of rows where
    // the buffers allow (see segmented_panel_products); 0: no panels.
    int segments = 2;
    bool packing() const { return !std::is_same_v<T, double> || mean != nullptr || w != nullptr; }
};
// Spelled out: clang before 17 deduces no aggregate's arguments.
template <class T> Data(const T*, std::size_t, int, int, const double*, const double*) -> Data<T>;
template <class T>
Data(const T*, std::size_t, int, int, const double*, const double*, int) -> Data<T>;

// The products of D, added to s, in shares on up to nthreads threads. With
// a packing source each share needs a buffer of its own; through panels,
// the shares share one buffer, or two in turns.
template <class T, class Store>
void product_pass(Isa isa, const Data<T>& d, bool switched, Store s, const Buffers& buf,
                  int nthreads) {
    const int n = switched ? d.nt : d.nx;
    int shares = shares_for(nthreads, 0.5 * double(d.nx) * double(d.nt) * double(n));
    const bool panels =
        GEOMODES_X86_SIMD && switched && isa == Isa::avx2 && d.segments > 0 && buf.count > 0;
    // The segments follow from the problem alone (see panel_segments), never
    // from the shares: the bits must not depend on them.
    const int segments = d.segments > 1 && d.nx > switched_rows && buf.second != nullptr ? 2 : 1;
    // Fewer shares change no bit, so that none sums in another order than
    // the rest.
    while (panels && shares > 1 && panel_buffers(segments, shares) > buf.count)
        --shares;
    if (!panels && buf.count > 0 && shares > buf.count) shares = buf.count;
#if GEOMODES_X86_SIMD
    double* buffers[most_shares];
    for (int i = 0; i < buf.count && i < most_shares; ++i)
        buffers[i] = buf.at(i);
    Barrier team_barriers[2];
    Tickets fills[2], tiles[2];
    PanelLend lends[2];
    const Segments seg{segments,      buf.second, buffers, buf.count,
                       team_barriers, fills,      tiles,   lends};
#endif
    auto task = [&](Share sh, [[maybe_unused]] Barrier& barrier) {
        double* own = buf.count > 0 && !panels ? buf.at(sh.share) : nullptr;
        with_source(d.data, d.ld, d.nx, d.nt, d.mean, d.w, own, [&](auto& src) {
#if GEOMODES_X86_SIMD
            if (panels) {
                segmented_panel_products(src, d.nx, d.nt, s, sh, barrier, seg);
                return;
            }
#endif
            products(isa, src, d.nx, d.nt, switched, s, sh);
        });
    };
    run_shares(shares, task);
}

// The projections of D on nmodes vectors, in shares as product_pass.
template <class T>
void projection_pass(Isa isa, const Data<T>& d, bool switched, int nmodes, const double* vectors,
                     int ldv, Columns out, const Buffers& buf, int nthreads) {
    if (nmodes < 1) return;
    const bool packing = d.packing();
    // With AVX2 the switched projections read the caller's rows where they
    // stand, packing or not.
    const int lead = packing && isa != Isa::avx2 ? 0 : rows_to_line(d.data, d.ld);
    int shares = shares_for(nthreads, double(d.nx) * double(d.nt) * double(nmodes));
    if (packing && shares > buf.count) shares = buf.count;
    auto task = [&](Share sh, Barrier&) {
        double* own = buf.count > 0 ? buf.at(sh.share) : nullptr;
        with_source(d.data, d.ld, d.nx, d.nt, d.mean, d.w, own, [&](auto& src) {
            project(isa, src, d.nx, d.nt, switched, packing ? projected_rows : d.nx, lead, nmodes,
                    vectors, ldv, out, sh);
        });
    };
    run_shares(shares, task);
}

// Buffers for the passes of one problem on up to nthreads threads, from work;
// none where no pass packs or forms panels.
template <class T>
Buffers buffers_for(Work& work, const Data<T>& d, bool switched, int nmodes, int nthreads) {
    if (!d.packing() && !switched) return {};
    const std::size_t each = packing_size(d.nx, d.nt, switched);
    const int shares = most_threads(nthreads, d.nx, d.nt, nmodes);
    const std::size_t extra =
        switched && d.segments > 1 && d.nx > switched_rows ? second_segment_size(d.nt) : 0;
    const std::size_t size = Buffers::size(each, shares, extra);
    return Buffers(work.get<double>(size), size, each, shares, extra);
}

// s(i) += x(i): each point's sum in a vector lane of its own, float32
// converted exactly.
template <class T> void add_values(double* __restrict s, const T* __restrict x, int n) {
    for (int i = 0; i < n; ++i)
        s[i] += x[i];
}
// s(i) += (x(i) - m(i))^2, likewise.
template <class T>
void add_squares(double* __restrict s, const T* __restrict x, const double* __restrict m, int n) {
    for (int i = 0; i < n; ++i) {
        const double d = double(x[i]) - m[i];
        s[i] += d * d;
    }
}

// Each point's mean of rows [lo, hi) and, with sd, its standard deviation
// dividing by nt - ddof: each sum over the samples in increasing order,
// whatever the rows a thread takes. Column after column: blocks of rows
// would break the streams the prefetcher follows, and cost more than the
// sums going to L2 and back.
template <class T>
void point_stats_rows(const T* data, std::size_t ld, int lo, int hi, int nt, int ddof, double* m,
                      double* sd) {
    const int rc = hi - lo;
    double* mb = m + lo;
    for (int i = 0; i < rc; ++i)
        mb[i] = 0.0;
    for (int t = 0; t < nt; ++t)
        add_values(mb, data + lo + std::size_t(t) * ld, rc);
    for (int i = 0; i < rc; ++i)
        mb[i] = mb[i] / nt;
    if (sd == nullptr) return;
    double* sb = sd + lo;
    for (int i = 0; i < rc; ++i)
        sb[i] = 0.0;
    for (int t = 0; t < nt; ++t)
        add_squares(sb, data + lo + std::size_t(t) * ld, mb, rc);
    for (int i = 0; i < rc; ++i)
        sb[i] = std::sqrt(sb[i] / (nt - ddof));
}

// point_stats_rows of all nx points, in ranges of points on up to nthreads
// threads.
template <class T>
void point_stats_pass(const T* data, std::size_t ld, int nx, int nt, int ddof, double* m,
                      double* sd, int nthreads) {
    auto stats = [&](Share sh, Barrier&) {
        int lo = 0, hi = 0;
        sh.part(nx, lo, hi);
        point_stats_rows(data, ld, lo, hi, nt, ddof, m, sd);
    };
    // A value read from memory costs about as much as eight multiply-adds
    // on data in cache; the standard deviations read them twice.
    const double reads = (sd != nullptr ? 16.0 : 8.0) * double(nx) * double(nt);
    run_shares(shares_for(nthreads, reads), stats);
}

} // namespace
} // namespace geomodes

#endif
