// Benchmarks of eof_test: the SS kernels beside the straightforward column
// loop, and the reader's throughput on the generated sample.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "eof_test/reader.hpp"
#include "eof_test/run_sizes.hpp"
#include "eof_test/ss.hpp"
#include "eof_test/stop.hpp"

namespace {

using geomodes::run_sizes::nlat, geomodes::run_sizes::nlon, geomodes::run_sizes::nt,
    geomodes::run_sizes::nx;

// The field is built on the first call and shared by the kernel benchmarks and the columnwise one,
// so their times are for identical input. The fixed starting state makes it the same in each run.
const std::vector<double>& sample_data() {
    static const std::vector<double> data = [] {
        std::vector<double> d(std::size_t(nx) * nt);
        std::uint64_t s = 12345;
        for (auto& v : d) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // The shift keeps the top 53 bits, as many as a double's significand holds, and the
            // divisor is 2^53, so the quotient lies in [0, 1) and the values run from 20 to 21.
            v = 20.0 + double(s >> 11) / 9007199254740992.0;
        }
        return d;
    }();
    return data;
}

// One nx by nx float array serves all the SS benchmarks. It is held until the process ends, so
// callers must not free it.
float* ss_array() {
    // Touched once here, so that no kernel pays for the first page faults.
    static float* ss = [] {
        auto* p = static_cast<float*>(
            geomodes::allocate_large(std::size_t(nx) * nx * sizeof(float), "SS"));
        std::memset(p, 0, std::size_t(nx) * nx * sizeof(float));
        return p;
    }();
    return ss;
}

void BM_SsKernel(benchmark::State& state, geomodes::SsKernel kernel) {
    // This has to come before the loop: form_ss is then not called with a kernel the processor
    // cannot run, and the table shows the skip message instead of a time.
    if (!geomodes::ss_kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto& data = sample_data();
    float* ss = ss_array();
    for (auto _ : state) {
        geomodes::form_ss(data.data(), nx, nt, ss, kernel);
        benchmark::DoNotOptimize(ss[std::size_t(nx) * nx - 1]);
    }
    // Counts one multiplication and one addition for each of the nx * nx entries and nt times,
    // whatever share of the square a kernel computes. Starting from 2.0 keeps the product in
    // double, clear of int overflow.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * nx * double(nx) * nt,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_SsKernel, automatic, geomodes::SsKernel::automatic)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_SsKernel, avx512, geomodes::SsKernel::avx512)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_SsKernel, avx2, geomodes::SsKernel::avx2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_SsColumnwise(benchmark::State& state) {
    const auto& data = sample_data();
    float* ss = ss_array();
    std::vector<double> column(nx);
    for (auto _ : state) {
        geomodes::form_ss_columnwise(data.data(), nx, nt, ss, column.data());
        benchmark::DoNotOptimize(ss[std::size_t(nx) * nx - 1]);
    }
}
BENCHMARK(BM_SsColumnwise)->Unit(benchmark::kMillisecond)->Iterations(2);

// The sample comes from the generator, written once into a temporary folder.
std::string sample_file() {
    static const std::string path = [] {
        // A writable array, because mkdtemp replaces the X's in place.
        char dir[] = "/tmp/bench_eof_test_XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        std::string file = std::string(dir) + "/pacific_sst_test_data.txt";
        const std::string cmd = std::string(MAKE_SST_SAMPLE) + " " + file;
        if (std::system(cmd.c_str()) != 0) std::abort();
        // The exit handler captures nothing, so the folder name needs static storage. It is
        // constructed before atexit registers the handler, and exit runs in reverse order, so the
        // name still exists when the handler uses it.
        static std::string folder = dir;
        std::atexit([] { std::filesystem::remove_all(folder); });
        return file;
    }();
    return path;
}

void BM_ReadField(benchmark::State& state) {
    const std::string file = sample_file();
    struct stat st {};
    stat(file.c_str(), &st);
    std::vector<double> data(std::size_t(nx) * nt), lon(nlon), lat(nlat);
    for (auto _ : state) {
        // Opened anew in each iteration so that reading starts at the beginning of the file; the
        // open and close are part of the measured time.
        const int fd = open(file.c_str(), O_RDONLY);
        const auto r =
            geomodes::read_field(fd, nlon, nlat, nt, data.data(), lon.data(), lat.data());
        close(fd);
        if (r.fault != geomodes::ReadFault::none) state.SkipWithError("read failed");
    }
    // Throughput is in bytes of the text file, not of the doubles parsed from it.
    state.SetBytesProcessed(int64_t(state.iterations()) * st.st_size);
}
BENCHMARK(BM_ReadField)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
