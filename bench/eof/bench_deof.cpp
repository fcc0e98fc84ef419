// deof_ on the analysis program's shape and two large ones, with the share
// of the time that deofcovcor_ takes (timed as often again on its own). The
// counters are CPU seconds of the calling thread; Time is wall-clock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "eof/eof.h"

namespace {

// CPU time of this thread: other jobs on a busy machine do not inflate it.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// deof prints progress lines; they go to /dev/null while this lives so the
// benchmark table stays readable.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_;
};

void bm_deof(benchmark::State& state) {
    const int nx = int(state.range(0)), nt = int(state.range(1)), nm = int(state.range(2));
    const int icovcor = 0, icov = 0, icor = 1;
    const int n = std::min(nx, nt), imaxnxnt = std::max(nx, nt);
    const int switched = nx > nt ? -1 : 0;
    const std::size_t nn = std::size_t(n);

    // Reproducible values in [-0.5, 0.5); unit weights leave data unchanged
    // from one call to the next.
    std::vector<double> data(std::size_t(nx) * nt);
    std::uint64_t s = 88172645463325252u;
    for (double& v : data) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        v = double(s >> 11) * 0x1.0p-53 - 0.5;
    }
    std::vector<double> w(nx, 1.0), eigenvalues(nm), eigenvectors(std::size_t(nx) * nm),
        princomp(std::size_t(nt) * nm), variance(nm), cumvariance(nm), spacked(nn * (nn + 1) / 2),
        evals(nn), evecs(nn * nm), rlawork(8 * nn), tentpcs(std::size_t(imaxnxnt) * nm);
    std::vector<int> ilawork(5 * nn), ifail(nn);

    double deof_total = 0.0, covcor = 0.0;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            const double start = cpu_seconds();
            deof_(data.data(), &nx, &nt, &nm, &icovcor, eigenvalues.data(), eigenvectors.data(),
                  princomp.data(), variance.data(), cumvariance.data(), &n, &imaxnxnt,
                  spacked.data(), evals.data(), evecs.data(), rlawork.data(), ilawork.data(),
                  ifail.data(), tentpcs.data(), w.data());
            deof_total += cpu_seconds() - start;
            benchmark::DoNotOptimize(eigenvalues.data());
        }
        for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
            const double start = cpu_seconds();
            deofcovcor_(data.data(), &nx, &nt, &icovcor, &icov, &icor, spacked.data(), &switched,
                        &n);
            covcor += cpu_seconds() - start;
            benchmark::DoNotOptimize(spacked.data());
        }
    }
    const double per_call = deof_total / double(state.iterations());
    state.counters["deof_cpu_s"] = per_call;
    state.counters["covcor_cpu_s"] = covcor / double(state.iterations());
    state.counters["covcor_share"] = covcor / deof_total;
}

BENCHMARK(bm_deof)
    ->ArgNames({"nx", "nt", "modes"})
    ->Args({10800, 29, 14})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bm_deof)
    ->ArgNames({"nx", "nt", "modes"})
    ->Args({100000, 500, 20})
    ->Args({2000, 2000, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
