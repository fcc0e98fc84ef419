// EEMD core calls. The core's modes, column-major (n, m+2), are C-ordered
// (m+2, n): returned as they are.
#include <algorithm>
#include <string>

#include "bindings.hpp"
#include "eemd/eemd_core.h"
#include "series_points.hpp"

namespace geomodes_python {
namespace {

// Words for the statuses a caller can act on. By the rule quoted for short series, 200 samples
// hold at most 7 modes, since log2(200) is about 7.6. An unlisted status is reported by its
// number.
std::string status_text(int status) {
    switch (status) {
    case GEOMODES_EEMD_ERR_LENGTH:
        return "the series needs at least 2 samples";
    case GEOMODES_EEMD_ERR_NOISE_RATIO:
        return "noise_ratio must be finite and not negative";
    case GEOMODES_EEMD_ERR_ENSEMBLE:
        return "ensemble_size must be at least 1";
    case GEOMODES_EEMD_ERR_MODE_COUNT:
        return "n_modes must not be negative";
    case GEOMODES_EEMD_ERR_SAMPLE:
        return "the series holds a NaN, an infinite value or a value of 1e30 or more";
    case GEOMODES_EEMD_ERR_NOISY_SAMPLE:
        return "a noisy sample reached 1e30: the series is too large for the noise ratio";
    case GEOMODES_EEMD_ERR_SHORT:
        return "the series is too short for the modes asked: n samples hold at most log2(n) "
               "modes; ask for fewer modes or give longer series";
    default:
        return "EEMD core rejected its arguments (status " + std::to_string(status) + ")";
    }
}

} // namespace

// Lies outside the unnamed namespace because ceemdan.cpp raises its errors through it too.
// pybind11 turns std::bad_alloc into MemoryError and value_error into ValueError. Call it only
// with a failure status: success would fall through to the default text.
void throw_eemd_status(int status) {
    if (status == GEOMODES_EEMD_ERR_NO_MEMORY) throw std::bad_alloc();
    throw py::value_error(status_text(status));
}

namespace {

// Series (p, n), one ran2 seed each -> (p, m+2, n), by geomodes_eemd_series
// on up to nthreads threads (see series_points).
Floats eemd_points(const Floats& series, const Ints& seeds, int nmodes, int ensemble_size,
                   float noise_ratio, bool strict, int nthreads) {
    // series_points handles the arrays and the refused rows; the lambda supplies only the core
    // call for this method. It captures the settings by reference, so it is valid only while this
    // function runs.
    return series_points(
        series, seeds, nmodes, strict,
        [&](const float* x, int n, int points, const int* seed, float* out, int* statuses) {
            // A thread count of 0 or less runs as 1.
            return geomodes_eemd_series(x, n, points, noise_ratio, ensemble_size, nmodes, seed,
                                        std::max(nthreads, 1), out, statuses);
        });
}

// Series (p, n) -> the interior maxima of each, as the sifting takes them.
Ints count_maxima(const Floats& series) {
    if (series.ndim() != 2) throw py::value_error("series must be 2-D (series, samples)");
    const int count = as_extent(series.shape(0), "the number of series");
    const int n = as_extent(series.shape(1), "the series length");
    // One count for each row: a (3, 200) input gives 3 integers. C order keeps the samples of a
    // row adjacent, so the core can read row after row from a single pointer.
    Ints counts = fresh<int>({py::ssize_t(count)});
    const float* x = series.data();
    int* out = counts.mutable_data();
    int status;
    {
        // Both pointers were taken while the GIL was held; the block below uses nothing but them
        // and the sizes.
        py::gil_scoped_release release;
        status = geomodes_count_maxima(x, n, count, out);
    }
    // One status covers the whole call, so a failure discards all the counts, unlike eemd_points,
    // which can mark single rows with NaN.
    if (status != GEOMODES_EEMD_SUCCESS) throw_eemd_status(status);
    return counts;
}

} // namespace

// The strict argument of eemd_points decides between one exception for the call and NaN in the
// refused rows.
void register_eemd(py::module_& m) {
    m.def("eemd_points", &eemd_points, py::arg("series"), py::arg("seeds"), py::arg("nmodes"),
          py::arg("ensemble_size"), py::arg("noise_ratio"), py::arg("strict"), py::arg("nthreads"),
          "geomodes_eemd_series on the rows of a float32 (points, samples) array: NaN for "
          "refused rows, or ValueError with strict.");
    m.def("count_maxima", &count_maxima, py::arg("series"),
          "geomodes_count_maxima on each row of a float32 (series, samples) array.");
}

} // namespace geomodes_python
