// Natural cubic spline envelopes through the knots of a marked array, on
// caller-provided work storage: NATURAL_SPLINE_ and SPLINE_ take theirs from
// malloc, the EEMD core allocates it once per call.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EEMD_ENVELOPE_HPP
#define GEOMODES_EEMD_ENVELOPE_HPP

#include "common/simd.hpp"
#include "eemd/work.hpp"

#if GEOMODES_X86_SIMD
#include <immintrin.h>
#endif

namespace geomodes {
namespace {

// One spline piece between neighbouring knots at positions a < b.
struct Interval {
    int a, b;
    float va, vb; // knot values
    float ya, yb; // second derivatives
};

// Exact quotients d / h for short pieces, worked out by the compiler with
// the same IEEE division as at run time: a table read instead of two
// divisions per sample where pieces are a few samples long (noisy series).
constexpr int short_piece = 64;
struct Fractions {
    float q[short_piece + 1][short_piece + 1];
};
constexpr Fractions make_fractions() {
    Fractions f{};
    for (int h = 1; h <= short_piece; ++h)
        for (int d = 0; d <= h; ++d)
            f.q[h][d] = static_cast<float>(d) / static_cast<float>(h);
    return f;
}
constexpr Fractions fractions = make_fractions();

// The spline at one position a < i < b. Every operation in its written
// order: (h h) C / 6 + L, cubes left to right. No FMA (global flag).
inline float spline_at(const Interval& iv, float hh, float A, float B) {
    const float L = iv.va * A + iv.vb * B;
    const float C = (A * A * A - A) * iv.ya + (B * B * B - B) * iv.yb;
    return hh * C / 6.0f + L;
}

#if GEOMODES_X86_SIMD
// The spline at four positions, each lane in the scalar order (SSE2
// division, product and sum are the IEEE single-precision ones).
struct Piece4 {
    __m128 hh, six, va, vb, ya, yb;
    explicit Piece4(const Interval& iv, float hh_)
        : hh(_mm_set1_ps(hh_)), six(_mm_set1_ps(6.0f)), va(_mm_set1_ps(iv.va)),
          vb(_mm_set1_ps(iv.vb)), ya(_mm_set1_ps(iv.ya)), yb(_mm_set1_ps(iv.yb)) {}
    __m128 at(__m128 A, __m128 B) const {
        const __m128 L = _mm_add_ps(_mm_mul_ps(va, A), _mm_mul_ps(vb, B));
        const __m128 CA = _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(A, A), A), A);
        const __m128 CB = _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(B, B), B), B);
        const __m128 C = _mm_add_ps(_mm_mul_ps(CA, ya), _mm_mul_ps(CB, yb));
        return _mm_add_ps(_mm_div_ps(_mm_mul_ps(hh, C), six), L);
    }
};
#endif

// Where the spline values go: Store writes them into the envelope.
struct Store {
    float* e;
    void put(int i, float v) const { e[i] = v; }
#if GEOMODES_X86_SIMD
    void put4(int i, __m128 v) const {
        _mm_storeu_ps(e + i, v);
    }
    __attribute__((target("avx2"))) void put8(int i, __m256 v) const {
        _mm256_storeu_ps(e + i, v);
    }
#endif
};

#if GEOMODES_X86_SIMD
// The spline at eight positions, each lane in the scalar order.
struct Piece8 {
    __m256 hh, six, va, vb, ya, yb;
};
__attribute__((target("avx2"))) inline Piece8 piece8(const Interval& iv, float hh) {
    return {_mm256_set1_ps(hh),    _mm256_set1_ps(6.0f),  _mm256_set1_ps(iv.va),
            _mm256_set1_ps(iv.vb), _mm256_set1_ps(iv.ya), _mm256_set1_ps(iv.yb)};
}
__attribute__((target("avx2"))) inline __m256 at8(const Piece8& p, __m256 A, __m256 B) {
    const __m256 L = _mm256_add_ps(_mm256_mul_ps(p.va, A), _mm256_mul_ps(p.vb, B));
    const __m256 CA = _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(A, A), A), A);
    const __m256 CB = _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(B, B), B), B);
    const __m256 C = _mm256_add_ps(_mm256_mul_ps(CA, p.ya), _mm256_mul_ps(CB, p.yb));
    return _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(p.hh, C), p.six), L);
}

// Long pieces eight at a time where the processor has AVX2 (chosen at run
// time; the build targets plain x86-64), for pieces of more than eight
// samples. The last eight positions go in one more step that may repeat
// some: each lane's value depends on its position alone.
template <class Out>
__attribute__((target("avx2"))) void fill_long_avx2(const Interval& iv, float h, float hh,
                                                    const Out& out) {
    const int a = iv.a, b = iv.b;
    const Piece8 piece = piece8(iv, hh);
    const __m256 vh = _mm256_set1_ps(h);
    const __m256i ka = _mm256_set1_epi32(a), kb = _mm256_set1_epi32(b);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int i = a + 1;; i += 8) {
        if (b - i < 8) i = b - 8;
        const __m256i vi = _mm256_add_epi32(_mm256_set1_epi32(i), lanes);
        const __m256 A = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(kb, vi)), vh);
        const __m256 B = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(vi, ka)), vh);
        out.put8(i - 1, at8(piece, A, B));
        if (b - i == 8) return;
    }
}

// Short pieces of more than eight samples, from the quotient table row q.
template <class Out>
__attribute__((target("avx2"))) void fill_short_avx2(const Interval& iv, float hh, const float* q,
                                                     const Out& out) {
    const int a = iv.a, b = iv.b;
    const Piece8 piece = piece8(iv, hh);
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    for (int i = a + 1;; i += 8) {
        if (b - i < 8) i = b - 8;
        const __m256 A = _mm256_permutevar8x32_ps(_mm256_loadu_ps(q + (b - i - 7)), reverse);
        out.put8(i - 1, at8(piece, A, _mm256_loadu_ps(q + (i - a))));
        if (b - i == 8) return;
    }
}
#endif

// Writes the positions strictly between the knots. The samples are
// independent, so they go several at a time where the piece is long enough.
template <class Out> void fill_interval(const Interval& iv, const Out& out, bool have_avx2) {
    const int a = iv.a, b = iv.b;
    const float h = static_cast<float>(b - a);
    const float hh = h * h;
    int i = a + 1;
    if (b - a <= short_piece) {
        const float* q = fractions.q[b - a];
#if GEOMODES_X86_SIMD
        if (b - a > 8 && have_avx2) return fill_short_avx2(iv, hh, q, out);
        if (b - i > 3) {
            const Piece4 piece(iv, hh);
            for (; b - i > 3; i += 4) {
                // A runs down the table row while B runs up it.
                const __m128 down = _mm_loadu_ps(q + (b - i - 3));
                const __m128 A = _mm_shuffle_ps(down, down, _MM_SHUFFLE(0, 1, 2, 3));
                out.put4(i - 1, piece.at(A, _mm_loadu_ps(q + (i - a))));
            }
        }
#else
        (void)have_avx2;
#endif
        for (; i < b; ++i)
            out.put(i - 1, spline_at(iv, hh, q[b - i], q[i - a]));
        return;
    }
#if GEOMODES_X86_SIMD
    if (have_avx2) return fill_long_avx2(iv, h, hh, out);
    const Piece4 piece(iv, hh);
    const __m128 vh = _mm_set1_ps(h);
    const __m128i ka = _mm_set1_epi32(a), kb = _mm_set1_epi32(b);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    for (; b - i > 3; i += 4) {
        const __m128i vi = _mm_add_epi32(_mm_set1_epi32(i), lanes);
        const __m128 A = _mm_div_ps(_mm_cvtepi32_ps(_mm_sub_epi32(kb, vi)), vh);
        const __m128 B = _mm_div_ps(_mm_cvtepi32_ps(_mm_sub_epi32(vi, ka)), vh);
        out.put4(i - 1, piece.at(A, B));
    }
#endif
    for (; i < b; ++i)
        out.put(i - 1,
                spline_at(iv, hh, static_cast<float>(b - i) / h, static_cast<float>(i - a) / h));
}

// The knots of one envelope: positions, values, second derivatives and
// the elimination's work storage.
struct KnotList {
    int* pos;
    float* val;
    float* y2;
    float* u;
    int count;
};

#if GEOMODES_X86_SIMD
// Pieces of at most sixteen samples (noisy series) in one or two steps of
// eight: A and B per lane from a table filled by the same IEEE division,
// zero past the piece. Hazard: the lanes past the piece are stored too, so
// the caller must write every later position afterwards and keep the
// sixteen before the last knot. The output is never read: a load
// overlapping the previous piece's store would wait for it.
constexpr int tiny_piece = 16;
struct TinyFractions {
    float A[tiny_piece + 1][tiny_piece], B[tiny_piece + 1][tiny_piece];
};
constexpr TinyFractions make_tiny_fractions() {
    TinyFractions f{};
    for (int h = 2; h <= tiny_piece; ++h)
        for (int l = 0; l < h - 1; ++l) {
            f.A[h][l] = static_cast<float>(h - 1 - l) / static_cast<float>(h);
            f.B[h][l] = static_cast<float>(l + 1) / static_cast<float>(h);
        }
    return f;
}
constexpr TinyFractions tiny_fractions = make_tiny_fractions();

__attribute__((target("avx2"))) void evaluate_avx2(const KnotList& k, float* envelope) {
    const int last = k.pos[k.count - 1];
    const Store out{envelope};
    out.put(k.pos[0] - 1, k.val[0]);
    for (int j = 1; j < k.count; ++j) {
        const Interval iv{k.pos[j - 1], k.pos[j], k.val[j - 1], k.val[j], k.y2[j - 1], k.y2[j]};
        const int h = iv.b - iv.a;
        if (h <= tiny_piece && iv.a + tiny_piece <= last) {
            const float hf = static_cast<float>(h);
            const Piece8 piece = piece8(iv, hf * hf);
            const float* A = tiny_fractions.A[h];
            const float* B = tiny_fractions.B[h];
            out.put8(iv.a, at8(piece, _mm256_loadu_ps(A), _mm256_loadu_ps(B)));
            if (h - 1 > 8) // more than eight positions inside
                out.put8(iv.a + 8, at8(piece, _mm256_loadu_ps(A + 8), _mm256_loadu_ps(B + 8)));
        } else if (h >= 2) {
            fill_interval(iv, out, true);
        }
        out.put(iv.b - 1, iv.vb);
    }
}
#endif

// The spline through k.count >= 1 knots at every position from the first
// knot to the last, knots included; nothing outside.
inline void evaluate(const KnotList& k, float* envelope, bool have_avx2) {
#if GEOMODES_X86_SIMD
    if (have_avx2) return evaluate_avx2(k, envelope);
#endif
    const Store out{envelope};
    out.put(k.pos[0] - 1, k.val[0]);
    for (int j = 1; j < k.count; ++j) {
        const Interval iv{k.pos[j - 1], k.pos[j], k.val[j - 1], k.val[j], k.y2[j - 1], k.y2[j]};
        if (iv.b - iv.a >= 2) fill_interval(iv, out, have_avx2);
        out.put(iv.b - 1, iv.vb);
    }
}

// The parts of the elimination that do not depend on the knot before: sig
// into sig and the right-hand side into rhs, for knots 1 to k - 2. Each
// expression keeps its written order (results are compared bit for bit);
// the knots are independent here, so they go four at a time.
inline void elimination_terms(const int* pos, const float* y, int k, float* sig, float* rhs) {
    int i = 1;
#if GEOMODES_X86_SIMD
    const __m128 six = _mm_set1_ps(6.0f);
    const auto at = [pos](int j) {
        return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pos + j)));
    };
    for (; k - 1 - i >= 4; i += 4) {
        const __m128 xl = at(i - 1), xc = at(i), xr = at(i + 1);
        const __m128 yl = _mm_loadu_ps(y + i - 1), yc = _mm_loadu_ps(y + i),
                     yr = _mm_loadu_ps(y + i + 1);
        const __m128 span = _mm_sub_ps(xr, xl);
        _mm_storeu_ps(sig + i, _mm_div_ps(_mm_sub_ps(xc, xl), span));
        const __m128 right = _mm_div_ps(_mm_sub_ps(yr, yc), _mm_sub_ps(xr, xc));
        const __m128 left = _mm_div_ps(_mm_sub_ps(yc, yl), _mm_sub_ps(xc, xl));
        _mm_storeu_ps(rhs + i, _mm_div_ps(_mm_mul_ps(six, _mm_sub_ps(right, left)), span));
    }
#endif
    for (; i < k - 1; ++i) {
        const float xl = static_cast<float>(pos[i - 1]), xc = static_cast<float>(pos[i]),
                    xr = static_cast<float>(pos[i + 1]);
        sig[i] = (xc - xl) / (xr - xl);
        rhs[i] = 6.0f * ((y[i + 1] - y[i]) / (xr - xc) - (y[i] - y[i - 1]) / (xc - xl)) / (xr - xl);
    }
}

// Natural ends: second derivative 0 at the first and the last knot. y2
// holds sig and u the right-hand side on entry (elimination_terms).
inline void start_elimination(float* y2, float* u, int k) {
    y2[0] = 0.0f;
    u[0] = 0.0f;
    y2[k - 1] = 0.0f;
}
inline void eliminate(float* y2, float* u, int i) {
    const float sig = y2[i];
    const float p = y2[i - 1] * sig + 2.0f;
    y2[i] = (sig - 1.0f) / p;
    u[i] = (u[i] - u[i - 1] * sig) / p;
}
inline void substitute(float* y2, const float* u, int i) {
    y2[i] = y2[i] * y2[i + 1] + u[i];
}

// Second derivatives of the natural spline through k >= 1 knots; u is work
// storage of extent k.
inline void second_derivatives(const int* knot_pos, const float* y, int k, float* y2, float* u) {
    elimination_terms(knot_pos, y, k, y2, u);
    start_elimination(y2, u, k);
    for (int i = 1; i < k - 1; ++i)
        eliminate(y2, u, i);
    for (int i = k - 2; i >= 0; --i)
        substitute(y2, u, i);
}

// Work storage of natural_spline_with, each of extent min(n, knot_count).
struct SplineWork {
    int* pos;
    float* val;
    float* y2;
    float* u;
};

inline void natural_spline_with(float* envelope, int n, int knot_count, const SplineWork& w) {
    // Gather at most knot_count knots and never past the array, whatever
    // the count claims.
    const int cap = n < knot_count ? n : knot_count;
    if (cap < 2) return;
    int* pos = w.pos;
    float* val = w.val;

    // Branch-free append: a slot is written every time and kept only for a
    // knot. Four samples at a time while four slots are left (runs of
    // markers are skipped whole), then one at a time up to cap.
    int k = 0, j = 0;
#if GEOMODES_X86_SIMD
    const __m128 limit = _mm_set1_ps(knot_limit);
    for (; n - j >= 4 && cap - k >= 4; j += 4) {
        const __m128 e4 = _mm_loadu_ps(envelope + j);
        const int mask = _mm_movemask_ps(_mm_cmplt_ps(e4, limit)); // NaN: no knot
        if (mask == 0) continue;
        for (int lane = 0; lane < 4; ++lane) {
            pos[k] = j + lane + 1;
            val[k] = envelope[j + lane];
            k += (mask >> lane) & 1;
        }
    }
#endif
    for (; j < n && k < cap; ++j) {
        const float e = envelope[j];
        pos[k] = j + 1;
        val[k] = e;
        k += e < knot_limit;
    }

    if (k >= 2) {
        second_derivatives(pos, val, k, w.y2, w.u);
#if GEOMODES_X86_SIMD
        const bool have_avx2 = __builtin_cpu_supports("avx2");
#else
        const bool have_avx2 = false;
#endif
        // Rewrites the knots with their own values.
        evaluate(KnotList{pos, val, w.y2, w.u, k}, envelope, have_avx2);
    }
}

} // namespace
} // namespace geomodes

#endif
