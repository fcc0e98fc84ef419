// geomodes_count_maxima: counts worked out by hand, the same knots as
// min_max_ on long noisy series (the vector scan), several series in one
// call, and its statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "eemd/eemd.h"
#include "eemd/eemd_core.h"

namespace {

struct Case {
    const char* name;
    std::vector<float> x;
    int maxima;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<float> wave(int n, int period, double phase, bool cosine) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * std::numbers::pi * (i + phase) / period;
        x[i] = static_cast<float>(cosine ? std::cos(a) : std::sin(a));
    }
    return x;
}

std::vector<Case> by_hand() {
    std::vector<float> ramp(50);
    for (int i = 0; i < 50; ++i)
        ramp[i] = 0.5f * static_cast<float>(i) - 3.0f;
    return {
        // Ten periods of 20 samples, peaks near 4.7 + 20 k: one each.
        {"sine_ten_periods", wave(200, 20, 0.3, false), 10},
        // Peaks at 0, 20, ..., 180: the first sample is an end, not counted.
        {"cosine_first_peak_at_the_end", wave(200, 20, 0.0, true), 9},
        {"constant", std::vector<float>(40, 2.5f), 0},
        {"ramp", ramp, 0},
        {"falling_ramp", std::vector<float>(ramp.rbegin(), ramp.rend()), 0},
        {"flat_top_counts_once", {0, 1, 1, 1, 0}, 1},
        // A ledge on a rise counts, as the sifting takes it for a knot.
        {"ledge_and_peak", {0, 1, 1, 2, 1}, 2},
        {"flat_top_at_the_end", {0, 1, 2, 2}, 1},
        {"flat_start_is_no_maximum", {1, 1, 0, -1}, 0},
        {"two_samples", {0, 1}, 0},
        {"alternating", {0, 1, 0, 1, 0, 1, 0}, 3},
    };
}

class MaximaByHand : public ::testing::TestWithParam<Case> {};

TEST_P(MaximaByHand, Count) {
    const Case& c = GetParam();
    int count = -1;
    ASSERT_EQ(geomodes_count_maxima(c.x.data(), static_cast<int>(c.x.size()), 1, &count),
              GEOMODES_EEMD_SUCCESS);
    EXPECT_EQ(count, c.maxima);
}

INSTANTIATE_TEST_SUITE_P(Series, MaximaByHand, ::testing::ValuesIn(by_hand()),
                         [](const auto& info) { return std::string(info.param.name); });

// Columns of one table: noisy series of several lengths cut from one array,
// so each column starts at another alignment. min_max_ marks the maxima one
// sample at a time; its upper count holds the two ends besides.
TEST(Maxima, SameKnotsAsMinMaxInEveryColumn) {
    for (int n : {2, 3, 9, 17, 1001}) {
        const int columns = 5;
        std::vector<float> table(static_cast<std::size_t>(n) * columns);
        std::uint32_t lcg = 12345u + static_cast<std::uint32_t>(n);
        for (std::size_t i = 0; i < table.size(); ++i) {
            lcg = lcg * 1664525u + 1013904223u;
            // Quantised, so that equal neighbours (flat tops, ledges) occur.
            const float noise = static_cast<float>(lcg >> 8) / 16777216.0f - 0.5f;
            table[i] = std::round(4.0f * (std::sin(0.05f * static_cast<float>(i)) + noise)) / 4.0f;
        }
        std::vector<int> counts(columns, -1);
        ASSERT_EQ(geomodes_count_maxima(table.data(), n, columns, counts.data()),
                  GEOMODES_EEMD_SUCCESS);
        for (int j = 0; j < columns; ++j) {
            std::vector<float> upper(static_cast<std::size_t>(n)), lower(upper);
            int up = 0, lo = 0;
            min_max_(&n, table.data() + static_cast<std::size_t>(j) * n, upper.data(), lower.data(),
                     &up, &lo);
            EXPECT_EQ(counts[j], up - 2) << "n " << n << " column " << j;
        }
    }
}

TEST(Maxima, StatusesWriteNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> good{0, 1, 0, 1, 0, 1};
    struct Bad {
        std::vector<float> x;
        int n, series;
        bool null_counts;
        int status;
    };
    const Bad cases[] = {
        {good, 1, 1, false, GEOMODES_EEMD_ERR_LENGTH},
        {good, 3, 2, true, GEOMODES_EEMD_ERR_NULL},
        {good, 3, -1, false, GEOMODES_EEMD_ERR_SERIES_COUNT},
        {{0, 1, 0, 1, nan, 1}, 3, 2, false, GEOMODES_EEMD_ERR_SAMPLE},
        {{0, 1, 0, 1, 0, inf}, 3, 2, false, GEOMODES_EEMD_ERR_SAMPLE},
        {{0, -inf, 0, 1, 0, 1}, 3, 2, false, GEOMODES_EEMD_ERR_SAMPLE},
        {{0, 1, 0, 1, 1.0e30f, 1}, 3, 2, false, GEOMODES_EEMD_ERR_SAMPLE},
    };
    for (const Bad& c : cases) {
        int counts[2] = {-7, -7};
        EXPECT_EQ(
            geomodes_count_maxima(c.x.data(), c.n, c.series, c.null_counts ? nullptr : counts),
            c.status);
        EXPECT_EQ(counts[0], -7);
        EXPECT_EQ(counts[1], -7);
    }
    EXPECT_EQ(geomodes_count_maxima(nullptr, 3, 1, nullptr), GEOMODES_EEMD_ERR_NULL);
    int none = -7;
    EXPECT_EQ(geomodes_count_maxima(good.data(), 3, 0, &none), GEOMODES_EEMD_SUCCESS);
    EXPECT_EQ(none, -7);
}

} // namespace
