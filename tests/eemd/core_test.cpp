// The EEMD core: its bits against eemd_ in a fresh process and against the
// independent reference, its status for every argument outside the domain
// and for an allocation failure, and physical properties of its modes.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

#include "eemd/eemd.h"
#include "eemd/eemd_core.h"
#include "support/child.hpp"
#include "support/text.hpp"
#include "reference.hpp"

namespace {

std::uint32_t bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// A tone plus white noise: irregular extrema everywhere.
std::vector<float> noisy_tone(int n, std::uint32_t lcg) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        x[i] = std::sin(0.07f * static_cast<float>(i)) +
               0.3f * (static_cast<float>(lcg >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

std::string temp_path(const char* tag) {
    return ::testing::TempDir() + "eemd_core_" + tag + "_" + std::to_string(getpid());
}

// eemd_ run by a program of its own; the modes and then the seed it left.
std::vector<float> fresh_process_eemd(const std::vector<float>& x, int m, int trials, float ratio,
                                      int seed, int& seed_after) {
    const std::string in = temp_path("in"), out = temp_path("out");
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()),
               static_cast<std::streamsize>(x.size() * sizeof(float)));
    char ratio_text[32];
    std::snprintf(ratio_text, sizeof ratio_text, "%a", static_cast<double>(ratio));
    const std::string command = std::string(EEMD_FRESH) + " " + std::to_string(x.size()) + " " +
                                std::to_string(m) + " " + std::to_string(trials) + " " +
                                ratio_text + " " + std::to_string(seed) + " " + in + " " + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<float> modes(x.size() * static_cast<std::size_t>(m + 2));
    std::ifstream file(out, std::ios::binary);
    file.read(reinterpret_cast<char*>(modes.data()),
              static_cast<std::streamsize>(modes.size() * sizeof(float)));
    file.read(reinterpret_cast<char*>(&seed_after), sizeof seed_after);
    EXPECT_TRUE(file.good());
    std::remove(in.c_str());
    std::remove(out.c_str());
    return modes;
}

struct BitsCase {
    const char* name;
    int n, m, trials;
    float ratio;
    int seed;
    // Maxima of 9.9e29 and 5e29 at positions 3 and 5: the line through
    // them moves the first knot into the marker range, where it stops being
    // a knot. The reference keeps it, so only eemd_ applies.
    bool steep_start = false;
};
void PrintTo(const BitsCase& r, std::ostream* os) {
    *os << r.name;
}

class CoreBits : public ::testing::TestWithParam<BitsCase> {};

// A positive seed draws from the start state, so only a fresh process (or
// a fresh reference generator) shows that a new object starts there.
TEST_P(CoreBits, SameAsEemdInAFreshProcessAndTheReference) {
    const BitsCase& r = GetParam();
    std::vector<float> x = noisy_tone(r.n, 77u + static_cast<std::uint32_t>(r.n));
    if (r.steep_start) {
        const float start[] = {0.0f, 0.0f, 9.9e29f, 0.0f, 5.0e29f, 0.0f};
        std::copy(std::begin(start), std::end(start), x.begin());
    }
    geomodes_noise noise;
    geomodes_noise_init(&noise, r.seed);
    std::vector<float> modes(x.size() * static_cast<std::size_t>(r.m + 2), -7.0f);
    ASSERT_EQ(geomodes_eemd(x.data(), r.n, r.ratio, r.trials, r.m, &noise, modes.data()),
              GEOMODES_EEMD_SUCCESS);

    int fresh_seed = 0;
    const std::vector<float> fresh =
        fresh_process_eemd(x, r.m, r.trials, r.ratio, r.seed, fresh_seed);
    int ref_seed = r.seed;
    reference::Ran2 gen;
    const auto ref = reference::eemd(x, r.ratio, r.trials, r.m, ref_seed, gen);
    EXPECT_EQ(noise.seed, fresh_seed);
    EXPECT_EQ(noise.seed, ref_seed);
    for (int col = 0; col < r.m + 2; ++col)
        for (int i = 0; i < r.n; ++i) {
            const float got = modes[static_cast<std::size_t>(col) * r.n + i];
            ASSERT_EQ(bits(got), bits(fresh[static_cast<std::size_t>(col) * r.n + i]))
                << "column " << col + 1 << " row " << i + 1;
            if (!r.steep_start) {
                ASSERT_EQ(bits(got), bits(ref[col][i])) << "column " << col + 1 << " row " << i + 1;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Runs, CoreBits,
                         ::testing::Values(BitsCase{"positive_seed", 400, 5, 4, 0.2f, 3471},
                                           BitsCase{"negative_seed", 300, 4, 3, 0.3f, -11},
                                           BitsCase{"seed_zero", 64, 2, 5, 0.25f, 0},
                                           BitsCase{"plain_emd", 500, 7, 1, 0.2f, 5},
                                           BitsCase{"two_samples", 2, 3, 3, 0.2f, 9},
                                           BitsCase{"no_modes", 100, 0, 2, 0.1f, 123},
                                           BitsCase{"end_knot_marker", 300, 4, 1, 0.2f, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The generator alone: a new object draws what a fresh reference draws,
// and two objects never disturb each other.
TEST(CoreNoise, ObjectsStartFreshAndStayApart) {
    for (int seed : {1, 3471, 2147483647, 0, -1, -5, -2147483647 - 1}) {
        geomodes_noise a, b;
        geomodes_noise_init(&a, seed);
        geomodes_noise_init(&b, seed);
        reference::Ran2 gen;
        int ref_seed = seed;
        for (int draw = 0; draw < 100; ++draw) {
            const float u = geomodes_ran2(&a);
            ASSERT_EQ(bits(u), bits(gen.next(ref_seed))) << seed << " draw " << draw;
            ASSERT_EQ(a.seed, ref_seed);
            geomodes_gasdev(&b); // b advances twice as fast, a is untouched by it
        }
        reference::Ran2 gen_b;
        int seed_b = seed;
        geomodes_noise_init(&b, seed);
        for (int draw = 0; draw < 50; ++draw)
            ASSERT_EQ(bits(geomodes_gasdev(&b)), bits(gen_b.normal(seed_b))) << seed;
    }
}

// Every argument outside the domain: its status, nothing written, the
// generator not advanced.
struct BadCall {
    const char* name;
    int n;
    bool null_series, null_modes, null_noise;
    float ratio;
    int trials, m;
    float bad_sample; // put at index 1 when not 0
    int status;
};
void PrintTo(const BadCall& c, std::ostream* os) {
    *os << c.name;
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

class CoreStatus : public ::testing::TestWithParam<BadCall> {};

TEST_P(CoreStatus, DocumentedStatusNothingWritten) {
    const BadCall& c = GetParam();
    std::vector<float> x = noisy_tone(8, 5u);
    if (c.bad_sample != 0.0f) x[1] = c.bad_sample;
    std::vector<float> modes(8 * 10, -7.0f);
    geomodes_noise noise;
    geomodes_noise_init(&noise, -3);
    const geomodes_noise before = noise;
    const int status =
        geomodes_eemd(c.null_series ? nullptr : x.data(), c.n, c.ratio, c.trials, c.m,
                      c.null_noise ? nullptr : &noise, c.null_modes ? nullptr : modes.data());
    EXPECT_EQ(status, c.status);
    for (float v : modes)
        ASSERT_EQ(v, -7.0f);
    EXPECT_EQ(noise.seed, before.seed);
    EXPECT_EQ(noise.idum2, before.idum2);
}

INSTANTIATE_TEST_SUITE_P(
    BadArguments, CoreStatus,
    ::testing::Values(
        BadCall{"n_one", 1, false, false, false, 0.2f, 3, 2, 0.0f, GEOMODES_EEMD_ERR_LENGTH},
        BadCall{"n_zero", 0, false, false, false, 0.2f, 3, 2, 0.0f, GEOMODES_EEMD_ERR_LENGTH},
        BadCall{"n_negative", -4, false, false, false, 0.2f, 3, 2, 0.0f, GEOMODES_EEMD_ERR_LENGTH},
        // The length is checked first, before any pointer.
        BadCall{"n_one_and_nulls", 1, true, true, true, 0.2f, 3, 2, 0.0f, GEOMODES_EEMD_ERR_LENGTH},
        BadCall{"null_series", 8, true, false, false, 0.2f, 3, 2, 0.0f, GEOMODES_EEMD_ERR_NULL},
        BadCall{"null_modes", 8, false, true, false, 0.2f, 3, 2, 0.0f, GEOMODES_EEMD_ERR_NULL},
        BadCall{"null_noise", 8, false, false, true, 0.2f, 3, 2, 0.0f, GEOMODES_EEMD_ERR_NULL},
        BadCall{"ratio_negative", 8, false, false, false, -0.1f, 3, 2, 0.0f,
                GEOMODES_EEMD_ERR_NOISE_RATIO},
        BadCall{"ratio_infinite", 8, false, false, false, inf, 3, 2, 0.0f,
                GEOMODES_EEMD_ERR_NOISE_RATIO},
        BadCall{"ratio_nan", 8, false, false, false, nan, 1, 2, 0.0f,
                GEOMODES_EEMD_ERR_NOISE_RATIO},
        BadCall{"ensemble_zero", 8, false, false, true, 0.2f, 0, 2, 0.0f,
                GEOMODES_EEMD_ERR_ENSEMBLE},
        BadCall{"ensemble_negative", 8, false, false, false, 0.2f, -2, 2, 0.0f,
                GEOMODES_EEMD_ERR_ENSEMBLE},
        BadCall{"mode_count_negative", 8, false, false, false, 0.2f, 3, -1, 0.0f,
                GEOMODES_EEMD_ERR_MODE_COUNT},
        BadCall{"sample_nan", 8, false, false, false, 0.2f, 3, 2, nan, GEOMODES_EEMD_ERR_SAMPLE},
        BadCall{"sample_infinite", 8, false, false, false, 0.2f, 3, 2, inf,
                GEOMODES_EEMD_ERR_SAMPLE},
        BadCall{"sample_minus_infinite", 8, false, false, false, 0.2f, 3, 2, -inf,
                GEOMODES_EEMD_ERR_SAMPLE},
        BadCall{"sample_marker", 8, false, false, false, 0.2f, 3, 2, 1.0e30f,
                GEOMODES_EEMD_ERR_SAMPLE}),
    [](const auto& info) { return std::string(info.param.name); });

// Edges of the domain that are accepted.
TEST(CoreStatus, NoNoiseObjectNeededWithoutNoise) {
    const std::vector<float> x = noisy_tone(50, 8u);
    std::vector<float> modes(50 * 4);
    ASSERT_EQ(geomodes_eemd(x.data(), 50, 0.2f, 1, 2, nullptr, modes.data()),
              GEOMODES_EEMD_SUCCESS);
    // Plain EMD: column 1 is the series itself.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(bits(modes[i]), bits(x[i]));
}

// Noise that pushes a sample into the marker range: status 1, every entry
// NaN, as eemd_ gives it.
TEST(CoreStatus, NoisySampleInTheMarkerRange) {
    std::vector<float> x(16);
    for (int i = 0; i < 16; ++i)
        x[i] = (i % 2) * 1.0e18f;
    std::vector<float> modes(16 * 4, -7.0f);
    geomodes_noise noise;
    geomodes_noise_init(&noise, -1);
    ASSERT_EQ(geomodes_eemd(x.data(), 16, 1.0e13f, 3, 2, &noise, modes.data()),
              GEOMODES_EEMD_ERR_NOISY_SAMPLE);
    for (float v : modes)
        ASSERT_TRUE(std::isnan(v));
}

// Under an address-space limit the core returns its status and the process
// goes on, where eemd_ stops with its line. In a child, so the limit stays
// there. The sanitizers reserve far more address space than any limit
// would leave.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

void limit_address_space(std::size_t headroom) {
    std::size_t pages = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%zu", &pages), 1);
    std::fclose(f);
    const rlimit limit{pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom,
                       RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}

TEST(CoreStatus, AllocationFailureReturnsWhereEemdStops) {
    if (sanitized) GTEST_SKIP() << "address-space limits do not suit the sanitizers";
    // Work storage for 8M samples is far beyond the headroom.
    constexpr int n = 8 << 20, m = 0;
    const std::vector<float> x = noisy_tone(n, 3u);
    std::vector<float> modes(static_cast<std::size_t>(n) * (m + 2), -7.0f);
    using geomodes::testing::run_captured;
    const auto core = run_captured([&] {
        limit_address_space(32 << 20);
        geomodes_noise noise;
        geomodes_noise_init(&noise, 1);
        std::printf("%d\n", geomodes_eemd(x.data(), n, 0.2f, 2, m, &noise, modes.data()));
    });
    EXPECT_EQ(core.status, geomodes::testing::body_returned) << core.err;
    EXPECT_EQ(core.out, std::to_string(GEOMODES_EEMD_ERR_NO_MEMORY) + "\n");

    const auto link_name = run_captured([&] {
        limit_address_space(32 << 20);
        int length = n, trials = 2, modes_wanted = m, seed = 1;
        const float ratio = 0.2f;
        eemd_(&length, x.data(), &ratio, &trials, &modes_wanted, &seed, modes.data());
    });
    EXPECT_EQ(link_name.status, 1);
    EXPECT_EQ(link_name.err, "eemd: cannot allocate work storage\n");
}

// Physical truths of the decomposition, on the core's modes.
double correlation(const float* a, const std::vector<double>& b) {
    const std::size_t n = b.size();
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= double(n);
    mb /= double(n);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// A component of a test series, and where the decomposition must put it.
struct Component {
    enum class Lands { own_mode, residue } lands;
    double offset, slope;     // a straight line ...
    double amplitude, period; // ... or a tone
    double at(int i) const {
        if (amplitude == 0.0) return offset + slope * i;
        return amplitude * std::sin(2.0 * std::numbers::pi * i / period);
    }
};
constexpr auto own_mode = Component::Lands::own_mode;
constexpr auto residue = Component::Lands::residue;

struct Physical {
    const char* name;
    int n, m, trials;
    std::vector<Component> parts;
};
void PrintTo(const Physical& p, std::ostream* os) {
    *os << p.name;
}

class CorePhysics : public ::testing::TestWithParam<Physical> {};

// Tones land in modes of their own (|r| > 0.95, no two in one mode); a
// trend lands in the residue (|r| > 0.95, within 5% of its spread).
TEST_P(CorePhysics, ComponentsLandWhereTheyBelong) {
    const Physical& p = GetParam();
    std::vector<std::vector<double>> parts;
    std::vector<float> x(static_cast<std::size_t>(p.n), 0.0f);
    for (const Component& c : p.parts) {
        std::vector<double> v(x.size());
        for (int i = 0; i < p.n; ++i)
            v[i] = c.at(i);
        parts.push_back(v);
    }
    for (int i = 0; i < p.n; ++i) {
        double s = 0;
        for (const auto& v : parts)
            s += v[i];
        x[i] = static_cast<float>(s);
    }
    std::vector<float> modes(x.size() * static_cast<std::size_t>(p.m + 2));
    geomodes_noise noise;
    geomodes_noise_init(&noise, -17);
    ASSERT_EQ(geomodes_eemd(x.data(), p.n, 0.2f, p.trials, p.m, &noise, modes.data()),
              GEOMODES_EEMD_SUCCESS);
    const auto column = [&](int k) { return modes.data() + static_cast<std::size_t>(k - 1) * p.n; };

    std::vector<int> taken;
    for (std::size_t c = 0; c < parts.size(); ++c) {
        if (p.parts[c].lands == residue) {
            const float* r = column(p.m + 2);
            EXPECT_GT(correlation(r, parts[c]), 0.95) << "part " << c;
            double dev = 0, mean = 0, spread = 0;
            for (int i = 0; i < p.n; ++i)
                mean += parts[c][i] / p.n;
            for (int i = 0; i < p.n; ++i) {
                dev += (r[i] - parts[c][i]) * (r[i] - parts[c][i]);
                spread += (parts[c][i] - mean) * (parts[c][i] - mean);
            }
            EXPECT_LT(std::sqrt(dev), 0.05 * std::sqrt(spread)) << "part " << c;
            continue;
        }
        int best = 0;
        double best_r = 0.0;
        for (int k = 2; k <= p.m + 1; ++k) {
            const double r = std::fabs(correlation(column(k), parts[c]));
            if (r > best_r) best_r = r, best = k;
        }
        EXPECT_GT(best_r, 0.95) << "part " << c << " best in column " << best;
        for (int k : taken)
            EXPECT_NE(k, best) << "part " << c << " shares column " << k;
        taken.push_back(best);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Truths, CorePhysics,
    ::testing::Values(Physical{"tones_far_apart_emd",
                               2000,
                               3,
                               1,
                               {{own_mode, 0, 0, 1.0, 7.3}, {own_mode, 0, 0, 1.0, 180.0}}},
                      Physical{"tones_far_apart_eemd",
                               2000,
                               5,
                               20,
                               {{own_mode, 0, 0, 1.0, 7.3}, {own_mode, 0, 0, 1.0, 180.0}}},
                      Physical{"tone_on_trend_emd",
                               1000,
                               3,
                               1,
                               {{residue, -1.0, 0.004, 0, 0}, {own_mode, 0, 0, 1.0, 23.0}}},
                      Physical{"tone_on_trend_eemd",
                               1000,
                               3,
                               20,
                               {{residue, -1.0, 0.004, 0, 0}, {own_mode, 0, 0, 1.0, 23.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
