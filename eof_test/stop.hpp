// The program's fatal stops and its allocations.
#ifndef GEOMODES_EOF_TEST_STOP_HPP
#define GEOMODES_EOF_TEST_STOP_HPP

#include <cstddef>
#include <string_view>

namespace geomodes {

// Exit status of every failure of this program (input, allocation, netCDF).
// The operator's stop at a pause is not a failure and exits with 0.
constexpr int run_failure_status = 1;

// Writes "eof_test: <message>" on standard error and exits with status 1.
[[noreturn]] void fail_run(std::string_view message);

// The operator ended the run at a pause: exit status 0, nothing printed.
[[noreturn]] void operator_stop();

// count zeroed elements of the given size, or a stop naming the array.
void* allocate_zeroed(std::size_t count, std::size_t size, std::string_view name);

// Large array, left uninitialised: from 1 MiB up on a huge-page boundary
// and backed by huge pages where the kernel offers them.
void* allocate_large(std::size_t bytes, std::string_view name);

template <class T> T* allocate_array(std::size_t count, std::string_view name) {
    return static_cast<T*>(allocate_zeroed(count, sizeof(T), name));
}

} // namespace geomodes

#endif
