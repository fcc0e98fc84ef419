// EOF core calls. Arrays arrive C-ordered as (samples, points), which is the
// cores' column-major (points, samples): no copy on the way in or out.
#include <optional>
#include <string>

#include "bindings.hpp"

namespace geomodes_python {

namespace {
// _core.NotFiniteError, a ValueError; set when the module loads.
PyObject* not_finite_error = nullptr;
} // namespace

// Shared by the analyses here and in the complex and extended bindings. It stores the pointers
// without copying, so the arrays and totvar must outlive the core call. Callers then add the data
// with Field::into and override what differs, as extended_eof does with ldvec.
geomodes_eof_problem python_problem(int nx, int nt, int nmodes, const double* sqrootweights,
                                    int nthreads, int ddof, double* eigenvalues, double* patterns,
                                    double* princomp, double* totvar) {
    // The empty braces zero every field, so whatever a caller does not set reaches the core as 0
    // or null, never as an indeterminate value.
    geomodes_eof_problem p{};
    p.nx = nx;
    p.nt = nt;
    p.nmodes = nmodes;
    p.sqrootweights = sqrootweights;
    p.nthreads = nthreads;
    p.orient = 1;
    p.variances = 1;
    p.ddof = ddof;
    p.eigenvalues = eigenvalues;
    p.eigenvectors = patterns;
    // Patterns are packed with no gap between modes: mode j starts at entry j * nx. The floor of 1
    // keeps the leading dimension valid when there are no points; ldpc follows the same rule with
    // nt.
    p.ldvec = nx > 1 ? nx : 1;
    p.princomp = princomp;
    p.ldpc = nt > 1 ? nt : 1;
    p.totvar = totvar;
    return p;
}

// Needs the GIL, since it sets Python errors and builds exceptions; callers reach it only after
// their release block has closed. nmodes matters only for the message about unsupported modes.
[[noreturn]] void throw_eof_status(int status, int nmodes) {
    switch (status) {
    case GEOMODES_EOF_ERR_NOT_FINITE:
        // The pending Python error is set first, because error_already_set picks up whatever error
        // is pending when it is constructed.
        PyErr_SetString(not_finite_error,
                        "the products of the data are not finite: the data hold NaN or infinite "
                        "values at points of nonzero weight, or values whose squares overflow; "
                        "remove them, or rescale the data");
        throw py::error_already_set();
    case GEOMODES_EOF_ERR_NONPOSITIVE:
        throw py::value_error("the data support fewer than " + std::to_string(nmodes) +
                              " modes (an eigenvalue is zero or negative); ask for fewer modes");
    // The braces give err a scope of its own; without them the later case labels would jump over
    // its initialization, which C++ forbids. LinAlgError is looked up only when needed.
    case GEOMODES_EOF_ERR_NO_CONVERGENCE: {
        py::object err = py::module_::import("numpy.linalg").attr("LinAlgError");
        PyErr_SetString(err.ptr(), "the eigenvector computation did not converge");
        throw py::error_already_set();
    }
    case GEOMODES_EOF_ERR_NO_MEMORY:
        throw std::bad_alloc();
    // A cancelled computation surfaces as KeyboardInterrupt, which Python code catching Exception
    // does not swallow.
    case GEOMODES_EOF_CANCELLED:
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    default:
        throw py::value_error("EOF core rejected its arguments (status " + std::to_string(status) +
                              ")");
    }
}

// Chooses how the core reads the input and keeps the chosen array alive in held, so the raw
// pointers are valid exactly as long as the Field or a copy of it exists.
Field field_of(const py::array& data) {
    if (data.ndim() != 2) throw py::value_error("data must be 2-D (samples, points)");
    Field f;
    // This tests both element type and memory order. A float32 array in Fortran order fails it and
    // goes through the float64 conversion below.
    if (py::isinstance<Floats>(data)) {
        const auto x = py::reinterpret_borrow<Floats>(data);
        f.floats = x.data();
        f.held = x;
    } else {
        // ensure returns the same array when it is already C-ordered float64 and a converted one
        // otherwise. On failure, as for complex input, it clears Python's error and returns an
        // empty handle, hence the exception raised here.
        const auto x = Doubles::ensure(data);
        if (!x) throw py::type_error("data must hold real numbers");
        f.doubles = x.data();
        f.held = x;
    }
    // Conversion keeps the shape, so the sizes can be read from the original; as_extent refuses
    // those that do not fit an int.
    f.nt = as_extent(data.shape(0), "the number of samples");
    f.nx = as_extent(data.shape(1), "the number of points");
    return f;
}

namespace {

// data (nt, nx) -> eigenvalues (k), eigenvectors (k, nx), princomp (k, nt),
// totvar, mean (nx) or None: the projection scaling and the sign rule, the
// eigenvalues and totvar variances dividing by nt - ddof.
py::tuple eof(const py::array& data, int nmodes, bool center,
              const std::optional<Doubles>& sqrootweights, int nthreads, int ddof) {
    const Field x = field_of(data);
    const int nt = x.nt, nx = x.nx;
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    // Only the shapes use the clamped k; the core sees nmodes itself, so a negative count is left
    // for it to judge.
    const int k = nmodes > 0 ? nmodes : 0;
    Doubles eigenvalues(k), mean(nx);
    Doubles eigenvectors = fresh<double>({k, nx}), princomp = fresh<double>({k, nt});
    double totvar = 0;
    // The core writes straight into the numpy buffers and into the local totvar, so the results
    // need no copying afterwards.
    geomodes_eof_problem p =
        python_problem(nx, nt, nmodes, w, nthreads, ddof, eigenvalues.mutable_data(),
                       eigenvectors.mutable_data(), princomp.mutable_data(), &totvar);
    x.into(p);
    p.lddata = nx;
    p.center = center ? 1 : 0;
    p.scaling = GEOMODES_EOF_SCALING_PROJECTION;
    p.driver = GEOMODES_EOF_DRIVER_AUTO;
    p.mean = center ? mean.mutable_data() : nullptr;
    int status;
    {
        // The solve runs without the GIL on raw pointers only; the scope closes before anything is
        // raised or returned.
        py::gil_scoped_release release;
        status = geomodes_eof_solve(&p);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, nmodes);
    return py::make_tuple(eigenvalues, eigenvectors, princomp, totvar,
                          center ? py::object(mean) : py::none());
}

// data (nt, nx) -> (mean (nx), stdev (nx)), stdev dividing by nt - ddof.
py::tuple point_stats(const py::array& data, int ddof, int nthreads) {
    const Field x = field_of(data);
    const int nt = x.nt, nx = x.nx;
    if (nthreads < 1) throw py::value_error("nthreads must be at least 1");
    Doubles mean(nx), stdev(nx);
    // No modes are asked for and the mode outputs are null: the two results go through mu and sd,
    // passed beside the problem.
    geomodes_eof_problem p =
        python_problem(nx, nt, 0, nullptr, nthreads, ddof, nullptr, nullptr, nullptr, nullptr);
    x.into(p);
    double *mu = mean.mutable_data(), *sd = stdev.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_problem_stats(&p, mu, sd);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, 0);
    return py::make_tuple(mean, stdev);
}

// data (nt, nx) on vectors (k, nx) -> out (k, nt).
Doubles project(const py::array& data, const std::optional<Doubles>& mean,
                const std::optional<Doubles>& sqrootweights, const Doubles& vectors, int nthreads) {
    const Field x = field_of(data);
    const int nt = x.nt, nx = x.nx;
    // Each row of vectors must cover the same points as the data; the core gets no separate length
    // for them.
    if (vectors.ndim() != 2 || vectors.shape(1) != nx)
        throw py::value_error("vectors must be (modes, points)");
    const int k = as_extent(vectors.shape(0), "the number of modes");
    const double* mu = data_or_null(mean, nx, "mean");
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    Doubles out = fresh<double>({k, nt});
    const double* v = vectors.data();
    double* o = out.mutable_data();
    // Built by hand rather than by python_problem, so the sign rule, the variances and ddof stay
    // off: this only projects.
    geomodes_eof_problem p{};
    x.into(p);
    p.nmodes = k;
    p.sqrootweights = w;
    p.nthreads = nthreads;
    int status;
    {
        py::gil_scoped_release release;
        // p.lddata serves for the vectors as well, since both arrays hold nx entries to a row and
        // into() has raised it to at least 1. Data of (5, 6) on vectors of (2, 6) use 6 for both
        // and 5 for the output, which is (2, 5). A missing mean or weight array is passed as null.
        status = geomodes_eof_problem_project(&p, mu, v, p.lddata, o, nt > 0 ? nt : 1);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, k);
    return out;
}

} // namespace

// Creates the exception type before binding the functions, so that not_finite_error is set by the
// time one of them can fail.
void register_eof(py::module_& m) {
    // A reference held for the life of the process, never released: a static
    // object would drop it after the interpreter has gone.
    not_finite_error = py::exception<void>(m, "NotFiniteError", PyExc_ValueError).release().ptr();
    // data is taken as a plain py::array here and in the two functions below, leaving the choice
    // of precision to field_of.
    m.def("eof", &eof, py::arg("data"), py::arg("nmodes"), py::arg("center"),
          py::arg("sqrootweights"), py::arg("nthreads"), py::arg("ddof"),
          "geomodes_eof with the projection scaling and the sign rule on C-ordered (samples, "
          "points) data, float32 read in place, anything else as float64; eigenvalues and total "
          "variance dividing by samples - ddof.");
    m.def("point_stats", &point_stats, py::arg("data"), py::arg("ddof"), py::arg("nthreads") = 1,
          "Each point's mean and standard deviation over the samples, on nthreads threads "
          "(the bits do not depend on it).");
    m.def("project", &project, py::arg("data"), py::arg("mean"), py::arg("sqrootweights"),
          py::arg("vectors"), py::arg("nthreads"),
          "The PCs of (samples, points) data on (modes, points) unit vectors.");
}

} // namespace geomodes_python
