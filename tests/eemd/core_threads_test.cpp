// Several threads decomposing different series at once, each with its own
// generator, give the bits of the same calls made one after another; so does
// geomodes_eemd_series for any thread count. Run under ThreadSanitizer as
// well (make test-tsan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "eemd/eemd_core.h"

namespace {

// Checks that decompositions give identical bits however the work is spread over threads, and that
// refused arguments leave the caller's arrays alone. A job carries its own input, generator and
// output, so the threads that run jobs share nothing the test itself owns. The expected values
// come from plain sequential calls to geomodes_eemd, made before the concurrent ones. The outputs
// the threaded calls fill start from values such as -7 and -99, so a result that was never written
// shows up as a mismatch.
struct Job {
    std::vector<float> series;
    int m = 0, trials = 0, seed = 0;
    std::vector<float> modes;
    int status = -99;
    geomodes_noise noise{};

    void run() {
        geomodes_noise_init(&noise, seed);
        // One column of series.size() values for each of the m + 2 outputs. Assigning here sizes
        // the buffer before geomodes_eemd gets its bare pointer.
        modes.assign(series.size() * static_cast<std::size_t>(m + 2), -7.0f);
        status = geomodes_eemd(series.data(), static_cast<int>(series.size()), 0.2f, trials, m,
                               &noise, modes.data());
    }
};

// Different lengths, modes, seeds (both signs) and ensemble sizes, so no two
// jobs share their work or their draws.
std::vector<Job> jobs() {
    std::vector<Job> list;
    for (int j = 0; j < 6; ++j) {
        const int n = 300 + 97 * j;
        Job job;
        job.series.resize(static_cast<std::size_t>(n));
        job.m = 2 + j % 3;
        job.trials = 1 + j % 4;
        // Gives the seeds -1, 101, -3, 103, -5, 105 for j = 0 to 5, while the lengths run from 300
        // to 785.
        job.seed = j % 2 ? 100 + j : -(1 + j);
        for (int i = 0; i < n; ++i)
            job.series[i] = std::sin(0.05f * static_cast<float>(i * (j + 1))) +
                            0.01f * static_cast<float>(i % (7 + j));
        list.push_back(job);
    }
    return list;
}

TEST(EemdCoreThreads, ConcurrentRunsMatchSequentialBits) {
    std::vector<Job> one_by_one = jobs();
    for (Job& job : one_by_one)
        job.run();

    // Each round starts from new jobs, because run() advances the generator and fills the modes of
    // the job it is called on.
    for (int round = 0; round < 2; ++round) {
        std::vector<Job> together = jobs();
        std::vector<std::thread> threads;
        // The lambda holds a reference to one element of together, so that vector must neither
        // grow nor go away before the joins below.
        for (Job& job : together)
            threads.emplace_back([&job] { job.run(); });
        for (std::thread& t : threads)
            t.join();
        for (std::size_t j = 0; j < together.size(); ++j) {
            EXPECT_EQ(together[j].status, GEOMODES_EEMD_SUCCESS);
            EXPECT_EQ(one_by_one[j].status, GEOMODES_EEMD_SUCCESS);
            // Equal seeds afterwards show that the generator was left in step too, which equal
            // modes alone would not prove.
            EXPECT_EQ(together[j].noise.seed, one_by_one[j].noise.seed) << "job " << j;
            // An assertion, not an expectation: memcmp below reads this many floats from both
            // buffers.
            ASSERT_EQ(together[j].modes.size(), one_by_one[j].modes.size());
            EXPECT_EQ(std::memcmp(together[j].modes.data(), one_by_one[j].modes.data(),
                                  together[j].modes.size() * sizeof(float)),
                      0)
                << "job " << j;
        }
    }
}

// geomodes_eemd_series against geomodes_eemd on each series with a fresh
// generator: a table of series, two of them refused for their values.
TEST(EemdSeries, EachSeriesIsGeomodesEemdAloneForAnyThreads) {
    const int n = 257, count = 7, m = 3, trials = 3;
    std::vector<float> table(std::size_t(n) * count);
    std::vector<int> seeds(count);
    for (int j = 0; j < count; ++j) {
        // Large negative seeds, one apart and all within int, so every series has a different one.
        seeds[j] = -(2147483562 - j);
        for (int i = 0; i < n; ++i)
            table[std::size_t(j) * n + i] =
                std::sin(0.03f * static_cast<float>(i * (j + 2))) + 0.02f * float(i % (5 + j));
    }
    // One NaN in series 2, and below a finite but oversized value in series 5. Both must be
    // refused without disturbing the other five series.
    table[std::size_t(2) * n + 100] = std::numeric_limits<float>::quiet_NaN();
    table[std::size_t(5) * n + 3] = 2.0e30f;
    // Floats per series in the output: 257 * (3 + 2) = 1285, so series j starts at j * 1285.
    const std::size_t stride = std::size_t(n) * (m + 2);

    std::vector<float> alone(stride * count);
    std::vector<int> alone_status(count);
    for (int j = 0; j < count; ++j) {
        geomodes_noise noise;
        geomodes_noise_init(&noise, seeds[j]);
        alone_status[j] = geomodes_eemd(table.data() + std::size_t(j) * n, n, 0.2f, trials, m,
                                        &noise, alone.data() + j * stride);
    }
    EXPECT_EQ(alone_status[2], GEOMODES_EEMD_ERR_SAMPLE);
    EXPECT_EQ(alone_status[5], GEOMODES_EEMD_ERR_SAMPLE);

    // 64 threads for 7 series covers more threads than there is work.
    for (const int threads : {1, 2, 3, 64}) {
        std::vector<float> modes(stride * count, -7.0f);
        std::vector<int> statuses(count, -99);
        ASSERT_EQ(geomodes_eemd_series(table.data(), n, count, 0.2f, trials, m, seeds.data(),
                                       threads, modes.data(), statuses.data()),
                  GEOMODES_EEMD_SUCCESS);
        EXPECT_EQ(statuses, alone_status) << threads << " threads";
        for (int j = 0; j < count; ++j) {
            const float* got = modes.data() + j * stride;
            // A refused series is still written: its whole block becomes NaN, and the call as a
            // whole reports success.
            if (alone_status[j] != GEOMODES_EEMD_SUCCESS) {
                for (std::size_t e = 0; e < stride; ++e)
                    ASSERT_TRUE(std::isnan(got[e])) << "series " << j;
                continue;
            }
            EXPECT_EQ(std::memcmp(got, alone.data() + j * stride, stride * sizeof(float)), 0)
                << "series " << j << ", " << threads << " threads";
        }
    }
}

TEST(EemdSeries, ArgumentsOutsideTheDomainWriteNothing) {
    // Six samples serve as two series of three, and with m = 1 the output needs 2 * 3 * 3 = 18
    // floats, the size of modes.
    std::vector<float> x = {1, 3, 2, 5, 4, 6}, modes(3 * x.size(), -7.0f);
    const int seeds[2] = {-1, -2};
    int statuses[2] = {-99, -99};
    struct Case {
        int n, count;
        float ratio;
        int trials, m;
        const int* seeds;
        int threads, status;
    } cases[] = {
        {1, 2, 0.2f, 2, 1, seeds, 1, GEOMODES_EEMD_ERR_LENGTH},
        {3, 2, 0.2f, 2, 1, nullptr, 1, GEOMODES_EEMD_ERR_NULL},
        {3, 2, -0.1f, 2, 1, seeds, 1, GEOMODES_EEMD_ERR_NOISE_RATIO},
        {3, 2, 0.2f, 0, 1, seeds, 1, GEOMODES_EEMD_ERR_ENSEMBLE},
        {3, 2, 0.2f, 2, -1, seeds, 1, GEOMODES_EEMD_ERR_MODE_COUNT},
        {3, -1, 0.2f, 2, 1, seeds, 1, GEOMODES_EEMD_ERR_SERIES_COUNT},
        {3, 2, 0.2f, 2, 1, seeds, 0, GEOMODES_EEMD_ERR_THREADS},
    };
    // Each row spoils one argument, so the status expected can only come from that one. The
    // buffers are shared by all rows, so a write by one of them would be caught at once.
    for (const Case& c : cases) {
        EXPECT_EQ(geomodes_eemd_series(x.data(), c.n, c.count, c.ratio, c.trials, c.m, c.seeds,
                                       c.threads, modes.data(), statuses),
                  c.status);
        for (float v : modes)
            ASSERT_EQ(v, -7.0f);
        ASSERT_EQ(statuses[0], -99);
    }
    EXPECT_EQ(geomodes_eemd_series(nullptr, 3, 2, 0.2f, 2, 1, seeds, 1, modes.data(), nullptr),
              GEOMODES_EEMD_ERR_NULL);
    // No noise needs no seeds; no series is no work.
    EXPECT_EQ(geomodes_eemd_series(x.data(), 3, 2, 0.2f, 1, 1, nullptr, 2, modes.data(), nullptr),
              GEOMODES_EEMD_SUCCESS);
    EXPECT_EQ(geomodes_eemd_series(x.data(), 3, 0, 0.2f, 2, 1, seeds, 2, nullptr, nullptr),
              GEOMODES_EEMD_ERR_NULL);
}

} // namespace
