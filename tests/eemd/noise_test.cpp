// ran2, gasdev and standev against an independent generator and against
// values worked out by hand or in long double.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "eemd/eemd.h"
#include "reference.hpp"

namespace {

// Checks the noise side of the library: uniform and normal draws are compared bit for bit with
// reference::Ran2 in lockstep, then tested for range and moments, and the line fit is compared
// with a long double fit and a hand-worked case. The library's generator keeps its state between
// calls, so the tests begin with a seed <= 0, which resets it and makes them independent of their
// order. Comparing through the bit pattern also tells 0 from -0, which == on floats does not.
std::uint32_t bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// Seeds with a value <= 0 reset the whole generator state, so the library
// and the reference start alike whatever ran before in this process.
class Ran2MatchesReference : public ::testing::TestWithParam<int> {};

TEST_P(Ran2MatchesReference, FirstDrawsBitForBit) {
    int seed = GetParam(), ref_seed = GetParam();
    reference::Ran2 ref;
    for (int i = 0; i < 5000; ++i) {
        const float got = ran2_(&seed);
        const float want = ref.next(ref_seed);
        ASSERT_EQ(bits(got), bits(want)) << "draw " << i;
        ASSERT_EQ(seed, ref_seed) << "draw " << i;
    }
    // After the first draw the seed holds the generator's own state, which is above 0; a value <=
    // 0 here would restart the sequence at the next call.
    EXPECT_GT(seed, 0);
    // gasdev continues the same stream: two uniforms per normal deviate.
    for (int i = 0; i < 2000; ++i) {
        const float got = gasdev_(&seed);
        ASSERT_EQ(bits(got), bits(ref.normal(ref_seed))) << "deviate " << i;
    }
    // A positive seed that is not the current state continues the table.
    seed = ref_seed = 987654321;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(bits(ran2_(&seed)), bits(ref.next(ref_seed)));
}

// INT_MIN has no positive counterpart in int, so it needs its own path; -2147483647 is the lowest
// seed that can be negated, and its magnitude lies above the modulus 2147483563.
INSTANTIATE_TEST_SUITE_P(Seeds, Ran2MatchesReference,
                         ::testing::Values(0, -1, -3471, -2147483647, INT_MIN));

TEST(Ran2, SeedsZeroMinusOneAndIntMinGiveOneSequence) {
    std::vector<std::vector<float>> runs;
    // The start state is the negated seed, with 1 in place of 0 and of the unrepresentable
    // 2147483648, so all three runs start from 1.
    for (int start : {0, -1, INT_MIN}) {
        int seed = start;
        std::vector<float> run;
        for (int i = 0; i < 100; ++i)
            run.push_back(ran2_(&seed));
        runs.push_back(run);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
    int seed = -77;
    const float first = ran2_(&seed);
    seed = -77;
    EXPECT_EQ(bits(first), bits(ran2_(&seed))) << "the same negative seed repeats";
}

TEST(Ran2, StaysWithinItsBoundsAndReachesTheTop) {
    // The smallest integer state is 1, which gives the scale factor itself, about 4.6566e-10. The
    // top is the cap 1 - 1.2e-7, which as a float is two steps below 1.
    const float lowest = std::bit_cast<float>(std::uint32_t{0x30000001});
    const float highest = std::bit_cast<float>(std::uint32_t{0x3F7FFFFE});
    int seed = -12345;
    float lo = 1.0f, hi = 0.0f;
    // About 20 of two million uniform draws should fall below 1e-5 and as many above 0.99999, so
    // both ends are expected to be reached.
    for (int i = 0; i < 2000000; ++i) {
        const float u = ran2_(&seed);
        lo = std::min(lo, u);
        hi = std::max(hi, u);
    }
    EXPECT_GE(lo, lowest);
    EXPECT_LT(lo, 1e-5f);
    EXPECT_LE(hi, highest);
    EXPECT_GT(hi, 0.99999f);
}

TEST(Gasdev, MagnitudeBoundedAndMomentsNormal) {
    // The radius sqrt(-2 log u) is largest at the smallest uniform: about 6.556. The cosine can
    // only shrink it.
    const double bound = std::sqrt(-2.0 * std::log(4.6566134e-10));
    int seed = -99;
    double sum = 0, sum2 = 0, peak = 0;
    const int draws = 200000;
    for (int i = 0; i < draws; ++i) {
        const double g = gasdev_(&seed);
        sum += g;
        sum2 += g * g;
        peak = std::max(peak, std::fabs(g));
    }
    EXPECT_LE(peak, bound + 1e-4);
    // With 200000 draws the standard error is about 0.0022 for the mean and 0.0032 for the mean
    // square, so the tolerances are over four and six of them.
    EXPECT_NEAR(sum / draws, 0.0, 0.01);
    EXPECT_NEAR(sum2 / draws, 1.0, 0.02);
}

// standev against a least-squares fit in long double.
struct Series {
    const char* name;
    std::vector<float> x;
};
void PrintTo(const Series& c, std::ostream* os) {
    *os << c.name;
}

class StandevFitsLine : public ::testing::TestWithParam<Series> {};

TEST_P(StandevFitsLine, TrendAndSpreadMatchLongDouble) {
    const std::vector<float>& x = GetParam().x;
    const int n = static_cast<int>(x.size());
    long double st = 0, sx = 0, stt = 0, stx = 0;
    for (int i = 1; i <= n; ++i)
        st += i, sx += x[i - 1];
    // Positions count from 1, as in the library, and both sums are centred on their means before
    // the slope is taken.
    const long double tm = st / n, xm = sx / n;
    for (int i = 1; i <= n; ++i) {
        stt += (i - tm) * (i - tm);
        stx += (i - tm) * (x[i - 1] - xm);
    }
    const long double b = stx / stt, a = xm - b * tm;
    // scale starts at 1, so the tolerance is 1e-5 absolute for small series and grows with the
    // largest sample for others.
    long double ss = 0, scale = 1;
    for (int i = 1; i <= n; ++i) {
        ss += (x[i - 1] - (a + b * i)) * (x[i - 1] - (a + b * i));
        scale = std::max(scale, std::fabs(static_cast<long double>(x[i - 1])));
    }
    std::vector<float> trend(x.size());
    // A spread cannot be negative, so -1 left in place would fail the check.
    float spread = -1;
    standev_(&n, x.data(), trend.data(), &spread);
    for (int i = 1; i <= n; ++i)
        EXPECT_NEAR(trend[i - 1], static_cast<double>(a + b * i), 1e-5 * scale) << i;
    EXPECT_NEAR(spread, static_cast<double>(std::sqrt(ss / n)), 1e-5 * scale);
}

std::vector<float> from(int n, float (*f)(int)) {
    std::vector<float> v;
    for (int i = 1; i <= n; ++i)
        v.push_back(f(i));
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandevFitsLine,
    ::testing::Values(Series{"constant", std::vector<float>(50, 3.25f)},
                      Series{"line", from(64, [](int i) { return 0.5f * i - 7.0f; })},
                      Series{"two_points", {4.0f, -1.5f}},
                      Series{"alternating", from(101, [](int i) { return i % 2 ? 1.0f : -1.0f; })},
                      Series{"ramp_and_wave",
                             from(1000, [](int i) { return 0.01f * i + std::sin(0.3f * i); })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Standev, AlternatingSeriesWorkedByHand) {
    // 1, -1, 1, -1: slope -2 / 5 = -0.4 and intercept 0 + 0.4 * 2.5 = 1;
    // residues 0.4, -1.2, 1.2, -0.4 give spread sqrt(3.2 / 4) = sqrt(0.8).
    const std::vector<float> x{1, -1, 1, -1};
    const int n = 4;
    std::vector<float> trend(4);
    float spread = 0;
    standev_(&n, x.data(), trend.data(), &spread);
    EXPECT_NEAR(trend[0], 0.6f, 1e-6f);
    EXPECT_NEAR(trend[3], -0.6f, 1e-6f);
    EXPECT_NEAR(spread, std::sqrt(0.8f), 1e-6f);
}

} // namespace
