// Register-tiled product kernels of the EOF library, with runtime dispatch.
//
// Two tile shapes cover every product the library forms, and a sum of
// squares gives the total variance:
//   dot tiles    PB x QB dot products of contiguous columns (switched
//                covariance, unswitched projections);
//   outer tiles  rows r0 .. r0+R-1 of sum_t x_t * y(t, j) for QB values of j,
//                vectorised down the contiguous rows (unswitched covariance,
//                switched projections).
// Each sum is held in a register and summed in increasing index order; the
// vector lanes split a dot product into interleaved partial sums, so results
// agree with a plain loop up to rounding, not bit for bit.
//
// Internal linkage on purpose (see common/index.hpp). The default build targets no
// particular processor: the AVX2 and AVX-512 forms are compiled with target
// attributes and chosen at run time, on x86-64 only (common/simd.hpp).
// Elsewhere the vector tile names stand for the plain shapes, so that the
// callers' dispatch compiles unchanged and never picks them.
#ifndef GEOMODES_EOF_KERNELS_HPP
#define GEOMODES_EOF_KERNELS_HPP

#include <cstddef>
#include <cstdint>

#include "common/simd.hpp"

#if GEOMODES_X86_SIMD
#include <immintrin.h>
#endif

namespace geomodes {
namespace {

enum class Isa { plain, avx2, avx512 };

inline Isa detect_isa() {
#if GEOMODES_X86_SIMD
    if (__builtin_cpu_supports("avx512f")) return Isa::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::avx2;
#endif
    return Isa::plain;
}

// ---- dot tiles -------------------------------------------------------------
// out[i][j] = sum over k < len of p[i][k] * q[j][k].

struct DotTilePlain {
    static constexpr int PB = 2, QB = 2;
};
#if GEOMODES_X86_SIMD
struct DotTile512 {
    static constexpr int PB = 4, QB = 6;
};
struct DotTile256 {
    static constexpr int PB = 4, QB = 3;
};

__attribute__((target("avx512f"))) inline double horizontal_sum(__m512d v) {
    // The masked forms with every lane set: the plain ones start from an
    // undefined register, which g++ 12 reports as uninitialised.
    v = _mm512_add_pd(v, _mm512_mask_shuffle_f64x2(v, 0xff, v, v, 0x4e)); // 256-bit halves
    v = _mm512_add_pd(v, _mm512_mask_permutex_pd(v, 0xff, v, 0x4e));      // 128-bit pairs
    v = _mm512_add_pd(v, _mm512_mask_permute_pd(v, 0xff, v, 0x55));       // neighbours
    return _mm512_cvtsd_f64(v);
}

// One group of 8 rows of a 4 x 6 tile; masked-off lanes read as zero and
// are never touched in memory.
__attribute__((target("avx512f"), always_inline)) inline void
dot_step512(__m512d (&acc)[4][6], const double* const* p, const double* const* q, std::size_t k,
            __mmask8 m) {
    __m512d qv[6];
#pragma GCC unroll 8
    for (int j = 0; j < 6; ++j)
        qv[j] = _mm512_maskz_loadu_pd(m, q[j] + k);
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        const __m512d pv = _mm512_maskz_loadu_pd(m, p[i] + k);
#pragma GCC unroll 8
        for (int j = 0; j < 6; ++j)
            acc[i][j] = _mm512_fmadd_pd(pv, qv[j], acc[i][j]);
    }
}

__attribute__((target("avx512f"))) inline void dot_tile(DotTile512, const double* const* p,
                                                        const double* const* q, std::size_t len,
                                                        double (&out)[4][6]) {
    __m512d acc[4][6];
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i)
#pragma GCC unroll 8
        for (int j = 0; j < 6; ++j)
            acc[i][j] = _mm512_setzero_pd();
    std::size_t k = 0;
    for (; k + 8 <= len; k += 8)
        dot_step512(acc, p, q, k, 0xff);
    if (k < len) dot_step512(acc, p, q, k, __mmask8((1u << (len - k)) - 1u));
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i)
#pragma GCC unroll 8
        for (int j = 0; j < 6; ++j)
            out[i][j] = horizontal_sum(acc[i][j]);
}

// One step of a 4 x 3 tile on the 4 values of each column from offset k:
// aligned, unaligned, or masked (lanes where mask is clear read as zero and
// are not touched in memory).
enum class Load { aligned, unaligned, masked };

template <Load L>
__attribute__((target("avx2"), always_inline)) inline __m256d load256(const double* x,
                                                                      __m256i mask) {
    if (L == Load::aligned) return _mm256_load_pd(x);
    if (L == Load::unaligned) return _mm256_loadu_pd(x);
    return _mm256_maskload_pd(x, mask);
}

template <Load L>
__attribute__((target("avx2,fma"), always_inline)) inline void
dot_step256(__m256d (&acc)[4][3], const double* const* p, const double* const* q, std::ptrdiff_t k,
            __m256i mask) {
    __m256d qv[3];
#pragma GCC unroll 8
    for (int j = 0; j < 3; ++j)
        qv[j] = load256<L>(q[j] + k, mask);
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        const __m256d pv = load256<L>(p[i] + k, mask);
#pragma GCC unroll 8
        for (int j = 0; j < 3; ++j)
            acc[i][j] = _mm256_fmadd_pd(pv, qv[j], acc[i][j]);
    }
}

// Lane l of the vector that starts at offset `first` holds element first + l:
// those in [0, end) are read.
__attribute__((target("avx2"))) inline __m256i lanes_within(std::ptrdiff_t first,
                                                            std::ptrdiff_t end) {
    const __m256i k = _mm256_add_epi64(_mm256_set1_epi64x(first), _mm256_set_epi64x(3, 2, 1, 0));
    const __m256i lo = _mm256_cmpgt_epi64(k, _mm256_set1_epi64x(-1));
    const __m256i hi = _mm256_cmpgt_epi64(_mm256_set1_epi64x(end), k);
    return _mm256_and_si256(lo, hi);
}

// Lane l sums the terms k = l, l + 4, l + 8, ... in order. Columns that all
// start `shift` doubles past a 32-byte boundary are read in aligned vectors
// (none then straddles two cache lines) from k = -shift: the term k lies in
// lane (k + shift) mod 4, and the lanes are turned back before they are
// added. The same sums, in the same order: the bits do not depend on the
// address of the data.
__attribute__((target("avx2,fma"))) inline void dot_tile(DotTile256, const double* const* p,
                                                         const double* const* q, std::size_t len,
                                                         double (&out)[4][3]) {
    auto lane = [](const double* x) { return reinterpret_cast<std::uintptr_t>(x) % 32; };
    const std::uintptr_t bytes = lane(p[0]);
    bool together = bytes % sizeof(double) == 0;
    for (int i = 1; i < 4; ++i)
        together = together && lane(p[i]) == bytes;
    for (int j = 0; j < 3; ++j)
        together = together && lane(q[j]) == bytes;
    const int shift = together ? int(bytes / sizeof(double)) : 0;

    __m256d acc[4][3];
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i)
#pragma GCC unroll 8
        for (int j = 0; j < 3; ++j)
            acc[i][j] = _mm256_setzero_pd();
    const std::ptrdiff_t body = std::ptrdiff_t(len / 4 * 4);
    const __m256i all = _mm256_set1_epi64x(-1);
    if (!together) {
        for (std::ptrdiff_t k = 0; k < body; k += 4)
            dot_step256<Load::unaligned>(acc, p, q, k, all);
    } else if (shift == 0) {
        for (std::ptrdiff_t k = 0; k < body; k += 4)
            dot_step256<Load::aligned>(acc, p, q, k, all);
    } else if (body > 0) {
        // Partial vectors at both ends of [0, body), whole ones between.
        std::ptrdiff_t k = -shift;
        dot_step256<Load::masked>(acc, p, q, k, lanes_within(k, body));
        for (k += 4; k + 4 <= body; k += 4)
            dot_step256<Load::aligned>(acc, p, q, k, all);
        if (k < body) dot_step256<Load::masked>(acc, p, q, k, lanes_within(k, body));
#pragma GCC unroll 8
        for (int i = 0; i < 4; ++i)
#pragma GCC unroll 8
            for (int j = 0; j < 3; ++j)
                acc[i][j] = shift == 1   ? _mm256_permute4x64_pd(acc[i][j], 0x39)
                            : shift == 2 ? _mm256_permute4x64_pd(acc[i][j], 0x4e)
                                         : _mm256_permute4x64_pd(acc[i][j], 0x93);
    }
    alignas(32) double lanes[4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) {
            _mm256_store_pd(lanes, acc[i][j]);
            double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            for (std::size_t r = std::size_t(body); r < len; ++r)
                s += p[i][r] * q[j][r];
            out[i][j] = s;
        }
}

// ---- panel tiles -----------------------------------------------------------
// A panel holds rows 0 .. kc-1 of groups of 4 columns, interleaved: element
// (k, c) of group g at g * 4 * kc + 4 * k + c. A panel tile sums
// out[j][i] = sum over k < kc of p(k, i) * q(k, j) for the 12 columns of 3
// groups from p and the 4 of one group from q, each in a lane of its own in
// increasing k: no lanes to add up at the end, and no dependence on the
// address of the panel.
template <int G>
__attribute__((target("avx2,fma"), always_inline)) inline void
panel_step(__m256d x0, __m256d x1, __m256d x2, const double* q, __m256d& a0, __m256d& a1,
           __m256d& a2) {
    const __m256d e = _mm256_broadcast_sd(q);
    a0 = _mm256_fmadd_pd(x0, e, a0);
    if constexpr (G > 1) a1 = _mm256_fmadd_pd(x1, e, a1);
    if constexpr (G > 2) a2 = _mm256_fmadd_pd(x2, e, a2);
}

// The sums of the first G (1 to 3) groups from p; acc[j][v] for v >= G are
// not set. Tiles on the diagonal or past the last column skip the groups
// they do not need: each lane's sum is the same either way.
template <int G>
__attribute__((target("avx2,fma"), always_inline)) inline void
panel_sums(const double* p, const double* q, std::size_t kc, __m256d (&acc)[4][3]) {
    static_assert(G >= 1 && G <= 3);
    // Past the tile's groups, the panel may end.
    const double* p1 = G > 1 ? p + 4 * kc : p;
    const double* p2 = G > 2 ? p1 + 4 * kc : p;
    // Named accumulators: as an array g++ 12 stores them on every step.
    __m256d a00 = _mm256_setzero_pd(), a01 = a00, a02 = a00, a03 = a00, a10 = a00, a11 = a00,
            a12 = a00, a13 = a00, a20 = a00, a21 = a00, a22 = a00, a23 = a00;
    for (std::size_t k = 0; k < kc; ++k) {
        const __m256d x0 = _mm256_loadu_pd(p + 4 * k);
        const __m256d x1 = G > 1 ? _mm256_loadu_pd(p1 + 4 * k) : x0;
        const __m256d x2 = G > 2 ? _mm256_loadu_pd(p2 + 4 * k) : x0;
        panel_step<G>(x0, x1, x2, q + 4 * k, a00, a10, a20);
        panel_step<G>(x0, x1, x2, q + 4 * k + 1, a01, a11, a21);
        panel_step<G>(x0, x1, x2, q + 4 * k + 2, a02, a12, a22);
        panel_step<G>(x0, x1, x2, q + 4 * k + 3, a03, a13, a23);
    }
    acc[0][0] = a00, acc[0][1] = a10, acc[0][2] = a20;
    acc[1][0] = a01, acc[1][1] = a11, acc[1][2] = a21;
    acc[2][0] = a02, acc[2][1] = a12, acc[2][2] = a22;
    acc[3][0] = a03, acc[3][1] = a13, acc[3][2] = a23;
}

// out[j][0 .. 4G-1] from the first G groups at p; the rest of out is not
// set.
template <int G = 3>
__attribute__((target("avx2,fma"))) inline void panel_tile(const double* p, const double* q,
                                                           std::size_t kc, double (&out)[4][12]) {
    __m256d acc[4][3];
    panel_sums<G>(p, q, kc, acc);
    for (int j = 0; j < 4; ++j)
        for (int v = 0; v < G; ++v)
            _mm256_storeu_pd(&out[j][4 * v], acc[j][v]);
}

// The same sums added to cols[j][0 .. 11], each element by one addition.
__attribute__((target("avx2,fma"))) inline void
panel_tile_add(const double* p, const double* q, std::size_t kc, double* const (&cols)[4]) {
    __m256d acc[4][3];
    panel_sums<3>(p, q, kc, acc);
    for (int j = 0; j < 4; ++j)
        for (int v = 0; v < 3; ++v)
            _mm256_storeu_pd(cols[j] + 4 * v,
                             _mm256_add_pd(_mm256_loadu_pd(cols[j] + 4 * v), acc[j][v]));
}

// Four values from x as doubles, float32 converted exactly.
__attribute__((target("avx2"), always_inline)) inline __m256d load4(const double* x) {
    return _mm256_loadu_pd(x);
}
__attribute__((target("avx2"), always_inline)) inline __m256d load4(const float* x) {
    return _mm256_cvtps_pd(_mm_loadu_ps(x));
}

// The mask of the lanes l < left for 4 values of x's type, and the masked
// load: lanes outside read as zero and are neither read nor faulted on.
__attribute__((target("avx2"), always_inline)) inline __m256i lanes4(int left, const double*) {
    return _mm256_set_epi64x(left > 3 ? -1 : 0, left > 2 ? -1 : 0, left > 1 ? -1 : 0,
                             left > 0 ? -1 : 0);
}
__attribute__((target("avx2"), always_inline)) inline __m128i lanes4(int left, const float*) {
    return _mm_set_epi32(left > 3 ? -1 : 0, left > 2 ? -1 : 0, left > 1 ? -1 : 0,
                         left > 0 ? -1 : 0);
}
__attribute__((target("avx2"), always_inline)) inline __m256d load4(const double* x, __m256i m) {
    return _mm256_maskload_pd(x, m);
}
__attribute__((target("avx2"), always_inline)) inline __m256d load4(const float* x, __m128i m) {
    return _mm256_cvtps_pd(_mm_maskload_ps(x, m));
}

// Rows 0 .. count-1 of 4 columns c[0..3] into one group of a panel, as
// doubles. With `ahead`, the same rows of 4 more columns are fetched
// meanwhile, one cache line of each column every other step: on its own the
// copy waits on memory. With Centre or Weigh the rows are formed on the way
// as D = (x - m) * w, m and w at the same rows (a zero weight gives 0), the
// values the packing sources give.
template <bool Centre, bool Weigh, class T, class A = T>
__attribute__((target("avx2"))) inline void interleave4_formed(const T* const* c, std::size_t count,
                                                               double* out, const A* const* ahead,
                                                               const double* m, const double* w) {
    // Elements of the columns ahead in a cache line.
    constexpr std::size_t line = 64 / sizeof(A);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        if (ahead != nullptr && k % line == 0)
            for (int i = 0; i < 4; ++i)
                _mm_prefetch(reinterpret_cast<const char*>(ahead[i] + k), _MM_HINT_T0);
        __m256d x[4];
        for (int i = 0; i < 4; ++i)
            x[i] = load4(c[i] + k);
        if (Centre) {
            const __m256d mk = _mm256_loadu_pd(m + k);
            for (int i = 0; i < 4; ++i)
                x[i] = _mm256_sub_pd(x[i], mk);
        }
        if (Weigh) {
            const __m256d wk = _mm256_loadu_pd(w + k);
            // Not equal, or unordered: a NaN weight keeps its NaN.
            const __m256d keep = _mm256_cmp_pd(wk, _mm256_setzero_pd(), _CMP_NEQ_UQ);
            for (int i = 0; i < 4; ++i)
                x[i] = _mm256_and_pd(_mm256_mul_pd(x[i], wk), keep);
        }
        const __m256d t0 = _mm256_unpacklo_pd(x[0], x[1]), t1 = _mm256_unpackhi_pd(x[0], x[1]),
                      t2 = _mm256_unpacklo_pd(x[2], x[3]), t3 = _mm256_unpackhi_pd(x[2], x[3]);
        _mm256_storeu_pd(out + 4 * k, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(out + 4 * k + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(out + 4 * k + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(out + 4 * k + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (; k < count; ++k)
        for (int i = 0; i < 4; ++i) {
            const double x = Centre ? double(c[i][k]) - m[k] : double(c[i][k]);
            out[4 * k + i] = !Weigh ? x : (w[k] == 0.0 ? 0.0 : x * w[k]);
        }
}

template <class A = double>
__attribute__((target("avx2"), flatten)) inline void interleave4(const double* const* c,
                                                                 std::size_t count, double* out,
                                                                 const A* const* ahead = nullptr) {
    interleave4_formed<false, false>(c, count, out, ahead, nullptr, nullptr);
}
#else
using DotTile512 = DotTilePlain;
using DotTile256 = DotTilePlain;
#endif

inline void dot_tile(DotTilePlain, const double* const* p, const double* const* q, std::size_t len,
                     double (&out)[2][2]) {
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < len; ++k)
                s += p[i][k] * q[j][k];
            out[i][j] = s;
        }
}

// ---- outer tiles -----------------------------------------------------------
// out[j][r] = sum over t < count of x[t * ldx + r0 + r] * y[j][t * ystride],
// for r < R and j < QB; rows at or past nrows read as zero. With carry, the
// sums go on from out's values, in the same order as one longer sum.

struct OuterTilePlain {
    static constexpr int R = 4, QB = 2;
};
#if GEOMODES_X86_SIMD
struct OuterTile512 {
    static constexpr int R = 24, QB = 8;
};

__attribute__((target("avx512f"))) inline void
outer_tile(OuterTile512, const double* x, std::size_t ldx, int r0, int nrows,
           const double* const* y, std::size_t ystride, int count, double (&out)[8][24],
           bool carry = false) {
    __mmask8 mask[3];
    for (int v = 0; v < 3; ++v) {
        const int left = nrows - (r0 + 8 * v);
        mask[v] = left >= 8   ? __mmask8(0xff)
                  : left <= 0 ? __mmask8(0)
                              : __mmask8((1u << left) - 1u);
    }
    __m512d acc[3][8];
#pragma GCC unroll 8
    for (int v = 0; v < 3; ++v)
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            acc[v][j] = carry ? _mm512_loadu_pd(&out[j][8 * v]) : _mm512_setzero_pd();
    const double* col = x + r0;
    std::size_t yt = 0;
    for (int t = 0; t < count; ++t, col += ldx, yt += ystride) {
        // The rows of the next tile down this column: the columns lie far
        // apart, more streams than the hardware prefetcher follows.
#pragma GCC unroll 8
        for (int v = 0; v < 3; ++v)
            _mm_prefetch(reinterpret_cast<const char*>(col + 24 + 8 * v), _MM_HINT_T0);
        __m512d xv[3];
#pragma GCC unroll 8
        for (int v = 0; v < 3; ++v)
            xv[v] = _mm512_maskz_loadu_pd(mask[v], col + 8 * v);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const __m512d e = _mm512_set1_pd(y[j][yt]);
#pragma GCC unroll 8
            for (int v = 0; v < 3; ++v)
                acc[v][j] = _mm512_fmadd_pd(xv[v], e, acc[v][j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < 3; ++v)
            _mm512_storeu_pd(&out[j][8 * v], acc[v][j]);
}
struct OuterTile256 {
    static constexpr int R = 12, QB = 4;
};

// 12 accumulators, 3 row vectors and a broadcast: all 16 registers. With
// Centre or Weigh, x's rows are formed as D = (x - m) * w on the way, m and
// w at the same rows (a zero weight gives 0, as the packing sources give
// it): the same values in the same sums as from a packed block, with no
// pass of their own. The subtractions take the adders, not the FMA units.
// float32 x is converted exactly as it is loaded.
template <bool Centre, bool Weigh, class T>
__attribute__((target("avx2,fma"))) inline void
outer_tile_formed(const T* x, std::size_t ldx, int r0, int nrows, const double* m, const double* w,
                  const double* const* y, std::size_t ystride, int count, double (&out)[4][12],
                  bool carry) {
    // Masked lanes are neither read nor faulted on.
    decltype(lanes4(0, x)) mask[3];
    __m256i mask64[3];
    for (int v = 0; v < 3; ++v) {
        mask[v] = lanes4(nrows - (r0 + 4 * v), x);
        mask64[v] = lanes4(nrows - (r0 + 4 * v), static_cast<const double*>(nullptr));
    }
    const bool whole = nrows - r0 >= 12;
    __m256d mv[3], wv[3], keep[3];
    for (int v = 0; v < 3; ++v) {
        mv[v] = Centre ? _mm256_maskload_pd(m + r0 + 4 * v, mask64[v]) : _mm256_setzero_pd();
        wv[v] = Weigh ? _mm256_maskload_pd(w + r0 + 4 * v, mask64[v]) : _mm256_setzero_pd();
        // Not equal, or unordered: a NaN weight keeps its NaN.
        keep[v] = _mm256_cmp_pd(wv[v], _mm256_setzero_pd(), _CMP_NEQ_UQ);
    }
    __m256d acc[3][4];
#pragma GCC unroll 8
    for (int v = 0; v < 3; ++v)
#pragma GCC unroll 8
        for (int j = 0; j < 4; ++j)
            acc[v][j] = carry ? _mm256_loadu_pd(&out[j][4 * v]) : _mm256_setzero_pd();
    const T* col = x + r0;
    std::size_t yt = 0;
    for (int t = 0; t < count; ++t, col += ldx, yt += ystride) {
        // The next tile's rows, in whichever element size.
        _mm_prefetch(reinterpret_cast<const char*>(col + 12), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(col + 20), _MM_HINT_T0);
        __m256d xv[3];
        if (whole) {
#pragma GCC unroll 8
            for (int v = 0; v < 3; ++v)
                xv[v] = load4(col + 4 * v);
        } else {
#pragma GCC unroll 8
            for (int v = 0; v < 3; ++v)
                xv[v] = load4(col + 4 * v, mask[v]);
        }
#pragma GCC unroll 8
        for (int v = 0; v < 3; ++v) {
            if (Centre) xv[v] = _mm256_sub_pd(xv[v], mv[v]);
            if (Weigh) xv[v] = _mm256_and_pd(_mm256_mul_pd(xv[v], wv[v]), keep[v]);
        }
#pragma GCC unroll 8
        for (int j = 0; j < 4; ++j) {
            const __m256d e = _mm256_broadcast_sd(y[j] + yt);
#pragma GCC unroll 8
            for (int v = 0; v < 3; ++v)
                acc[v][j] = _mm256_fmadd_pd(xv[v], e, acc[v][j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < 3; ++v)
            _mm256_storeu_pd(&out[j][4 * v], acc[v][j]);
}

__attribute__((target("avx2,fma"), flatten)) inline void
outer_tile(OuterTile256, const double* x, std::size_t ldx, int r0, int nrows,
           const double* const* y, std::size_t ystride, int count, double (&out)[4][12],
           bool carry = false) {
    outer_tile_formed<false, false>(x, ldx, r0, nrows, nullptr, nullptr, y, ystride, count, out,
                                    carry);
}
#else
using OuterTile512 = OuterTilePlain;
using OuterTile256 = OuterTilePlain;
#endif

inline void outer_tile(OuterTilePlain, const double* x, std::size_t ldx, int r0, int nrows,
                       const double* const* y, std::size_t ystride, int count, double (&out)[2][4],
                       bool carry = false) {
    for (int j = 0; j < 2 && !carry; ++j)
        for (int r = 0; r < 4; ++r)
            out[j][r] = 0.0;
    const int rows = nrows - r0 < 4 ? nrows - r0 : 4;
    const double* col = x + r0;
    std::size_t yt = 0;
    for (int t = 0; t < count; ++t, col += ldx, yt += ystride)
        for (int j = 0; j < 2; ++j) {
            const double e = y[j][yt];
            for (int r = 0; r < rows; ++r)
                out[j][r] += col[r] * e;
        }
}

// ---- sums of squares -------------------------------------------------------
// sum over k < len of x[k]^2, in interleaved partial sums.

#if GEOMODES_X86_SIMD
__attribute__((target("avx512f"))) inline double sum_squares_avx512(const double* x,
                                                                    std::size_t len) {
    __m512d acc[4] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd(),
                      _mm512_setzero_pd()};
    std::size_t k = 0;
    for (; k + 32 <= len; k += 32)
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
            const __m512d v = _mm512_loadu_pd(x + k + 8 * a);
            acc[a] = _mm512_fmadd_pd(v, v, acc[a]);
        }
    for (; k < len; k += 8) {
        const __mmask8 m = len - k >= 8 ? __mmask8(0xff) : __mmask8((1u << (len - k)) - 1u);
        const __m512d v = _mm512_maskz_loadu_pd(m, x + k);
        acc[0] = _mm512_fmadd_pd(v, v, acc[0]);
    }
    return horizontal_sum(
        _mm512_add_pd(_mm512_add_pd(acc[0], acc[1]), _mm512_add_pd(acc[2], acc[3])));
}

__attribute__((target("avx2,fma"))) inline double sum_squares_avx2(const double* x,
                                                                   std::size_t len) {
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                      _mm256_setzero_pd()};
    std::size_t k = 0;
    for (; k + 16 <= len; k += 16)
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
            const __m256d v = _mm256_loadu_pd(x + k + 4 * a);
            acc[a] = _mm256_fmadd_pd(v, v, acc[a]);
        }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes,
                    _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3])));
    double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; k < len; ++k)
        s += x[k] * x[k];
    return s;
}

#endif

inline double sum_squares(Isa isa, const double* x, std::size_t len) {
#if GEOMODES_X86_SIMD
    if (isa == Isa::avx512) return sum_squares_avx512(x, len);
    if (isa == Isa::avx2) return sum_squares_avx2(x, len);
#else
    (void)isa;
#endif
    double s = 0.0;
    for (std::size_t k = 0; k < len; ++k)
        s += x[k] * x[k];
    return s;
}

} // namespace
} // namespace geomodes

#endif
