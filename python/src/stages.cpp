// The EOF core's stages, for data that arrive in blocks of points (the
// switched form): products between samples summed over the blocks, one
// eigenproblem, then each block projected on the eigenvectors. Blocks are
// C-ordered (samples, points), the cores' column-major (points, samples).
#include <algorithm>
#include <cstring>
#include <optional>

#include "bindings.hpp"

namespace geomodes_python {
namespace {

struct Block {
    const double* mean;
    int nt, nx;
    // The block as a switched problem of k modes on nthreads threads.
    geomodes_eof_problem problem;
};

// The block's array is held by x, which must outlive the block.
Block block_of(const Field& x, const std::optional<Doubles>& mean,
               const std::optional<Doubles>& sqrootweights, int k, int nthreads) {
    Block b;
    b.nt = x.nt;
    b.nx = x.nx;
    b.mean = data_or_null(mean, b.nx, "mean");
    geomodes_eof_problem& p = b.problem;
    p = geomodes_eof_problem{};
    x.into(p);
    p.nmodes = k;
    p.sqrootweights = data_or_null(sqrootweights, b.nx, "sqrootweights");
    p.switched = 1;
    p.nthreads = nthreads;
    return b;
}

// matrix (nt, nt) += D^T D of the block (nt, nx). Symmetric, so C order
// serves for the core's column-major lower triangle.
void accumulate(const py::array& data, const std::optional<Doubles>& mean,
                const std::optional<Doubles>& sqrootweights, Doubles& matrix, int nthreads) {
    const Field x = field_of(data);
    const Block b = block_of(x, mean, sqrootweights, 0, nthreads);
    if (matrix.ndim() != 2 || matrix.shape(0) != b.nt || matrix.shape(1) != b.nt)
        throw py::value_error("matrix must be (samples, samples)");
    double* m = matrix.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_problem_accumulate(&b.problem, b.mean, m, std::max(b.nt, 1));
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, 0);
}

// The k largest eigenpairs of the symmetric (n, n) matrix, which is left
// as it is -> (eigenvalues (k), eigenvectors (k, n), its trace).
py::tuple eigen(const Doubles& matrix, int k) {
    if (matrix.ndim() != 2 || matrix.shape(0) != matrix.shape(1))
        throw py::value_error("matrix must be square");
    const int n = as_extent(matrix.shape(0), "the order of the matrix");
    // The core destroys its matrix.
    Doubles work({n, n});
    std::memcpy(work.mutable_data(), matrix.data(), sizeof(double) * std::size_t(n) * n);
    const int kk = std::max(k, 0);
    Doubles eigenvalues(kk), eigenvectors({kk, n});
    double *a = work.mutable_data(), *vec = eigenvectors.mutable_data();
    geomodes_eof_problem p{};
    p.nt = n;
    p.nmodes = k;
    p.switched = 1;
    p.driver = GEOMODES_EOF_DRIVER_AUTO;
    p.eigenvalues = eigenvalues.mutable_data();
    double trace = 0.0;
    p.totvar = &trace;
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_problem_eigen(&p, a, std::max(n, 1), vec, std::max(n, 1));
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, k);
    return py::make_tuple(eigenvalues, eigenvectors, trace);
}

// Block (nt, nx) on vectors (k, nt) -> out (k, nx): out(j, i) = sum_t D(i, t)
// vectors(j, t).
Doubles project_points(const py::array& data, const std::optional<Doubles>& mean,
                       const std::optional<Doubles>& sqrootweights, const Doubles& vectors,
                       int nthreads) {
    if (vectors.ndim() != 2) throw py::value_error("vectors must be (modes, samples)");
    const int k = as_extent(vectors.shape(0), "the number of modes");
    const Field x = field_of(data);
    const Block b = block_of(x, mean, sqrootweights, k, nthreads);
    if (vectors.shape(1) != b.nt) throw py::value_error("vectors must be (modes, samples)");
    Doubles out = fresh<double>({k, b.nx});
    const double* v = vectors.data();
    double* o = out.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_problem_project(&b.problem, b.mean, v, std::max(b.nt, 1), o,
                                              std::max(b.nx, 1));
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, k);
    return out;
}

// Patterns (k, nx), the projections of all points on vectors (k, nt), are
// finished in place (geomodes_eof_finish) -> (eigenvalues, princomp (k, nt),
// totvar, mean or None), the eigenvalues of the summed products and their
// trace rescaled to variances dividing by nt - ddof.
py::tuple finish(Doubles& patterns, const Doubles& vectors,
                 const std::optional<Doubles>& sqrootweights, const std::optional<Doubles>& mean,
                 const Doubles& eigenvalues, double totvar, int ddof, int nthreads) {
    if (patterns.ndim() != 2 || vectors.ndim() != 2 || vectors.shape(0) != patterns.shape(0) ||
        eigenvalues.ndim() != 1 || eigenvalues.shape(0) != patterns.shape(0))
        throw py::value_error("patterns (modes, points), vectors (modes, samples) and "
                              "eigenvalues (modes) must agree");
    const int k = as_extent(patterns.shape(0), "the number of modes");
    const int nx = as_extent(patterns.shape(1), "the number of points");
    const int nt = as_extent(vectors.shape(1), "the number of samples");
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    // The caller's eigenvalues and mean are left as they are.
    std::optional<Doubles> means = copied(mean, nx, "mean");
    Doubles values(k);
    std::memcpy(values.mutable_data(), eigenvalues.data(), sizeof(double) * std::size_t(k));
    Doubles princomp = fresh<double>({k, nt});
    geomodes_eof_problem p =
        python_problem(nx, nt, k, w, nthreads, ddof, values.mutable_data(), patterns.mutable_data(),
                       princomp.mutable_data(), &totvar);
    p.switched = 1;
    p.mean = means ? means->mutable_data() : nullptr;
    const double* v = vectors.data();
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_problem_finish(&p, v, std::max(nt, 1));
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, k);
    return py::make_tuple(values, princomp, totvar, means ? py::object(*means) : py::none());
}

} // namespace

void register_stages(py::module_& m) {
    m.def("accumulate", &accumulate, py::arg("data"), py::arg("mean"), py::arg("sqrootweights"),
          py::arg("matrix").noconvert(), py::arg("nthreads"),
          "Adds the products between samples of a (samples, points) block, float32 read in "
          "place, to a (samples, samples) float64 matrix, in place.");
    m.def("eigen", &eigen, py::arg("matrix"), py::arg("k"),
          "The k largest eigenpairs of a symmetric matrix: (eigenvalues, eigenvectors (k, n), "
          "trace).");
    m.def("project_points", &project_points, py::arg("data"), py::arg("mean"),
          py::arg("sqrootweights"), py::arg("vectors"), py::arg("nthreads"),
          "A (samples, points) block projected on (modes, samples) vectors: (modes, points).");
    m.def("finish", &finish, py::arg("patterns").noconvert(), py::arg("vectors"),
          py::arg("sqrootweights"), py::arg("mean"), py::arg("eigenvalues"), py::arg("totvar"),
          py::arg("ddof"), py::arg("nthreads"),
          "Finishes the (modes, points) projections of all points in place as patterns: "
          "(eigenvalues, pcs (modes, samples), total variance, mean or None) of the user's ddof.");
}

} // namespace geomodes_python
