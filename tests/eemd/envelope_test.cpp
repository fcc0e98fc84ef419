// min_max, endmax/endmin, natural_spline and spline: values worked out by
// hand, a long-double spline, and the independent reference on random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "eemd/eemd.h"
#include "reference.hpp"

namespace {

constexpr float M = 1.0e31f; // the marker

struct Extrema {
    std::vector<float> upper, lower;
    int upper_count = -1, lower_count = -1;
};

Extrema run_min_max(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    Extrema e{std::vector<float>(x.size()), std::vector<float>(x.size())};
    min_max_(&n, x.data(), e.upper.data(), e.lower.data(), &e.upper_count, &e.lower_count);
    return e;
}

struct ExtremaCase {
    const char* name;
    std::vector<float> x, upper, lower;
};
void PrintTo(const ExtremaCase& c, std::ostream* os) {
    *os << c.name;
}

class MinMaxByHand : public ::testing::TestWithParam<ExtremaCase> {};

TEST_P(MinMaxByHand, MarkedArraysCountsAndEnds) {
    const ExtremaCase& c = GetParam();
    const Extrema e = run_min_max(c.x);
    EXPECT_EQ(e.upper, c.upper);
    EXPECT_EQ(e.lower, c.lower);
    auto knots = [](const std::vector<float>& a) {
        return static_cast<int>(
            std::count_if(a.begin(), a.end(), [](float v) { return v < 1e30f; }));
    };
    EXPECT_EQ(e.upper_count, knots(c.upper));
    EXPECT_EQ(e.lower_count, knots(c.lower));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinMaxByHand,
    ::testing::Values(
        // Maxima 2, 4, 6: the lines through (2,1),(4,2) and (4,2),(6,3) raise the
        // ends to 0.5 and 3.5. Minima 3, 5: the lines are flat at 0, not below.
        ExtremaCase{"rising_peaks",
                    {0, 1, 0, 2, 0, 3, 0},
                    {0.5f, 1, M, 2, M, 3, 3.5f},
                    {0, M, 0, M, 0, M, 0}},
        // Valleys deepening to the right: the lower right end drops to -3.5.
        ExtremaCase{"falling_valleys",
                    {0, -1, 0, -2, 0, -3, 0},
                    {0, M, 0, M, 0, M, 0},
                    {-0.5f, -1, M, -2, M, -3, -3.5f}},
        ExtremaCase{"flat_top", {0, 1, 1, 0}, {0, 1, M, 0}, {0, M, M, 0}},
        ExtremaCase{"rising_step", {0, 1, 1, 2}, {0, 1, M, 2}, {0, M, M, 2}},
        ExtremaCase{"falling_step", {3, 2, 2, 1}, {3, M, M, 1}, {3, 2, M, 1}},
        ExtremaCase{"monotone", {1, 2, 3, 4, 5}, {1, M, M, M, 5}, {1, M, M, M, 5}},
        // One interior maximum: too few knots for a line, the ends stay.
        ExtremaCase{"one_peak", {0, 1, 4, 1, 0}, {0, M, 4, M, 0}, {0, M, M, M, 0}},
        // Upper ends above their lines are kept; the lower ends drop to theirs.
        ExtremaCase{
            "high_ends", {9, 1, 2, 1, 3, 1, 9}, {9, M, 2, M, 3, M, 9}, {1, 1, M, 1, M, 1, 1}},
        ExtremaCase{"two_samples", {2, -1}, {2, -1}, {2, -1}},
        // NaN compares false: never an extremum, and neighbours of it neither.
        ExtremaCase{"nan_inside", {0, 1, NAN, 1, 0}, {0, M, M, M, 0}, {0, M, M, M, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MinMax, NoSampleIsBothMaximumAndMinimum) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level(0, 3); // many ties
    std::vector<float> x(3000);
    for (float& v : x)
        v = static_cast<float>(level(rng));
    const Extrema e = run_min_max(x);
    for (std::size_t i = 1; i + 1 < x.size(); ++i)
        ASSERT_FALSE(e.upper[i] < 1e30f && e.lower[i] < 1e30f) << i;
}

// The spline and the marked-array routines against the reference on random
// series, with ties, with smooth stretches and with few extrema.
class EnvelopesMatchReference : public ::testing::TestWithParam<int> {};

TEST_P(EnvelopesMatchReference, BitForBit) {
    std::mt19937 rng(GetParam());
    const int n = 2 + GetParam() * 37 % 400;
    std::vector<float> x(n);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        const float smooth = std::sin(0.05f * i) * 3.0f;
        x[i] = GetParam() % 3 == 0 ? std::round(smooth + noise(rng)) : smooth + 0.3f * noise(rng);
    }
    Extrema e = run_min_max(x);
    const auto up = reference::extrema(x, +1), lo = reference::extrema(x, -1);
    ASSERT_EQ(e.upper_count, static_cast<int>(up.size()));
    ASSERT_EQ(e.lower_count, static_cast<int>(lo.size()));
    natural_spline_(e.upper.data(), &n, &e.upper_count);
    natural_spline_(e.lower.data(), &n, &e.lower_count);
    const auto want_up = reference::envelope(up, n), want_lo = reference::envelope(lo, n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(e.upper[i]),
                  std::bit_cast<std::uint32_t>(want_up[i]))
            << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(e.lower[i]),
                  std::bit_cast<std::uint32_t>(want_lo[i]))
            << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EnvelopesMatchReference, ::testing::Range(1, 13));

std::vector<float> spline_envelope(std::vector<float> e) {
    const int n = static_cast<int>(e.size());
    const int k =
        static_cast<int>(std::count_if(e.begin(), e.end(), [](float v) { return v < 1e30f; }));
    natural_spline_(e.data(), &n, &k);
    return e;
}

TEST(NaturalSpline, KnotsOneThreeFiveByHand) {
    const std::vector<int> pos{1, 3, 5};
    const std::vector<float> val{0, 1, 0};
    const int k = 3;
    const float ignored = 1e31f;
    std::vector<float> y2(3, 9.0f);
    spline_(pos.data(), val.data(), &k, &ignored, &ignored, y2.data());
    EXPECT_EQ(y2, (std::vector<float>{0, -0.75f, 0}));
    EXPECT_EQ(spline_envelope({0, M, 1, M, 0}), (std::vector<float>{0, 0.6875f, 1, 0.6875f, 0}));
}

TEST(NaturalSpline, StraightConstantAndAdjacentKnots) {
    // Two knots: zero second derivatives, the straight line between them.
    EXPECT_EQ(spline_envelope({1, M, M, M, 3}), (std::vector<float>{1, 1.5f, 2, 2.5f, 3}));
    EXPECT_EQ(spline_envelope({2, M, 2, M, M, 2, 2}), std::vector<float>(7, 2.0f));
    // Neighbouring knots leave nothing to write between them; knots keep
    // their values. y2 = 0, -14.75, 0, so position 3 is 4.25 + 4 * 5.53125 / 6.
    EXPECT_EQ(spline_envelope({-4, 7.5f, M, 1}), (std::vector<float>{-4, 7.5f, 7.9375f, 1}));
}

// Pieces of every kind (neighbours, a few samples, more than eight and
// sixteen) on a long array whose count names only the first knots: the
// vector steps store past a piece, yet nothing after the last knot used
// may change.
TEST(NaturalSpline, CountBelowKnotsOnALongArray) {
    const int gaps[] = {2, 3, 9, 1, 16, 17, 5, 2, 4, 8, 33, 70, 3, 2, 12, 6};
    std::vector<float> e(260, M);
    std::vector<reference::Knot> used;
    int pos = 1;
    for (int g = 0; pos <= 260; pos += gaps[g++ % 16]) {
        e[pos - 1] = std::sin(0.37f * static_cast<float>(pos)) * 4.0f;
        if (g < 14) used.push_back({pos, e[pos - 1]});
    }
    const std::vector<float> before = e;
    const int n = 260, count = static_cast<int>(used.size());
    natural_spline_(e.data(), &n, &count);
    const int last = used.back().pos;
    const std::vector<float> want = reference::envelope(used, last);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(e[i]),
                  std::bit_cast<std::uint32_t>(i < last ? want[i] : before[i]))
            << "position " << i + 1;
}

// The second derivatives against the natural-spline system solved in long
// double by Gaussian elimination of the full tridiagonal matrix.
TEST(Spline, MatchesLongDoubleSolution) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> gap(1, 6);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    const int k = 60;
    std::vector<int> pos{1};
    for (int i = 1; i < k; ++i)
        pos.push_back(pos.back() + gap(rng));
    std::vector<float> val(k);
    for (float& v : val)
        v = value(rng);

    std::vector<std::vector<long double>> a(k, std::vector<long double>(k + 1, 0));
    a[0][0] = a[k - 1][k - 1] = 1;
    for (int i = 1; i < k - 1; ++i) {
        const long double hl = pos[i] - pos[i - 1], hr = pos[i + 1] - pos[i];
        a[i][i - 1] = hl / 6;
        a[i][i] = (hl + hr) / 3;
        a[i][i + 1] = hr / 6;
        a[i][k] = (val[i + 1] - val[i]) / hr - (val[i] - val[i - 1]) / hl;
    }
    for (int c = 0; c < k; ++c)
        for (int r = c + 1; r < k; ++r) {
            const long double f = a[r][c] / a[c][c];
            for (int j = c; j <= k; ++j)
                a[r][j] -= f * a[c][j];
        }
    std::vector<long double> want(k);
    for (int r = k - 1; r >= 0; --r) {
        long double s = a[r][k];
        for (int j = r + 1; j < k; ++j)
            s -= a[r][j] * want[j];
        want[r] = s / a[r][r];
    }
    std::vector<float> y2(k);
    const float ignored = 0;
    spline_(pos.data(), val.data(), &k, &ignored, &ignored, y2.data());
    for (int i = 0; i < k; ++i)
        EXPECT_NEAR(y2[i], static_cast<double>(want[i]), 1e-4) << i;
}

} // namespace
