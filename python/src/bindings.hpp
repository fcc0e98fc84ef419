// Shared pieces of the geomodes._core extension.
#ifndef GEOMODES_PYTHON_BINDINGS_HPP
#define GEOMODES_PYTHON_BINDINGS_HPP

#include <climits>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace geomodes_python {

namespace py = pybind11;

// The Python layer converts dtype and order; these refuse anything else
// rather than copy silently.
using Doubles = py::array_t<double, py::array::c_style>;
using Floats = py::array_t<float, py::array::c_style>;
using Ints = py::array_t<int, py::array::c_style>;

// The cores take 32-bit extents.
inline int as_extent(py::ssize_t n, const char* what) {
    if (n > INT_MAX)
        throw py::value_error(std::string(what) +
                              " exceeds 2147483647, the largest the cores take");
    return static_cast<int>(n);
}

void register_eof(py::module_& m);
void register_eemd(py::module_& m);

} // namespace geomodes_python

#endif
