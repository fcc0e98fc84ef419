// Rotation of EOF loadings (varimax, promax) by the EOF core.
#include <optional>

#include "bindings.hpp"

namespace geomodes_python {
namespace {

// loadings (modes, points) and scores (modes, samples), C-ordered: the
// core's column-major (points, modes) and (samples, modes), rotated in place.
py::tuple rotate(Doubles& loadings, Doubles& scores, const std::optional<Doubles>& sqrootweights,
                 int method, double power, bool normalize, int maxiter, double tol, int nthreads) {
    // Rows are modes in both arrays, so loadings (4, 200) go with scores (4, 60). The core gets
    // only pointers and extents and could not notice a mismatch.
    if (loadings.ndim() != 2 || scores.ndim() != 2 || scores.shape(0) != loadings.shape(0))
        throw py::value_error("loadings must be (modes, points) and scores (modes, samples)");
    const int m = as_extent(loadings.shape(0), "the number of modes");
    const int nx = as_extent(loadings.shape(1), "the number of points");
    const int nt = as_extent(scores.shape(1), "the number of samples");
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    Doubles rotation = fresh<double>({m, m}), correlation = fresh<double>({m, m});
    Doubles explained = fresh<double>({m});
    // mutable_data throws on a read-only array, so such input is refused before the rotation
    // starts.
    double* l = loadings.mutable_data();
    double* s = scores.mutable_data();
    int iterations = 0, status;
    {
        py::gil_scoped_release release;
        // The leading dimensions are the row lengths of the C-ordered arrays, at least 1 even when
        // empty: the loadings of mode j start at l + j * nx.
        status = geomodes_eof_rotate(
            nx, nt, m, l, std::max(nx, 1), s, std::max(nt, 1), w, method, power, normalize ? 1 : 0,
            maxiter, tol, nthreads, rotation.mutable_data(), std::max(m, 1),
            correlation.mutable_data(), explained.mutable_data(), &iterations);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, m);
    // Column-major (m, m) read C-ordered is the transpose.
    return py::make_tuple(rotation.attr("T"), correlation.attr("T"), explained, iterations);
}

} // namespace

void register_rotate(py::module_& m) {
    // The rotated values come back through the caller's own arrays, hence noconvert: a float32
    // array converted to double would be rotated as a temporary and the result lost. sqrootweights
    // is input only and may be converted.
    m.def("rotate", &rotate, py::arg("loadings").noconvert(), py::arg("scores").noconvert(),
          py::arg("sqrootweights"), py::arg("method"), py::arg("power"), py::arg("normalize"),
          py::arg("maxiter"), py::arg("tol"), py::arg("nthreads"),
          "Rotates (modes, points) loadings and (modes, samples) unit-variance scores in place: "
          "(rotation (m, m), correlation of the scores (m, m), explained variance, iterations).");
}

} // namespace geomodes_python
