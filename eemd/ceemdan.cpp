// CEEMDAN on the EEMD library's sifting: the float kernels take one mode
// at a time off each trial, and the residues, means and modes stay in
// double precision.
#include "eemd/eemd_core.h"

#include <cfloat>
#include <cstddef>
#include <cstring>
#include <limits>
#include <math.h>

#include "common/parallel.hpp"

#include "eemd/noise.hpp"
#include "eemd/trials.hpp"

namespace {

using geomodes::together;

bool monotone(const double* y, int n) {
    bool rising = true, falling = true;
    for (int i = 1; i < n; ++i) {
        rising &= y[i] >= y[i - 1];
        falling &= y[i] <= y[i - 1];
    }
    return rising || falling;
}

// The standard deviation about the mean, dividing by n.
double spread(const double* y, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += y[i];
    const double mean = sum / n;
    double squares = 0.0;
    for (int i = 0; i < n; ++i)
        squares += (y[i] - mean) * (y[i] - mean);
    return sqrt(squares / n);
}

// A sample the single-precision sifting cannot take (see refused_sample of
// the EEMD core): NaN, infinite, beyond the float range or rounding to the
// marker range.
bool refused(const double* y, int n) {
    for (int i = 0; i < n; ++i)
        if (!(fabs(y[i]) <= FLT_MAX && static_cast<float>(y[i]) < geomodes::knot_limit))
            return true;
    return false;
}

int check_arguments(int n, bool arrays, bool noise, double noise_ratio, int ensemble_size,
                    int mode_count) {
    if (n < 2) return GEOMODES_EEMD_ERR_LENGTH;
    if (!arrays || (!noise && noise_ratio > 0.0)) return GEOMODES_EEMD_ERR_NULL;
    if (!(noise_ratio >= 0.0 && noise_ratio <= DBL_MAX)) return GEOMODES_EEMD_ERR_NOISE_RATIO;
    if (ensemble_size < 1) return GEOMODES_EEMD_ERR_ENSEMBLE;
    if (mode_count < 0) return GEOMODES_EEMD_ERR_MODE_COUNT;
    if (mode_count > 30 || n < (1 << mode_count)) return GEOMODES_EEMD_ERR_SHORT;
    return GEOMODES_EEMD_SUCCESS;
}

// Storage for one series at a time on `shares` threads.
struct Team {
    geomodes::CoreWork works[geomodes::most_shares];
    int shares = 0, slots = 1;
    double* noise = nullptr; // each trial's noise less the modes taken off it
    double* ring = nullptr;  // each slot's M(...) of its trials
    double* residue = nullptr;
    double* sum = nullptr;

    bool take(int n, int trials, bool noisy, int threads) {
        const int units = (trials + together - 1) / together;
        shares = threads < units ? threads : units;
        if (shares > geomodes::most_shares) shares = geomodes::most_shares;
        shares = geomodes::shares_within_budget(shares, together * std::size_t(n) * sizeof(double));
        slots = geomodes::ring_slots(shares);
        if (!geomodes::take_works(works, shares, n)) {
            shares = 0;
            return false;
        }
        const std::size_t samples = std::size_t(n);
        noise = geomodes::try_dense_work_array<double>(noisy ? std::size_t(trials) * samples : 0);
        ring = geomodes::try_dense_work_array<double>(std::size_t(slots) * together * samples);
        residue = geomodes::try_work_array<double>(2 * samples);
        sum = residue + samples;
        return noise != nullptr && ring != nullptr && residue != nullptr;
    }
    void give_back() {
        for (int s = 0; s < shares; ++s)
            works[s].give_back();
        std::free(noise);
        std::free(ring);
        std::free(residue);
    }
};

// One series on the threads of a team: one pass over the trials per mode,
// each pass's units of trials shared out by the ring and their M summed in
// trial order.
struct Series {
    const double* x;
    int n, mode_count, trials;
    double ratio;
    bool noisy;
    geomodes_noise* generator;
    double* modes;
    Team* team;
    geomodes::TrialRing ring{};
    int k = 0;          // the mode of the pass
    double beta = 0.0;  // the noise's factor in passes after the first
    double first = 0.0; // ratio std(x), over std(E1(w(i))) in the first
    bool over = false;

    double* column(int c) const { return modes + std::size_t(c) * std::size_t(n); }
    double* noise_of(int trial) const { return team->noise + std::size_t(trial) * std::size_t(n); }
    double* slot(int s, int l) const {
        return team->ring + (std::size_t(s) * together + std::size_t(l)) * std::size_t(n);
    }
    int size(int unit) const {
        const int left = trials - unit * together;
        return left < together ? left : together;
    }

    bool prepare(int unit, int) {
        for (int l = 0; l < size(unit); ++l) {
            double* w = noise_of(unit * together + l);
            for (int i = 0; i < n; ++i)
                w[i] = geomodes::gasdev_draw(generator->seed, *generator);
        }
        return true;
    }

    // The float copies the sifting takes, of the series that have a mode
    // to take off (not monotone): y[l] for the l of which[0 .. count - 1].
    struct Group {
        float* w[together];
        int which[together];
        int count = 0;
    };

    // Rounds y to the group's next float copy, in the pass that tells
    // whether y is monotone (then it stays out of the group) and whether
    // it holds a sample the sifting cannot take (returns false).
    bool join(Group& group, int l, const double* y, geomodes::CoreWork& work) const {
        float* w = work.series(group.count, 0);
        bool rising = true, falling = true, in_range = true;
        for (int i = 0; i < n; ++i) {
            const bool finite = fabs(y[i]) <= FLT_MAX;
            w[i] = finite ? static_cast<float>(y[i]) : 0.0f;
            in_range &= finite && w[i] < geomodes::knot_limit;
            if (i > 0) {
                rising &= y[i] >= y[i - 1];
                falling &= y[i] <= y[i - 1];
            }
        }
        if (!(rising || falling)) {
            group.w[group.count] = w;
            group.which[group.count++] = l;
        }
        return in_range;
    }

    bool sift(int unit, int s, int share) {
        geomodes::CoreWork& work = team->works[share];
        const int g = size(unit);
        const double* r = team->residue;
        double* y[together];
        for (int l = 0; l < g; ++l)
            y[l] = slot(s, l);
        Group group;
        if (noisy) {
            // E_k(w) = w - M(w) into y, and the trial's noise goes on as
            // M(w); a monotone w has no mode left: E_k(w) = 0.
            double* w[together];
            for (int l = 0; l < g; ++l) {
                w[l] = noise_of(unit * together + l);
                join(group, l, w[l], work);
                std::memset(y[l], 0, std::size_t(n) * sizeof(double));
            }
            if (group.count > 0) work.sift(group.count, group.w);
            for (int c = 0; c < group.count; ++c) {
                double* wl = w[group.which[c]];
                double* e = y[group.which[c]];
                const float* f = group.w[c];
                for (int i = 0; i < n; ++i) {
                    const double rest = wl[i] - static_cast<double>(f[i]);
                    e[i] = wl[i] - rest;
                    wl[i] = rest;
                }
            }
            for (int l = 0; l < g; ++l) {
                double* e = y[l];
                double b = beta;
                if (k == 1) {
                    const double s_e = spread(e, n);
                    b = s_e > 0.0 ? first / s_e : 0.0;
                }
                for (int i = 0; i < n; ++i)
                    e[i] = r[i] + b * e[i];
            }
        } else {
            for (int l = 0; l < g; ++l)
                std::memcpy(y[l], r, std::size_t(n) * sizeof(double));
        }
        // M(y) = y - the mode the sifting takes off, y where monotone.
        group.count = 0;
        bool in_range = true;
        for (int l = 0; l < g; ++l)
            in_range &= join(group, l, y[l], work);
        if (!in_range) return false;
        if (group.count > 0) work.sift(group.count, group.w);
        for (int c = 0; c < group.count; ++c) {
            double* m = y[group.which[c]];
            const float* f = group.w[c];
            for (int i = 0; i < n; ++i)
                m[i] = m[i] - static_cast<double>(f[i]);
        }
        return true;
    }

    void take(int unit, int s) {
        double* sum = team->sum;
        for (int l = 0; l < size(unit); ++l) {
            const double* m = slot(s, l);
            for (int i = 0; i < n; ++i)
                sum[i] = sum[i] + m[i];
        }
    }

    // Share 0 between passes: ends pass k - 1, and opens pass k or ends
    // the run.
    void between_passes() {
        double* r = team->residue;
        if (k == 0) {
            std::memcpy(column(0), x, std::size_t(n) * sizeof(double));
            std::memcpy(r, x, std::size_t(n) * sizeof(double));
            first = ratio * spread(x, n);
        } else {
            if (ring.has_failed()) {
                over = true;
                return;
            }
            const double* sum = team->sum;
            double* d = column(k);
            for (int i = 0; i < n; ++i) {
                const double next = sum[i] / trials;
                d[i] = r[i] - next;
                r[i] = next;
            }
        }
        ++k;
        if (k > mode_count || monotone(r, n)) {
            for (int c = k; c <= mode_count; ++c)
                std::memset(column(c), 0, std::size_t(n) * sizeof(double));
            std::memcpy(column(mode_count + 1), r, std::size_t(n) * sizeof(double));
            over = true;
            return;
        }
        beta = ratio * spread(r, n);
        std::memset(team->sum, 0, std::size_t(n) * sizeof(double));
        ring.reset((trials + together - 1) / together, team->slots, !(noisy && k == 1));
    }

    void operator()(geomodes::Share share, geomodes::Barrier& barrier) {
        for (;;) {
            if (share.share == 0) between_passes();
            barrier.wait();
            if (over) break;
            ring.run(*this, share.share);
            barrier.wait();
        }
    }

    // The status once the run is over; NaN throughout on failure.
    int status() const {
        if (!ring.has_failed()) return GEOMODES_EEMD_SUCCESS;
        const std::size_t entries = std::size_t(n) * (std::size_t(mode_count) + 2);
        for (std::size_t e = 0; e < entries; ++e)
            modes[e] = std::numeric_limits<double>::quiet_NaN();
        return GEOMODES_EEMD_ERR_NOISY_SAMPLE;
    }
};

// Series x on the team's threads.
int decompose(const double* x, int n, double ratio, int ensemble_size, int mode_count,
              geomodes_noise* generator, double* modes, Team& team) {
    if (refused(x, n)) return GEOMODES_EEMD_ERR_SAMPLE;
    const bool noisy = ratio > 0.0;
    Series run{x, n, mode_count, noisy ? ensemble_size : 1, ratio, noisy, generator, modes, &team};
    if (team.shares == 1) {
        geomodes::Barrier alone;
        run(geomodes::Share{0, 1}, alone);
    } else {
        geomodes::run_shares(team.shares, run);
    }
    return run.status();
}

// The status of series j into statuses, NaN into its modes where refused.
void record(int status, int j, std::size_t stride, double* modes, int* statuses) {
    if (status != GEOMODES_EEMD_SUCCESS)
        for (std::size_t e = 0; e < stride; ++e)
            modes[e] = std::numeric_limits<double>::quiet_NaN();
    if (statuses != nullptr) statuses[j] = status;
}

// Whole series claimed one at a time by the shares of one pass.
struct SeriesPass {
    const double* series;
    int n, count;
    double ratio;
    int ensemble_size, mode_count;
    const int* seeds;
    double* modes;
    int* statuses;
    geomodes::Tickets tickets{};
    int failed = 0; // a share could not take its work: the others stop

    void operator()(geomodes::Share share, geomodes::Barrier&) {
        Team team;
        if (team.take(n, ratio > 0.0 ? ensemble_size : 1, ratio > 0.0, 1)) {
            const std::size_t stride = std::size_t(n) * (std::size_t(mode_count) + 2);
            geomodes::Tickets::Claims claims = tickets.claims(share.shares);
            for (int j;
                 !__atomic_load_n(&failed, __ATOMIC_RELAXED) && (j = claims.next(count)) >= 0;) {
                geomodes_noise noise;
                if (seeds != nullptr) geomodes_noise_init(&noise, seeds[j]);
                const int status =
                    decompose(series + std::size_t(j) * std::size_t(n), n, ratio, ensemble_size,
                              mode_count, &noise, modes + std::size_t(j) * stride, team);
                record(status, j, stride, modes + std::size_t(j) * stride, statuses);
            }
        } else {
            __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
        }
        team.give_back();
    }
};

} // namespace

extern "C" int geomodes_ceemdan(const double* series, int n, double noise_ratio, int ensemble_size,
                                int mode_count, geomodes_noise* noise, int nthreads,
                                double* modes) {
    int status = check_arguments(n, series != nullptr && modes != nullptr, noise != nullptr,
                                 noise_ratio, ensemble_size, mode_count);
    if (status != GEOMODES_EEMD_SUCCESS) return status;
    if (nthreads < 1) return GEOMODES_EEMD_ERR_THREADS;
    if (refused(series, n)) return GEOMODES_EEMD_ERR_SAMPLE;
    Team team;
    const bool noisy = noise_ratio > 0.0;
    if (team.take(n, noisy ? ensemble_size : 1, noisy, nthreads))
        status = decompose(series, n, noise_ratio, ensemble_size, mode_count, noise, modes, team);
    else
        status = GEOMODES_EEMD_ERR_NO_MEMORY;
    team.give_back();
    return status;
}

extern "C" int geomodes_ceemdan_series(const double* series, int n, int series_count,
                                       double noise_ratio, int ensemble_size, int mode_count,
                                       const int* seeds, int nthreads, double* modes,
                                       int* statuses) {
    int status = check_arguments(n, series != nullptr && modes != nullptr, seeds != nullptr,
                                 noise_ratio, ensemble_size, mode_count);
    if (status != GEOMODES_EEMD_SUCCESS) return status;
    if (series_count < 0) return GEOMODES_EEMD_ERR_SERIES_COUNT;
    if (nthreads < 1) return GEOMODES_EEMD_ERR_THREADS;
    if (series_count == 0) return GEOMODES_EEMD_SUCCESS;

    const bool noisy = noise_ratio > 0.0;
    const int trials = noisy ? ensemble_size : 1;
    const int units = (trials + together - 1) / together;
    // As geomodes_eemd_series shares its threads out.
    if (series_count >= nthreads || series_count >= units) {
        SeriesPass pass{series,     n,     series_count, noise_ratio, ensemble_size,
                        mode_count, seeds, modes,        statuses};
        geomodes::run_shares(nthreads < series_count ? nthreads : series_count, pass);
        return pass.failed ? GEOMODES_EEMD_ERR_NO_MEMORY : GEOMODES_EEMD_SUCCESS;
    }
    Team team;
    if (!team.take(n, trials, noisy, nthreads)) {
        team.give_back();
        return GEOMODES_EEMD_ERR_NO_MEMORY;
    }
    const std::size_t stride = std::size_t(n) * (std::size_t(mode_count) + 2);
    for (int j = 0; j < series_count; ++j) {
        geomodes_noise noise;
        if (seeds != nullptr) geomodes_noise_init(&noise, seeds[j]);
        status = decompose(series + std::size_t(j) * std::size_t(n), n, noise_ratio, ensemble_size,
                           mode_count, &noise, modes + std::size_t(j) * stride, team);
        record(status, j, stride, modes + std::size_t(j) * stride, statuses);
    }
    team.give_back();
    return GEOMODES_EEMD_SUCCESS;
}
