// Work storage taken from malloc.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_COMMON_WORK_HPP
#define GEOMODES_COMMON_WORK_HPP

#include <cstddef>
#include <cstdlib>

#include "common/console.hpp"

namespace geomodes {
namespace {

// malloc, not new: the object modules must link into C and Fortran programs
// without the C++ runtime. Never a null pointer for count 0.
template <class T> T* try_work_array(std::size_t count) {
    return static_cast<T*>(std::malloc((count > 0 ? count : 1) * sizeof(T)));
}

// try_work_array, or a fatal stop for routines that have no way to report a
// failure.
template <class T> T* work_array(std::size_t count) {
    T* p = try_work_array<T>(count);
    if (p == nullptr) stop_run("eemd: cannot allocate work storage", 1);
    return p;
}

} // namespace
} // namespace geomodes

#endif
