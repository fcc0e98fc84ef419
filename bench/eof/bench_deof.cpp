// deof_ on the analysis program's shape and two large ones, with the share
// of the time that deofcovcor_ takes (timed as often again on its own). The
// counters are CPU seconds of the calling thread; Time is wall-clock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "eof/eof.h"
#include "eof_test/run_sizes.hpp"

extern "C" {
#include <cblas.h>

void dspevx_(const char* jobz, const char* range, const char* uplo, const int* n, double* ap,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol,
             int* m, double* w, double* z, const int* ldz, double* work, int* iwork, int* ifail,
             int* info, std::size_t, std::size_t, std::size_t);
}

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

// Storage on 64-byte boundaries: with nx a multiple of 8, every column
// starts a cache line and no vector load of the kernels straddles two.
template <class T> struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <class U> CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* p = std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <class U> bool operator==(const CacheLineAllocator<U>&) const { return true; }
};

// One deof_ problem: reproducible data in [-0.5, 0.5) and every array the
// solver needs. Unit weights leave data unchanged from one call to the next.
struct Problem {
    int nx, nt, nm, n, imaxnxnt, switched;
    const int icovcor = 0, icov = 0, icor = 1;
    std::vector<double, CacheLineAllocator<double>> data;
    std::vector<double> w, eigenvalues, eigenvectors, princomp, variance, cumvariance, spacked,
        evals, evecs, rlawork, tentpcs;
    std::vector<int> ilawork, ifail;

    Problem(int nx_, int nt_, int nm_)
        : nx(nx_), nt(nt_), nm(nm_), n(std::min(nx_, nt_)), imaxnxnt(std::max(nx_, nt_)),
          switched(nx_ > nt_ ? -1 : 0), data(std::size_t(nx_) * nt_), w(nx_, 1.0), eigenvalues(nm_),
          eigenvectors(std::size_t(nx_) * nm_), princomp(std::size_t(nt_) * nm_), variance(nm_),
          cumvariance(nm_), spacked(std::size_t(n) * (n + 1) / 2), evals(n),
          evecs(std::size_t(n) * nm_), rlawork(8 * std::size_t(n)),
          tentpcs(std::size_t(imaxnxnt) * nm_), ilawork(5 * std::size_t(n)), ifail(n) {
        std::uint64_t s = 88172645463325252u;
        for (double& v : data) {
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            v = double(s >> 11) * 0x1.0p-53 - 0.5;
        }
    }
    void deof() {
        deof_(data.data(), &nx, &nt, &nm, &icovcor, eigenvalues.data(), eigenvectors.data(),
              princomp.data(), variance.data(), cumvariance.data(), &n, &imaxnxnt, spacked.data(),
              evals.data(), evecs.data(), rlawork.data(), ilawork.data(), ifail.data(),
              tentpcs.data(), w.data());
        benchmark::DoNotOptimize(eigenvalues.data());
    }
    void covcor() {
        deofcovcor_(data.data(), &nx, &nt, &icovcor, &icov, &icor, spacked.data(), &switched, &n);
        benchmark::DoNotOptimize(spacked.data());
    }
};

void bm_deof(benchmark::State& state) {
    Problem p(int(state.range(0)), int(state.range(1)), int(state.range(2)));
    double deof_total = 0.0, covcor = 0.0;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            const double start = cpu_seconds();
            p.deof();
            deof_total += cpu_seconds() - start;
        }
        for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
            const double start = cpu_seconds();
            p.covcor();
            covcor += cpu_seconds() - start;
        }
    }
    const double per_call = deof_total / double(state.iterations());
    state.counters["deof_cpu_s"] = per_call;
    state.counters["covcor_cpu_s"] = covcor / double(state.iterations());
    state.counters["covcor_share"] = covcor / deof_total;
}

// The same covariance eigenproblem the textbook way, in the same run: the
// BLAS Gram product (cblas_dsyrk, lower triangle, into a full matrix), the
// triangle packed, and dspevx for the same modes. Reported beside deof_ as
// their ratio; the projections of deof_ are extra work it does not do.
void bm_deof_vs_syrk(benchmark::State& state) {
    Problem p(int(state.range(0)), int(state.range(1)), int(state.range(2)));
    const int n = p.n;
    std::vector<double> full(std::size_t(n) * n), packed(std::size_t(n) * (n + 1) / 2);
    double deof_s = 0.0, syrk_s = 0.0, eig_s = 0.0;
    for (auto _ : state) {
        {
            QuietStdout quiet;
            const double start = cpu_seconds();
            p.deof();
            deof_s += cpu_seconds() - start;
        }
        double start = cpu_seconds();
        const double f = 1.0 / double(std::max(p.nx, p.nt) - 1);
        if (p.switched)
            cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, n, p.nx, f, p.data.data(), p.nx, 0.0,
                        full.data(), n);
        else
            cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, p.nt, f, p.data.data(), p.nx,
                        0.0, full.data(), n);
        std::size_t k = 0;
        for (int q = 0; q < n; ++q)
            for (int r = q; r < n; ++r)
                packed[k++] = full[std::size_t(q) * n + r];
        syrk_s += cpu_seconds() - start;

        start = cpu_seconds();
        const double vl = 0.0, vu = 0.0, abstol = 0.0;
        const int il = n - p.nm + 1, iu = n;
        int found = 0, info = 0;
        dspevx_("V", "I", "L", &n, packed.data(), &vl, &vu, &il, &iu, &abstol, &found,
                p.evals.data(), p.evecs.data(), &n, p.rlawork.data(), p.ilawork.data(),
                p.ifail.data(), &info, 1, 1, 1);
        eig_s += cpu_seconds() - start;
        benchmark::DoNotOptimize(p.evals.data());
    }
    const double iters = double(state.iterations());
    state.counters["deof_cpu_s"] = deof_s / iters;
    state.counters["syrk_cpu_s"] = syrk_s / iters;
    state.counters["dspevx_cpu_s"] = eig_s / iters;
    state.counters["deof_over_blas"] = deof_s / (syrk_s + eig_s);
}

BENCHMARK(bm_deof)
    ->ArgNames({"nx", "nt", "modes"})
    ->Args({geomodes::run_sizes::nx, geomodes::run_sizes::nt, geomodes::run_sizes::nmodes})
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
BENCHMARK(bm_deof_vs_syrk)
    ->ArgNames({"nx", "nt", "modes"})
    ->Args({100000, 500, 20})
    ->Args({2000, 2000, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
