// The EEMD core: EEMD_ with a caller-owned noise generator and a status.
#include "eemd/eemd_core.h"

#include <cfloat>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/parallel.hpp"

#include "eemd/ensemble.hpp"
#include "eemd/envelope.hpp"
#include "eemd/noise.hpp"
#include "eemd/sift.hpp"
#include "eemd/trials.hpp"

namespace {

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
              geomodes_noise* noise, float* modes, geomodes::CoreWork& work) {
    const bool in_range = geomodes::ensemble_modes<geomodes::together>(
        series, n, noise_ratio, ensemble_size, mode_count, work.floats, modes,
        [noise] { return geomodes::gasdev_draw(noise->seed, *noise); },
        [&work](int g, float* const* w, float* const* upper, float* const* lower) {
            work.sift_step(g, w, upper, lower);
        });
    return in_range ? GEOMODES_EEMD_SUCCESS : GEOMODES_EEMD_ERR_NOISY_SAMPLE;
}

// Series j of geomodes_eemd_series by decompose(x, noise, out), which
// returns its status: NaN throughout where refused.
template <class Decompose>
void one_series(const float* series, int n, int mode_count, const int* seeds, int j, float* modes,
                int* statuses, Decompose&& decompose) {
    const std::size_t stride = std::size_t(n) * (std::size_t(mode_count) + 2);
    const float* x = series + std::size_t(j) * std::size_t(n);
    float* out = modes + std::size_t(j) * stride;
    int status = GEOMODES_EEMD_ERR_SAMPLE;
    if (!refused_sample(x, n)) {
        geomodes_noise noise;
        if (seeds != nullptr) geomodes_noise_init(&noise, seeds[j]);
        status = decompose(x, seeds != nullptr ? &noise : nullptr, out);
    }
    if (status != GEOMODES_EEMD_SUCCESS)
        for (std::size_t e = 0; e < stride; ++e)
            out[e] = std::numeric_limits<float>::quiet_NaN();
    if (statuses != nullptr) statuses[j] = status;
}

// The series of geomodes_eemd_series, claimed one at a time by the shares of
// one pass, each share with work of its own. Each series has its own
// generator, so which share takes it changes no bit.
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

    void run(int j, geomodes::CoreWork& work) {
        one_series(series, n, mode_count, seeds, j, modes, statuses,
                   [&](const float* x, geomodes_noise* noise, float* out) {
                       return decompose(x, n, noise_ratio, ensemble_size, mode_count, noise, out,
                                        work);
                   });
    }

    void operator()(geomodes::Share share, geomodes::Barrier&) {
        geomodes::CoreWork work;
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

// One series with its trials shared by the shares of a pass: each unit of
// trials is sifted into a ring slot of its own and added to modes in trial
// order, so the sums have the bits of ensemble_modes.
struct SharedTrials {
    const float* x;
    int n, trials, mode_count;
    float amplitude;
    geomodes_noise* noise;
    float* ring_storage; // (n, m+2) for each trial of each slot
    float* modes;
    geomodes::CoreWork* works;
    geomodes::TrialRing ring{};

    std::size_t columns() const { return std::size_t(mode_count) + 2; }
    float* trial(int slot, int l) const {
        return ring_storage + (std::size_t(slot) * geomodes::together + std::size_t(l)) *
                                  columns() * std::size_t(n);
    }
    int size(int unit) const {
        const int left = trials - unit * geomodes::together;
        return left < geomodes::together ? left : geomodes::together;
    }

    // Each trial's noisy series into its first column, as ensemble_modes
    // draws it.
    bool prepare(int unit, int slot) {
        for (int l = 0; l < size(unit); ++l) {
            float* w = trial(slot, l);
            if (trials == 1) {
                std::memcpy(w, x, std::size_t(n) * sizeof(float));
            } else {
                for (int i = 0; i < n; ++i)
                    w[i] = geomodes::gasdev_draw(noise->seed, *noise) * amplitude + x[i];
            }
            bool in_range = true;
            for (int i = 0; i < n; ++i)
                in_range &= w[i] < geomodes::knot_limit;
            if (!in_range) return false;
        }
        return true;
    }

    bool sift(int unit, int slot, int share) {
        geomodes::CoreWork& work = works[share];
        const int g = size(unit);
        const std::size_t bytes = std::size_t(n) * sizeof(float);
        float* w[geomodes::together];
        float* s[geomodes::together];
        for (int l = 0; l < g; ++l) {
            w[l] = work.series(l, 0);
            s[l] = work.series(l, 1);
            std::memcpy(w[l], trial(slot, l), bytes);
        }
        for (int k = 1; k <= mode_count; ++k) {
            for (int l = 0; l < g; ++l)
                std::memcpy(s[l], w[l], bytes);
            work.sift(g, w);
            for (int l = 0; l < g; ++l) {
                std::memcpy(trial(slot, l) + std::size_t(k) * std::size_t(n), w[l], bytes);
                for (int i = 0; i < n; ++i)
                    w[l][i] = s[l][i] - w[l][i];
            }
        }
        for (int l = 0; l < g; ++l)
            std::memcpy(trial(slot, l) + (columns() - 1) * std::size_t(n), w[l], bytes);
        return true;
    }

    void take(int unit, int slot) {
        for (int l = 0; l < size(unit); ++l)
            for (std::size_t c = 0; c < columns(); ++c)
                geomodes::add_to(modes + c * std::size_t(n), trial(slot, l) + c * std::size_t(n),
                                 n);
    }

    void operator()(geomodes::Share share, geomodes::Barrier&) { ring.run(*this, share.share); }
};

// Work for one series at a time on `shares` threads sharing its trials.
struct SharedWork {
    geomodes::CoreWork works[geomodes::most_shares];
    float* ring_storage = nullptr;
    int shares = 0;

    bool take(int n, int mode_count, int threads, int units) {
        shares = threads < units ? threads : units;
        if (shares > geomodes::most_shares) shares = geomodes::most_shares;
        const std::size_t unit =
            geomodes::together * (std::size_t(mode_count) + 2) * std::size_t(n);
        shares = geomodes::shares_within_budget(shares, unit * sizeof(float));
        if (!geomodes::take_works(works, shares, n)) return false;
        ring_storage =
            geomodes::try_dense_work_array<float>(std::size_t(geomodes::ring_slots(shares)) * unit);
        return ring_storage != nullptr;
    }
    void give_back() {
        for (int s = 0; s < shares; ++s)
            works[s].give_back();
        std::free(ring_storage);
    }
};

// geomodes_eemd on one series of geomodes_eemd_series with its trials
// shared by the threads: the bits of decompose.
int decompose_shared(const float* x, int n, float noise_ratio, int ensemble_size, int mode_count,
                     geomodes_noise* noise, float* modes, SharedWork& work) {
    const std::size_t entries = std::size_t(n) * (std::size_t(mode_count) + 2);
    for (std::size_t e = 0; e < entries; ++e)
        modes[e] = 0.0f;
    float spread;
    standev_(&n, x, work.works[0].series(0, 0), &spread);
    SharedTrials pass{
        x,     n,         ensemble_size, mode_count, noise_ratio * spread, noise, work.ring_storage,
        modes, work.works};
    const int units = (ensemble_size + geomodes::together - 1) / geomodes::together;
    pass.ring.reset(units, geomodes::ring_slots(work.shares), false);
    geomodes::run_shares(work.shares, pass);
    if (pass.ring.has_failed()) return GEOMODES_EEMD_ERR_NOISY_SAMPLE;
    const float divisor = static_cast<float>(ensemble_size);
    for (std::size_t e = 0; e < entries; ++e)
        modes[e] = modes[e] / divisor;
    return GEOMODES_EEMD_SUCCESS;
}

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

    geomodes::CoreWork work;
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

    // Threads take whole series while there are as many as threads, or as
    // trial pairs in a series; else they share the trials of each series in
    // turn.
    const int units = (ensemble_size + geomodes::together - 1) / geomodes::together;
    if (series_count >= nthreads || series_count >= units) {
        SeriesPass pass{series,     n,     series_count, noise_ratio, ensemble_size,
                        mode_count, seeds, modes,        statuses};
        geomodes::run_shares(nthreads < series_count ? nthreads : series_count, pass);
        return pass.failed ? GEOMODES_EEMD_ERR_NO_MEMORY : GEOMODES_EEMD_SUCCESS;
    }
    SharedWork work;
    if (!work.take(n, mode_count, nthreads, units)) {
        work.give_back();
        return GEOMODES_EEMD_ERR_NO_MEMORY;
    }
    for (int j = 0; j < series_count; ++j)
        one_series(series, n, mode_count, seeds, j, modes, statuses,
                   [&](const float* x, geomodes_noise* noise, float* out) {
                       return decompose_shared(x, n, noise_ratio, ensemble_size, mode_count, noise,
                                               out, work);
                   });
    work.give_back();
    return GEOMODES_EEMD_SUCCESS;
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
