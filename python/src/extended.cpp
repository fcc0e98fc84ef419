// Extended EOFs by the EOF core: the whole analysis, and the pieces the
// Dask path puts around its passes over chunks of points. C-ordered arrays
// are the core's column-major ones read the other way round.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "bindings.hpp"

namespace geomodes_python {
namespace {

[[noreturn]] void throw_extended_status(int status, int nmodes) {
    if (status == GEOMODES_EXTENDED_ERR_LAGS)
        throw py::value_error("the lags and step leave fewer than 2 time steps");
    throw_eof_status(status, nmodes);
}

// data (nt, nx) -> (eigenvalues (k), eofs (k, lags, nx), pcs (k, nt'),
// totvar, mean (nx) or None); nt' = nt - (lags - 1) step.
py::tuple extended_eof(const py::array& data, int nmodes, int lags, int step, bool center,
                       const std::optional<Doubles>& sqrootweights, int nthreads, int ddof) {
    const Field x = field_of(data);
    const int nt = x.nt, nx = x.nx;
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    const long long left = (long long)nt - (long long)(lags - 1) * step;
    if (lags < 1 || step < 1 || left < 2) throw_extended_status(GEOMODES_EXTENDED_ERR_LAGS, 0);
    const int n = int(left), k = std::max(nmodes, 0);
    Doubles eigenvalues(k), mean(nx);
    Doubles eofs = fresh<double>({k, lags, nx}), pcs = fresh<double>({k, n});
    double totvar = 0;
    geomodes_eof_problem p =
        python_problem(nx, n, nmodes, w, nthreads, ddof, eigenvalues.mutable_data(),
                       eofs.mutable_data(), pcs.mutable_data(), &totvar);
    x.into(p);
    p.ldvec = std::max(nx * lags, 1);
    p.center = center ? 1 : 0;
    p.mean = center ? mean.mutable_data() : nullptr;
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_extended_solve(&p, lags, step);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_extended_status(status, nmodes);
    return py::make_tuple(eigenvalues, eofs, pcs, totvar, center ? py::object(mean) : py::none());
}

// The (nt, nt) products between samples, left as they are -> (eigenvalues
// (k), vectors (k, nt'), the vectors at each lag (k lags, nt), the trace
// of the lagged sum).
py::tuple lagged_eigen(const Doubles& gram, int k, int lags, int step) {
    if (gram.ndim() != 2 || gram.shape(0) != gram.shape(1))
        throw py::value_error("gram must be square");
    const int nt = as_extent(gram.shape(0), "the order of the matrix");
    const long long left = (long long)nt - (long long)(lags - 1) * step;
    if (lags < 1 || step < 1 || left < 2) throw_extended_status(GEOMODES_EXTENDED_ERR_LAGS, k);
    const int n = int(left), kk = std::max(k, 0);
    Doubles matrix({n, n}), eigenvalues(kk), vectors({kk, n});
    Doubles shifted = fresh<double>({kk * lags, nt});
    const double* g = gram.data();
    double *m = matrix.mutable_data(), *ev = eigenvalues.mutable_data(),
           *v = vectors.mutable_data(), *s = shifted.mutable_data();
    double trace = 0.0;
    int status;
    {
        py::gil_scoped_release release;
        // Symmetric: the C-ordered arrays' upper triangles are the core's
        // lower ones.
        status = geomodes_eof_lagged_sum(nt, lags, step, g, nt, m, n);
        for (int t = 0; t < n && status == GEOMODES_EOF_SUCCESS; ++t)
            trace += m[std::size_t(t) * n + t];
        if (status == GEOMODES_EOF_SUCCESS)
            status = geomodes_eof_eigen(n, m, n, k, GEOMODES_EOF_DRIVER_AUTO, ev, v, n);
        if (status == GEOMODES_EOF_SUCCESS)
            status = geomodes_eof_lag_vectors(nt, lags, step, k, v, n, s, nt);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_extended_status(status, k);
    return py::make_tuple(eigenvalues, vectors, shifted, trace);
}

// patterns (k, lags nx), every point's projections on the lag vectors,
// finished in place -> (eigenvalues, pcs (k, nt'), totvar), the
// eigenvalues of the lagged sum and its trace rescaled to variances
// dividing by nt' - ddof.
py::tuple extended_finish(Doubles& patterns, const Doubles& vectors,
                          const std::optional<Doubles>& sqrootweights, const Doubles& eigenvalues,
                          double totvar, int ddof, int lags, int nthreads) {
    if (patterns.ndim() != 2 || vectors.ndim() != 2 || vectors.shape(0) != patterns.shape(0) ||
        eigenvalues.ndim() != 1 || eigenvalues.shape(0) != patterns.shape(0) || lags < 1 ||
        patterns.shape(1) % lags != 0)
        throw py::value_error("patterns (modes, lags * points), vectors (modes, samples) and "
                              "eigenvalues (modes) must agree");
    const int k = as_extent(patterns.shape(0), "the number of modes");
    const int nx = as_extent(patterns.shape(1) / lags, "the number of points");
    const int n = as_extent(vectors.shape(1), "the number of samples");
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    Doubles values(k);
    std::memcpy(values.mutable_data(), eigenvalues.data(), sizeof(double) * std::size_t(k));
    Doubles pcs = fresh<double>({k, n});
    double *pat = patterns.mutable_data(), *pc = pcs.mutable_data(), *ev = values.mutable_data();
    const double* v = vectors.data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_extended_finish(nx, n, lags, k, w, pat, std::max(nx * lags, 1), v,
                                              std::max(n, 1), pc, std::max(n, 1), nthreads);
        if (status == GEOMODES_EOF_SUCCESS)
            status = geomodes_eof_variances(nx, n, ddof, 0, k, ev, &totvar);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_extended_status(status, k);
    return py::make_tuple(values, pcs, totvar);
}

} // namespace

void register_extended(py::module_& m) {
    m.def("extended_eof", &extended_eof, py::arg("data"), py::arg("nmodes"), py::arg("lags"),
          py::arg("step"), py::arg("center"), py::arg("sqrootweights"), py::arg("nthreads"),
          py::arg("ddof"),
          "geomodes_eof_extended_solve on C-ordered (samples, points) data, float32 read in "
          "place: (eigenvalues, eofs (k, lags, points), pcs (k, samples - (lags - 1) step), "
          "total variance, mean or None), variances dividing by those samples - ddof.");
    m.def("lagged_eigen", &lagged_eigen, py::arg("gram"), py::arg("k"), py::arg("lags"),
          py::arg("step"),
          "The k leading eigenpairs of the lagged sum of a (samples, samples) product matrix: "
          "(eigenvalues, vectors (k, samples'), vectors at each lag (k * lags, samples), trace).");
    m.def("extended_finish", &extended_finish, py::arg("patterns").noconvert(), py::arg("vectors"),
          py::arg("sqrootweights"), py::arg("eigenvalues"), py::arg("totvar"), py::arg("ddof"),
          py::arg("lags"), py::arg("nthreads"),
          "Finishes (modes, lags * points) projections in place as extended patterns: "
          "(eigenvalues, pcs (modes, samples'), total variance) of the user's ddof.");
}

} // namespace geomodes_python
