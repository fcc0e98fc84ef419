// Fuzz target: deof_ on small arbitrary sizes, workspace sizes and data.
//
// The solver's error stops are expected outcomes. They end in exit(), which
// this target's link redirects (--wrap=exit) back here with longjmp: the
// solver holds no resources, so leaving it mid-way is safe.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "eof/eof.h"
#include "fuzz_input.hpp"

namespace {
std::jmp_buf stop_env;
bool inside_solver = false;
} // namespace

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (inside_solver) {
        inside_solver = false;
        std::longjmp(stop_env, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The solver reports progress on every call.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    geomodes::fuzz::Input in(bytes, size);
    const int nx = in.small_int(0, 9);
    const int nt = in.small_int(0, 9);
    const int n = nx > nt ? nt : nx;
    const int nmodes = in.small_int(-1, n + 1);
    const int iminnxnt = n + in.small_int(-1, 2);
    const int icovcor = in.small_int(-1, 2);
    const int imaxnxnt = nx > nt ? nx : nt;

    // Every array is sized as the caller's contract asks, from the values
    // the solver will be given; zero-sized ones get one element so that the
    // pointers are valid.
    auto sized = [](long count) { return std::vector<double>(std::size_t(count > 0 ? count : 1)); };
    const int modes = nmodes > 0 ? nmodes : 0;
    const int work = iminnxnt > n ? iminnxnt : n;
    std::vector<double> data = sized(long(nx) * nt), weights = sized(nx);
    for (double& v : data) v = in.real();
    for (double& v : weights) v = in.real();
    std::vector<double> eigenvalues = sized(modes), eigenvectors = sized(long(nx) * modes),
                        princomp = sized(long(nt) * modes), variance = sized(modes),
                        cumvariance = sized(modes), spacked = sized(long(work) * (work + 1) / 2),
                        evals = sized(work), evecs = sized(long(work) * modes),
                        rlawork = sized(8L * work), tentpcs = sized(long(imaxnxnt) * modes);
    std::vector<int> ilawork(std::size_t(5 * work + 1)), ifail(std::size_t(work + 1));

    if (setjmp(stop_env) == 0) {
        inside_solver = true;
        deof_(data.data(), &nx, &nt, &nmodes, &icovcor, eigenvalues.data(), eigenvectors.data(),
              princomp.data(), variance.data(), cumvariance.data(), &iminnxnt, &imaxnxnt,
              spacked.data(), evals.data(), evecs.data(), rlawork.data(), ilawork.data(),
              ifail.data(), tentpcs.data(), weights.data());
        inside_solver = false;
    }
    return 0;
}
