// EEMD core calls. The core's modes, column-major (n, m+2), are C-ordered
// (m+2, n): returned as they are.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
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

// One series (n) -> (m+2, n), the generator started as RAN2_ with ran2_seed.
Floats eemd(const Floats& series, int nmodes, int ensemble_size, float noise_ratio, int ran2_seed) {
    if (series.ndim() != 1) throw py::value_error("the series must be 1-D");
    const int n = as_extent(series.shape(0), "the series length");
    if (nmodes < 0) throw_status(GEOMODES_EEMD_ERR_MODE_COUNT);
    Floats modes = fresh<float>({nmodes + 2, n});
    const float* x = series.data();
    float* out = modes.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        geomodes_noise noise;
        geomodes_noise_init(&noise, ran2_seed);
        status = geomodes_eemd(x, n, noise_ratio, ensemble_size, nmodes, &noise, out);
    }
    if (status != GEOMODES_EEMD_SUCCESS) throw_status(status);
    return modes;
}

// Series (p, n), one ran2 seed each -> (p, m+2, n). A series the core refuses
// for its values (NaN, infinite, >= 1e30, or noise reaching 1e30) gives NaN
// and the others go on. Each series has its own generator, so the result
// does not depend on nthreads.
Floats eemd_points(const Floats& series, const Ints& seeds, int nmodes, int ensemble_size,
                   float noise_ratio, int nthreads) {
    if (series.ndim() != 2) throw py::value_error("series must be 2-D (points, samples)");
    const py::ssize_t points = series.shape(0);
    const int n = as_extent(series.shape(1), "the series length");
    if (seeds.ndim() != 1 || seeds.shape(0) != points)
        throw py::value_error("seeds must have one entry per series");
    if (nmodes < 0) throw_status(GEOMODES_EEMD_ERR_MODE_COUNT);
    Floats modes = fresh<float>({points, py::ssize_t(nmodes) + 2, py::ssize_t(n)});
    const float* x = series.data();
    const int* seed = seeds.data();
    float* out = modes.mutable_data();
    const std::size_t stride = std::size_t(nmodes + 2) * std::size_t(n);
    std::atomic<py::ssize_t> next{0};
    std::atomic<int> fatal{GEOMODES_EEMD_SUCCESS};
    auto work = [&] {
        for (py::ssize_t p; (p = next++) < points && fatal == GEOMODES_EEMD_SUCCESS;) {
            geomodes_noise noise;
            geomodes_noise_init(&noise, seed[p]);
            float* o = out + std::size_t(p) * stride;
            const int status = geomodes_eemd(x + std::size_t(p) * std::size_t(n), n, noise_ratio,
                                             ensemble_size, nmodes, &noise, o);
            if (status == GEOMODES_EEMD_ERR_SAMPLE || status == GEOMODES_EEMD_ERR_NOISY_SAMPLE)
                std::fill(o, o + stride, std::numeric_limits<float>::quiet_NaN());
            else if (status != GEOMODES_EEMD_SUCCESS)
                fatal = status;
        }
    };
    {
        py::gil_scoped_release release;
        const py::ssize_t count =
            std::clamp<py::ssize_t>(nthreads, 1, std::max<py::ssize_t>(points, 1));
        std::vector<std::thread> pool;
        try {
            for (py::ssize_t t = 1; t < count; ++t)
                pool.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked: the ones started share the points.
        }
        work();
        for (auto& t : pool)
            t.join();
    }
    if (fatal != GEOMODES_EEMD_SUCCESS) throw_status(fatal);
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
    m.def("eemd", &eemd, py::arg("series"), py::arg("nmodes"), py::arg("ensemble_size"),
          py::arg("noise_ratio"), py::arg("ran2_seed"),
          "geomodes_eemd on one float32 series, the generator seeded as RAN2_ with ran2_seed.");
    m.def("eemd_points", &eemd_points, py::arg("series"), py::arg("seeds"), py::arg("nmodes"),
          py::arg("ensemble_size"), py::arg("noise_ratio"), py::arg("nthreads"),
          "geomodes_eemd on each row of a float32 (points, samples) array, NaN for refused rows.");
    m.def("count_maxima", &count_maxima, py::arg("series"),
          "geomodes_count_maxima on each row of a float32 (series, samples) array.");
}

} // namespace geomodes_python
