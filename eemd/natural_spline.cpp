// Natural cubic spline envelopes through the knots of a marked array.
#include "eemd/eemd.h"

#include "eemd/work.hpp"

extern "C" void spline_(const int* knot_pos, const float* knot_val, const int* knot_count,
                        const float* /*slope_first*/, const float* /*slope_last*/,
                        float* second_deriv) {
    const int k = *knot_count;
    if (k <= 0) return;
    float* y2 = second_deriv;
    const float* y = knot_val;
    float* x = geomodes::work_array<float>(k);
    float* u = geomodes::work_array<float>(k);
    for (int i = 0; i < k; ++i)
        x[i] = static_cast<float>(knot_pos[i]);

    // Natural ends: second derivative 0 at the first and the last knot.
    // Every expression keeps its written order; results are compared bit for bit.
    y2[0] = 0.0f;
    u[0] = 0.0f;
    for (int i = 1; i < k - 1; ++i) {
        const float sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const float p = y2[i - 1] * sig + 2.0f;
        y2[i] = (sig - 1.0f) / p;
        u[i] =
            (6.0f *
                 ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1])) /
                 (x[i + 1] - x[i - 1]) -
             u[i - 1] * sig) /
            p;
    }
    y2[k - 1] = 0.0f;
    for (int i = k - 2; i >= 0; --i)
        y2[i] = y2[i] * y2[i + 1] + u[i];

    std::free(u);
    std::free(x);
}

extern "C" void natural_spline_(float* envelope, const int* length, const int* knot_count) {
    using geomodes::knot_limit;
    const int n = *length;
    // Gather at most knot_count knots and never past the array, whatever
    // the count claims.
    const int cap = n < *knot_count ? n : *knot_count;
    if (cap < 2) return;
    int* pos = geomodes::work_array<int>(cap);
    float* val = geomodes::work_array<float>(cap);
    float* y2 = geomodes::work_array<float>(cap);

    // Branch-free append: the slot is written every time and kept only for
    // a knot, so pos[k] and val[k] are always within cap.
    int k = 0;
    for (int j = 0; j < n; ++j) {
        const float e = envelope[j];
        pos[k] = j + 1;
        val[k] = e;
        k += e < knot_limit;
        if (k == cap) break;
    }

    if (k >= 2) {
        const float no_slope = geomodes::knot_marker;
        spline_(pos, val, &k, &no_slope, &no_slope, y2);
        for (int j = 1; j < k; ++j) {
            const int a = pos[j - 1], b = pos[j];
            if (b - a < 2) continue;
            const float h = static_cast<float>(b - a);
            const float hh = h * h;
            const float va = val[j - 1], vb = val[j];
            const float ya = y2[j - 1], yb = y2[j];
            for (int i = a + 1; i < b; ++i) {
                const float A = static_cast<float>(b - i) / h;
                const float B = static_cast<float>(i - a) / h;
                const float L = va * A + vb * B;
                const float C = (A * A * A - A) * ya + (B * B * B - B) * yb;
                envelope[i - 1] = hh * C / 6.0f + L;
            }
        }
    }
    std::free(y2);
    std::free(val);
    std::free(pos);
}
