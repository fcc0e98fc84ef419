// The sifting work of the EEMD core, and the trials of one series shared
// by the threads of a pass: each trial's inputs prepared in trial order
// (the generator cannot jump ahead), sifted by whichever thread is free,
// and its result taken in trial order, so that every sum over trials has
// the bits of the serial one.
//
// Internal linkage on purpose (see common/index.hpp). No C++ runtime: the
// EEMD modules link into C and Fortran programs.
#ifndef GEOMODES_EEMD_TRIALS_HPP
#define GEOMODES_EEMD_TRIALS_HPP

#include <cstddef>
#include <cstdlib>
#include <time.h>

#include "common/parallel.hpp"

#include "eemd/ensemble.hpp"
#include "eemd/envelope.hpp"
#include "eemd/sift.hpp"

namespace geomodes {
namespace {

// Trials sifted side by side: their eliminations overlap.
constexpr int together = 2;

// Everything one thread's sifting needs, taken at once so that a failed
// allocation leaves nothing half done. No destructor: a cleanup landing pad
// would pull the C++ runtime into C and Fortran programs.
struct CoreWork {
    float* floats = nullptr; // the ensemble's series, then the knot lists' values
    int* pos = nullptr;
    KnotList lists[2 * together]{}; // upper and lower knots of each series
    // The marked arrays' spline, for steps the knot lists do not cover,
    // takes the series' upper list storage (it holds min(n, count) knots).
    SplineWork spline[together]{};
    int n = 0;

    bool take(int samples) {
        n = samples;
        const std::size_t extent = knot_capacity(n);
        const std::size_t series = ensemble_work_size(n, together);
        floats = try_work_array<float>(series + 3 * 2 * together * extent);
        pos = try_work_array<int>(2 * together * extent);
        if (floats == nullptr || pos == nullptr) return false;
        for (int c = 0; c < 2 * together; ++c) {
            float* v = floats + series + 3 * c * extent;
            lists[c] = {pos + c * extent, v, v + extent, v + 2 * extent, 0};
        }
        for (int l = 0; l < together; ++l) {
            const KnotList& k = lists[2 * l];
            spline[l] = {k.pos, k.val, k.y2, k.u};
        }
        return true;
    }
    void give_back() {
        std::free(pos);
        std::free(floats);
        pos = nullptr;
        floats = nullptr;
    }

    // Series l's working storage: the series, a copy, the two envelopes.
    float* series(int l, int which) const {
        return floats + std::size_t(4 * l + which) * std::size_t(n);
    }

    // One sifting step of w[0] .. w[g - 1], g <= together.
    void sift_step(int g, float* const* w, float* const* upper, float* const* lower) {
        sift_from_knots(g, w, n, upper, lower, lists, [&](int l) {
            marked_sift(w[l], n, upper[l], lower[l],
                        [&](float* e, int count) { natural_spline_with(e, n, count, spline[l]); });
        });
    }

    // The EEMD library's sifting of w[0] .. w[g - 1] into their first
    // modes, in place.
    void sift(int g, float* const* w) {
        float* upper[together];
        float* lower[together];
        for (int l = 0; l < g; ++l) {
            upper[l] = series(l, 2);
            lower[l] = series(l, 3);
        }
        for (int step = 0; step < sifting_steps; ++step)
            sift_step(g, w, upper, lower);
    }
};

// Work for each of `count` threads; false, with nothing held, when any
// could not be taken.
inline bool take_works(CoreWork* works, int count, int n) {
    bool all = true;
    for (int s = 0; s < count; ++s)
        all = all && works[s].take(n);
    if (!all)
        for (int s = 0; s < count; ++s)
            works[s].give_back();
    return all;
}

// wait_until for waits that may last a sifting: after the spins and some
// yields, sleeps 20 µs at a time, so that a waiting share leaves its core to
// the shares at work when the machine has fewer cores free than threads.
template <class Done> void wait_patiently(Done done) {
    for (int spins = 0; !done(); ++spins) {
        if (spins < 2000) continue;
        if (spins < 2200) {
            sched_yield();
        } else {
            const timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
}

// The most units a ring holds: a few more than the threads, so that a
// thread slowed down leaves the others room to go on.
constexpr int most_slots = most_shares + 2;

inline int ring_slots(int shares) {
    return shares == 1 ? 1 : shares + 2;
}

// The most bytes a ring takes: beyond it, fewer threads share a series.
constexpr std::size_t ring_budget = std::size_t(512) << 20;

// shares, or fewer so that their ring of units of unit_bytes each stays
// within ring_budget (at least 1).
inline int shares_within_budget(int shares, std::size_t unit_bytes) {
    while (shares > 1 && std::size_t(ring_slots(shares)) * unit_bytes > ring_budget)
        --shares;
    return shares;
}

// The trials of one series in units of up to `together`, shared by the
// shares of a pass. Unit u uses ring slot u % slots. A job has
//   bool prepare(int unit, int slot): draws its inputs, in unit order (false:
//                                     the run fails, the rest is skipped);
//   bool sift(int unit, int slot, int share): any share, any order (false:
//                                     the run fails);
//   void take(int unit, int slot): in unit order.
// Reset before each pass, by one share, with a barrier after it.
struct TrialRing {
    int units = 0, slots = 1;
    alignas(64) int claimed = 0;
    alignas(64) int prepared = 0;
    alignas(64) int taken = 0;
    alignas(64) int preparing = 0; // held by the share drawing
    alignas(64) int taking = 0;    // held by the share adding
    alignas(64) int failed = 0;
    int sifted[most_slots] = {}; // 1 + the unit last sifted in each slot

    // `ready`: the units need no preparing.
    void reset(int unit_count, int slot_count, bool ready) {
        units = unit_count;
        slots = slot_count;
        claimed = taken = preparing = taking = failed = 0;
        prepared = ready ? units : 0;
        for (int s = 0; s < most_slots; ++s)
            sifted[s] = 0;
    }

    bool has_failed() const { return __atomic_load_n(&failed, __ATOMIC_ACQUIRE) != 0; }

    // Prepares the next unit when no other share is drawing and its slot is free.
    template <class Job> void try_prepare(Job& job) {
        if (__atomic_exchange_n(&preparing, 1, __ATOMIC_ACQUIRE)) return;
        const int p = __atomic_load_n(&prepared, __ATOMIC_RELAXED);
        if (p < units && p < __atomic_load_n(&taken, __ATOMIC_ACQUIRE) + slots && !has_failed()) {
            if (job.prepare(p, p % slots))
                __atomic_store_n(&prepared, p + 1, __ATOMIC_RELEASE);
            else
                __atomic_store_n(&failed, 1, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&preparing, 0, __ATOMIC_RELEASE);
    }

    bool next_is_sifted(int t) const {
        return t < units && __atomic_load_n(&sifted[t % slots], __ATOMIC_SEQ_CST) == t + 1;
    }

    // Takes every sifted unit that is next in order, unless another share
    // is at it. Sequentially consistent: a unit marked sifted while the
    // holder lets go is seen by one or the other.
    template <class Job> void try_take(Job& job) {
        for (;;) {
            if (__atomic_exchange_n(&taking, 1, __ATOMIC_SEQ_CST)) return;
            int t = __atomic_load_n(&taken, __ATOMIC_RELAXED);
            for (; next_is_sifted(t); ++t) {
                job.take(t, t % slots);
                __atomic_store_n(&taken, t + 1, __ATOMIC_RELEASE);
            }
            __atomic_store_n(&taking, 0, __ATOMIC_SEQ_CST);
            if (!next_is_sifted(t)) return;
        }
    }

    // One share's work in the pass; returns once every unit is taken or
    // the run has failed.
    template <class Job> void run(Job& job, int share) {
        for (;;) {
            const int u = __atomic_fetch_add(&claimed, 1, __ATOMIC_RELAXED);
            if (u >= units || has_failed()) break;
            // Its inputs drawn, and its slot free: units ready from the
            // start have only the second to wait for.
            const auto ready = [&] {
                return (__atomic_load_n(&prepared, __ATOMIC_ACQUIRE) > u &&
                        __atomic_load_n(&taken, __ATOMIC_ACQUIRE) + slots > u) ||
                       has_failed();
            };
            wait_patiently([&] {
                if (ready()) return true;
                try_prepare(job);
                try_take(job);
                return ready();
            });
            if (has_failed()) break;
            if (!job.sift(u, u % slots, share)) {
                __atomic_store_n(&failed, 1, __ATOMIC_RELEASE);
                break;
            }
            __atomic_store_n(&sifted[u % slots], u + 1, __ATOMIC_SEQ_CST);
            try_take(job);
        }
        wait_patiently([&] {
            try_take(job);
            return __atomic_load_n(&taken, __ATOMIC_ACQUIRE) >= units || has_failed();
        });
    }
};

} // namespace
} // namespace geomodes

#endif
