// Extrema of a series as marked arrays, with extrapolated end knots.
#include "eemd/eemd.h"

#include "common/simd.hpp"
#include "eemd/work.hpp"

#if GEOMODES_X86_SIMD
#include <emmintrin.h>
#endif

namespace {

using geomodes::knot_limit;
using geomodes::knot_marker;

struct Knot {
    float pos;
    float val;
    int at; // 0-based offset in the array
};

// Whether any of e[0..3] is a knot (NaN is not).
inline bool any_knot(const float* e) {
#if GEOMODES_X86_SIMD
    return _mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(e), _mm_set1_ps(knot_limit))) != 0;
#else
    return e[0] < knot_limit || e[1] < knot_limit || e[2] < knot_limit || e[3] < knot_limit;
#endif
}

// Moves the end knots to the line through their two nearest interior knots
// when that line lies outside them: above for maxima, below for minima.
// Only the three knots at each end matter, so both ends are found by short
// scans instead of gathering every knot.
void extrapolate_ends(int n, float* e, bool maxima) {
    if (n <= 0) return;
    Knot head[4];
    int found = 0;
    for (int j = 0; j < n && found < 4; ++j) {
        if (n - j >= 4 && !any_knot(e + j)) {
            j += 3; // long runs of markers in smooth series
            continue;
        }
        if (e[j] < knot_limit) head[found++] = {static_cast<float>(j + 1), e[j], j};
    }
    if (found < 4) return; // at most one interior knot: the ends stay
    Knot tail[3];          // tail[0] is the last knot
    found = 0;
    for (int j = n - 1; found < 3; --j) {
        if (j >= 3 && !any_knot(e + j - 3)) {
            j -= 3;
            continue;
        }
        if (e[j] < knot_limit) tail[found++] = {static_cast<float>(j + 1), e[j], j};
    }

    // Both lines come from the values as gathered, before any replacement.
    const float left_slope = (head[1].val - head[2].val) / (head[1].pos - head[2].pos);
    const float left = (head[0].pos - head[1].pos) * left_slope + head[1].val;
    const float right_slope = (tail[1].val - tail[2].val) / (tail[1].pos - tail[2].pos);
    const float right = (tail[0].pos - tail[1].pos) * right_slope + tail[1].val;

    if (maxima ? left > head[0].val : left < head[0].val) e[head[0].at] = left;
    if (maxima ? right > tail[0].val : right < tail[0].val) e[tail[0].at] = right;
}

} // namespace

extern "C" void endmax_(const int* length, float* extrema, const int* /*count*/) {
    extrapolate_ends(*length, extrema, true);
}

extern "C" void endmin_(const int* length, float* extrema, const int* /*count*/) {
    extrapolate_ends(*length, extrema, false);
}

extern "C" void min_max_(const int* length, const float* series, float* upper, float* lower,
                         int* upper_count, int* lower_count) {
    const int n = *length;
    if (n <= 0) {
        *upper_count = 0;
        *lower_count = 0;
        return;
    }
    const float* x = series;
    upper[0] = x[0];
    lower[0] = x[0];
    upper[n - 1] = x[n - 1];
    lower[n - 1] = x[n - 1];
    if (n == 1) {
        *upper_count = 1;
        *lower_count = 1;
        return;
    }
    // Branch-free: extrema of a noisy series are unpredictable. The counts
    // are integers, so summing them in any order is exact.
    int up = 2;
    int lo = 2;
    for (int i = 1; i < n - 1; ++i) {
        const float prev = x[i - 1], cur = x[i], next = x[i + 1];
        // Strict towards the left neighbour only: a flat top counts once, at
        // its leftmost sample. NaN compares false and is never an extremum.
        const bool is_max = (cur > prev) & (cur >= next);
        const bool is_min = (cur < prev) & (cur <= next);
        upper[i] = is_max ? cur : knot_marker;
        lower[i] = is_min ? cur : knot_marker;
        up += is_max;
        lo += is_min;
    }
    *upper_count = up;
    *lower_count = lo;
    endmax_(length, upper, upper_count);
    endmin_(length, lower, lower_count);
}
