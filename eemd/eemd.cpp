// Ensemble empirical mode decomposition of one series.
#include "eemd/eemd.h"

#include "eemd/ensemble.hpp"

extern "C" void eemd_(const int* length, const float* series, const float* noise_ratio,
                      const int* ensemble_size, const int* mode_count, int* seed, float* modes) {
    const int n = *length;
    const int m = *mode_count;
    const int trials = *ensemble_size;
    if (n <= 0 || m < -1) return; // modes has no entries
    if (trials < 1) {
        const std::size_t entries = geomodes::at(1, m + 3, n);
        for (std::size_t e = 0; e < entries; ++e)
            modes[e] = 0.0f;
        return;
    }
    // Work storage once per call; the envelope routines take their own.
    float* work = geomodes::work_array<float>(geomodes::ensemble_work_size(n, 1));
    geomodes::ensemble_modes<1>(
        series, n, *noise_ratio, trials, m, work, modes, [seed] { return gasdev_(seed); },
        [n](int, float* const* w, float* const* upper, float* const* lower) {
            geomodes::marked_sift(w[0], n, upper[0], lower[0],
                                  [n](float* e, int count) { natural_spline_(e, &n, &count); });
        });
    std::free(work);
}
