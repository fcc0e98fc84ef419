// The EEMD core: EEMD_ with a caller-owned noise generator and a status.
#include "eemd/eemd_core.h"

#include <cfloat>
#include <cstddef>
#include <limits>

#include "common/parallel.hpp"

#include "eemd/ensemble.hpp"
#include "eemd/envelope.hpp"
#include "eemd/noise.hpp"
#include "eemd/sift.hpp"

namespace {

// Trials sifted side by side: their eliminations overlap.
constexpr int together = 2;

// Everything one call needs, taken at once so that a failed allocation
// leaves nothing half done. No destructor: a cleanup landing pad would pull
// the C++ runtime into C and Fortran programs.
struct CoreWork {
    float* floats = nullptr; // the ensemble's series, then the knot lists' values
    int* pos = nullptr;
    geomodes::KnotList lists[2 * together]{}; // upper and lower knots of each series
    // The marked arrays' spline, for steps the knot lists do not cover,
    // takes the series' upper list storage (it holds min(n, count) knots).
    geomodes::SplineWork spline[together]{};

    bool take(int n) {
        const std::size_t extent = geomodes::knot_capacity(n);
        const std::size_t series = geomodes::ensemble_work_size(n, together);
        floats = geomodes::try_work_array<float>(series + 3 * 2 * together * extent);
        pos = geomodes::try_work_array<int>(2 * together * extent);
        if (floats == nullptr || pos == nullptr) return false;
        for (int c = 0; c < 2 * together; ++c) {
            float* v = floats + series + 3 * c * extent;
            lists[c] = {pos + c * extent, v, v + extent, v + 2 * extent, 0};
        }
        for (int l = 0; l < together; ++l) {
            const geomodes::KnotList& k = lists[2 * l];
            spline[l] = {k.pos, k.val, k.y2, k.u};
        }
        return true;
    }
    void give_back() {
        std::free(pos);
        std::free(floats);
    }
};

// The arguments geomodes_eemd and geomodes_eemd_series share, in the order
// they are checked in; `arrays`: the series and modes are given, `noise`:
// the generator (or the seeds) too.
int check_arguments(int n, bool arrays, bool noise, float noise_ratio, int ensemble_size,
                    int mode_count) {
    if (n < 2) return GEOMODES_EEMD_ERR_LENGTH;
    if (!arrays || (!noise && ensemble_size > 1)) return GEOMODES_EEMD_ERR_NULL;
    if (!(noise_ratio >= 0.0f && noise_ratio <= FLT_MAX)) return GEOMODES_EEMD_ERR_NOISE_RATIO;
    if (ensemble_size < 1) return GEOMODES_EEMD_ERR_ENSEMBLE;
    if (mode_count < 0) return GEOMODES_EEMD_ERR_MODE_COUNT;
    return GEOMODES_EEMD_SUCCESS;
}

// A sample the sifting cannot take. -infinity is no marker, but nothing
// finite comes of it either.
bool refused_sample(const float* x, int n) {
    for (int i = 0; i < n; ++i)
        if (!(x[i] < geomodes::knot_limit && x[i] >= -FLT_MAX)) return true;
    return false;
}

// geomodes_eemd once its arguments are checked and its work taken.
int decompose(const float* series, int n, float noise_ratio, int ensemble_size, int mode_count,
              geomodes_noise* noise, float* modes, CoreWork& work) {
    const bool in_range = geomodes::ensemble_modes<together>(
        series, n, noise_ratio, ensemble_size, mode_count, work.floats, modes,
        [noise] { return geomodes::gasdev_draw(noise->seed, *noise); },
        [n, &work](int g, float* const* w, float* const* upper, float* const* lower) {
            geomodes::sift_from_knots(g, w, n, upper, lower, work.lists, [&](int l) {
                geomodes::marked_sift(w[l], n, upper[l], lower[l], [&](float* e, int count) {
                    geomodes::natural_spline_with(e, n, count, work.spline[l]);
                });
            });
        });
    return in_range ? GEOMODES_EEMD_SUCCESS : GEOMODES_EEMD_ERR_NOISY_SAMPLE;
}

// The series of geomodes_eemd_series, claimed one at a time by the shares of
// one pass, each share with work of its own. Each series has its own
// generator, so which share takes it changes no bit. Splitting the trials of
// a series among shares, for fewer series than threads, would come in here.
struct SeriesPass {
    const float* series;
    int n, count;
    float noise_ratio;
    int ensemble_size, mode_count;
    const int* seeds;
    float* modes;
    int* statuses;
    geomodes::Tickets tickets{};
    int failed = 0; // a share could not take its work: the others stop

    void run(int j, CoreWork& work) {
        const std::size_t stride = std::size_t(n) * (std::size_t(mode_count) + 2);
        const float* x = series + std::size_t(j) * std::size_t(n);
        float* out = modes + std::size_t(j) * stride;
        int status = GEOMODES_EEMD_ERR_SAMPLE;
        if (!refused_sample(x, n)) {
            geomodes_noise noise;
            if (seeds != nullptr) geomodes_noise_init(&noise, seeds[j]);
            status = decompose(x, n, noise_ratio, ensemble_size, mode_count,
                               seeds != nullptr ? &noise : nullptr, out, work);
        }
        if (status != GEOMODES_EEMD_SUCCESS)
            for (std::size_t e = 0; e < stride; ++e)
                out[e] = std::numeric_limits<float>::quiet_NaN();
        if (statuses != nullptr) statuses[j] = status;
    }

    void operator()(geomodes::Share share, geomodes::Barrier&) {
        CoreWork work;
        if (work.take(n)) {
            geomodes::Tickets::Claims claims = tickets.claims(share.shares);
            for (int j; !__atomic_load_n(&failed, __ATOMIC_RELAXED) && (j = claims.next(count)) >= 0;)
                run(j, work);
        } else {
            __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
        }
        work.give_back();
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
    const int status = check_arguments(n, series != nullptr && modes != nullptr, noise != nullptr,
                                       noise_ratio, ensemble_size, mode_count);
    if (status != GEOMODES_EEMD_SUCCESS) return status;
    if (refused_sample(series, n)) return GEOMODES_EEMD_ERR_SAMPLE;

    CoreWork work;
    if (!work.take(n)) {
        work.give_back();
        return GEOMODES_EEMD_ERR_NO_MEMORY;
    }
    const int done =
        decompose(series, n, noise_ratio, ensemble_size, mode_count, noise, modes, work);
    work.give_back();
    return done;
}

extern "C" int geomodes_eemd_series(const float* series, int n, int series_count,
                                    float noise_ratio, int ensemble_size, int mode_count,
                                    const int* seeds, int nthreads, float* modes,
                                    int* statuses) {
    const int status = check_arguments(n, series != nullptr && modes != nullptr, seeds != nullptr,
                                       noise_ratio, ensemble_size, mode_count);
    if (status != GEOMODES_EEMD_SUCCESS) return status;
    if (series_count < 0) return GEOMODES_EEMD_ERR_SERIES_COUNT;
    if (nthreads < 1) return GEOMODES_EEMD_ERR_THREADS;
    if (series_count == 0) return GEOMODES_EEMD_SUCCESS;

    SeriesPass pass{series, n, series_count, noise_ratio, ensemble_size, mode_count,
                    seeds,  modes, statuses};
    geomodes::run_shares(nthreads < series_count ? nthreads : series_count, pass);
    return pass.failed ? GEOMODES_EEMD_ERR_NO_MEMORY : GEOMODES_EEMD_SUCCESS;
}

extern "C" int geomodes_count_maxima(const float* series, int n, int series_count, int* counts) {
    if (n < 2) return GEOMODES_EEMD_ERR_LENGTH;
    if (series == nullptr || counts == nullptr) return GEOMODES_EEMD_ERR_NULL;
    if (series_count < 0) return GEOMODES_EEMD_ERR_SERIES_COUNT;
    const std::size_t total = std::size_t(n) * std::size_t(series_count);
    for (std::size_t i = 0; i < total; ++i)
        if (!(series[i] < geomodes::knot_limit && series[i] >= -FLT_MAX))
            return GEOMODES_EEMD_ERR_SAMPLE;

    // The sifting's own scan, so that the counts are its knots: every sample
    // is finite and below the marker, so both ends are knots and the upper
    // list holds the interior maxima between them.
    const std::size_t extent = geomodes::knot_capacity(n);
    int* pos = geomodes::try_work_array<int>(2 * extent);
    float* val = geomodes::try_work_array<float>(2 * extent);
    if (pos == nullptr || val == nullptr) {
        std::free(pos);
        std::free(val);
        return GEOMODES_EEMD_ERR_NO_MEMORY;
    }
    geomodes::KnotList up{pos, val, nullptr, nullptr, 0};
    geomodes::KnotList lo{pos + extent, val + extent, nullptr, nullptr, 0};
#if GEOMODES_X86_SIMD
    const bool have_avx2 = __builtin_cpu_supports("avx2");
#else
    const bool have_avx2 = false;
#endif
    for (int j = 0; j < series_count; ++j) {
        geomodes::extrema_knots(series + std::size_t(j) * std::size_t(n), n, up, lo, have_avx2);
        counts[j] = up.count - 2;
    }
    std::free(pos);
    std::free(val);
    return GEOMODES_EEMD_SUCCESS;
}
