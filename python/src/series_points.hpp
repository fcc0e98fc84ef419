// The EEMD family's calls on the rows of an array: the checks, the output
// and the statuses they share.
#ifndef GEOMODES_PYTHON_SERIES_POINTS_HPP
#define GEOMODES_PYTHON_SERIES_POINTS_HPP

#include <vector>

#include "bindings.hpp"
#include "eemd/eemd_core.h"

namespace geomodes_python {

// Series (p, n), one ran2 seed each -> (p, m+2, n) by
// core(series, n, p, seeds, modes, statuses), which returns a
// geomodes_eemd_status, with the GIL released. A series the core refuses
// for its values gives NaN and the others go on; with strict, the first
// such series raises instead (one series of the user's own, where NaN would
// only hide the cause).
template <class T, class Core>
py::array_t<T, py::array::c_style> series_points(const py::array_t<T, py::array::c_style>& series,
                                                 const Ints& seeds, int nmodes, bool strict,
                                                 Core&& core) {
    if (series.ndim() != 2) throw py::value_error("series must be 2-D (points, samples)");
    const int points = as_extent(series.shape(0), "the number of series");
    const int n = as_extent(series.shape(1), "the series length");
    if (seeds.ndim() != 1 || seeds.shape(0) != points)
        throw py::value_error("seeds must have one entry per series");
    if (nmodes < 0) throw_eemd_status(GEOMODES_EEMD_ERR_MODE_COUNT);
    auto modes = fresh<T>({py::ssize_t(points), py::ssize_t(nmodes) + 2, py::ssize_t(n)});
    std::vector<int> statuses(std::size_t(points), GEOMODES_EEMD_SUCCESS);
    const T* x = series.data();
    const int* seed = seeds.data();
    T* out = modes.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = core(x, n, points, seed, out, statuses.data());
    }
    if (status != GEOMODES_EEMD_SUCCESS) throw_eemd_status(status);
    if (strict)
        for (const int s : statuses)
            if (s != GEOMODES_EEMD_SUCCESS) throw_eemd_status(s);
    return modes;
}

} // namespace geomodes_python

#endif
