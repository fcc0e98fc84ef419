// The EEMD core: EEMD_ with a caller-owned noise generator and a status.
#include "eemd/eemd_core.h"

#include <cfloat>

#include "eemd/ensemble.hpp"
#include "eemd/envelope.hpp"
#include "eemd/noise.hpp"
#include "eemd/sift.hpp"

namespace {

// Everything one call needs, taken at once so that a failed allocation
// leaves nothing half done. No destructor: a cleanup landing pad would pull
// the C++ runtime into C and Fortran programs.
struct CoreWork {
    float* floats = nullptr; // the ensemble's series, then the knot lists' values
    int* pos = nullptr;
    geomodes::KnotList upper{}, lower{};
    // The marked arrays' spline, for steps the knot lists do not cover,
    // takes the upper list's storage (it holds min(n, count) knots).
    geomodes::SplineWork spline{};

    bool take(int n) {
        const std::size_t extent = geomodes::knot_capacity(n);
        floats = geomodes::try_work_array<float>(geomodes::ensemble_work_size(n) + 6 * extent);
        pos = geomodes::try_work_array<int>(2 * extent);
        if (floats == nullptr || pos == nullptr) return false;
        float* v = floats + geomodes::ensemble_work_size(n);
        upper = {pos, v, v + extent, v + 2 * extent, 0};
        lower = {pos + extent, v + 3 * extent, v + 4 * extent, v + 5 * extent, 0};
        spline = {upper.pos, upper.val, upper.y2, upper.u};
        return true;
    }
    void give_back() {
        std::free(pos);
        std::free(floats);
    }
};

} // namespace

extern "C" void geomodes_noise_init(geomodes_noise* noise, int seed) {
    *noise = geomodes::noise_at_start(seed);
}

extern "C" float geomodes_ran2(geomodes_noise* noise) {
    return geomodes::ran2_draw(noise->seed, *noise);
}

extern "C" float geomodes_gasdev(geomodes_noise* noise) {
    return geomodes::gasdev_draw(noise->seed, *noise);
}

extern "C" int geomodes_eemd(const float* series, int n, float noise_ratio, int ensemble_size,
                             int mode_count, geomodes_noise* noise, float* modes) {
    if (n < 2) return GEOMODES_EEMD_ERR_LENGTH;
    if (series == nullptr || modes == nullptr || (noise == nullptr && ensemble_size > 1))
        return GEOMODES_EEMD_ERR_NULL;
    if (!(noise_ratio >= 0.0f && noise_ratio <= FLT_MAX)) return GEOMODES_EEMD_ERR_NOISE_RATIO;
    if (ensemble_size < 1) return GEOMODES_EEMD_ERR_ENSEMBLE;
    if (mode_count < 0) return GEOMODES_EEMD_ERR_MODE_COUNT;
    // -infinity is no marker, but nothing finite comes of it either.
    for (int i = 0; i < n; ++i)
        if (!(series[i] < geomodes::knot_limit && series[i] >= -FLT_MAX))
            return GEOMODES_EEMD_ERR_SAMPLE;

    CoreWork work;
    if (!work.take(n)) {
        work.give_back();
        return GEOMODES_EEMD_ERR_NO_MEMORY;
    }
    const bool in_range = geomodes::ensemble_modes(
        series, n, noise_ratio, ensemble_size, mode_count, work.floats, modes,
        [noise] { return geomodes::gasdev_draw(noise->seed, *noise); },
        [n, &work](float* w, float* upper, float* lower) {
            if (geomodes::sift_from_knots(w, n, upper, lower, work.upper, work.lower)) return;
            geomodes::marked_sift(w, n, upper, lower, [n, &work](float* e, int count) {
                geomodes::natural_spline_with(e, n, count, work.spline);
            });
        });
    work.give_back();
    return in_range ? GEOMODES_EEMD_SUCCESS : GEOMODES_EEMD_ERR_NOISY_SAMPLE;
}
