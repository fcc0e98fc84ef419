// eemd against the independent reference, its exact properties, and the
// defined results outside its domain (run under the sanitizers as well).
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "eemd/eemd.h"
#include "reference.hpp"

namespace {

// Compares the eemd_ family with the reference implementation and pins down what it returns for
// unusual input. Signals come from make, pass through run or directly into the routine, and are
// read back with entry, which hides the column layout. Column 1 holds the series that was
// decomposed, the next m columns the modes and the last one the remainder. Seeds are passed by
// address and change with the draws, so comparing them afterwards tells how far the generator
// moved. The later tests call the extrema and spline routines directly with lengths, counts and
// knots that do not fit together.
std::uint32_t bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

enum class Signal { chirp, steps, trend_wave, white };

// Builds the same series on every call, so failures can be repeated and two calls with equal
// arguments can stand for one input.
std::vector<float> make(Signal kind, int n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    std::uint32_t lcg = 12345;
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        // Unsigned arithmetic wraps modulo 2^32, so the overflow here is well defined. The state
        // advances for every kind of signal, though only white uses it.
        lcg = lcg * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Divided by 2^24 they lie in [0, 1), so white ends
        // up in [-0.5, 0.5).
        const float white = static_cast<float>(lcg >> 8) / 16777216.0f - 0.5f;
        switch (kind) {
        case Signal::chirp:
            x[i] = std::sin(0.002f * t * t) + 0.5f * std::sin(0.3f * t);
            break;
        case Signal::steps:
            // Rounding leaves only whole numbers from -3 to 3, which makes runs of equal
            // neighbours and so tests how ties are treated.
            x[i] = std::round(3.0f * std::sin(0.1f * t));
            break;
        case Signal::trend_wave:
            x[i] = 0.01f * t + std::sin(0.2f * t) + 0.2f * std::sin(1.7f * t);
            break;
        case Signal::white:
            x[i] = 10.0f * white;
            break;
        }
    }
    return x;
}

// modes as one column-major block of n x (m + 2).
std::vector<float> run(const std::vector<float>& x, float ratio, int trials, int m, int& seed) {
    const int n = static_cast<int>(x.size());
    // The fill value makes an entry that eemd_ leaves unwritten visible to the comparisons.
    std::vector<float> modes(x.size() * static_cast<std::size_t>(m + 2), -7.0f);
    // Every argument goes by address. The caller's seed is updated in place, which is why run
    // takes it by reference.
    eemd_(&n, x.data(), &ratio, &trials, &m, &seed, modes.data());
    return modes;
}

// Row 2 of column 3 with n = 40 is element 2 * 40 + 1 = 81.
float entry(const std::vector<float>& modes, int n, int row, int col) { // 1-based
    return modes[static_cast<std::size_t>(col - 1) * n + (row - 1)];
}

struct Case {
    const char* name;
    int n, m, trials;
    float ratio;
    int seed;
    Signal signal;
};
// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class EemdMatchesReference : public ::testing::TestWithParam<Case> {};

TEST_P(EemdMatchesReference, BitForBitRowsAddUpInputKept) {
    const Case& c = GetParam();
    const std::vector<float> x = make(c.signal, c.n);
    const std::vector<float> kept = x;
    // Both sides start from the same seed but advance their own copy, so the check after the runs
    // compares the number of draws as well.
    int seed = c.seed, ref_seed = c.seed;
    reference::Ran2 gen;
    const std::vector<float> got = run(x, c.ratio, c.trials, c.m, seed);
    const auto want = reference::eemd(x, c.ratio, c.trials, c.m, ref_seed, gen);

    EXPECT_EQ(seed, ref_seed);
    for (int col = 1; col <= c.m + 2; ++col)
        for (int i = 1; i <= c.n; ++i)
            ASSERT_EQ(bits(entry(got, c.n, i, col)), bits(want[col - 1][i - 1]))
                << "row " << i << " column " << col;

    // The tolerance grows with the largest sample and the number of columns added, since float
    // rounding does. The floor of 1 keeps it from vanishing for small signals: with m = 3 it is at
    // least 4e-6 * 5 = 2e-5.
    float scale = 1;
    for (float v : x)
        scale = std::max(scale, std::fabs(v));
    for (int i = 1; i <= c.n; ++i) {
        // Summed in double, so that the test's own additions bring in practically no rounding
        // error.
        double sum = 0;
        for (int col = 2; col <= c.m + 2; ++col)
            sum += entry(got, c.n, i, col);
        EXPECT_NEAR(sum, entry(got, c.n, i, 1), 4e-6 * scale * (c.m + 2)) << "row " << i;
    }
    EXPECT_EQ(x, kept);
}

// The only positive seed belongs to plain_emd, whose single trial draws nothing. The cases that
// draw have a negative or zero seed.
INSTANTIATE_TEST_SUITE_P(Cases, EemdMatchesReference,
                         ::testing::Values(Case{"n2", 2, 3, 4, 0.2f, -5, Signal::chirp},
                                           Case{"n3", 3, 2, 3, 0.3f, -1, Signal::white},
                                           Case{"short_many_modes", 17, 6, 5, 0.2f, -3471,
                                                Signal::trend_wave},
                                           Case{"plain_emd", 300, 8, 1, 0.2f, 3471, Signal::chirp},
                                           Case{"ties", 250, 5, 4, 0.1f, -42, Signal::steps},
                                           Case{"no_modes", 120, 0, 6, 0.25f, -7, Signal::white},
                                           Case{"seed_zero", 90, 3, 3, 0.2f, 0, Signal::chirp},
                                           Case{"long", 2000, 10, 2, 0.2f, -11, Signal::trend_wave},
                                           Case{"zero_noise", 150, 4, 3, 0.0f, -9, Signal::chirp}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Eemd, OneTrialKeepsInputSeedAndGeneratorState) {
    const std::vector<float> x = make(Signal::chirp, 200);
    int seed = -31, ref_seed = -31;
    reference::Ran2 gen;
    // Starts both generators from -31 and moves each by one draw, so they are in step before the
    // decomposition.
    ran2_(&seed);
    gen.next(ref_seed);
    // Taken after that first draw, because the draw itself may change the seed.
    const int before = seed;
    const std::vector<float> modes = run(x, 0.5f, 1, 5, seed);
    EXPECT_EQ(seed, before);
    for (int i = 1; i <= 200; ++i)
        ASSERT_EQ(bits(entry(modes, 200, i, 1)), bits(x[i - 1])) << i;
    // No draw happened: the stream goes on where it was.
    EXPECT_EQ(bits(ran2_(&seed)), bits(gen.next(ref_seed)));
}

// With m = 0 there are two columns, the series and the remainder. Nothing is taken out, so they
// must agree even when the first is an average over five noisy trials.
TEST(Eemd, NoModesGivesTheSeriesTwice) {
    const std::vector<float> x = make(Signal::white, 64);
    int seed = -3;
    const std::vector<float> modes = run(x, 0.3f, 5, 0, seed);
    ASSERT_EQ(modes.size(), 128u);
    EXPECT_TRUE(std::equal(modes.begin(), modes.begin() + 64, modes.begin() + 64));
}

// Two samples have no interior point and so no interior extremum, which leaves nothing to extract.
// The remainder is compared with column 1 and not with x, because noise has changed column 1 when
// there are three trials.
TEST(Eemd, TwoSamplesGiveZeroModes) {
    for (int trials : {1, 3})
        for (int m : {1, 4}) {
            const std::vector<float> x{1.5f, -2.25f};
            int seed = -8;
            const std::vector<float> modes = run(x, 0.2f, trials, m, seed);
            for (int col = 2; col <= m + 1; ++col) {
                EXPECT_EQ(entry(modes, 2, 1, col), 0.0f) << trials << " " << m;
                EXPECT_EQ(entry(modes, 2, 2, col), 0.0f) << trials << " " << m;
            }
            EXPECT_EQ(entry(modes, 2, 1, m + 2), entry(modes, 2, 1, 1));
            EXPECT_EQ(entry(modes, 2, 2, m + 2), entry(modes, 2, 2, 1));
        }
}

TEST(Eemd, ZeroNoiseDrawsAnywayAndDecomposesTheInput) {
    const int n = 150, trials = 4;
    const std::vector<float> x = make(Signal::trend_wave, n);
    int seed = -21, ref_seed = -21;
    reference::Ran2 gen;
    // Two uniform draws for each sample in each trial, 2 * 150 * 4 = 1200 in all, bring the
    // reference seed to where eemd_ should leave its own.
    for (int d = 0; d < 2 * n * trials; ++d)
        gen.next(ref_seed);
    const std::vector<float> noisy = run(x, 0.0f, trials, 3, seed);
    EXPECT_EQ(seed, ref_seed) << "n normal deviates per trial";
    int unused = 5;
    const std::vector<float> plain = run(x, 0.0f, 1, 3, unused);
    // Near and not equal: averaging four identical trials may round differently from a single one.
    for (std::size_t e = 0; e < plain.size(); ++e)
        EXPECT_NEAR(noisy[e], plain[e], 1e-5f) << e;
}

// Outside the domain: defined results, never an access outside the arrays
// (vectors of exactly the documented size, so the sanitizers see any).
enum class Expect { untouched, zeros, all_nan, single_sample, input_only, noisy_column };

struct Odd {
    const char* name;
    int n, m, trials, seed;
    std::vector<float> x; // x.size() may differ from n when n <= 0
    Expect expect;
};
void PrintTo(const Odd& c, std::ostream* os) {
    *os << c.name;
}

class EemdOutOfDomain : public ::testing::TestWithParam<Odd> {};

TEST_P(EemdOutOfDomain, DefinedResult) {
    const Odd& c = GetParam();
    // Multiplied as long long, with no cells for a length or column count that is not positive.
    // For n = 40 and m = -1 one column of 40 remains.
    const long long cells = c.n > 0 && c.m >= -2 ? 1LL * c.n * (c.m + 2) : 0;
    std::vector<float> modes(static_cast<std::size_t>(cells), -7.0f);
    int seed = c.seed;
    const float ratio = 0.2f;
    eemd_(&c.n, c.x.data(), &ratio, &c.trials, &c.m, &seed, modes.data());
    switch (c.expect) {
    case Expect::untouched:
        EXPECT_EQ(seed, c.seed);
        break;
    case Expect::zeros:
        EXPECT_EQ(seed, c.seed);
        // Compared by bits, so that -0.0 does not pass as zero.
        for (float v : modes)
            ASSERT_EQ(bits(v), 0u);
        break;
    case Expect::all_nan:
        for (float v : modes)
            ASSERT_TRUE(std::isnan(v));
        break;
    // One sample without noise: it appears as the series and again as the remainder, with m zero
    // modes between them.
    case Expect::single_sample:
        ASSERT_EQ(modes.size(), static_cast<std::size_t>(c.m + 2));
        EXPECT_EQ(modes.front(), c.x[0]);
        EXPECT_EQ(modes.back(), c.x[0]);
        for (int k = 1; k <= c.m; ++k)
            EXPECT_EQ(modes[k], 0.0f);
        break;
    // With m = -1 there is room for one column only, which must be the input itself as no noise
    // was added.
    case Expect::input_only:
        EXPECT_EQ(modes, c.x);
        break;
    // Noise was drawn, so the seed must have moved. Only the first column is checked, and loosely,
    // since it is the input plus averaged noise.
    case Expect::noisy_column:
        EXPECT_NE(seed, c.seed);
        for (std::size_t i = 0; i < c.x.size(); ++i)
            EXPECT_NEAR(modes[i], c.x[i], 2.0f);
        break;
    }
}

// Takes the vector by value, so the shared wave stays as it is while one sample of the copy is
// replaced.
std::vector<float> with(std::vector<float> x, std::size_t at, float v) {
    x[at] = v;
    return x;
}

// Stands before the instantiation that uses it, because objects in one source file are initialised
// in the order of their definitions.
const std::vector<float> wave = make(Signal::chirp, 40);

INSTANTIATE_TEST_SUITE_P(
    Cases, EemdOutOfDomain,
    ::testing::Values(Odd{"n_zero", 0, 3, 2, -4, {}, Expect::untouched},
                      Odd{"n_negative", -5, 3, 2, -4, {1, 2}, Expect::untouched},
                      Odd{"n_one_plain", 1, 3, 1, 9, {2.5f}, Expect::single_sample},
                      Odd{"n_one_noisy", 1, 3, 4, -4, {2.5f}, Expect::all_nan},
                      Odd{"m_minus_one", 40, -1, 1, 9, wave, Expect::input_only},
                      Odd{"m_minus_one_noisy", 40, -1, 3, -4, wave, Expect::noisy_column},
                      Odd{"m_minus_two", 40, -2, 3, -4, wave, Expect::untouched},
                      Odd{"m_negative", 40, -9, 3, -4, wave, Expect::untouched},
                      Odd{"ensemble_zero", 40, 3, 0, -4, wave, Expect::zeros},
                      Odd{"ensemble_negative", 40, 3, -6, -4, wave, Expect::zeros},
                      Odd{"nan_first", 40, 3, 1, 9, with(wave, 0, NAN), Expect::all_nan},
                      Odd{"nan_inside_noisy", 40, 3, 3, -4, with(wave, 17, NAN), Expect::all_nan},
                      Odd{"inf_last", 40, 3, 1, 9, with(wave, 39, INFINITY), Expect::all_nan},
                      Odd{"marker_sized", 40, 2, 2, -4, with(wave, 5, 1.0e30f), Expect::all_nan},
                      Odd{"huge", 40, 2, 1, 9, with(wave, 39, 3.0e38f), Expect::all_nan},
                      Odd{"seed_int_min", 40, 2, 2, INT_MIN, wave, Expect::noisy_column}),
    [](const auto& info) { return std::string(info.param.name); });

// INT_MIN has no positive counterpart in int, so negating it would overflow. The routine has to
// treat it as seed 0, with the same modes and the same seed left behind.
TEST(EemdOutOfDomain, SeedIntMinDrawsLikeSeedZero) {
    const std::vector<float> x = make(Signal::white, 30);
    int a = INT_MIN, b = 0;
    EXPECT_EQ(run(x, 0.2f, 3, 2, a), run(x, 0.2f, 3, 2, b));
    EXPECT_EQ(a, b);
}

// The lower routines outside their domains.
constexpr float M = 1.0e31f;

TEST(ExtremaOutOfDomain, ShortLengths) {
    std::vector<float> x{4.0f}, up(1), lo(1);
    int n = 1, uc = -1, lc = -1;
    min_max_(&n, x.data(), up.data(), lo.data(), &uc, &lc);
    EXPECT_EQ(up[0], 4.0f);
    EXPECT_EQ(lo[0], 4.0f);
    EXPECT_EQ(uc, 1);
    EXPECT_EQ(lc, 1);
    // Null pointers show that a length below 1 is dealt with before any array is read. The counts
    // must still be set.
    for (int bad : {0, -3}) {
        min_max_(&bad, nullptr, nullptr, nullptr, &uc, &lc);
        EXPECT_EQ(uc, 0);
        EXPECT_EQ(lc, 0);
        endmax_(&bad, nullptr, &uc);
        endmin_(&bad, nullptr, &uc);
    }
}

TEST(ExtremaOutOfDomain, EndsWithoutKnotsUseTheOuterKnotsPresent) {
    // No knot at position 1: the line is evaluated at the first knot (2), 1.
    std::vector<float> e{M, 1, M, 2, M, 3, 0};
    // The array holds three knots, not 99, so the result has to come from the markers and not from
    // the count passed in.
    int n = 7, wrong_count = 99;
    endmax_(&n, e.data(), &wrong_count);
    EXPECT_EQ(e, (std::vector<float>{M, 1, M, 2, M, 3, 3.5f}));
    // NaN at the last position is no knot; the knot at 6 stays (line gives 3).
    std::vector<float> f{0, 1, M, 2, M, 3, NAN};
    endmax_(&n, f.data(), &wrong_count);
    // The line through (2, 1) and (4, 2) has the value 0.5 at position 1, which is above the 0
    // stored there.
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(f[5], 3.0f);
    EXPECT_TRUE(std::isnan(f[6]));
    // Samples at 1.0e30 and NaN in min_max: copied to the ends, counted, no crash.
    std::vector<float> x{1.0e30f, 1, 0, 2, 0, 3, NAN}, up(7), lo(7);
    int uc, lc;
    min_max_(&n, x.data(), up.data(), lo.data(), &uc, &lc);
    // Position 4 is the one interior maximum: position 2 lies beside 1.0e30 and position 6 beside
    // NaN. With both ends that makes 3. The minima at 3 and 5 plus the ends make 4.
    EXPECT_EQ(uc, 3);
    EXPECT_EQ(lc, 4);
    EXPECT_EQ(up[0], 1.0e30f);
}

struct SplineOdd {
    const char* name;
    std::vector<float> envelope;
    int length, count;
    std::vector<float> expect;
};
void PrintTo(const SplineOdd& c, std::ostream* os) {
    *os << c.name;
}

class NaturalSplineOutOfDomain : public ::testing::TestWithParam<SplineOdd> {};

TEST_P(NaturalSplineOutOfDomain, UsesOnlyTheKnotsItMayRead) {
    // A copy, because natural_spline_ overwrites its array in place. The whole array is then
    // compared, including the parts that must stay as they were.
    std::vector<float> e = GetParam().envelope;
    natural_spline_(e.data(), &GetParam().length, &GetParam().count);
    EXPECT_EQ(e, GetParam().expect);
}

// Knots at 1, 3, 5 and 7. With a count of 3 the spline ends at position 5, so the marker at 6 has
// to survive. The middle second derivative is -0.75, which gives 0.5 + 0.375 * 0.75 * 4 / 6 =
// 0.6875 halfway between knots.
const std::vector<float> hat{0, M, 1, M, 0, M, 5};

INSTANTIATE_TEST_SUITE_P(
    Cases, NaturalSplineOutOfDomain,
    ::testing::Values(
        SplineOdd{"count_below_knots", hat, 7, 3, {0, 0.6875f, 1, 0.6875f, 0, M, 5}},
        SplineOdd{"count_above_knots", {0, M, 1, M, 0}, 5, 40, {0, 0.6875f, 1, 0.6875f, 0}},
        SplineOdd{"count_huge", {0, M, 1, M, 0}, 5, INT_MAX, {0, 0.6875f, 1, 0.6875f, 0}},
        SplineOdd{"count_zero", hat, 7, 0, hat}, SplineOdd{"count_negative", hat, 7, -2, hat},
        SplineOdd{"one_knot", {M, M, 3, M}, 4, 1, {M, M, 3, M}},
        SplineOdd{"only_markers", {M, M, M}, 3, 2, {M, M, M}},
        SplineOdd{"length_zero", {}, 0, 3, {}}, SplineOdd{"length_negative", {}, -4, 3, {}},
        // Knots need not be at the ends: outside them nothing is written.
        SplineOdd{"inner_knots", {M, 1, M, 1, M}, 5, 2, {M, 1, 1, 1, M}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplineOutOfDomain, FewKnotsAndRepeatedPositions) {
    const float ignored = 0;
    // Starts at 5 so that the zero expected below must really have been written.
    std::vector<float> y2{5.0f};
    int k = 1;
    const int pos1 = 3;
    const float val1 = 2;
    spline_(&pos1, &val1, &k, &ignored, &ignored, y2.data());
    EXPECT_EQ(y2[0], 0.0f);
    for (int bad : {0, -1})
        spline_(nullptr, nullptr, &bad, &ignored, &ignored, nullptr);
    // Position 2 occurs twice, so one gap is zero and a division by it gives infinity or NaN in
    // floating point.
    const std::vector<int> pos{1, 2, 2, 3};
    const std::vector<float> val{0, 1, 2, 0};
    std::vector<float> out(4);
    k = 4;
    spline_(pos.data(), val.data(), &k, &ignored, &ignored, out.data());
    EXPECT_EQ(out[3], 0.0f); // the rest is infinite or NaN
}

} // namespace
