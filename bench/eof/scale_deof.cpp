// One deof_ run at a size given on the command line, for the single-machine
// ceiling: prints the wall time of the solver and of its product, and the
// peak resident memory of the process.
//   scale_deof <nx> <nt> <nmodes>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "eof/eof.h"

namespace {

template <class T> std::unique_ptr<T[]> array(std::size_t n) {
    // Uninitialised on purpose: the solver writes before it reads, and the
    // pages of the largest arrays are touched only where they are used.
    return std::unique_ptr<T[]>(new T[n > 0 ? n : 1]);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: scale_deof <nx> <nt> <nmodes>\n");
        return 2;
    }
    const int nx = std::atoi(argv[1]), nt = std::atoi(argv[2]), nm = std::atoi(argv[3]);
    const int n = std::min(nx, nt), imax = std::max(nx, nt), icovcor = 0;
    const std::size_t cells = std::size_t(nx) * std::size_t(nt), nn = std::size_t(n);

    auto data = array<double>(cells);
    std::uint64_t s = 88172645463325252u;
    for (std::size_t i = 0; i < cells; ++i) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        data[i] = double(s >> 11) * 0x1.0p-53 - 0.5;
    }
    auto w = array<double>(std::size_t(nx));
    std::fill_n(w.get(), nx, 1.0);
    auto eigenvalues = array<double>(nm), variance = array<double>(nm), cum = array<double>(nm);
    auto eigenvectors = array<double>(std::size_t(nx) * nm);
    auto princomp = array<double>(std::size_t(nt) * nm);
    auto spacked = array<double>(nn * (nn + 1) / 2), evals = array<double>(nn);
    auto evecs = array<double>(nn * nm), rlawork = array<double>(8 * nn);
    auto tentpcs = array<double>(std::size_t(imax) * nm);
    auto ilawork = array<int>(5 * nn), ifail = array<int>(nn);

    // The product alone, then the whole solver (progress lines to stderr's
    // side: stdout is left to the solver).
    const int icov = 0, icor = 1, sw = nx > nt ? -1 : 0;
    auto start = std::chrono::steady_clock::now();
    deofcovcor_(data.get(), &nx, &nt, &icovcor, &icov, &icor, spacked.get(), &sw, &n);
    const double covcor_s = seconds_since(start);

    start = std::chrono::steady_clock::now();
    deof_(data.get(), &nx, &nt, &nm, &icovcor, eigenvalues.get(), eigenvectors.get(),
          princomp.get(), variance.get(), cum.get(), &n, &imax, spacked.get(), evals.get(),
          evecs.get(), rlawork.get(), ilawork.get(), ifail.get(), tentpcs.get(), w.get());
    const double deof_s = seconds_since(start);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr,
                 "nx %d nt %d modes %d: deof %.2f s (deofcovcor %.2f s), peak RSS %.2f GiB\n", nx,
                 nt, nm, deof_s, covcor_s, double(usage.ru_maxrss) / (1024.0 * 1024.0));
    return 0;
}
