#include "eof_test/stop.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/console.hpp"
#include "common/work.hpp"

namespace geomodes {

void fail_run(std::string_view message) {
    std::string text = "eof_test: ";
    text += message;
    stop_run(text, run_failure_status);
}

void operator_stop() {
    stop_run({}, 0);
}

void* allocate_zeroed(std::size_t count, std::size_t size, std::string_view name) {
    // calloc(0, ...) may legally return null: an empty array still needs an address.
    void* p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (p == nullptr) fail_run("cannot allocate array " + std::string(name));
    return p;
}

void* allocate_large(std::size_t bytes, std::string_view name) {
    // Fewer page faults when the array is first written.
    void* p = try_dense_work_array<unsigned char>(bytes);
    if (p == nullptr) fail_run("cannot allocate array " + std::string(name));
    return p;
}

} // namespace geomodes
