// eemd at growing lengths, and one sifting step's parts, in ns per sample
// per sifting step (extrema + two envelopes + mean + update).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "eemd/eemd.h"
#include "eemd/eemd_core.h"

namespace {

constexpr int modes = 10, sifting_steps = 10;

std::vector<float> signal(int n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = i;
        x[i] = static_cast<float>(std::sin(0.01 * t) + 0.5 * std::sin(0.13 * t) +
                                  0.25 * std::sin(1.1 * t) + 0.001 * std::fmod(t * 7919.0, 101.0));
    }
    return x;
}

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU seconds of the whole process spent in f().
template <class F> double cpu_seconds(F&& f) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    f();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    return double(t1.tv_sec - t0.tv_sec) + 1e-9 * double(t1.tv_nsec - t0.tv_nsec);
}

// Args: length, ensemble size. The reentrant core and, in the same
// iteration, its peer eemd_ on the same series and seed (same bits). The
// series and the output are filled before timing, so no first touch of
// fresh pages is timed there; each call's work storage comes from malloc
// as a user's would. The reported time is the core's.
void BM_eemd(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    int trials = static_cast<int>(state.range(1));
    int m = modes;
    const std::vector<float> x = signal(n);
    std::vector<float> out(static_cast<std::size_t>(n) * (m + 2));
    const float ratio = 0.2f;
    double core_s = 0.0, link_s = 0.0;
    for (auto _ : state) {
        const double core = cpu_seconds([&] {
            geomodes_noise noise;
            geomodes_noise_init(&noise, -3471);
            if (geomodes_eemd(x.data(), n, ratio, trials, m, &noise, out.data()) != 0)
                state.SkipWithError("geomodes_eemd failed");
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
        link_s += cpu_seconds([&] {
            int seed = -3471;
            eemd_(&n, x.data(), &ratio, &trials, &m, &seed, out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
        core_s += core;
        state.SetIterationTime(core);
    }
    const double steps = double(n) * trials * m * sifting_steps * double(state.iterations());
    state.counters["per_sample_step"] = 1e9 * core_s / steps;
    state.counters["eemd_per_sample_step"] = 1e9 * link_s / steps;
    state.counters["core_over_eemd"] = core_s / link_s;
    state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_eemd)
    ->Args({1000, 100})
    ->Args({10000, 100})
    ->Args({100000, 100})
    ->Args({1000000, 4})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

// One sifting step's parts on a noisy series (the first mode's worst case).
void BM_sifting_parts(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::vector<float> x = signal(n);
    int seed = -5;
    for (float& v : x)
        v += 0.2f * gasdev_(&seed);
    std::vector<float> up(x.size()), lo(x.size());
    int uc, lc;
    for (auto _ : state) {
        min_max_(&n, x.data(), up.data(), lo.data(), &uc, &lc);
        natural_spline_(up.data(), &n, &uc);
        natural_spline_(lo.data(), &n, &lc);
        benchmark::DoNotOptimize(up.data());
        benchmark::DoNotOptimize(lo.data());
    }
    state.counters["per_sample"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_sifting_parts)->Arg(10000)->Arg(1000000);

// The straightforward envelope: gather, spline_, then two divisions per
// sample for A and B, one sample at a time.
void naive_natural_spline(float* e, int n, int count) {
    std::vector<int> pos;
    std::vector<float> val;
    for (int j = 1; j <= n; ++j)
        if (e[j - 1] < 1.0e30f) pos.push_back(j), val.push_back(e[j - 1]);
    std::vector<float> y2(pos.size());
    const float big = 1.0e31f;
    spline_(pos.data(), val.data(), &count, &big, &big, y2.data());
    for (std::size_t j = 1; j < pos.size(); ++j) {
        const int a = pos[j - 1], b = pos[j];
        const float h = static_cast<float>(b - a);
        for (int i = a + 1; i < b; ++i) {
            const float A = static_cast<float>(b - i) / h, B = static_cast<float>(i - a) / h;
            const float L = val[j - 1] * A + val[j] * B;
            const float C = (A * A * A - A) * y2[j - 1] + (B * B * B - B) * y2[j];
            e[i - 1] = (h * h) * C / 6.0f + L;
        }
    }
}

// Envelopes of the maxima by natural_spline_ and, in the same iteration,
// by its peer, the straightforward loop, on the same knots. Arg(1): knots
// from a noisy series (short pieces), Arg(0): from the plain signal. The
// reported time is natural_spline_'s.
void BM_envelope(benchmark::State& state) {
    int n = 100000;
    std::vector<float> x = signal(n);
    int seed = -5;
    if (state.range(0))
        for (float& v : x)
            v += 0.2f * gasdev_(&seed);
    std::vector<float> up(x.size()), lo(x.size()), work(x.size());
    int uc, lc;
    min_max_(&n, x.data(), up.data(), lo.data(), &uc, &lc);
    double ours_s = 0.0, peer_s = 0.0;
    for (auto _ : state) {
        work = up;
        const double ours = cpu_seconds([&] {
            natural_spline_(work.data(), &n, &uc);
            benchmark::DoNotOptimize(work.data());
        });
        work = up;
        peer_s += cpu_seconds([&] {
            naive_natural_spline(work.data(), n, uc);
            benchmark::DoNotOptimize(work.data());
        });
        ours_s += ours;
        state.SetIterationTime(ours);
    }
    const double samples = double(n) * double(state.iterations());
    state.counters["per_sample"] = 1e9 * ours_s / samples;
    state.counters["peer_per_sample"] = 1e9 * peer_s / samples;
    state.counters["over_peer"] = ours_s / peer_s;
    state.counters["knots"] = uc;
}
BENCHMARK(BM_envelope)->Arg(1)->Arg(0)->UseManualTime();

} // namespace
