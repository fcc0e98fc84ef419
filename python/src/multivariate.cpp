// Multivariate EOFs and maximum covariance analysis by the EOF core. Fields
// arrive C-ordered as (samples, points); outputs are C-ordered (modes, ...),
// the core's column-major (..., modes).
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "bindings.hpp"

namespace geomodes_python {
namespace {

// fields: (samples, points) arrays on the same samples -> (eigenvalues,
// patterns (k, all points), pcs (k, nt), totvar, mean or None, scales).
py::tuple multivariate_eof(const std::vector<py::array>& data, int nmodes, bool center,
                           const std::vector<std::optional<Doubles>>& sqrootweights,
                           const std::optional<Doubles>& scales, int ddof, int nthreads) {
    const int nf = as_extent(py::ssize_t(data.size()), "the number of fields");
    // The loop below indexes both lists with f, and held[0] needs at least one field. A field
    // without weights still needs its entry, which is then None.
    if (nf < 1 || sqrootweights.size() != data.size())
        throw py::value_error("give at least one field, and one sqrootweights entry per field");
    // Stays alive until the core has returned, so that an array owned by a Field outlives the
    // pointers placed in fields.
    std::vector<Field> held;
    std::vector<geomodes_eof_problem> fields(data.size());
    // Summed in long long so that the total cannot wrap before as_extent gets it: two fields of
    // 1,500,000,000 points make 3,000,000,000, more than a 32-bit int holds.
    long long points = 0;
    for (int f = 0; f < nf; ++f) {
        held.push_back(field_of(data[f]));
        held[f].into(fields[f]);
        fields[f].sqrootweights = data_or_null(sqrootweights[f], held[f].nx, "sqrootweights");
        points += held[f].nx;
    }
    const int nx = as_extent(py::ssize_t(points), "the number of points");
    // Taken from the first field alone. Fields that differ in their time steps are found by the
    // core, whose size error is given its own message below.
    const int nt = held[0].nt;
    // Serves as input and output: it holds a copy of the caller's scales, or else the ones the
    // core works out. The copy keeps the caller's array out of the core's reach.
    Doubles used(nf);
    if (scales) {
        if (scales->ndim() != 1 || scales->shape(0) != nf)
            throw py::value_error("scales must have one entry per field");
        std::memcpy(used.mutable_data(), scales->data(), sizeof(double) * std::size_t(nf));
    }
    // Zero or a negative nmodes gives arrays without rows, while the core still receives nmodes as
    // given and can judge it.
    const int k = nmodes > 0 ? nmodes : 0;
    Doubles eigenvalues(k), mean(nx);
    // A pattern spans the points of all fields together: with fields of 100 and 40 points each row
    // has 140 entries.
    Doubles patterns = fresh<double>({k, nx}), pcs = fresh<double>({k, nt});
    double totvar = 0;
    geomodes_eof_problem p =
        python_problem(nx, nt, nmodes, nullptr, nthreads, ddof, eigenvalues.mutable_data(),
                       patterns.mutable_data(), pcs.mutable_data(), &totvar);
    p.center = center ? 1 : 0;
    // Without centring the core gets no place for a mean, so the array stays unwritten and None is
    // returned in its stead.
    p.mean = center ? mean.mutable_data() : nullptr;
    double* s = used.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        // The last argument tells the core whether s already holds scales or is to be filled.
        status = geomodes_eof_multivariate(&p, nf, fields.data(), s, scales ? 1 : 0);
    }
    // When the core works out the scales, a 0 marks a field without variance, which lets the
    // message name it: scales of 0.5, 0.0 and 0.0 report field 1, the first one found. If none is
    // 0, the status goes on to the general error below.
    if (status == GEOMODES_EOF_ERR_NONPOSITIVE && !scales)
        for (int f = 0; f < nf; ++f)
            if (s[f] == 0.0)
                throw py::value_error("field " + std::to_string(f) +
                                      " has no variance at its points of nonzero weight; it "
                                      "cannot be scaled: leave it out, or give scales");
    if (status == GEOMODES_EOF_ERR_SIZE)
        throw py::value_error("the fields must share their time steps");
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, nmodes);
    // The cast to py::object gives both branches of the conditional a common type. The scales are
    // returned even when the caller supplied them.
    return py::make_tuple(eigenvalues, patterns, pcs, totvar,
                          center ? py::object(mean) : py::none(), used);
}

// x (nt, nx), y (nt, ny) -> (singular values, left patterns (k, nx), right
// (k, ny), left coefficients (k, nt), right (k, nt), |C|_F^2, mean x or
// None, mean y or None).
py::tuple mca(const py::array& left, const py::array& right, int nmodes, bool center,
              const std::optional<Doubles>& wx, const std::optional<Doubles>& wy, int ddof,
              int nthreads) {
    const Field x = field_of(left), y = field_of(right);
    // The covariance pairs sample i of one field with sample i of the other, and the nt taken from
    // x below sizes the coefficients of both.
    if (x.nt != y.nt) throw py::value_error("the two fields must share their time steps");
    const int nt = x.nt, k = nmodes > 0 ? nmodes : 0;
    // Each Field counts its own points in nx, so y.nx is the ny of the right field.
    Doubles singular(k), mx(x.nx), my(y.nx);
    Doubles lp = fresh<double>({k, x.nx}), rp = fresh<double>({k, y.nx});
    Doubles lc = fresh<double>({k, nt}), rc = fresh<double>({k, nt});
    double frobenius = 0;
    geomodes_eof_problem pl =
        python_problem(x.nx, nt, nmodes, data_or_null(wx, x.nx, "sqrootweights"), nthreads, ddof,
                       singular.mutable_data(), lp.mutable_data(), lc.mutable_data(), &frobenius);
    // The singular values and |C|_F^2 belong to the pair and are collected through the left
    // problem; the right one passes null for them and returns only its patterns and coefficients.
    geomodes_eof_problem pr =
        python_problem(y.nx, nt, nmodes, data_or_null(wy, y.nx, "sqrootweights"), nthreads, ddof,
                       nullptr, rp.mutable_data(), rc.mutable_data(), nullptr);
    // Has to follow python_problem, which creates the structs that into then fills in.
    x.into(pl);
    y.into(pr);
    pl.center = center ? 1 : 0;
    pl.mean = center ? mx.mutable_data() : nullptr;
    pr.mean = center ? my.mutable_data() : nullptr;
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_mca(&pl, &pr);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, nmodes);
    return py::make_tuple(singular, lp, rp, lc, rc, frobenius, center ? py::object(mx) : py::none(),
                          center ? py::object(my) : py::none());
}

// The sums of products between samples gx, gy (nt, nt) -> (singular values
// of the sums (k), left (k, nt), right (k, nt), |D_x D_y^T|_F^2).
py::tuple mca_cross(const Doubles& gx, const Doubles& gy, int k) {
    // Both matrices must be square and of the same size, because nt * nt doubles are copied from
    // each below.
    if (gx.ndim() != 2 || gy.ndim() != 2 || gx.shape(0) != gx.shape(1) ||
        gy.shape(0) != gx.shape(0) || gy.shape(1) != gx.shape(0))
        throw py::value_error("gx and gy must be (samples, samples)");
    const int nt = as_extent(gx.shape(0), "the number of samples");
    // Multiplied as std::size_t, since the product soon leaves the range of int: nt = 50,000 gives
    // 2,500,000,000 entries.
    const std::size_t bytes = sizeof(double) * std::size_t(nt) * std::size_t(nt);
    // The core destroys its matrices.
    Doubles a({nt, nt}), b({nt, nt});
    std::memcpy(a.mutable_data(), gx.data(), bytes);
    std::memcpy(b.mutable_data(), gy.data(), bytes);
    const int kk = k > 0 ? k : 0;
    Doubles singular(kk), left({kk, nt}), right({kk, nt});
    double frobenius = 0;
    double *pa = a.mutable_data(), *pb = b.mutable_data();
    int status;
    {
        py::gil_scoped_release release;
        // k is passed as given although the arrays have kk rows, so a negative k is left to the
        // core to judge. std::max keeps the leading dimensions at 1 or more when there are no
        // samples.
        status = geomodes_mca_cross(nt, k, pa, std::max(nt, 1), pb, std::max(nt, 1),
                                    singular.mutable_data(), left.mutable_data(),
                                    right.mutable_data(), std::max(nt, 1), &frobenius);
    }
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, k);
    return py::make_tuple(singular, left, right, frobenius);
}

// Patterns (k, nx), (k, ny) and coefficients (k, nt) finished in place.
void mca_finish(Doubles& lp, Doubles& rp, const std::optional<Doubles>& wx,
                const std::optional<Doubles>& wy, Doubles& lc, Doubles& rc) {
    // Point counts may differ between the fields, but modes and samples may not: patterns (5, 100)
    // and (5, 40) go with two coefficient arrays of (5, 30). All of it is tested before the core
    // starts to change the caller's arrays.
    if (lp.ndim() != 2 || rp.ndim() != 2 || lc.ndim() != 2 || rc.ndim() != 2 ||
        rp.shape(0) != lp.shape(0) || lc.shape(0) != lp.shape(0) || rc.shape(0) != lp.shape(0) ||
        rc.shape(1) != lc.shape(1))
        throw py::value_error("patterns (modes, points) and coefficients (modes, samples) must "
                              "agree");
    const int k = as_extent(lp.shape(0), "the number of modes");
    const int nx = as_extent(lp.shape(1), "the number of points");
    const int ny = as_extent(rp.shape(1), "the number of points");
    const int nt = as_extent(lc.shape(1), "the number of samples");
    // data_or_null runs while the arguments are evaluated, so an error it raises over the weights
    // comes before the core has changed a pattern.
    const int status = geomodes_mca_finish(
        nx, ny, nt, k, data_or_null(wx, nx, "sqrootweights"), lp.mutable_data(), std::max(nx, 1),
        data_or_null(wy, ny, "sqrootweights"), rp.mutable_data(), std::max(ny, 1),
        lc.mutable_data(), rc.mutable_data(), std::max(nt, 1));
    if (status != GEOMODES_EOF_SUCCESS) throw_eof_status(status, k);
}

// A field's scale from its point statistics; 0 when it has no variance.
double field_scale(const std::optional<Doubles>& mean, const Doubles& stdev,
                   const std::optional<Doubles>& sqrootweights, bool center, int nt, int ddof) {
    // stdev sets the number of points; mean and sqrootweights may both be None.
    const int nx = as_extent(stdev.size(), "the number of points");
    double scale = 0;
    const int status = geomodes_eof_field_scale(
        nx, nt, ddof, center ? 1 : 0, data_or_null(mean, nx, "mean"), stdev.data(),
        data_or_null(sqrootweights, nx, "sqrootweights"), &scale);
    // A field without variance is not an error here, unlike in multivariate_eof: the status is let
    // through and the caller gets the 0 to act on. The 0 passed to throw_eof_status stands in for
    // a mode count, as this call has none.
    if (status != GEOMODES_EOF_SUCCESS && status != GEOMODES_EOF_ERR_NONPOSITIVE)
        throw_eof_status(status, 0);
    return scale;
}

} // namespace

void register_multivariate(py::module_& m) {
    m.def("multivariate_eof", &multivariate_eof, py::arg("fields"), py::arg("nmodes"),
          py::arg("center"), py::arg("sqrootweights"), py::arg("scales"), py::arg("ddof"),
          py::arg("nthreads"),
          "EOFs of (samples, points) fields analysed as one: (eigenvalues, patterns (k, all "
          "points), pcs (k, samples), total variance, mean or None, scales).");
    m.def("field_scale", &field_scale, py::arg("mean"), py::arg("stdev"), py::arg("sqrootweights"),
          py::arg("center"), py::arg("nt"), py::arg("ddof"),
          "A field's multivariate scale from its point statistics: 1 / sqrt(total weighted "
          "variance), 0 when that is 0.");
    m.def("mca", &mca, py::arg("left"), py::arg("right"), py::arg("nmodes"), py::arg("center"),
          py::arg("wx"), py::arg("wy"), py::arg("ddof"), py::arg("nthreads"),
          "Maximum covariance analysis of two (samples, points) fields: (singular values, left "
          "and right patterns, left and right coefficients, |C|_F^2, means or None).");
    // mca_cross returns coefficients but no patterns, and mca_finish wants both, so a caller going
    // this way has to form the patterns in between; mca does the whole analysis in one call.
    m.def("mca_cross", &mca_cross, py::arg("gx"), py::arg("gy"), py::arg("k"),
          "From the sums of products between samples of each field: (singular values of the "
          "sums, left and right coefficients (k, samples), |X Y^T|_F^2).");
    // noconvert makes pybind11 refuse an array it would have to convert. Otherwise a temporary
    // copy would be finished in place and the caller's arrays would stay as they were. The weights
    // are only read, so they may be converted.
    m.def("mca_finish", &mca_finish, py::arg("left_patterns").noconvert(),
          py::arg("right_patterns").noconvert(), py::arg("wx"), py::arg("wy"),
          py::arg("left").noconvert(), py::arg("right").noconvert(),
          "Divides the weights out of the patterns and applies the pair sign rule, in place.");
}

} // namespace geomodes_python
