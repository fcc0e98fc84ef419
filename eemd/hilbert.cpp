// Hilbert spectral analysis of modes by the normalised Hilbert transform.
//
// Library-only source: the analytic signal is kissfft's, which needs the C++
// runtime, so this never goes into the object modules that C and Fortran
// programs link.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <new>
#include <vector>

#include "common/analytic.hpp"
#include "eemd/eemd_core.h"

namespace {

// Normalisation passes before the remainder is clipped to [-1, 1].
constexpr int max_passes = 10;
constexpr double pi = 3.14159265358979323846;

// Natural cubic spline through (pos[i], val[i]), pos increasing, evaluated
// at every sample 0 .. n-1 into out. Double precision of its own: the EEMD
// spline (eemd/natural_spline.cpp) is single precision with bits that EEMD_
// fixes, so it is left as it is.
class Spline {
  public:
    void through(const std::vector<int>& pos, const std::vector<double>& val, double* out, int n) {
        const std::size_t k = pos.size();
        y2_.assign(k, 0.0);
        u_.assign(k, 0.0);
        // Tridiagonal elimination for the second derivatives, zero at both ends.
        for (std::size_t i = 1; i + 1 < k; ++i) {
            const double h0 = pos[i] - pos[i - 1], h1 = pos[i + 1] - pos[i];
            const double sig = h0 / (h0 + h1);
            const double p = sig * y2_[i - 1] + 2.0;
            y2_[i] = (sig - 1.0) / p;
            const double d = (val[i + 1] - val[i]) / h1 - (val[i] - val[i - 1]) / h0;
            u_[i] = (6.0 * d / (h0 + h1) - sig * u_[i - 1]) / p;
        }
        for (std::size_t i = k - 1; i-- > 1;)
            y2_[i] = y2_[i] * y2_[i + 1] + u_[i];
        std::size_t seg = 0;
        for (int t = 0; t < n; ++t) {
            while (seg + 2 < k && t > pos[seg + 1])
                ++seg;
            const double h = pos[seg + 1] - pos[seg];
            const double a = (pos[seg + 1] - t) / h, b = (t - pos[seg]) / h;
            out[t] = a * val[seg] + b * val[seg + 1] +
                     ((a * a * a - a) * y2_[seg] + (b * b * b - b) * y2_[seg + 1]) * h * h / 6.0;
        }
    }

  private:
    std::vector<double> y2_, u_;
};

// Everything one call needs, per mode.
struct Work {
    explicit Work(int n)
        : fm(n), env(n), z(std::size_t(n)), analytic(std::size_t(n), geomodes::Padding::none) {}
    std::vector<double> fm, env;
    std::vector<int> pos;
    std::vector<double> val;
    std::vector<std::complex<double>> z;
    Spline spline;
    geomodes::AnalyticSignal analytic;
};

// The knots of the envelope of |x|: both ends and the interior maxima.
void envelope_knots(const double* x, int n, std::vector<int>& pos, std::vector<double>& val) {
    pos.clear();
    val.clear();
    pos.push_back(0);
    val.push_back(0.0);
    for (int i = 1; i + 1 < n; ++i) {
        const double a = std::abs(x[i]);
        if (a > std::abs(x[i - 1]) && a >= std::abs(x[i + 1])) {
            pos.push_back(i);
            val.push_back(a);
        }
    }
    pos.push_back(n - 1);
    val.push_back(0.0);
    const std::size_t k = pos.size();
    double top = 0.0;
    for (int i = 0; i < n; ++i)
        top = std::max(top, std::abs(x[i]));
    // An end takes the larger of its own magnitude and the nearest maximum's:
    // a tone starting at a zero crossing keeps its amplitude to the end.
    val[0] = std::max(std::abs(x[0]), k > 2 ? val[1] : top);
    val[k - 1] = std::max(std::abs(x[n - 1]), k > 2 ? val[k - 2] : top);
}

// Amplitude into amp and the frequency-modulated part into w.fm for one
// mode x; false for a mode that is zero throughout.
bool normalise(const float* x, int n, Work& w, double* amp) {
    double top = 0.0;
    for (int t = 0; t < n; ++t) {
        w.fm[std::size_t(t)] = x[t];
        amp[t] = 1.0;
        top = std::max(top, std::abs(double(x[t])));
    }
    if (top == 0.0) {
        std::fill(amp, amp + n, 0.0);
        return false;
    }
    double* fm = w.fm.data();
    for (int pass = 0; pass < max_passes && (pass == 0 || top > 1.0); ++pass) {
        envelope_knots(fm, n, w.pos, w.val);
        w.spline.through(w.pos, w.val, w.env.data(), n);
        top = 0.0;
        for (int t = 0; t < n; ++t) {
            // The spline may dip to zero or below between knots far apart:
            // the sample's own magnitude stands in there.
            double e = w.env[std::size_t(t)];
            if (!(e > 0.0)) e = std::abs(fm[t]);
            if (e > 0.0) {
                fm[t] /= e;
                amp[t] *= e;
            } else {
                amp[t] = 0.0;
            }
            top = std::max(top, std::abs(fm[t]));
        }
    }
    for (int t = 0; t < n; ++t)
        fm[t] = std::min(1.0, std::max(-1.0, fm[t]));
    return true;
}

// Instantaneous frequency of w.fm into freq, in cycles per unit of dt.
void frequency_of(int n, double dt, Work& w, double* freq) {
    w.analytic(w.fm.data(), 1, w.z.data());
    const double scale = 1.0 / (2.0 * pi * dt);
    double before = 0.0;
    for (int t = 0; t < n; ++t) {
        // The phase increment to the next sample, unwrapped into (-pi, pi].
        const double after =
            t + 1 < n ? std::arg(w.z[std::size_t(t) + 1] * std::conj(w.z[std::size_t(t)])) : 0.0;
        const double d = t == 0 ? after : t + 1 == n ? before : 0.5 * (before + after);
        freq[t] = d * scale;
        before = after;
    }
}

int hilbert(const float* modes, int n, int m, double dt, int nbins, double* amplitude,
            double* frequency, double* spectrum, double* marginal, double* period_extrema,
            double* period_energy) {
    const std::size_t nn = std::size_t(n);
    std::fill(spectrum, spectrum + std::size_t(nbins) * nn, 0.0);
    // Summed as the bins are filled: the spectrum, n nbins values, is not
    // read again.
    std::fill(marginal, marginal + nbins, 0.0);
    const double nyquist = 0.5 / dt, width = nyquist / nbins;
    Work w(n);
    for (int k = 0; k < m; ++k) {
        const float* x = modes + std::size_t(k) * nn;
        double* amp = amplitude + std::size_t(k) * nn;
        double* freq = frequency + std::size_t(k) * nn;
        int count = 0;
        geomodes_count_maxima(x, n, 1, &count);
        period_extrema[k] = count > 0 ? n * dt / count : HUGE_VAL;
        if (!normalise(x, n, w, amp)) {
            std::fill(freq, freq + n, std::nan(""));
            period_energy[k] = std::nan("");
            continue;
        }
        frequency_of(n, dt, w, freq);
        double energy = 0.0, weighted = 0.0;
        for (int t = 0; t < n; ++t) {
            const double a2 = amp[t] * amp[t], f = freq[t];
            energy += a2;
            weighted += a2 * f;
            if (f >= 0.0 && f <= nyquist) {
                const int b = std::min(int(f / width), nbins - 1);
                spectrum[std::size_t(t) * std::size_t(nbins) + std::size_t(b)] += a2;
                marginal[b] += a2;
            }
        }
        period_energy[k] = energy / weighted;
    }
    for (int b = 0; b < nbins; ++b)
        marginal[b] *= dt;
    return GEOMODES_EEMD_SUCCESS;
}

} // namespace

extern "C" int geomodes_hilbert_spectrum(const float* modes, int n, int mode_count, double dt,
                                         int nbins, double* amplitude, double* frequency,
                                         double* spectrum, double* marginal, double* period_extrema,
                                         double* period_energy) {
    if (n < 2) return GEOMODES_EEMD_ERR_LENGTH;
    if (modes == nullptr || amplitude == nullptr || frequency == nullptr || spectrum == nullptr ||
        marginal == nullptr || period_extrema == nullptr || period_energy == nullptr)
        return GEOMODES_EEMD_ERR_NULL;
    if (mode_count < 0) return GEOMODES_EEMD_ERR_MODE_COUNT;
    if (!(dt > 0.0 && dt <= 1.7976931348623157e308)) return GEOMODES_EEMD_ERR_TIME_STEP;
    if (nbins < 1) return GEOMODES_EEMD_ERR_BINS;
    const std::size_t total = std::size_t(n) * std::size_t(mode_count);
    for (std::size_t i = 0; i < total; ++i)
        if (!(std::abs(modes[i]) < 1.0e30f)) return GEOMODES_EEMD_ERR_SAMPLE;
    try {
        return hilbert(modes, n, mode_count, dt, nbins, amplitude, frequency, spectrum, marginal,
                       period_extrema, period_energy);
    } catch (const std::bad_alloc&) {
        return GEOMODES_EEMD_ERR_NO_MEMORY;
    }
}
