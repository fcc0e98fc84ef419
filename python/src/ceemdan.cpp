// CEEMDAN core calls, and the hooks through which the tests check the
// recursion: the core's M(y) and its noise draws. The core's modes,
// column-major (n, m+2), are C-ordered (m+2, n): returned as they are.
#include <algorithm>
#include <vector>

#include "bindings.hpp"
#include "eemd/eemd_core.h"
#include "series_points.hpp"

namespace geomodes_python {
namespace {

// Series (p, n), one ran2 seed each -> (p, m+2, n), by
// geomodes_ceemdan_series on up to nthreads threads (see series_points).
Doubles ceemdan_points(const Doubles& series, const Ints& seeds, int nmodes, int ensemble_size,
                       double noise_ratio, bool strict, int nthreads) {
    return series_points(
        series, seeds, nmodes, strict,
        [&](const double* x, int n, int points, const int* seed, double* out, int* statuses) {
            return geomodes_ceemdan_series(x, n, points, noise_ratio, ensemble_size, nmodes, seed,
                                           std::max(nthreads, 1), out, statuses);
        });
}

// M(y) of one series: the residue of CEEMDAN's one mode without noise.
Doubles emd_residue(const Doubles& series) {
    if (series.ndim() != 1) throw py::value_error("series must be 1-D");
    const int n = as_extent(series.shape(0), "the series length");
    std::vector<double> modes(std::size_t(n) * 3);
    const int status = geomodes_ceemdan(series.data(), n, 0.0, 1, 1, nullptr, 1, modes.data());
    if (status != GEOMODES_EEMD_SUCCESS) throw_eemd_status(status);
    Doubles out = fresh<double>({py::ssize_t(n)});
    std::copy(modes.begin() + 2 * n, modes.end(), out.mutable_data());
    return out;
}

// The first count normal deviates of the generator started from ran2 seed.
Floats noise(int seed, py::ssize_t count) {
    if (count < 0) throw py::value_error("count must not be negative");
    Floats out = fresh<float>({count});
    geomodes_noise state;
    geomodes_noise_init(&state, seed);
    float* p = out.mutable_data();
    for (py::ssize_t i = 0; i < count; ++i)
        p[i] = geomodes_gasdev(&state);
    return out;
}

} // namespace

void register_ceemdan(py::module_& m) {
    m.def("ceemdan_points", &ceemdan_points, py::arg("series"), py::arg("seeds"), py::arg("nmodes"),
          py::arg("ensemble_size"), py::arg("noise_ratio"), py::arg("strict"), py::arg("nthreads"),
          "geomodes_ceemdan_series on the rows of a float64 (points, samples) array: NaN for "
          "refused rows, or ValueError with strict.");
    m.def("_emd_residue", &emd_residue, py::arg("series"),
          "For tests: M(y), the residue after the sifting of one mode of a float64 series "
          "(y itself when monotone), as CEEMDAN's trials take it.");
    m.def("_noise", &noise, py::arg("seed"), py::arg("count"),
          "For tests: the first count gasdev draws from ran2 seed `seed`.");
}

} // namespace geomodes_python
