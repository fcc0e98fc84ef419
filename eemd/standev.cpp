// Spread of a series about its least-squares line.
#include "eemd/eemd.h"

#include <limits>
#include <math.h>

extern "C" void standev_(const int* length, const float* series, float* trend, float* spread) {
    const int n = *length;
    if (n <= 0) {
        *spread = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    const float* x = series;
    const float fn = static_cast<float>(n);

    // Every sum is single precision and strictly in index order: the noise
    // amplitude, and with it every decomposition, depends on its rounding.
    float sum_t = 0.0f, sum_x = 0.0f;
    for (int i = 1; i <= n; ++i) {
        sum_t += static_cast<float>(i);
        sum_x += x[i - 1];
    }
    const float tbar = sum_t / fn;
    const float xbar = sum_x / fn;

    float stt = 0.0f, stx = 0.0f;
    for (int i = 1; i <= n; ++i) {
        const float dt = static_cast<float>(i) - tbar;
        stt += dt * dt;
        stx += (x[i - 1] - xbar) * dt;
    }
    const float slope = stx / stt;
    const float intercept = xbar - slope * tbar;

    float ss = 0.0f;
    for (int i = 1; i <= n; ++i) {
        trend[i - 1] = static_cast<float>(i) * slope + intercept;
        const float d = x[i - 1] - trend[i - 1];
        ss += d * d;
    }
    *spread = sqrtf(ss / fn);
}
