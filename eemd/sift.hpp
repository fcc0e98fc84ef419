// One sifting step of the EEMD core straight from knot lists: the extrema
// scan appends knots instead of writing marked arrays and both envelopes'
// eliminations run side by side. Same bits as min_max_, natural_spline_
// and the mean update.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EEMD_SIFT_HPP
#define GEOMODES_EEMD_SIFT_HPP

#include <cstddef>

#include "eemd/ensemble.hpp"
#include "eemd/envelope.hpp"

namespace geomodes {
namespace {

// Maxima (minima) are never neighbours, so n samples give at most n / 2 + 2
// knots; the vector scan writes eight slots past the last one.
constexpr std::size_t knot_capacity(int n) {
    return std::size_t(n) / 2 + 16;
}

#if GEOMODES_X86_SIMD
// For each mask of eight lanes, the set lanes in order (for a compress by
// permutation) and how many there are.
struct CompressTable {
    int lane[256][8];
    int count[256];
};
constexpr CompressTable make_compress_table() {
    CompressTable t{};
    for (int m = 0; m < 256; ++m) {
        int c = 0;
        for (int l = 0; l < 8; ++l)
            if ((m >> l) & 1) t.lane[m][c++] = l;
        t.count[m] = c;
    }
    return t;
}
constexpr CompressTable compress_table = make_compress_table();

__attribute__((target("avx2"))) inline void append8(KnotList& k, __m256 keep, __m256 values,
                                                    __m256i positions) {
    const int mask = _mm256_movemask_ps(keep);
    const __m256i order =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(compress_table.lane[mask]));
    _mm256_storeu_ps(k.val + k.count, _mm256_permutevar8x32_ps(values, order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(k.pos + k.count),
                        _mm256_permutevar8x32_epi32(positions, order));
    k.count += compress_table.count[mask];
}

// Interior samples from i on, eight at a time. Returns the first left.
__attribute__((target("avx2"))) int interior_knots_avx2(const float* x, int n, int i, KnotList& up,
                                                        KnotList& lo) {
    const __m256 limit = _mm256_set1_ps(knot_limit);
    const __m256i lanes = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
    for (; n - 1 - i >= 8; i += 8) {
        const __m256 prev = _mm256_loadu_ps(x + i - 1), cur = _mm256_loadu_ps(x + i),
                     next = _mm256_loadu_ps(x + i + 1);
        // Ordered comparisons: NaN is never an extremum nor a knot.
        const __m256 in = _mm256_cmp_ps(cur, limit, _CMP_LT_OQ);
        const __m256 is_max = _mm256_and_ps(_mm256_cmp_ps(cur, prev, _CMP_GT_OQ),
                                            _mm256_cmp_ps(cur, next, _CMP_GE_OQ));
        const __m256 is_min = _mm256_and_ps(_mm256_cmp_ps(cur, prev, _CMP_LT_OQ),
                                            _mm256_cmp_ps(cur, next, _CMP_LE_OQ));
        const __m256i positions = _mm256_add_epi32(_mm256_set1_epi32(i), lanes);
        append8(up, _mm256_and_ps(is_max, in), cur, positions);
        append8(lo, _mm256_and_ps(is_min, in), cur, positions);
    }
    return i;
}
#endif

// The knots min_max_ marks and natural_spline_ gathers, for n >= 2.
// False when an end sample is no knot (the caller then takes the marked
// arrays' way, which covers that case).
inline bool extrema_knots(const float* x, int n, KnotList& up, KnotList& lo, bool have_avx2) {
    if (!(x[0] < knot_limit && x[n - 1] < knot_limit)) return false;
    up.pos[0] = lo.pos[0] = 1;
    up.val[0] = lo.val[0] = x[0];
    up.count = lo.count = 1;
    int i = 1;
#if GEOMODES_X86_SIMD
    if (have_avx2) i = interior_knots_avx2(x, n, i, up, lo);
#else
    (void)have_avx2;
#endif
    for (; i < n - 1; ++i) {
        const float prev = x[i - 1], cur = x[i], next = x[i + 1];
        const bool in = cur < knot_limit;
        up.pos[up.count] = lo.pos[lo.count] = i + 1;
        up.val[up.count] = lo.val[lo.count] = cur;
        up.count += (cur > prev) & (cur >= next) & in;
        lo.count += (cur < prev) & (cur <= next) & in;
    }
    up.pos[up.count] = lo.pos[lo.count] = n;
    up.val[up.count++] = lo.val[lo.count++] = x[n - 1];
    return true;
}

// endmax_ / endmin_ on the list. False when a moved end is no knot.
inline bool extrapolate_list(KnotList& k, bool maxima) {
    const int c = k.count;
    if (c < 4) return true; // at most one interior knot: the ends stay
    const auto at = [&k](int j) { return static_cast<float>(k.pos[j]); };
    const float* v = k.val;
    const float left_slope = (v[1] - v[2]) / (at(1) - at(2));
    const float left = (at(0) - at(1)) * left_slope + v[1];
    const float right_slope = (v[c - 2] - v[c - 3]) / (at(c - 2) - at(c - 3));
    const float right = (at(c - 1) - at(c - 2)) * right_slope + v[c - 2];
    if (maxima ? left > v[0] : left < v[0]) k.val[0] = left;
    if (maxima ? right > v[c - 1] : right < v[c - 1]) k.val[c - 1] = right;
    return k.val[0] < knot_limit && k.val[c - 1] < knot_limit;
}

// L eliminations in one loop: each is a chain of dependent divisions, and
// several chains keep the divider busy. Each keeps its own order.
template <int L> void second_derivatives_together(KnotList* const* lists) {
    float* y2[L];
    float* u[L];
    int count[L];
    int shortest = lists[0]->count;
    for (int c = 0; c < L; ++c) {
        const KnotList& k = *lists[c];
        y2[c] = k.y2;
        u[c] = k.u;
        count[c] = k.count;
        shortest = k.count < shortest ? k.count : shortest;
        elimination_terms(k.pos, k.val, k.count, y2[c], u[c]);
        start_elimination(y2[c], u[c], k.count);
    }
    int i = 1;
    for (; i < shortest - 1; ++i)
        for (int c = 0; c < L; ++c)
            eliminate(y2[c], u[c], i);
    for (int c = 0; c < L; ++c)
        for (int j = i; j < count[c] - 1; ++j)
            eliminate(y2[c], u[c], j);
    // Back from each list's end.
    int d = 0;
    for (; d <= shortest - 2; ++d)
        for (int c = 0; c < L; ++c)
            substitute(y2[c], u[c], count[c] - 2 - d);
    for (int c = 0; c < L; ++c)
        for (int e = d; e <= count[c] - 2; ++e)
            substitute(y2[c], u[c], count[c] - 2 - e);
}

// One sifting step of the series w[0] to w[g - 1] (g <= 2, n >= 2), with
// upper[l] and lower[l] as the envelopes' storage and lists[2 l] and
// lists[2 l + 1] as their knots. Series with an end sample that is no knot
// go to marked(l) instead.
template <class Marked>
void sift_from_knots(int g, float* const* w, int n, float* const* upper, float* const* lower,
                     KnotList* lists, Marked&& marked) {
#if GEOMODES_X86_SIMD
    const bool have_avx2 = __builtin_cpu_supports("avx2");
#else
    const bool have_avx2 = false;
#endif
    KnotList* ready[4];
    bool knots[2];
    int count = 0;
    for (int l = 0; l < g; ++l) {
        KnotList& up = lists[2 * l];
        KnotList& lo = lists[2 * l + 1];
        knots[l] = extrema_knots(w[l], n, up, lo, have_avx2) && extrapolate_list(up, true) &&
                   extrapolate_list(lo, false);
        if (knots[l]) {
            ready[count++] = &up;
            ready[count++] = &lo;
        }
    }
    if (count == 4) second_derivatives_together<4>(ready);
    if (count == 2) second_derivatives_together<2>(ready);
    for (int l = 0; l < g; ++l) {
        if (!knots[l]) {
            marked(l);
            continue;
        }
        evaluate(lists[2 * l], upper[l], have_avx2);
        evaluate(lists[2 * l + 1], lower[l], have_avx2);
        subtract_mean(w[l], n, upper[l], lower[l]);
    }
}

} // namespace
} // namespace geomodes

#endif
