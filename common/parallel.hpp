// Runs the shares of a pass on threads of their own.
//
// POSIX threads and no C++ runtime: the library links into C and Fortran
// programs, and nothing here may throw. Internal linkage on purpose (see
// common/index.hpp).
#ifndef GEOMODES_COMMON_PARALLEL_HPP
#define GEOMODES_COMMON_PARALLEL_HPP

#include <pthread.h>
#include <sched.h>

#include <cstdint>

namespace geomodes {
namespace {

// The most shares a pass is split into.
constexpr int most_shares = 64;

// Share `share` of `shares` takes the groups of a pass in a zigzag, 0 1 1 0
// 0 1 ...: groups whose cost grows along a triangle then even out.
struct Share {
    int share, shares;
    bool mine(int group) const {
        const int round = group / shares, place = group % shares;
        return (round % 2 == 0 ? place : shares - 1 - place) == share;
    }
    // This share's items [lo, hi) of n, in one range of its own.
    void part(int n, int& lo, int& hi) const {
        lo = int(std::int64_t(n) * share / shares);
        hi = int(std::int64_t(n) * (share + 1) / shares);
    }
};

// Returns once done() holds. Spins a little, then yields: more shares than
// cores must still make progress.
template <class Done> void wait_until(Done done) {
    for (int spins = 0; !done(); ++spins)
        if (spins > 2000) sched_yield();
}

// Holds every share of a pass until all have arrived (see wait_until).
class Barrier {
  public:
    void wait() {
        if (count_ < 2) return;
        const unsigned phase = __atomic_load_n(&phase_, __ATOMIC_ACQUIRE);
        if (__atomic_add_fetch(&arrived_, 1, __ATOMIC_ACQ_REL) == count_) {
            // Reset before the release, so the next wait counts from 0.
            __atomic_store_n(&arrived_, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&phase_, phase + 1, __ATOMIC_RELEASE);
            return;
        }
        wait_until([&] { return __atomic_load_n(&phase_, __ATOMIC_ACQUIRE) != phase; });
    }
    void set_count(int count) { count_ = count; }

  private:
    int count_ = 1;
    int arrived_ = 0;
    unsigned phase_ = 0;
};

// Hands the units of a round of work to whichever share asks first, so that
// a share the machine slows down leaves more to the others. Every share asks
// until it is refused once, and a barrier parts one round from the next: the
// tickets of round r then start at r * (units + shares). Which share takes a
// unit must change no bit.
class Tickets {
  public:
    struct Claims {
        Tickets* tickets;
        unsigned long base;
        int shares;
        // The next unit of this round of `units`, or -1 once they are gone;
        // then the next round.
        int next(int units) {
            const unsigned long t = __atomic_fetch_add(&tickets->next_, 1, __ATOMIC_RELAXED) - base;
            if (t < unsigned(units)) return int(t);
            base += unsigned(units) + unsigned(shares);
            return -1;
        }
    };
    Claims claims(int shares) { return {this, 0, shares}; }

  private:
    // A line of its own (alignas also pads the class): every share writes it.
    alignas(64) unsigned long next_ = 0;
};

// Lends the units of one owner's rounds of work to one helper: the machine
// may slow either core. The owner opens round r in `next` as (r << 32) |
// next unit, both take tickets from it, and the owner opens the next round
// only once `done` counts every unit of this one, so that each result still
// takes its rounds in order, one at a time. `load` tells the helper where a
// round's work lies; the owner sets it before it opens the first round.
template <class Load> struct Lend {
    static constexpr std::uint64_t none = ~std::uint64_t{0}; // no round yet
    alignas(64) std::uint64_t next = none;
    alignas(64) int done = 0;
    int over = 0; // every round done
    Load load;

    // The owner's side.
    void open(std::uint64_t round) {
        __atomic_store_n(&done, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&next, round << 32, __ATOMIC_RELEASE);
    }
    // Returns once every unit of the open round is done, the helper's too.
    void wait_round(int units) {
        wait_until([&] { return __atomic_load_n(&done, __ATOMIC_ACQUIRE) >= units; });
    }
    void close() { __atomic_store_n(&over, 1, __ATOMIC_RELEASE); }

    // Both sides: the next ticket, its round in the high 32 bits and its
    // unit in the low ones; a unit past the round's last is no unit.
    std::uint64_t take() { return __atomic_fetch_add(&next, 1, __ATOMIC_ACQ_REL); }
    void did_one() { __atomic_fetch_add(&done, 1, __ATOMIC_RELEASE); }

    // The helper's side: waits until a round of `units` has one left, and
    // returns false instead once the owner is through.
    bool wait_for_units(int units) {
        bool is_over = false;
        wait_until([&] {
            is_over = __atomic_load_n(&over, __ATOMIC_ACQUIRE) != 0;
            const std::uint64_t w = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
            return is_over || (w != none && (w & 0xffffffffu) < unsigned(units));
        });
        return !is_over;
    }
};

template <class Task> struct Team {
    Task* task;
    Barrier barrier;
    int size;
    int go;
};

template <class Task> struct ShareSlot {
    Team<Task>* team;
    int share;
};

template <class Task> void* run_slot(void* arg) {
    const ShareSlot<Task>* slot = static_cast<const ShareSlot<Task>*>(arg);
    Team<Task>* team = slot->team;
    // The team's size is known once every thread has been asked for.
    while (__atomic_load_n(&team->go, __ATOMIC_ACQUIRE) == 0)
        sched_yield();
    (*team->task)(Share{slot->share, team->size}, team->barrier);
    return nullptr;
}

// task(Share{s, n}, barrier) for s = 0 .. n-1, share 0 on the calling
// thread, where n <= shares is one more than the threads that could be
// started: the passes give the same bits for any count, and a missing share
// must not leave the others waiting at the barrier.
template <class Task> void run_shares(int shares, Task& task) {
    if (shares > most_shares) shares = most_shares;
    Team<Task> team{&task, Barrier{}, 1, 0};
    pthread_t ids[most_shares];
    ShareSlot<Task> slots[most_shares];
    int started = 1;
    for (int s = 1; s < shares; ++s) {
        slots[started] = {&team, started};
        if (pthread_create(&ids[started], nullptr, &run_slot<Task>, &slots[started]) == 0)
            ++started;
    }
    team.size = started;
    team.barrier.set_count(started);
    __atomic_store_n(&team.go, 1, __ATOMIC_RELEASE);
    task(Share{0, started}, team.barrier);
    for (int s = 1; s < started; ++s)
        pthread_join(ids[s], nullptr);
}

} // namespace
} // namespace geomodes

#endif
