// The analytic signal x + i·H(x) of real series, through the FFT.
//
// H(x) is taken by the spectral rule: the transform of the series is kept at
// frequency 0 (and at N/2 for even N), doubled at positive frequencies and
// cleared at negative ones, and transformed back. The real part is x itself,
// not its round trip through the transform.
//
// Ends: the transform takes the series as periodic, so a series whose ends
// differ gets a spurious phase near them.
//   Padding::none  transforms exactly the n samples: exact for series of
//                  whole cycles (the rule of scipy.signal.hilbert).
//   Padding::exp   continues each end by its end value damped by
//                  exp(-j / (decay n)) at j samples past it, over 20 e-folds
//                  (at most n - 1 samples), then zeros up to a length whose
//                  prime factors are 2, 3 and 5. The default decay 0.01
//                  falls by e every hundredth of the record; larger decays
//                  damp more slowly and leave more of the ends' jump.
//
// Hazards: kissfft allocates with new, so constructing an AnalyticSignal
// may throw std::bad_alloc and needs the C++ runtime: entry points catch it
// and return their allocation status, and the object modules that must link
// into C and Fortran programs do not use this header. One object per
// thread: operator() writes the object's scratch. Lengths with large prime
// factors are slow under Padding::none (kissfft has no Bluestein step).
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_COMMON_ANALYTIC_HPP
#define GEOMODES_COMMON_ANALYTIC_HPP

#include <cmath>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

namespace geomodes {
namespace {

// kissfft's class, of internal linkage here: its instances are no symbols
// of the libraries, to clash with a caller's own kissfft. Its standard
// headers are included above, outside the namespace.
#include <kissfft/kissfft.hh>

enum class Padding { none, exp };

constexpr double default_decay = 0.01;
// The extension's length in e-folds of its damping.
constexpr double extension_efolds = 20;

// The least m >= n whose only prime factors are 2, 3 and 5.
inline std::size_t smooth_length(std::size_t n) {
    for (std::size_t m = n < 1 ? 1 : n;; ++m) {
        std::size_t r = m;
        for (std::size_t p : {2, 3, 5})
            while (r % p == 0)
                r /= p;
        if (r == 1) return m;
    }
}

class AnalyticSignal {
  public:
    using cpx = std::complex<double>;

    // Series of n >= 1 samples; decay > 0 (Padding::exp only).
    AnalyticSignal(std::size_t n, Padding padding, double decay = default_decay)
        : n_(n), pad_(padding == Padding::exp ? extension(n, decay) : 0),
          fft_n_(padding == Padding::exp ? smooth_length(n + 2 * pad_) : n),
          forward_(fft_n_, false), inverse_(fft_n_, true), time_(fft_n_), freq_(fft_n_),
          damping_(pad_) {
        for (std::size_t j = 1; j <= pad_; ++j)
            damping_[j - 1] = std::exp(-double(j) / (decay * double(n)));
    }

    std::size_t length() const { return n_; }
    // Samples transformed per series: n, or n plus the padding rounded up.
    std::size_t fft_length() const { return fft_n_; }

    // h[k * hstride] = H(x)[k] for the n samples x[k * xstride].
    void hilbert(const double* x, std::ptrdiff_t xstride, double* h, std::ptrdiff_t hstride) {
        transform(x, xstride);
        for (std::size_t k = 0; k < n_; ++k)
            h[std::ptrdiff_t(k) * hstride] = time_[pad_ + k].imag();
    }

    // z[k] = x[k] + i H(x)[k] for the n samples x[k * xstride].
    void operator()(const double* x, std::ptrdiff_t xstride, cpx* z) {
        transform(x, xstride);
        for (std::size_t k = 0; k < n_; ++k)
            z[k] = cpx(x[std::ptrdiff_t(k) * xstride], time_[pad_ + k].imag());
    }

    // g[k * gstride] = (H^T y)[k], H the map x -> H(x) of hilbert() as an
    // n x n matrix: sum_k y[k] H(x)[k] = sum_k x[k] (H^T y)[k] for every x.
    // H = S P E: E continues the series (Padding::exp), P is the periodic
    // transform of the padded length, antisymmetric, and S keeps the
    // series' own samples; so H^T y = -E^T P S^T y.
    void hilbert_transpose(const double* y, std::ptrdiff_t ystride, double* g,
                           std::ptrdiff_t gstride) {
        const std::size_t n = n_, p = pad_, m = fft_n_;
        for (std::size_t k = 0; k < m; ++k)
            time_[k] = 0.0;
        for (std::size_t k = 0; k < n; ++k)
            time_[p + k] = y[std::ptrdiff_t(k) * ystride];
        spectral(0, m);
        double first = 0.0, last = 0.0;
        for (std::size_t j = 1; j <= p; ++j) {
            first += time_[p - j].imag() * damping_[j - 1];
            last += time_[p + n - 1 + j].imag() * damping_[j - 1];
        }
        for (std::size_t k = 0; k < n; ++k) {
            double v = time_[p + k].imag();
            if (k == 0) v += first;
            if (k + 1 == n) v += last;
            g[std::ptrdiff_t(k) * gstride] = -v;
        }
    }

  private:
    static std::size_t extension(std::size_t n, double decay) {
        const double efolds = std::ceil(extension_efolds * decay * double(n));
        return n < 2 ? 0 : efolds < double(n - 1) ? std::size_t(efolds) : n - 1;
    }

    // Leaves the analytic signal of the padded series in time_; the series'
    // own samples are time_[pad_, pad_ + n).
    void transform(const double* x, std::ptrdiff_t xstride) {
        const std::size_t n = n_, p = pad_, m = fft_n_;
        auto at = [&](std::size_t k) { return x[std::ptrdiff_t(k) * xstride]; };
        for (std::size_t k = 0; k < n; ++k)
            time_[p + k] = at(k);
        for (std::size_t j = 1; j <= p; ++j) {
            time_[p - j] = at(0) * damping_[j - 1];
            time_[p + n - 1 + j] = at(n - 1) * damping_[j - 1];
        }
        for (std::size_t k = n + 2 * p; k < m; ++k)
            time_[k] = 0.0;
        spectral(p, p + n);
    }

    // time_ <- the analytic signal of the periodic series in time_, scaled
    // over [lo, hi) only.
    void spectral(std::size_t lo, std::size_t hi) {
        const std::size_t m = fft_n_;
        forward_.transform(time_.data(), freq_.data());
        // Positive frequencies doubled, negative ones cleared; 0 and, for
        // even m, m/2 kept.
        const std::size_t half = (m + 1) / 2;
        for (std::size_t k = 1; k < half; ++k)
            freq_[k] *= 2.0;
        for (std::size_t k = m / 2 + 1; k < m; ++k)
            freq_[k] = 0.0;
        inverse_.transform(freq_.data(), time_.data());
        const double scale = 1.0 / double(m);
        for (std::size_t k = lo; k < hi; ++k)
            time_[k] *= scale;
    }

    std::size_t n_, pad_, fft_n_;
    kissfft<double> forward_, inverse_;
    std::vector<cpx> time_, freq_;
    std::vector<double> damping_;
};

} // namespace
} // namespace geomodes

#endif
