// Threads sharing the trials of a series: geomodes_eemd_series with fewer
// series than threads gives the bits of geomodes_eemd on each series
// alone, and geomodes_ceemdan(_series) the same bits for any thread count;
// CEEMDAN's statuses. Run under ThreadSanitizer as well (make test-tsan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "eemd/eemd_core.h"

namespace {

// count series of n samples: tones and ramps, series j at scale[j].
std::vector<float> table(int n, int count, const std::vector<float>& scale) {
    // The cast comes before the product, so the size is not computed in int.
    std::vector<float> x(std::size_t(n) * count);
    for (int j = 0; j < count; ++j)
        for (int i = 0; i < n; ++i)
            x[std::size_t(j) * n + i] =
                scale[j] * (std::sin(0.05f * float(i * (j + 3))) + 0.001f * float(i % (9 + j)));
    return x;
}

TEST(SharedTrials, EemdSeriesFewerThanThreadsIsEemdAlone) {
    // Series 1 reaches the marker range with the noise: NaN, others go on.
    const int n = 400, count = 2, m = 4, trials = 9;
    // With this ratio the noise on series 1, scaled by 4.0e27, grows too large for the library,
    // while series 0 stays in range: one call holds a success and a failure.
    const float ratio = 40.0f;
    const std::vector<float> x = table(n, count, {1.0f, 4.0e27f});
    const int seeds[count] = {-5, -2147483562};
    // One series fills m + 2 columns of n samples, here 400 * 6 = 2400 floats; the block of series
    // j starts at j * stride.
    const std::size_t stride = std::size_t(n) * (m + 2);
    std::vector<float> alone(stride * count);
    int alone_status[count];
    // The baseline gives each series a generator freshly set from its own seed, so nothing carries
    // over from one series to the next.
    for (int j = 0; j < count; ++j) {
        geomodes_noise noise;
        geomodes_noise_init(&noise, seeds[j]);
        alone_status[j] =
            geomodes_eemd(x.data() + j * n, n, ratio, trials, m, &noise, alone.data() + j * stride);
    }
    ASSERT_EQ(alone_status[0], GEOMODES_EEMD_SUCCESS);
    ASSERT_EQ(alone_status[1], GEOMODES_EEMD_ERR_NOISY_SAMPLE);
    // Each count exceeds the two series, so there are threads to spare for the trials within a
    // series.
    for (const int threads : {3, 4, 8}) {
        // The fills -7 and -99 are neither expected results nor expected statuses, so an entry the
        // call did not write shows up.
        std::vector<float> modes(stride * count, -7.0f);
        int statuses[count] = {-99, -99};
        // The call as a whole succeeds although series 1 fails; that failure appears only in its
        // own status and in its NaN block.
        ASSERT_EQ(geomodes_eemd_series(x.data(), n, count, ratio, trials, m, seeds, threads,
                                       modes.data(), statuses),
                  GEOMODES_EEMD_SUCCESS);
        EXPECT_EQ(statuses[0], alone_status[0]);
        EXPECT_EQ(statuses[1], alone_status[1]);
        EXPECT_EQ(std::memcmp(modes.data(), alone.data(), stride * sizeof(float)), 0) << threads;
        // NaN has many bit patterns, so the failed block is tested with isnan rather than compared
        // byte by byte.
        for (std::size_t e = stride; e < 2 * stride; ++e)
            ASSERT_TRUE(std::isnan(modes[e]));
    }
}

TEST(SharedTrials, CeemdanSameBitsForAnyThreads) {
    const int n = 512, count = 3, m = 5, trials = 11;
    // The table is built in float and widened, so the double samples hold float values exactly.
    const std::vector<float> xf = table(n, count, {1.0f, 2.0f, 0.5f});
    std::vector<double> x(xf.begin(), xf.end());
    x[2 * n + 7] = NAN; // refused
    const int seeds[count] = {-1, -2, -3};
    const std::size_t stride = std::size_t(n) * (m + 2);
    std::vector<double> one(stride * count);
    int one_status[count];
    ASSERT_EQ(geomodes_ceemdan_series(x.data(), n, count, 0.2, trials, m, seeds, 1, one.data(),
                                      one_status),
              GEOMODES_EEMD_SUCCESS);
    EXPECT_EQ(one_status[0], GEOMODES_EEMD_SUCCESS);
    EXPECT_EQ(one_status[2], GEOMODES_EEMD_ERR_SAMPLE);
    // Two threads are fewer than the three series, three are as many, and four and seven are more,
    // so the split of work differs while the bits must not.
    for (const int threads : {2, 3, 4, 7}) {
        std::vector<double> modes(stride * count, -7.0);
        int statuses[count];
        ASSERT_EQ(geomodes_ceemdan_series(x.data(), n, count, 0.2, trials, m, seeds, threads,
                                          modes.data(), statuses),
                  GEOMODES_EEMD_SUCCESS);
        // Only the first two blocks are compared, since series 2 was refused for its NaN.
        EXPECT_EQ(std::memcmp(modes.data(), one.data(), 2 * stride * sizeof(double)), 0) << threads;
        EXPECT_EQ(statuses[2], GEOMODES_EEMD_ERR_SAMPLE);
    }
    // One series on the caller's generator, which moves on by n draws a trial.
    for (const int threads : {1, 5}) {
        // noise goes through the call while after is stepped by hand, 512 * 11 = 5632 deviates.
        // Equal states at the end show that the caller's generator moves on by the same amount
        // with one thread or five.
        geomodes_noise noise, after;
        geomodes_noise_init(&noise, seeds[1]);
        geomodes_noise_init(&after, seeds[1]);
        for (int d = 0; d < n * trials; ++d)
            geomodes_gasdev(&after);
        std::vector<double> modes(stride);
        // Series 1 with its own seed, so the result must equal the second block of the table
        // computed above.
        ASSERT_EQ(geomodes_ceemdan(x.data() + n, n, 0.2, trials, m, &noise, threads, modes.data()),
                  GEOMODES_EEMD_SUCCESS);
        EXPECT_EQ(std::memcmp(modes.data(), one.data() + stride, stride * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&noise, &after, sizeof noise), 0);
    }
}

TEST(SharedTrials, CeemdanArgumentsOutsideTheDomainWriteNothing) {
    std::vector<double> x(64, 1.0), modes(64 * 8, -7.0);
    x[3] = 2.0;
    const int seeds[2] = {-1, -2};
    // The rows vary a small call by an argument that must be refused. In the first, n = 1 is also
    // too short for m = 1, and the length status takes precedence. m = 4 would need 2**4 = 16
    // samples, twice the 8 given.
    struct Case {
        int n, count;
        double ratio;
        int trials, m;
        const int* seeds;
        int threads, status;
    } cases[] = {
        {1, 1, 0.2, 2, 1, seeds, 1, GEOMODES_EEMD_ERR_LENGTH},
        {8, 1, 0.2, 2, 1, nullptr, 1, GEOMODES_EEMD_ERR_NULL},
        {8, 1, -0.5, 2, 1, seeds, 1, GEOMODES_EEMD_ERR_NOISE_RATIO},
        {8, 1, NAN, 2, 1, seeds, 1, GEOMODES_EEMD_ERR_NOISE_RATIO},
        {8, 1, 0.2, 0, 1, seeds, 1, GEOMODES_EEMD_ERR_ENSEMBLE},
        {8, 1, 0.2, 2, -1, seeds, 1, GEOMODES_EEMD_ERR_MODE_COUNT},
        {8, 1, 0.2, 2, 4, seeds, 1, GEOMODES_EEMD_ERR_SHORT},
        {8, -1, 0.2, 2, 3, seeds, 1, GEOMODES_EEMD_ERR_SERIES_COUNT},
        {8, 1, 0.2, 2, 3, seeds, 0, GEOMODES_EEMD_ERR_THREADS},
    };
    for (const Case& c : cases) {
        // A refused call reports through its return value alone: the per-series status and the
        // whole output buffer must keep their fills.
        int status = -99;
        EXPECT_EQ(geomodes_ceemdan_series(x.data(), c.n, c.count, c.ratio, c.trials, c.m, c.seeds,
                                          c.threads, modes.data(), &status),
                  c.status);
        EXPECT_EQ(status, -99);
        for (double v : modes)
            ASSERT_EQ(v, -7.0);
    }
    // No noise needs no generator: n = 2**m is long enough.
    EXPECT_EQ(geomodes_ceemdan(x.data(), 8, 0.0, 3, 3, nullptr, 2, modes.data()),
              GEOMODES_EEMD_SUCCESS);
    // The same call with a ratio above 0 does need a generator, and a null one is refused.
    EXPECT_EQ(geomodes_ceemdan(x.data(), 8, 0.2, 3, 3, nullptr, 2, modes.data()),
              GEOMODES_EEMD_ERR_NULL);
    // Index 5 lies within the 8 samples passed. They are checked even when the ratio is 0 and no
    // noise is added.
    x[5] = INFINITY;
    EXPECT_EQ(geomodes_ceemdan(x.data(), 8, 0.0, 3, 3, nullptr, 2, modes.data()),
              GEOMODES_EEMD_ERR_SAMPLE);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros when building with the address or the thread sanitizer.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST(SharedTrials, CeemdanNoiseBeyondMemoryIsAStatus) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' allocators stop on such a request";
    // 2**30 trials of 2**16 samples: 2**49 bytes of noise, beyond any
    // address space; each way through the core says so.
    const int n = 1 << 16, trials = 1 << 30;
    // The output is of ordinary size, m + 2 = 3 columns for m = 1; only the noise request is huge.
    std::vector<double> x(n), modes(std::size_t(n) * 3, -7.0);
    for (int i = 0; i < n; ++i)
        x[i] = std::sin(0.1 * i);
    const int seed = -1;
    geomodes_noise noise;
    geomodes_noise_init(&noise, seed);
    EXPECT_EQ(geomodes_ceemdan(x.data(), n, 0.2, trials, 1, &noise, 2, modes.data()),
              GEOMODES_EEMD_ERR_NO_MEMORY);
    // One thread and two are both tried, and the null statuses leave the return value as the only
    // report.
    for (const int threads : {1, 2})
        EXPECT_EQ(geomodes_ceemdan_series(x.data(), n, 1, 0.2, trials, 1, &seed, threads,
                                          modes.data(), nullptr),
                  GEOMODES_EEMD_ERR_NO_MEMORY)
            << threads;
}

} // namespace
