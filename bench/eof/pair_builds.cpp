// Two builds of libeof.so side by side in one process, call after call, on
// the same field: on a machine whose speed drifts from one second to the
// next (a shared memory system), the ratio of each call to its partner
// shows a change that medians over separate runs hide.
//   pair_builds <libeof.so A> <libeof.so B> <threads> [pairs] [nx nt nmodes]
// Each pair runs A then B, or B then A, in turns; outputs are fresh arrays
// every call, as a user's. Prints A's and B's medians and minima and the
// median and quartiles of B / A over the pairs.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "eof/eof_core.h"

namespace {

using EofFn = decltype(&geomodes_eof);

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double at_fraction(std::vector<double> v, double f) {
    std::sort(v.begin(), v.end());
    return v[std::size_t(f * double(v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s libA libB threads [pairs] [nx nt nmodes]\n", argv[0]);
        return 2;
    }
    const int threads = std::atoi(argv[3]), pairs = argc > 4 ? std::atoi(argv[4]) : 15;
    const int nx = argc > 7 ? std::atoi(argv[5]) : 100000, nt = argc > 7 ? std::atoi(argv[6]) : 500,
              nmodes = argc > 7 ? std::atoi(argv[7]) : 20;
    if (threads < 1 || pairs < 1 || nx < 2 || nt < 2 || nmodes < 1 || nmodes > nx || nmodes > nt) {
        std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
        return 2;
    }
    EofFn eof[2];
    for (int b = 0; b < 2; ++b) {
        // Each build keeps its own symbols: two copies of the same soname.
        void* h = dlopen(argv[1 + b], RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (h == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
        eof[b] = reinterpret_cast<EofFn>(dlsym(h, "geomodes_eof"));
        if (eof[b] == nullptr) {
            std::fprintf(stderr, "%s: no geomodes_eof\n", argv[1 + b]);
            return 1;
        }
    }

    // Written once before any timing, 16 bytes past malloc's boundary.
    const std::size_t count = std::size_t(nx) * std::size_t(nt);
    std::vector<double> field(count + 2);
    double* data = field.data() + 2;
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    for (std::size_t i = 0; i < count; ++i)
        data[i] = normal(gen);
    std::vector<double> values(static_cast<std::size_t>(nmodes)),
        pcs(static_cast<std::size_t>(nt) * static_cast<std::size_t>(nmodes));

    std::vector<double> seconds[2], ratio;
    for (int p = 0; p <= pairs; ++p) { // pair 0 warms up
        double t[2];
        for (int o = 0; o < 2; ++o) {
            const int b = p % 2 == 0 ? o : 1 - o;
            double* patterns =
                static_cast<double*>(std::malloc(std::size_t(nx) * std::size_t(nmodes) * 8));
            const double start = now();
            const int status = eof[b](data, nx, nt, nx, nmodes, 0, 0, nullptr, 0, 0, threads,
                                      values.data(), patterns, nx, pcs.data(), nt, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
            t[b] = now() - start;
            std::free(patterns);
            if (status != 0) {
                std::fprintf(stderr, "%s: status %d\n", argv[1 + b], status);
                return 1;
            }
        }
        if (p == 0) continue;
        for (int b = 0; b < 2; ++b)
            seconds[b].push_back(t[b]);
        ratio.push_back(t[1] / t[0]);
    }
    std::printf("%d x %d x %d, %d threads, %d pairs\n", nx, nt, nmodes, threads, pairs);
    for (int b = 0; b < 2; ++b)
        std::printf("%c: median %.3f s, min %.3f s\n", 'A' + b, at_fraction(seconds[b], 0.5),
                    at_fraction(seconds[b], 0.0));
    std::printf("B / A, paired: median %.3f, quartiles %.3f %.3f\n", at_fraction(ratio, 0.5),
                at_fraction(ratio, 0.25), at_fraction(ratio, 0.75));
    return 0;
}
