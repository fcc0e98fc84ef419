// The Hilbert spectral analysis and the significance statistics of the EEMD
// library: worked values, signals of known law and the statuses.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "eemd/eemd_core.h"

namespace {

// Tests the spectral analysis on modes whose amplitude and frequency are known in advance, and the
// significance statistics on numbers small enough to work out by hand. The Hilbert struct owns the
// six output arrays of one analysis and hands them to the library in a single call. Modes are
// stored one after another, while the spectrum holds all bins of one time step together. Refused
// calls are recognised by the returned status and by the fill value -7 still being in place.
constexpr double pi = 3.14159265358979323846;

struct Hilbert {
    explicit Hilbert(int n, int m, int nbins)
        : amplitude(std::size_t(n * m), -7.0), frequency(amplitude),
          spectrum(std::size_t(n * nbins), -7.0), marginal(std::size_t(nbins), -7.0),
          by_extrema(std::size_t(m), -7.0), by_energy(by_extrema) {}
    // The constructor fixes the buffer sizes and this call passes its own n, m and nbins, so a
    // call that is meant to succeed must use the constructor's values.
    int run(const float* x, int n, int m, double dt, int nbins) {
        return geomodes_hilbert_spectrum(x, n, m, dt, nbins, amplitude.data(), frequency.data(),
                                         spectrum.data(), marginal.data(), by_extrema.data(),
                                         by_energy.data());
    }
    // Members are initialised in this order, whatever the constructor's list says. frequency
    // copies amplitude and by_energy copies by_extrema, so each source has to be declared first.
    std::vector<double> amplitude, frequency, spectrum, marginal, by_extrema, by_energy;
};

// An amplitude- and frequency-modulated mode whose laws are known: over the
// middle of the record, the analysis gives them back.
TEST(HilbertSpectrum, FollowsTheLawsOfAnAmFmMode) {
    const int n = 8000, nbins = 40;
    const double dt = 0.5;
    std::vector<float> x(n);
    // Swings between 0.6 and 1.4 over 4000 samples, slowly compared with the carrier of about 40
    // samples, so that amplitude and phase can be told apart.
    auto amp = [&](int t) { return 1.0 + 0.4 * std::cos(2 * pi * t / 4000.0); };
    // Phase 2 pi (t/40 + 3 sin(2 pi t/2000)/...): frequency 1/40 + 0.005 cos.
    auto freq = [&](int t) { return (1.0 / 40 + 0.005 * std::cos(2 * pi * t / 2000.0)) / dt; };
    // The derivative of this phase in t is 1/40 + 0.005 cos(2 pi t / 2000) cycles per sample.
    // Divided by dt that is freq, which runs from 0.04 to 0.06.
    for (int t = 0; t < n; ++t)
        x[t] =
            float(amp(t) *
                  std::sin(2 * pi *
                           (t / 40.0 + 0.005 * 2000.0 / (2 * pi) * std::sin(2 * pi * t / 2000.0))));
    Hilbert h(n, 1, nbins);
    ASSERT_EQ(h.run(x.data(), n, 1, dt, nbins), GEOMODES_EEMD_SUCCESS);
    // Leaves out a tenth of the record at each end, where the analysis has samples on one side
    // only and follows the laws less closely.
    for (int t = n / 10; t < n - n / 10; ++t) {
        EXPECT_NEAR(h.amplitude[t], amp(t), 0.01 * amp(t)) << t;
        EXPECT_NEAR(h.frequency[t], freq(t), 0.01 * freq(t)) << t;
    }
    // Each step's squared amplitude lands in the bin of its frequency, and
    // the marginal is the spectrum summed over time.
    const double width = 1.0 / (2 * dt * nbins);
    double total = 0;
    for (int t = 0; t < n; ++t) {
        // The bin comes from the frequency the library returned and not from the law, so the check
        // also holds near the ends of the record.
        const int bin = int(h.frequency[t] / width);
        for (int b = 0; b < nbins; ++b)
            EXPECT_EQ(h.spectrum[t * nbins + b], b == bin ? h.amplitude[t] * h.amplitude[t] : 0.0);
        total += h.amplitude[t] * h.amplitude[t];
    }
    double marginal = 0;
    for (double v : h.marginal)
        marginal += v;
    // The sum over time carries the step dt as its weight, hence the factor on total.
    EXPECT_NEAR(marginal, total * dt, 1e-9 * total);
    // Both mean periods are in units of time: 40 samples of 0.5 make 20.
    EXPECT_NEAR(h.by_extrema[0], 40 * dt, 0.01 * 40 * dt);
    EXPECT_NEAR(h.by_energy[0], 40 * dt, 0.01 * 40 * dt);
}

TEST(HilbertSpectrum, ZeroModeHasNoFrequency) {
    const int n = 50;
    std::vector<float> x(2 * n, 0.0f);
    // Fills the second mode, which starts at element n. The first mode stays zero.
    for (int t = 0; t < n; ++t)
        x[n + t] = float(std::sin(2 * pi * t / 10.0));
    Hilbert h(n, 2, 5);
    ASSERT_EQ(h.run(x.data(), n, 2, 1.0, 5), GEOMODES_EEMD_SUCCESS);
    EXPECT_EQ(h.amplitude[0], 0.0);
    EXPECT_TRUE(std::isnan(h.frequency[0]));
    // No maximum means a division of the record length by zero, hence an infinite period. The
    // energy-weighted one has no energy to weigh and is NaN.
    EXPECT_TRUE(std::isinf(h.by_extrema[0]));
    EXPECT_TRUE(std::isnan(h.by_energy[0]));
    // Five crests in 50 samples of step 1 give exactly 10.
    EXPECT_DOUBLE_EQ(h.by_extrema[1], 10.0);
    // The middle of the second mode, away from the ends, with one cycle in 10 samples.
    EXPECT_NEAR(h.frequency[n + n / 2], 0.1, 1e-6);
}

TEST(HilbertSpectrum, RefusesBadArgumentsWritingNothing) {
    const int n = 20;
    std::vector<float> x(n, 1.0f), bad(x);
    bad[7] = std::nanf("");
    struct Case {
        const char* what;
        const float* x;
        int n, m;
        double dt;
        int nbins, status;
    } cases[] = {
        {"short", x.data(), 1, 1, 1.0, 4, GEOMODES_EEMD_ERR_LENGTH},
        {"null", nullptr, n, 1, 1.0, 4, GEOMODES_EEMD_ERR_NULL},
        {"modes", x.data(), n, -1, 1.0, 4, GEOMODES_EEMD_ERR_MODE_COUNT},
        {"dt 0", x.data(), n, 1, 0.0, 4, GEOMODES_EEMD_ERR_TIME_STEP},
        {"dt < 0", x.data(), n, 1, -1.0, 4, GEOMODES_EEMD_ERR_TIME_STEP},
        {"dt NaN", x.data(), n, 1, std::nan(""), 4, GEOMODES_EEMD_ERR_TIME_STEP},
        {"dt inf", x.data(), n, 1, HUGE_VAL, 4, GEOMODES_EEMD_ERR_TIME_STEP},
        {"bins", x.data(), n, 1, 1.0, 0, GEOMODES_EEMD_ERR_BINS},
        {"NaN", bad.data(), n, 1, 1.0, 4, GEOMODES_EEMD_ERR_SAMPLE},
    };
    // A new Hilbert for each row, so the fill value found afterwards cannot be left over from an
    // earlier call.
    for (const Case& c : cases) {
        Hilbert h(n, 1, 4);
        EXPECT_EQ(h.run(c.x, c.n, c.m, c.dt, c.nbins), c.status) << c.what;
        EXPECT_EQ(h.amplitude[0], -7.0) << c.what;
        EXPECT_EQ(h.marginal[0], -7.0) << c.what;
    }
}

TEST(Significance, WorkedExample) {
    // Two modes, three trials; trial j's energies (E1, E2) in columns.
    const double trial_energy[] = {1.0, 0.5, 2.0, 0.5, 4.0, 1.0};
    // Pairs in the same order as the energies. The 0 means that mode 2 of the last trial has no
    // maximum and therefore no period.
    const int trial_maxima[] = {20, 5, 20, 4, 20, 0};
    const double energy[] = {1.0, 0.4};
    const int maxima[] = {10, 5};
    double calibrated[2], period[2], p[2], null_period[2], null_energy[2], q[8];
    ASSERT_EQ(geomodes_significance(2, 3, 100, 2.0, energy, maxima, trial_energy, trial_maxima,
                                    calibrated, period, p, null_period, null_energy, q),
              GEOMODES_EEMD_SUCCESS);
    const double mean1 = 7.0 / 3.0; // trials' mean mode-1 energy
    EXPECT_DOUBLE_EQ(calibrated[0], mean1);
    // The series is scaled so that its first mode matches the trials' mean. The factor is mean1 /
    // 1.0, applied to 0.4.
    EXPECT_DOUBLE_EQ(calibrated[1], 0.4 * mean1);
    // The record lasts 100 * 2.0 = 200, so 10 maxima give a period of 20 and 5 give 40.
    EXPECT_DOUBLE_EQ(period[0], 20.0);
    EXPECT_DOUBLE_EQ(period[1], 40.0);
    // Mode 1 sets the scale, so its ratio to itself is 1 in every trial and there is nothing to
    // test.
    EXPECT_TRUE(std::isnan(p[0]));
    // Ratios E2/E1 of the trials 0.5, 0.25, 0.25: one at least 0.4.
    EXPECT_DOUBLE_EQ(p[1], 2.0 / 4.0);
    // A mean of logarithms over two trials only, since the third has no maximum in mode 2.
    EXPECT_NEAR(null_period[1], (std::log(200.0 / 5) + std::log(200.0 / 4)) / 2, 1e-14);
    EXPECT_NEAR(null_energy[1], std::log(0.5 * mean1) / 3 + 2 * std::log(0.25 * mean1) / 3, 1e-14);
    // Quantiles between order statistics 0.25, 0.25, 0.5 at 2q.
    EXPECT_NEAR(q[4 + 0], std::log(0.25 * mean1), 1e-14);
    // Each mode has four quantiles, so those of mode 2 start at q[4]. For 0.95 the position is
    // 1.9, nine tenths of the way from the second value, 0.25, to the third, 0.5.
    EXPECT_NEAR(q[4 + 2], std::log((0.25 + 0.9 * 0.25) * mean1), 1e-14);
    EXPECT_NEAR(q[4 + 3], std::log((0.25 + 0.98 * 0.25) * mean1), 1e-14);
    // A series as energetic as the weakest trials is not significant at all.
    const double weak[] = {2.0, 0.5};
    // The ratio is 0.5 / 2.0 = 0.25, which all three trials reach, so p is (3 + 1) / (3 + 1).
    ASSERT_EQ(geomodes_significance(2, 3, 100, 2.0, weak, maxima, trial_energy, trial_maxima,
                                    calibrated, period, p, null_period, null_energy, q),
              GEOMODES_EEMD_SUCCESS);
    EXPECT_DOUBLE_EQ(p[1], 1.0);
    EXPECT_EQ(geomodes_significance(2, 0, 100, 2.0, weak, maxima, trial_energy, trial_maxima,
                                    calibrated, period, p, null_period, null_energy, q),
              GEOMODES_EEMD_ERR_SERIES_COUNT);
    EXPECT_EQ(geomodes_significance(2, 3, 100, 0.0, weak, maxima, trial_energy, trial_maxima,
                                    calibrated, period, p, null_period, null_energy, q),
              GEOMODES_EEMD_ERR_TIME_STEP);
}

TEST(Significance, EnergyAndLag1WorkedValues) {
    // Two modes of four samples: 1, 2, 3, 4 and 0, 3, -1, 0. Energies are mean squares, (1 + 4 + 9
    // + 16) / 4 and (9 + 1) / 4.
    const float x[] = {1, 2, 3, 4, 0, 3, -1, 0};
    double energy[2], r;
    int maxima[2];
    ASSERT_EQ(geomodes_mode_energy(x, 4, 2, energy, maxima), GEOMODES_EEMD_SUCCESS);
    EXPECT_DOUBLE_EQ(energy[0], 30.0 / 4);
    EXPECT_DOUBLE_EQ(energy[1], 10.0 / 4);
    // The rising mode has its largest value at the end, and ends do not count as maxima. In the
    // second mode the 3 is the only one.
    EXPECT_EQ(maxima[0], 0);
    EXPECT_EQ(maxima[1], 1);
    EXPECT_EQ(geomodes_mode_energy(x, 4, 2, nullptr, maxima), GEOMODES_EEMD_ERR_NULL);
    // Deviations -1.5 -0.5 0.5 1.5: lagged products 1.25 over squares 5.
    ASSERT_EQ(geomodes_lag1(x, 4, &r), GEOMODES_EEMD_SUCCESS);
    EXPECT_DOUBLE_EQ(r, 0.25);
}

// The trials' noise has the law asked for: unit variance and the lag-1
// coefficient, within the sampling error of 20 000 samples.
TEST(Significance, NoiseSeriesHaveTheirLaw) {
    const int n = 20000;
    std::vector<float> x(2 * std::size_t(n));
    const int seeds[] = {-3, -4};
    // White noise first, then noise in which neighbouring samples are correlated. Correlation
    // makes the variance estimate less certain, and the bound of 0.06 leaves room for that.
    for (double lag1 : {0.0, 0.7}) {
        ASSERT_EQ(geomodes_noise_series(n, 2, lag1, seeds, x.data()), GEOMODES_EEMD_SUCCESS);
        for (int j = 0; j < 2; ++j) {
            double r, square = 0;
            for (int t = 0; t < n; ++t)
                square += double(x[j * n + t]) * x[j * n + t];
            ASSERT_EQ(geomodes_lag1(x.data() + j * n, n, &r), GEOMODES_EEMD_SUCCESS);
            EXPECT_NEAR(r, lag1, 0.03);
            EXPECT_NEAR(square / n, 1.0, 0.06);
        }
        // Different seeds must give different series.
        EXPECT_NE(x[0], x[n]);
    }
    // At a coefficient of 1 the noise has no stationary law with finite variance, so it is
    // refused. NaN has to be refused as well, although it compares false with every bound.
    EXPECT_EQ(geomodes_noise_series(n, 2, 1.0, seeds, x.data()), GEOMODES_EEMD_ERR_LAG1);
    EXPECT_EQ(geomodes_noise_series(n, 2, std::nan(""), seeds, x.data()), GEOMODES_EEMD_ERR_LAG1);
}

} // namespace
