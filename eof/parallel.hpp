// Runs the shares of a pass on threads of their own.
//
// POSIX threads and no C++ runtime: the library links into C and Fortran
// programs, and nothing here may throw. Internal linkage on purpose (see
// common/index.hpp).
#ifndef GEOMODES_EOF_PARALLEL_HPP
#define GEOMODES_EOF_PARALLEL_HPP

#include <pthread.h>

namespace geomodes {
namespace {

// The most shares a pass is split into.
constexpr int most_shares = 64;

template <class Task> struct ShareSlot {
    Task* task;
    int share;
};

template <class Task> void* run_slot(void* arg) {
    const ShareSlot<Task>* slot = static_cast<const ShareSlot<Task>*>(arg);
    (*slot->task)(slot->share);
    return nullptr;
}

// task(s) for s = 0 .. shares-1, share 0 on the calling thread. A share whose
// thread cannot be started runs on the calling thread afterwards: the shares
// write apart, so the results are the same.
template <class Task> void run_shares(int shares, Task& task) {
    if (shares > most_shares) shares = most_shares;
    pthread_t ids[most_shares];
    bool started[most_shares] = {};
    ShareSlot<Task> slots[most_shares];
    for (int s = 1; s < shares; ++s) {
        slots[s] = {&task, s};
        started[s] = pthread_create(&ids[s], nullptr, &run_slot<Task>, &slots[s]) == 0;
    }
    task(0);
    for (int s = 1; s < shares; ++s) {
        if (started[s])
            pthread_join(ids[s], nullptr);
        else
            task(s);
    }
}

} // namespace
} // namespace geomodes

#endif
