// Temporary storage of the EEMD routines.
//
// Internal linkage on purpose (see eof/index.hpp): every object module keeps
// its own copy and exports nothing but its link names.
#ifndef GEOMODES_EEMD_WORK_HPP
#define GEOMODES_EEMD_WORK_HPP

#include <cstddef>
#include <cstdlib>

#include "eof/console.hpp"

namespace geomodes {
namespace {

// 1.0e31 marks "no knot here"; anything at or above 1.0e30 is read as the marker.
constexpr float knot_marker = 1.0e31f;
constexpr float knot_limit = 1.0e30f;

// malloc, or a fatal stop: the routines have no way to report a failure.
// malloc, not new: the object modules must link into C and Fortran programs
// without the C++ runtime.
template <class T> T* work_array(std::size_t count) {
    void* p = std::malloc((count > 0 ? count : 1) * sizeof(T));
    if (p == nullptr) stop_run("eemd: cannot allocate work storage", 1);
    return static_cast<T*>(p);
}

} // namespace
} // namespace geomodes

#endif
