// EEMD core calls. The core's modes, column-major (n, m+2), are C-ordered
// (m+2, n): returned as they are.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "eemd/eemd_core.h"

namespace geomodes_python {
namespace {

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
    default:
        return "EEMD core rejected its arguments (status " + std::to_string(status) + ")";
    }
}

[[noreturn]] void throw_status(int status) {
    if (status == GEOMODES_EEMD_ERR_NO_MEMORY) throw std::bad_alloc();
    throw py::value_error(status_text(status));
}

// Series (p, n), one ran2 seed each -> (p, m+2, n), by geomodes_eemd_series
// on up to nthreads threads. A series the core refuses for its values gives
// NaN and the others go on; with strict, the first such series raises
// instead (one series of the user's own, where NaN would only hide the cause).
Floats eemd_points(const Floats& series, const Ints& seeds, int nmodes, int ensemble_size,
                   float noise_ratio, bool strict, int nthreads) {
    if (series.ndim() != 2) throw py::value_error("series must be 2-D (points, samples)");
    const int points = as_extent(series.shape(0), "the number of series");
    const int n = as_extent(series.shape(1), "the series length");
    if (seeds.ndim() != 1 || seeds.shape(0) != points)
        throw py::value_error("seeds must have one entry per series");
    if (nmodes < 0) throw_status(GEOMODES_EEMD_ERR_MODE_COUNT);
    Floats modes = fresh<float>({py::ssize_t(points), py::ssize_t(nmodes) + 2, py::ssize_t(n)});
    std::vector<int> statuses(std::size_t(points), GEOMODES_EEMD_SUCCESS);
    const float* x = series.data();
    const int* seed = seeds.data();
    float* out = modes.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eemd_series(x, n, points, noise_ratio, ensemble_size, nmodes, seed,
                                      std::max(nthreads, 1), out, statuses.data());
    }
    if (status != GEOMODES_EEMD_SUCCESS) throw_status(status);
    if (strict)
        for (const int s : statuses)
            if (s != GEOMODES_EEMD_SUCCESS) throw_status(s);
    return modes;
}

// Series (p, n) -> the interior maxima of each, as the sifting takes them.
Ints count_maxima(const Floats& series) {
    if (series.ndim() != 2) throw py::value_error("series must be 2-D (series, samples)");
    const int count = as_extent(series.shape(0), "the number of series");
    const int n = as_extent(series.shape(1), "the series length");
    Ints counts = fresh<int>({py::ssize_t(count)});
    const float* x = series.data();
    int* out = counts.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_count_maxima(x, n, count, out);
    }
    if (status != GEOMODES_EEMD_SUCCESS) throw_status(status);
    return counts;
}

} // namespace

void register_eemd(py::module_& m) {
    m.def("eemd_points", &eemd_points, py::arg("series"), py::arg("seeds"), py::arg("nmodes"),
          py::arg("ensemble_size"), py::arg("noise_ratio"), py::arg("strict"), py::arg("nthreads"),
          "geomodes_eemd_series on the rows of a float32 (points, samples) array: NaN for "
          "refused rows, or ValueError with strict.");
    m.def("count_maxima", &count_maxima, py::arg("series"),
          "geomodes_count_maxima on each row of a float32 (series, samples) array.");
}

} // namespace geomodes_python
