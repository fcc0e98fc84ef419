// The analytic signal against the periodic Hilbert transform written as a
// convolution, summed directly in long double, and against tones.
#include "common/analytic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using geomodes::AnalyticSignal;
using geomodes::Padding;

const long double pi_l = 3.141592653589793238462643383279502884L;

// H(x)[k] = sum_j g[(k - j) mod n] x[j] with g[m] = (2/n) sum_{f=1}^{(n-1)/2}
// sin(2 pi f m / n): the spectral rule (-i sign f, 0 at f = 0 and n/2) in
// the time domain.
std::vector<double> direct_hilbert(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<long double> g(n, 0.0L);
    for (std::size_t m = 0; m < n; ++m)
        for (std::size_t f = 1; f <= (n - 1) / 2; ++f)
            g[m] += 2.0L / n * std::sin(2 * pi_l * (long double)(f * m % n) / n);
    std::vector<double> h(n);
    for (std::size_t k = 0; k < n; ++k) {
        long double s = 0;
        for (std::size_t j = 0; j < n; ++j)
            s += g[(k + n - j) % n] * x[j];
        h[k] = double(s);
    }
    return h;
}

TEST(AnalyticSignal, UnpaddedMatchesDirectConvolution) {
    // Even, odd, prime and 2-3-5-smooth lengths; one sample.
    for (std::size_t n : {1u, 2u, 7u, 30u, 31u, 64u, 97u}) {
        std::mt19937_64 rng(n);
        std::normal_distribution<double> normal;
        std::vector<double> x(n);
        for (double& v : x)
            v = normal(rng);
        const std::vector<double> want = direct_hilbert(x);

        AnalyticSignal analytic(n, Padding::none);
        EXPECT_EQ(analytic.fft_length(), n);
        // Strided input and output, as a column of a field.
        std::vector<double> column(3 * n), h(2 * n);
        for (std::size_t k = 0; k < n; ++k)
            column[3 * k] = x[k];
        analytic.hilbert(column.data(), 3, h.data(), 2);
        std::vector<std::complex<double>> z(n);
        analytic(column.data(), 3, z.data());
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(h[2 * k], want[k], 1e-13) << "n " << n << " k " << k;
            EXPECT_EQ(z[k].real(), x[k]);
            EXPECT_EQ(z[k].imag(), h[2 * k]);
        }
    }
}

TEST(AnalyticSignal, TonesOfWholeCyclesGiveTheirQuadrature) {
    struct Case {
        std::size_t n;
        Padding padding;
        double tolerance; // on the middle 80 %
    };
    for (const Case c : {Case{200, Padding::none, 1e-13}, Case{201, Padding::none, 1e-13},
                         Case{2000, Padding::exp, 6e-2}}) {
        const double period = double(c.n) / 10;
        std::vector<double> x(c.n);
        for (std::size_t k = 0; k < c.n; ++k)
            x[k] = std::cos(2 * M_PI * double(k) / period + 0.3);
        AnalyticSignal analytic(c.n, c.padding);
        std::vector<double> h(c.n);
        analytic.hilbert(x.data(), 1, h.data(), 1);
        double worst = 0;
        for (std::size_t k = c.n / 10; k < c.n - c.n / 10; ++k)
            worst = std::max(worst, std::abs(h[k] - std::sin(2 * M_PI * double(k) / period + 0.3)));
        EXPECT_LT(worst, c.tolerance) << "n " << c.n;
    }
}

TEST(AnalyticSignal, PaddingTamesTheEndsOfAnIncompleteCycle) {
    // 10.5 cycles: the periodic transform sees a jump at the ends, the
    // padded one a damped continuation.
    const std::size_t n = 1000;
    const double period = double(n) / 10.5;
    std::vector<double> x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = std::cos(2 * M_PI * double(k) / period);
    auto end_error = [&](Padding padding) {
        AnalyticSignal analytic(n, padding);
        std::vector<std::complex<double>> z(n);
        analytic(x.data(), 1, z.data());
        double worst = 0;
        for (std::size_t k = 0; k < n / 20; ++k)
            worst = std::max(worst, std::abs(std::abs(z[k]) - 1.0));
        return worst;
    };
    AnalyticSignal padded(n, Padding::exp);
    EXPECT_EQ(padded.fft_length(), geomodes::smooth_length(n + 2 * 200));
    EXPECT_EQ(geomodes::smooth_length(1400), 1440u);
    EXPECT_LT(end_error(Padding::exp), 0.5 * end_error(Padding::none));
}

TEST(AnalyticSignal, TransposeIsTheAdjointOfTheTransform) {
    // sum y H(x) = sum x H^T(y), H^T built from the transform of the unit
    // vectors, for both paddings, strided, at lengths that leave the
    // padding short of, and at, its e-folds.
    struct Case {
        std::size_t n;
        Padding padding;
        double decay;
    };
    for (const Case c :
         {Case{1, Padding::exp, 0.01}, Case{2, Padding::exp, 0.3}, Case{37, Padding::none, 0.01},
          Case{37, Padding::exp, 0.05}, Case{120, Padding::exp, 0.01}}) {
        AnalyticSignal analytic(c.n, c.padding, c.decay);
        const std::size_t n = c.n;
        std::vector<double> matrix(n * n), unit(n, 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            unit[j] = 1.0;
            analytic.hilbert(unit.data(), 1, matrix.data() + j * n, 1);
            unit[j] = 0.0;
        }
        std::mt19937_64 rng(n);
        std::normal_distribution<double> normal;
        std::vector<double> y(2 * n), g(3 * n);
        for (double& v : y)
            v = normal(rng);
        analytic.hilbert_transpose(y.data(), 2, g.data(), 3);
        for (std::size_t k = 0; k < n; ++k) {
            long double want = 0;
            for (std::size_t i = 0; i < n; ++i)
                want += (long double)matrix[i + k * n] * y[2 * i];
            EXPECT_NEAR(g[3 * k], double(want), 1e-13) << "n " << n << " k " << k;
        }
    }
}

} // namespace
