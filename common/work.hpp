// Work storage taken from malloc.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_COMMON_WORK_HPP
#define GEOMODES_COMMON_WORK_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/console.hpp"

namespace geomodes {
namespace {

constexpr std::size_t huge_page = std::size_t(2) << 20;

// count elements of T in bytes, or 0 when that overflows.
template <class T> std::size_t bytes_of(std::size_t count) {
    return count > SIZE_MAX / sizeof(T) ? 0 : (count > 0 ? count : 1) * sizeof(T);
}

// malloc, not new: the object modules must link into C and Fortran programs
// without the C++ runtime. Never a null pointer for count 0; a null pointer
// when count elements do not fit in memory's address range.
template <class T> T* try_work_array(std::size_t count) {
    const std::size_t bytes = bytes_of<T>(count);
    return bytes == 0 ? nullptr : static_cast<T*>(std::malloc(bytes));
}

// try_work_array for storage that is written whole: from half a huge page
// up it starts on a huge-page boundary and asks for huge pages. A program
// pays microseconds for each 4 KiB page it first touches (several on
// virtual machines), and 2 MiB touched as one huge page cost about an
// eighth of the same as 512 small ones. Not for storage used sparsely: a
// huge page is resident whole once any of it is touched. Released with
// std::free either way.
template <class T> T* try_dense_work_array(std::size_t count) {
    const std::size_t bytes = bytes_of<T>(count);
    if (bytes == 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= huge_page / 2 && bytes <= SIZE_MAX - huge_page) {
        const std::size_t whole = (bytes + huge_page - 1) / huge_page * huge_page;
        if (void* p = std::aligned_alloc(huge_page, whole)) {
            madvise(p, whole, MADV_HUGEPAGE); // a hint: failure changes nothing
            return static_cast<T*>(p);
        }
    }
#endif
    return static_cast<T*>(std::malloc(bytes));
}

// try_work_array, or a fatal stop for routines that have no way to report a
// failure.
template <class T> T* work_array(std::size_t count) {
    T* p = try_work_array<T>(count);
    if (p == nullptr) stop_run("eemd: cannot allocate work storage", 1);
    return p;
}

// Work arrays, freed by release() on every return after the first get().
// No destructor on purpose: the library's objects keep no exception-handling
// tables (and no reference to the C++ personality routine).
class Work {
  public:
    // Every array here is written whole: huge pages where large.
    // One array more than held_ takes fails as storage that ran out would.
    template <class T> T* get(std::size_t n) {
        T* p = count_ < capacity ? try_dense_work_array<T>(n) : nullptr;
        if (p == nullptr) {
            failed_ = true;
            return nullptr;
        }
        held_[count_++] = p;
        return p;
    }
    bool failed() const { return failed_; }
    int release(int status) {
        for (int i = 0; i < count_; ++i)
            std::free(held_[i]);
        count_ = 0;
        return status;
    }

  private:
    static constexpr int capacity = 12;
    void* held_[capacity] = {};
    int count_ = 0;
    bool failed_ = false;
};

} // namespace
} // namespace geomodes

#endif
