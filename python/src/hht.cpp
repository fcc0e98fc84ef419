// Hilbert spectra and the significance test of EMD modes: the cores'
// column-major (n, m) arrays are C-ordered (m, n), returned as they are.
#include <string>

#include "bindings.hpp"
#include "eemd/eemd_core.h"

namespace geomodes_python {
namespace {

// Passes modes and series to the EEMD core for Hilbert spectra, AR(1) noise, lag-1 coefficients,
// mode energies and significance. The bindings check shapes, narrow array extents to int and give
// the core raw pointers to its inputs and outputs; the returned status then goes through check,
// which raises on failure before a result is handed out. hilbert_spectrum, noise_series and
// mode_energy release the GIL around the core call, while lag1 and significance keep it. The
// energies and maxima that mode_energy returns have the form significance takes for the modes
// under test.
[[noreturn]] void throw_hht_status(int status) {
    switch (status) {
    case GEOMODES_EEMD_ERR_NO_MEMORY:
        throw std::bad_alloc();
    case GEOMODES_EEMD_ERR_LENGTH:
        throw py::value_error("the modes need at least 2 samples");
    case GEOMODES_EEMD_ERR_TIME_STEP:
        throw py::value_error("dt must be positive and finite");
    case GEOMODES_EEMD_ERR_BINS:
        throw py::value_error("n_bins must be at least 1");
    case GEOMODES_EEMD_ERR_SAMPLE:
        throw py::value_error("the modes hold a NaN, an infinite value or a value of 1e30 or "
                              "more");
    case GEOMODES_EEMD_ERR_LAG1:
        throw py::value_error("the lag-1 coefficient must lie strictly between -1 and 1");
    default:
        // A code without a message of its own still reaches the caller as a number.
        throw py::value_error("EEMD core rejected its arguments (status " + std::to_string(status) +
                              ")");
    }
}

// Returns quietly on success, so it can wrap a core call directly, as lag1 and significance do.
void check(int status) {
    if (status != GEOMODES_EEMD_SUCCESS) throw_hht_status(status);
}

// Modes (m, n) -> (amplitude (m, n), frequency (m, n), spectrum (n, nbins),
// marginal (nbins), period by extrema (m), period by energy (m)).
py::tuple hilbert_spectrum(const Floats& modes, double dt, int nbins) {
    if (modes.ndim() != 2) throw py::value_error("modes must be 2-D (modes, samples)");
    const int m = as_extent(modes.shape(0), "the number of modes");
    const int n = as_extent(modes.shape(1), "the series length");
    // Tested before the allocations, where a negative nbins would become an array extent. Using
    // the core's code keeps one message for this mistake.
    if (nbins < 1) throw_hht_status(GEOMODES_EEMD_ERR_BINS);
    Doubles amplitude = fresh<double>({m, n}), frequency = fresh<double>({m, n});
    Doubles spectrum = fresh<double>({n, nbins}), marginal = fresh<double>({nbins});
    Doubles by_extrema = fresh<double>({m}), by_energy = fresh<double>({m});
    // The pointers are taken while the GIL is held, so that the block below touches no Python
    // object.
    const float* x = modes.data();
    double *a = amplitude.mutable_data(), *f = frequency.mutable_data();
    double *s = spectrum.mutable_data(), *g = marginal.mutable_data();
    double *pe = by_extrema.mutable_data(), *pw = by_energy.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        // n goes before m because the core's column-major (n, m) is the same memory as the
        // C-ordered (m, n). Mode j starts at x + j * n: with n = 1000, mode 2 starts at element
        // 2000.
        status = geomodes_hilbert_spectrum(x, n, m, dt, nbins, a, f, s, g, pe, pw);
    }
    check(status);
    return py::make_tuple(amplitude, frequency, spectrum, marginal, by_extrema, by_energy);
}

// Seeds (p,) -> (p, n) unit-variance AR(1) noise series.
Floats noise_series(int n, const Ints& seeds, double lag1) {
    if (seeds.ndim() != 1) throw py::value_error("seeds must be 1-D");
    const int count = as_extent(seeds.shape(0), "the number of series");
    // A negative n is allocated as 0 but passed to the core unchanged, so that the core can refuse
    // it with its own status instead of the allocation failing on a negative extent.
    Floats out = fresh<float>({count, n < 0 ? 0 : n});
    const int* s = seeds.data();
    float* x = out.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_noise_series(n, count, lag1, s, x);
    }
    check(status);
    return out;
}

double lag1(const Floats& series) {
    if (series.ndim() != 1) throw py::value_error("series must be 1-D");
    double r = 0.0;
    // check throws on failure, so the 0.0 that r starts with is not returned for a series the core
    // refused.
    check(geomodes_lag1(series.data(), as_extent(series.shape(0), "the series length"), &r));
    return r;
}

// Series (p, n) -> (energy (p), maxima (p)).
py::tuple mode_energy(const Floats& series) {
    if (series.ndim() != 2) throw py::value_error("series must be 2-D (series, samples)");
    const int count = as_extent(series.shape(0), "the number of series");
    const int n = as_extent(series.shape(1), "the series length");
    Doubles energy = fresh<double>({count});
    // Same element type as the maxima that significance takes, so when the rows are the modes
    // under test the pair can be passed on as it is.
    Ints maxima = fresh<int>({count});
    const float* x = series.data();
    double* e = energy.mutable_data();
    int* c = maxima.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_mode_energy(x, n, count, e, c);
    }
    check(status);
    return py::make_tuple(energy, maxima);
}

// The series' energies and maxima (m,), the trials' (trials, m) -> the
// calibrated energies, periods, p-values, null log periods and log
// energies (m,) and the log-energy quantiles (m, 4).
py::tuple significance(int n, double dt, const Doubles& energy, const Ints& maxima,
                       const Doubles& trial_energy, const Ints& trial_maxima) {
    const py::ssize_t m = energy.size();
    // The core gets no shapes, only m, trials and pointers, so all four arrays must agree
    // beforehand. With 8 modes and 500 trials, energy and maxima need 8 entries and both trial
    // arrays must be (500, 8).
    if (maxima.size() != m || trial_energy.ndim() != 2 || trial_energy.shape(1) != m ||
        trial_maxima.ndim() != 2 || trial_maxima.shape(0) != trial_energy.shape(0) ||
        trial_maxima.shape(1) != m)
        throw py::value_error("the energies and maxima must cover the same modes");
    const int mm = as_extent(m, "the number of modes");
    const int trials = as_extent(trial_energy.shape(0), "the number of trials");
    Doubles calibrated = fresh<double>({m}), period = fresh<double>({m});
    Doubles p_value = fresh<double>({m}), null_period = fresh<double>({m});
    // The four quantiles of one mode lie side by side, those of mode j starting at element 4 * j.
    Doubles null_energy = fresh<double>({m}), quantiles = fresh<double>({m, 4});
    // The GIL stays held during this call, so the array pointers can be taken in the argument list
    // itself.
    check(geomodes_significance(
        mm, trials, n, dt, energy.data(), maxima.data(), trial_energy.data(), trial_maxima.data(),
        calibrated.mutable_data(), period.mutable_data(), p_value.mutable_data(),
        null_period.mutable_data(), null_energy.mutable_data(), quantiles.mutable_data()));
    return py::make_tuple(calibrated, period, p_value, null_period, null_energy, quantiles);
}

} // namespace

void register_hht(py::module_& m) {
    // pybind11 pairs the py::arg names with the C++ parameters by position, so a reordered
    // parameter needs its name moved here too.
    m.def("hilbert_spectrum", &hilbert_spectrum, py::arg("modes"), py::arg("dt"), py::arg("nbins"),
          "geomodes_hilbert_spectrum on a float32 (modes, samples) array: (amplitude, "
          "frequency, spectrum (samples, bins), marginal, period by extrema, by energy).");
    m.def("noise_series", &noise_series, py::arg("n"), py::arg("seeds"), py::arg("lag1"),
          "geomodes_noise_series: (seeds, n) float32 unit-variance AR(1) noise.");
    m.def("lag1", &lag1, py::arg("series"), "geomodes_lag1 of a float32 series.");
    m.def("mode_energy", &mode_energy, py::arg("series"),
          "geomodes_mode_energy on each row: (energy, maxima).");
    m.def("significance", &significance, py::arg("n"), py::arg("dt"), py::arg("energy"),
          py::arg("maxima"), py::arg("trial_energy"), py::arg("trial_maxima"),
          "geomodes_significance: (calibrated energy, period, p-value, null log period, "
          "null log energy, log-energy quantiles (modes, 4)).");
}

} // namespace geomodes_python
