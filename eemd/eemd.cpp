// Ensemble empirical mode decomposition of one series.
#include "eemd/eemd.h"

#include <cstring>
#include <limits>

#include "eemd/work.hpp"
#include "common/index.hpp"

namespace {

constexpr int sifting_steps = 10;

void add_to(float* column, const float* w, int n) {
    for (int i = 0; i < n; ++i)
        column[i] = column[i] + w[i];
}

} // namespace

extern "C" void eemd_(const int* length, const float* series, const float* noise_ratio,
                      const int* ensemble_size, const int* mode_count, int* seed, float* modes) {
    using geomodes::at;
    const int n = *length;
    const int m = *mode_count;
    const int trials = *ensemble_size;
    if (n <= 0 || m < -1) return; // modes has no entries
    const int columns = m + 2;
    const std::size_t entries = at(1, columns + 1, n);
    for (std::size_t e = 0; e < entries; ++e)
        modes[e] = 0.0f;
    if (trials < 1) return;

    // Work storage once per call. The trial's columns go straight into
    // modes: each entry still receives one addition per trial, in trial
    // order, so no trial matrix is needed.
    float* work = geomodes::work_array<float>(5 * std::size_t(n));
    float* w = work;          // working series
    float* s = w + n;         // its copy at the start of a mode
    float* upper = s + n;     // upper envelope
    float* lower = upper + n; // lower envelope
    float* trend = lower + n; // standev's line, not used further

    for (int t = 1; t <= trials; ++t) {
        float spread;
        standev_(length, series, trend, &spread);
        if (trials == 1) {
            std::memcpy(w, series, std::size_t(n) * sizeof(float));
        } else {
            const float amplitude = *noise_ratio * spread;
            for (int i = 0; i < n; ++i)
                w[i] = gasdev_(seed) * amplitude + series[i];
        }
        // A sample at or above 1.0e30 (or NaN) would be read as a marker by
        // the extrema and spline routines: the result is NaN throughout.
        bool in_range = true;
        for (int i = 0; i < n; ++i)
            in_range &= w[i] < geomodes::knot_limit;
        if (!in_range) {
            for (std::size_t e = 0; e < entries; ++e)
                modes[e] = std::numeric_limits<float>::quiet_NaN();
            break;
        }

        // With m = -1 the residue column is column 1: add the series once.
        if (m >= 0) add_to(modes + at(1, 1, n), w, n);
        for (int k = 1; k <= m; ++k) {
            std::memcpy(s, w, std::size_t(n) * sizeof(float));
            for (int step = 0; step < sifting_steps; ++step) {
                int upper_count, lower_count;
                min_max_(length, w, upper, lower, &upper_count, &lower_count);
                natural_spline_(upper, length, &upper_count);
                natural_spline_(lower, length, &lower_count);
                for (int i = 0; i < n; ++i)
                    w[i] = w[i] - (upper[i] + lower[i]) / 2.0f;
            }
            add_to(modes + at(1, k + 1, n), w, n);
            // The remainder is the series the next mode is sifted from.
            for (int i = 0; i < n; ++i)
                w[i] = s[i] - w[i];
        }
        add_to(modes + at(1, columns, n), w, n);
    }
    std::free(work);

    const float divisor = static_cast<float>(trials);
    for (std::size_t e = 0; e < entries; ++e)
        modes[e] = modes[e] / divisor;
}
