// The significance test of modes against noise (Wu and Huang 2004): the
// noise trials, the modes' energies and the comparison.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "eemd/eemd_core.h"

// Generates seeded first-order autoregressive noise, estimates lag-one correlation, reduces series
// to mean square and maxima count, and ranks a decomposition's mode energies against those of
// noise trials. The entry points keep no state between calls, so results pass from one to the next
// only through the caller's arrays. The comparison works on energies relative to mode 1, which
// makes it independent of the overall scale of the series and of each trial.
extern "C" int geomodes_noise_series(int n, int series_count, double lag1, const int* seeds,
                                     float* series) {
    if (n < 2) return GEOMODES_EEMD_ERR_LENGTH;
    if (seeds == nullptr || series == nullptr) return GEOMODES_EEMD_ERR_NULL;
    if (series_count < 0) return GEOMODES_EEMD_ERR_SERIES_COUNT;
    if (!(lag1 > -1.0 && lag1 < 1.0)) return GEOMODES_EEMD_ERR_LAG1;
    // Keeps the variance at one along the series: with lag1 = 0.6 this is 0.8, and 0.36 + 0.64 =
    // 1.
    const double innovation = std::sqrt(1.0 - lag1 * lag1);
    for (int j = 0; j < series_count; ++j) {
        geomodes_noise noise;
        // A fresh state per series makes series j depend on seeds[j] alone, not on how many series
        // are asked for.
        geomodes_noise_init(&noise, seeds[j]);
        float* x = series + std::size_t(j) * std::size_t(n);
        // The first deviate already has the stationary variance, so no run-in is dropped. The
        // recursion continues in double; only the stored sample is rounded.
        double previous = geomodes_gasdev(&noise);
        x[0] = float(previous);
        for (int t = 1; t < n; ++t) {
            previous = lag1 * previous + innovation * double(geomodes_gasdev(&noise));
            x[t] = float(previous);
        }
    }
    return GEOMODES_EEMD_SUCCESS;
}

extern "C" int geomodes_lag1(const float* series, int n, double* lag1) {
    if (n < 2) return GEOMODES_EEMD_ERR_LENGTH;
    if (series == nullptr || lag1 == nullptr) return GEOMODES_EEMD_ERR_NULL;
    double mean = 0.0;
    for (int t = 0; t < n; ++t) {
        if (!std::isfinite(series[t])) return GEOMODES_EEMD_ERR_SAMPLE;
        mean += series[t];
    }
    mean /= n;
    double lagged = 0.0, square = 0.0;
    for (int t = 0; t < n; ++t) {
        const double d = series[t] - mean;
        square += d * d;
        // One product fewer than in square, with no correction, which pulls the estimate towards
        // zero: 1, 2, 3, 4 gives 1.25 / 5 = 0.25.
        if (t + 1 < n) lagged += d * (series[t + 1] - mean);
    }
    *lag1 = square > 0.0 ? lagged / square : 0.0;
    return GEOMODES_EEMD_SUCCESS;
}

extern "C" int geomodes_mode_energy(const float* series, int n, int series_count, double* energy,
                                    int* maxima) {
    // Null energy is reported here only if the other arguments pass; otherwise the call below
    // judges them first.
    if (n >= 2 && series != nullptr && maxima != nullptr && series_count >= 0 && energy == nullptr)
        return GEOMODES_EEMD_ERR_NULL;
    const int status = geomodes_count_maxima(series, n, series_count, maxima);
    if (status != GEOMODES_EEMD_SUCCESS) return status;
    for (int j = 0; j < series_count; ++j) {
        const float* x = series + std::size_t(j) * std::size_t(n);
        double sum = 0.0;
        for (int t = 0; t < n; ++t)
            sum += double(x[t]) * double(x[t]);
        energy[j] = sum / n;
    }
    return GEOMODES_EEMD_SUCCESS;
}

namespace {

// The q quantile of sorted values, linear between order statistics.
double quantile(const std::vector<double>& sorted, double q) {
    // Needs at least one value, or the size would wrap. With 100 values and q = 0.05 this is 4.95,
    // so the result lies 95% of the way from sorted[4] to sorted[5].
    const double at = q * double(sorted.size() - 1);
    const std::size_t lo = std::size_t(at);
    if (lo + 1 >= sorted.size()) return sorted.back();
    return sorted[lo] + (at - double(lo)) * (sorted[lo + 1] - sorted[lo]);
}

constexpr double levels[4] = {0.01, 0.05, 0.95, 0.99};

void compare(int m, int trials, int n, double dt, const double* energy, const int* maxima,
             const double* trial_energy, const int* trial_maxima, double* calibrated,
             double* period, double* p_value, double* null_period, double* null_energy,
             double* quantiles) {
    const double nan = std::nan("");
    const double length = n * dt;
    // Modes vary fastest: with m = 5, mode 2 of trial 3 is at index 17.
    auto trial = [&](int k, int j) { return std::size_t(j) * std::size_t(m) + std::size_t(k); };
    double mean1 = 0.0;
    for (int j = 0; j < trials; ++j)
        mean1 += trial_energy[trial(0, j)];
    mean1 /= trials;
    std::vector<double> ratio(std::size_t(trials), 0.0);
    for (int k = 0; k < m; ++k) {
        // Each trial calibrated on its own mode 1, as the series is: under the
        // null, the series is one more trial, and the p-value is exact.
        double log_sum = 0.0, log_period = 0.0;
        int with_maxima = 0;
        for (int j = 0; j < trials; ++j) {
            ratio[std::size_t(j)] = trial_energy[trial(k, j)] / trial_energy[trial(0, j)];
            log_sum += std::log(ratio[std::size_t(j)] * mean1);
            const int c = trial_maxima[trial(k, j)];
            // Trials without a maximum have no finite period and are left out of the mean of the
            // logarithms.
            if (c > 0) {
                log_period += std::log(length / c);
                ++with_maxima;
            }
        }
        const double own = energy[k] / energy[0];
        calibrated[k] = energy[0] > 0.0 ? own * mean1 : nan;
        period[k] = maxima[k] > 0 ? length / maxima[k] : HUGE_VAL;
        // Mode 1 is the yardstick, its ratio being one by construction, so it gets no p-value.
        if (k == 0 || !(energy[0] > 0.0)) {
            p_value[k] = nan;
        } else {
            int above = 0;
            for (int j = 0; j < trials; ++j)
                above += ratio[std::size_t(j)] >= own;
            // The added ones count the series itself: 4 of 99 trials at or above it give 5 / 100 =
            // 0.05. The result can't fall below 1 / (trials + 1).
            p_value[k] = (1.0 + above) / (1.0 + trials);
        }
        null_period[k] = with_maxima > 0 ? log_period / with_maxima : nan;
        null_energy[k] = log_sum / trials;
        // Sorting loses the trial order, which is harmless here because ratio is refilled for the
        // next mode.
        std::sort(ratio.begin(), ratio.end());
        for (int q = 0; q < 4; ++q)
            quantiles[std::size_t(k) * 4 + std::size_t(q)] =
                std::log(quantile(ratio, levels[q]) * mean1);
    }
}

} // namespace

extern "C" int geomodes_significance(int mode_count, int trial_count, int n, double dt,
                                     const double* energy, const int* maxima,
                                     const double* trial_energy, const int* trial_maxima,
                                     double* calibrated, double* period, double* p_value,
                                     double* null_period, double* null_energy, double* quantiles) {
    if (mode_count < 0) return GEOMODES_EEMD_ERR_MODE_COUNT;
    if (trial_count < 1) return GEOMODES_EEMD_ERR_SERIES_COUNT;
    if (n < 2) return GEOMODES_EEMD_ERR_LENGTH;
    // The upper bound is the largest finite double, so infinity is refused; the negated form
    // refuses NaN too.
    if (!(dt > 0.0 && dt <= 1.7976931348623157e308)) return GEOMODES_EEMD_ERR_TIME_STEP;
    if (energy == nullptr || maxima == nullptr || trial_energy == nullptr ||
        trial_maxima == nullptr || calibrated == nullptr || period == nullptr ||
        p_value == nullptr || null_period == nullptr || null_energy == nullptr ||
        quantiles == nullptr)
        return GEOMODES_EEMD_ERR_NULL;
    try {
        // The one allocation comes before the first write to an output, so running out of memory
        // leaves the outputs untouched.
        compare(mode_count, trial_count, n, dt, energy, maxima, trial_energy, trial_maxima,
                calibrated, period, p_value, null_period, null_energy, quantiles);
    } catch (const std::bad_alloc&) {
        return GEOMODES_EEMD_ERR_NO_MEMORY;
    }
    return GEOMODES_EEMD_SUCCESS;
}
