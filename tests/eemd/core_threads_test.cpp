// Several threads decomposing different series at once, each with its own
// generator, give the bits of the same calls made one after another. Run
// under ThreadSanitizer as well (make test-tsan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "eemd/eemd_core.h"

namespace {

struct Job {
    std::vector<float> series;
    int m = 0, trials = 0, seed = 0;
    std::vector<float> modes;
    int status = -99;
    geomodes_noise noise{};

    void run() {
        geomodes_noise_init(&noise, seed);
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

    for (int round = 0; round < 2; ++round) {
        std::vector<Job> together = jobs();
        std::vector<std::thread> threads;
        for (Job& job : together)
            threads.emplace_back([&job] { job.run(); });
        for (std::thread& t : threads)
            t.join();
        for (std::size_t j = 0; j < together.size(); ++j) {
            EXPECT_EQ(together[j].status, GEOMODES_EEMD_SUCCESS);
            EXPECT_EQ(one_by_one[j].status, GEOMODES_EEMD_SUCCESS);
            EXPECT_EQ(together[j].noise.seed, one_by_one[j].noise.seed) << "job " << j;
            ASSERT_EQ(together[j].modes.size(), one_by_one[j].modes.size());
            EXPECT_EQ(std::memcmp(together[j].modes.data(), one_by_one[j].modes.data(),
                                  together[j].modes.size() * sizeof(float)),
                      0)
                << "job " << j;
        }
    }
}

} // namespace
