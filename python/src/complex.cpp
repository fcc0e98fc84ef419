// Complex (Hilbert) EOFs by the EOF core. Complex arrays are numpy
// complex128, C-ordered (modes, points) and (modes, samples): the core's
// column-major complex (points, modes) and (samples, modes).
#include <complex>
#include <cstring>
#include <optional>

#include "bindings.hpp"

namespace geomodes_python {
namespace {

using Complexes = py::array_t<std::complex<double>, py::array::c_style>;

// std::complex<double> is guaranteed to be laid out as two doubles, real part then imaginary part,
// so the core can write straight into the numpy buffer. A (k, nx) complex array is 2 * k * nx
// doubles, while the leading dimensions passed with it stay nx and nt, counted in complex entries.
double* as_doubles(Complexes& a) {
    return reinterpret_cast<double*>(a.mutable_data());
}

// data (nt, nx) -> eigenvalues (k), patterns (k, nx), pcs (k, nt), totvar,
// mean (nx) or None.
py::tuple complex_eof(const py::array& data, int nmodes, bool center,
                      const std::optional<Doubles>& sqrootweights, int nthreads, int ddof,
                      int padding, double decay) {
    // x.held owns the buffer that x's raw pointers refer to, so x has to stay alive until the core
    // call below has returned.
    const Field x = field_of(data);
    const int nt = x.nt, nx = x.nx;
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    // The output shapes use the clamped k, since an array cannot have a negative extent, but the
    // core still gets nmodes as given and judges it by its own rules. With nmodes = -3 the arrays
    // have no modes and p.nmodes is -3.
    const int k = nmodes > 0 ? nmodes : 0;
    Doubles eigenvalues(k), mean(nx);
    Complexes patterns = fresh<std::complex<double>>({k, nx});
    Complexes pcs = fresh<std::complex<double>>({k, nt});
    double totvar = 0;
    geomodes_eof_problem p =
        python_problem(nx, nt, nmodes, w, nthreads, ddof, eigenvalues.mutable_data(),
                       as_doubles(patterns), as_doubles(pcs), &totvar);
    // python_problem leaves the data pointers null; into() sets the one that matches the array's
    // type, float32 or float64, and leaves the other null.
    x.into(p);
    p.lddata = nx;
    p.center = center ? 1 : 0;
    // Without centring the core gets no place for a mean, and the unused array is dropped in
    // favour of None in the result.
    p.mean = center ? mean.mutable_data() : nullptr;
    int status;
    {
        // Other Python threads may run during the solve, so nothing in this block may touch a
        // Python object; p holds only numbers and raw pointers taken beforehand. The block ends
        // before the status is examined, because raising an exception and building the tuple need
        // the GIL again.
        py::gil_scoped_release release;
        status = geomodes_eof_complex(&p, padding, decay);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, nmodes);
    return py::make_tuple(eigenvalues, patterns, pcs, totvar,
                          center ? py::object(mean) : py::none());
}

// The summed products (nt, nt), left as they are -> (eigenvalues (k),
// projection vectors (2k, nt), unit eigenvectors (k, nt), trace).
py::tuple complex_eigen(const Doubles& matrix, int k, int padding, double decay, int nthreads) {
    // The dimension count is tested first, so that shape(1) exists when it is read.
    if (matrix.ndim() != 2 || matrix.shape(0) != matrix.shape(1))
        throw py::value_error("matrix must be square");
    const int n = as_extent(matrix.shape(0), "the order of the matrix");
    const int kk = k > 0 ? k : 0;
    Doubles work({n, n});
    // The core receives this matrix through a writable pointer, so it works on a copy. The byte
    // count is multiplied as std::size_t from the left: n = 50000 gives 2.5e9 entries, more than
    // an int holds.
    std::memcpy(work.mutable_data(), matrix.data(), sizeof(double) * std::size_t(n) * n);
    // Each complex mode takes two real rows here and one complex row in u: k = 3 and n = 100 give
    // vectors of (6, 100) and u of (3, 100).
    Doubles eigenvalues(kk), vectors = fresh<double>({2 * kk, n});
    Complexes u = fresh<std::complex<double>>({kk, n});
    double trace = 0.0;
    // This step needs only the products between samples, so the data, the number of points and the
    // patterns stay null or 0.
    geomodes_eof_problem p{};
    p.nt = n;
    p.nmodes = k;
    p.nthreads = nthreads;
    p.eigenvalues = eigenvalues.mutable_data();
    p.princomp = as_doubles(u);
    // Leading dimensions are kept at 1 or more even for an empty matrix, as BLAS and LAPACK
    // require.
    p.ldpc = n > 1 ? n : 1;
    p.totvar = &trace;
    double *a = work.mutable_data(), *v = vectors.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_complex_eigen(&p, padding, decay, a, n > 1 ? n : 1, v, n > 1 ? n : 1);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, k);
    return py::make_tuple(eigenvalues, vectors, u, trace);
}

// Projections (2k, nx) of every point and the unit eigenvectors (k, nt) ->
// (eigenvalues, patterns (k, nx), pcs (k, nt), totvar, mean or None), the
// variances dividing by nt - ddof.
py::tuple complex_finish(const Doubles& projections, const Complexes& u,
                         const std::optional<Doubles>& sqrootweights,
                         const std::optional<Doubles>& mean, const Doubles& eigenvalues,
                         double totvar, int ddof, int nthreads) {
    // Everything after this check relies on these shapes, the two memcpy calls included. Vectors
    // of (3, 100) need projections of (6, nx) and exactly 3 eigenvalues.
    if (projections.ndim() != 2 || u.ndim() != 2 || projections.shape(0) != 2 * u.shape(0) ||
        eigenvalues.ndim() != 1 || eigenvalues.shape(0) != u.shape(0))
        throw py::value_error("projections (2 modes, points), vectors (modes, samples) and "
                              "eigenvalues (modes) must agree");
    const int k = as_extent(u.shape(0), "the number of modes");
    const int nx = as_extent(projections.shape(1), "the number of points");
    const int nt = as_extent(u.shape(1), "the number of samples");
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    // p.mean is a writable pointer, so the core gets a copy and the caller's mean is left alone;
    // the eigenvalues are copied into values for the same reason.
    std::optional<Doubles> means = copied(mean, nx, "mean");
    Doubles values(k);
    std::memcpy(values.mutable_data(), eigenvalues.data(), sizeof(double) * std::size_t(k));
    Complexes patterns = fresh<std::complex<double>>({k, nx});
    Complexes pcs = fresh<std::complex<double>>({k, nt});
    // The core call takes no separate argument for the unit eigenvectors: it finds them in
    // p.princomp, so pcs must be filled before the call.
    std::memcpy(pcs.mutable_data(), u.data(), sizeof(std::complex<double>) * std::size_t(k) * nt);
    // totvar is a by-value parameter and serves both ways: the caller's trace goes in through its
    // address, and the tuple below returns what the core leaves there.
    geomodes_eof_problem p = python_problem(nx, nt, k, w, nthreads, ddof, values.mutable_data(),
                                            as_doubles(patterns), as_doubles(pcs), &totvar);
    p.mean = means ? means->mutable_data() : nullptr;
    const double* proj = projections.data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_complex_finish(&p, proj, nx > 1 ? nx : 1);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, k);
    return py::make_tuple(values, patterns, pcs, totvar, means ? py::object(*means) : py::none());
}

} // namespace

// data is bound as a plain py::array so that field_of can choose between float32 and float64; the
// other arrays have fixed types.
void register_complex(py::module_& m) {
    m.def("complex_eof", &complex_eof, py::arg("data"), py::arg("nmodes"), py::arg("center"),
          py::arg("sqrootweights"), py::arg("nthreads"), py::arg("ddof"), py::arg("padding"),
          py::arg("decay"),
          "geomodes_eof_complex on C-ordered (samples, points) data: (eigenvalues, patterns "
          "(modes, points), pcs (modes, samples), total variance, mean or None).");
    m.def("complex_eigen", &complex_eigen, py::arg("matrix"), py::arg("k"), py::arg("padding"),
          py::arg("decay"), py::arg("nthreads"),
          "geomodes_eof_complex_eigen of summed products between samples: (eigenvalues, "
          "projection vectors (2k, n), unit eigenvectors (k, n), trace).");
    m.def("complex_finish", &complex_finish, py::arg("projections"), py::arg("vectors"),
          py::arg("sqrootweights"), py::arg("mean"), py::arg("eigenvalues"), py::arg("totvar"),
          py::arg("ddof"), py::arg("nthreads"),
          "geomodes_eof_complex_finish: (eigenvalues, patterns (modes, points), pcs (modes, "
          "samples), total variance, mean or None).");
}

} // namespace geomodes_python
