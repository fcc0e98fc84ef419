// Shared pieces of the geomodes._core extension.
#ifndef GEOMODES_PYTHON_BINDINGS_HPP
#define GEOMODES_PYTHON_BINDINGS_HPP

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/work.hpp"
#include "eof/eof_core.h"

namespace geomodes_python {

namespace py = pybind11;

// The Python layer converts dtype and order; these refuse anything else
// rather than copy silently.
using Doubles = py::array_t<double, py::array::c_style>;
using Floats = py::array_t<float, py::array::c_style>;
using Ints = py::array_t<int, py::array::c_style>;

// A new C-ordered array for a core to fill, in the cores' own work storage
// (large ones on huge pages, whose first touch costs far less), freed with
// the array.
template <class T> py::array_t<T, py::array::c_style> fresh(const std::vector<py::ssize_t>& shape) {
    std::size_t count = 1;
    for (py::ssize_t n : shape) {
        // A wrapped-around product would allocate too little.
        if (n != 0 && count > SIZE_MAX / std::size_t(n)) throw std::bad_alloc();
        count *= std::size_t(n);
    }
    T* p = geomodes::try_dense_work_array<T>(count);
    if (p == nullptr) throw std::bad_alloc();
    py::capsule owner(p, [](void* q) { std::free(q); });
    return py::array_t<T, py::array::c_style>(shape, p, owner);
}

// The cores take 32-bit extents.
inline int as_extent(py::ssize_t n, const char* what) {
    if (n > INT_MAX)
        throw py::value_error(std::string(what) +
                              " exceeds 2147483647, the largest the cores take");
    return static_cast<int>(n);
}

// An optional per-point array, checked for its length; NULL when absent.
inline const double* data_or_null(const std::optional<Doubles>& a, py::ssize_t size,
                                  const char* what) {
    if (!a) return nullptr;
    if (a->ndim() != 1 || a->shape(0) != size)
        throw py::value_error(std::string(what) + " must have one entry per point");
    return a->data();
}

// A copy of an optional per-point array (checked as data_or_null), for a
// core to write while the caller's stays as it is.
inline std::optional<Doubles> copied(const std::optional<Doubles>& a, py::ssize_t size,
                                     const char* what) {
    const double* given = data_or_null(a, size, what);
    if (given == nullptr) return std::nullopt;
    Doubles out(size);
    std::copy(given, given + size, out.mutable_data());
    return out;
}

// (samples, points) data for a core: C-ordered float32 read in place, any
// other array as C-ordered float64 (converted once where it is not).
struct Field {
    py::array held; // the array the core reads
    const double* doubles = nullptr;
    const float* floats = nullptr;
    int nt = 0, nx = 0;
    // The problem's data, sizes and leading dimension.
    void into(geomodes_eof_problem& p) const {
        p.data = doubles;
        p.data32 = floats;
        p.nx = nx;
        p.nt = nt;
        p.lddata = nx > 1 ? nx : 1;
    }
};
Field field_of(const py::array& data);

// The EOF core's failure statuses as Python exceptions; nmodes for the message.
[[noreturn]] void throw_eof_status(int status, int nmodes);

// An analysis as the Python layer states it: nmodes of nx points by nt
// samples, the sign rule on and the eigenvalues and totvar variances
// dividing by nt - ddof; patterns (nmodes, nx) and princomp (nmodes, nt)
// C-ordered. The rest is left 0 for the caller to set.
geomodes_eof_problem python_problem(int nx, int nt, int nmodes, const double* sqrootweights,
                                    int nthreads, int ddof, double* eigenvalues, double* patterns,
                                    double* princomp, double* totvar);

// The EEMD cores' failure statuses as Python exceptions.
[[noreturn]] void throw_eemd_status(int status);

void register_eof(py::module_& m);
void register_stages(py::module_& m);
void register_eemd(py::module_& m);
void register_gaps(py::module_& m);
void register_rotate(py::module_& m);
void register_extended(py::module_& m);
void register_hht(py::module_& m);
void register_multivariate(py::module_& m);
void register_complex(py::module_& m);
void register_ceemdan(py::module_& m);

} // namespace geomodes_python

#endif
