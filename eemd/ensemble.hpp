// The ensemble and sifting loop shared by EEMD_ and the EEMD core.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EEMD_ENSEMBLE_HPP
#define GEOMODES_EEMD_ENSEMBLE_HPP

#include <cstring>
#include <limits>

#include "common/index.hpp"
#include "eemd/eemd.h"
#include "eemd/work.hpp"

namespace geomodes {
namespace {

constexpr int sifting_steps = 10;

// Floats of work storage ensemble_modes needs for n samples and the given
// number of trials sifted together.
constexpr std::size_t ensemble_work_size(int n, int together) {
    return (4 * std::size_t(together) + 1) * std::size_t(n);
}

inline void add_to(float* column, const float* w, int n) {
    for (int i = 0; i < n; ++i)
        column[i] = column[i] + w[i];
}

inline void subtract_mean(float* w, int n, const float* upper, const float* lower) {
    for (int i = 0; i < n; ++i)
        w[i] = w[i] - (upper[i] + lower[i]) / 2.0f;
}

// One sifting step through marked arrays: extrema, the envelope(e, count)
// of each, and the mean envelope taken off w.
template <class Envelope>
void marked_sift(float* w, int n, float* upper, float* lower, Envelope&& envelope) {
    int upper_count, lower_count;
    min_max_(&n, w, upper, lower, &upper_count, &lower_count);
    envelope(upper, upper_count);
    envelope(lower, lower_count);
    subtract_mean(w, n, upper, lower);
}

// EEMD_ for n >= 1, m >= -1, trials >= 1. gauss() draws one normal deviate;
// sift(g, w, upper, lower) does one sifting step of the series w[0] to
// w[g - 1] (g <= together) with upper[l] and lower[l] as work storage.
// Returns false when a noisy sample reached the marker range and every
// entry of modes is NaN.
template <int together, class Gauss, class Sift>
bool ensemble_modes(const float* series, int n, float noise_ratio, int trials, int m, float* work,
                    float* modes, Gauss&& gauss, Sift&& sift) {
    const int columns = m + 2;
    const std::size_t entries = at(1, columns + 1, n);
    for (std::size_t e = 0; e < entries; ++e)
        modes[e] = 0.0f;

    // The trials' columns go straight into modes: each entry still receives
    // one addition per trial, in trial order, so no trial matrix is needed.
    float* w[together];     // working series
    float* s[together];     // their copies at the start of a mode
    float* upper[together]; // upper envelopes
    float* lower[together]; // lower envelopes
    for (int l = 0; l < together; ++l) {
        w[l] = work + std::size_t(4 * l) * std::size_t(n);
        s[l] = w[l] + n;
        upper[l] = s[l] + n;
        lower[l] = upper[l] + n;
    }
    float* trend = work + std::size_t(4 * together) * std::size_t(n); // not used further

    for (int t = 1; t <= trials; t += together) {
        const int g = trials - t + 1 < together ? trials - t + 1 : together;
        for (int l = 0; l < g; ++l) {
            float spread;
            standev_(&n, series, trend, &spread);
            if (trials == 1) {
                std::memcpy(w[l], series, std::size_t(n) * sizeof(float));
            } else {
                const float amplitude = noise_ratio * spread;
                for (int i = 0; i < n; ++i)
                    w[l][i] = gauss() * amplitude + series[i];
            }
            // A sample at or above 1.0e30 (or NaN) would be read as a marker
            // by the extrema and spline routines: the result is NaN
            // throughout. Checked before the next trial draws its noise.
            bool in_range = true;
            for (int i = 0; i < n; ++i)
                in_range &= w[l][i] < knot_limit;
            if (!in_range) {
                for (std::size_t e = 0; e < entries; ++e)
                    modes[e] = std::numeric_limits<float>::quiet_NaN();
                return false;
            }
        }

        // With m = -1 the residue column is column 1: add the series once.
        if (m >= 0)
            for (int l = 0; l < g; ++l)
                add_to(modes + at(1, 1, n), w[l], n);
        for (int k = 1; k <= m; ++k) {
            for (int l = 0; l < g; ++l)
                std::memcpy(s[l], w[l], std::size_t(n) * sizeof(float));
            for (int step = 0; step < sifting_steps; ++step)
                sift(g, w, upper, lower);
            for (int l = 0; l < g; ++l) {
                add_to(modes + at(1, k + 1, n), w[l], n);
                // The remainder is the series the next mode is sifted from.
                for (int i = 0; i < n; ++i)
                    w[l][i] = s[l][i] - w[l][i];
            }
        }
        for (int l = 0; l < g; ++l)
            add_to(modes + at(1, columns, n), w[l], n);
    }

    const float divisor = static_cast<float>(trials);
    for (std::size_t e = 0; e < entries; ++e)
        modes[e] = modes[e] / divisor;
    return true;
}

} // namespace
} // namespace geomodes

#endif
