// Multivariate EOFs: several fields on the same samples, each scaled, as
// one analysis (see geomodes_eof_multivariate in eof/eof_core.h). Built on
// the stage entries: no concatenated copy when the products are between
// samples.
#include <climits>
#include <cmath>
#include <cstddef>

#include "common/work.hpp"
#include "eof/eof_core.h"

namespace geomodes {
namespace {

// Scales each field to unit total weighted variance, or by scales the caller gives, and finds the
// EOFs of all fields stacked as rows over shared samples. One loop gathers statistics and folds
// each scale into a joint weight vector. With no more points than samples, the fields are copied
// side by side and solved as one problem. Otherwise each field adds to one matrix between samples,
// whose eigenvectors then project each field in turn. Field order fixes the rows, through the
// running offset `off`.
bool flag(int v) {
    return v == 0 || v == 1;
}

// Field f as a problem of its own on the whole problem's samples and options.
geomodes_eof_problem field_problem(const geomodes_eof_problem& p, const geomodes_eof_problem& f) {
    // Zeroed first, so whatever is not copied stays null or 0, including weights, outputs and
    // `center`. Callers set the weights and `switched` themselves, and the later passes learn of
    // centring from the mean pointer they are given.
    geomodes_eof_problem q{};
    q.nx = f.nx;
    q.nt = p.nt;
    q.nmodes = p.nmodes;
    q.data = f.data;
    q.data32 = f.data32;
    q.lddata = f.lddata;
    q.ddof = p.ddof;
    q.nthreads = p.nthreads;
    q.cancel = p.cancel;
    q.driver = p.driver;
    return q;
}

// out(0..nx-1, t) = data(., t) as doubles, out (ldo, nt).
template <class T>
void copy_rows(const T* data, int nx, int nt, int lddata, double* out, std::size_t ldo) {
    // `ldo` is the stacked row count and `out` starts at the field's first row, so only that
    // field's band of each column is written. Indices are widened before multiplying, since a
    // stride times a sample number can exceed int.
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i)
            out[i + std::size_t(t) * ldo] = double(data[i + std::size_t(t) * std::size_t(lddata)]);
}

} // namespace
} // namespace geomodes

// The sum of squared weight times variance over the points gives the scale. Unweighted centred
// points with deviations 3 and 4 give 9 + 16 = 25, so the scale is 0.2.
extern "C" int geomodes_eof_field_scale(int nx, int nt, int ddof, int center, const double* mean,
                                        const double* stdev, const double* sqrootweights,
                                        double* scale) {
    if (nx < 0 || nt < 1) return GEOMODES_EOF_ERR_SIZE;
    if (ddof < 0 || ddof >= nt) return GEOMODES_EOF_ERR_DDOF;
    // The mean is needed only without centring, and an empty field may pass null for both
    // statistics.
    if (scale == nullptr || (nx > 0 && (stdev == nullptr || (center == 0 && mean == nullptr))))
        return GEOMODES_EOF_ERR_NULL;
    if (center != 0 && center != 1) return GEOMODES_EOF_ERR_OPTION;
    const double dof = double(nt - ddof);
    double var = 0.0;
    for (int i = 0; i < nx; ++i) {
        const double wi = sqrootweights == nullptr ? 1.0 : sqrootweights[i];
        // Skipped rather than multiplied by 0, because a NaN or infinite deviation at a masked
        // point would still turn the sum into NaN.
        if (wi == 0.0) continue;
        // `stdev` must use the same ddof. For values 1 and 3 with ddof 1, the variance is 2 and
        // the mean 2, so the uncentred form is 2 + 2*4/1 = 10, which is (1 + 9)/1.
        double v = stdev[i] * stdev[i];
        // Not centred: the mean square, as the matrix holds it.
        if (center == 0) v += double(nt) * mean[i] * mean[i] / dof;
        var += wi * wi * v;
    }
    *scale = var > 0.0 ? 1.0 / std::sqrt(var) : 0.0;
    // Tested before the sign, as an infinite sum is also positive. The scale has already been
    // stored as 0 for a NaN, infinite or zero sum.
    if (!std::isfinite(var)) return GEOMODES_EOF_ERR_NOT_FINITE;
    return var > 0.0 ? GEOMODES_EOF_SUCCESS : GEOMODES_EOF_ERR_NONPOSITIVE;
}

// `scales` is read when `given` is 1 and written when it is 0. Fields of 3 and 5 points take rows
// 0..2 and 3..7 of the eigenvectors and mean.
extern "C" int geomodes_eof_multivariate(const geomodes_eof_problem* problem, int nfields,
                                         const geomodes_eof_problem* fields, double* scales,
                                         int given) {
    using namespace geomodes;
    if (problem == nullptr) return GEOMODES_EOF_ERR_NULL;
    const geomodes_eof_problem& p = *problem;
    const int nt = p.nt, k = p.nmodes;
    if (nfields < 1 || nt < 0) return GEOMODES_EOF_ERR_SIZE;
    if (fields == nullptr || scales == nullptr) return GEOMODES_EOF_ERR_NULL;
    // Summed in a wider type so that the limit check sees the true total, not an overflowed int.
    long long total = 0;
    for (int f = 0; f < nfields; ++f) {
        if (fields[f].nx < 0 || fields[f].nt != nt) return GEOMODES_EOF_ERR_SIZE;
        total += fields[f].nx;
    }
    if (total > INT_MAX) return GEOMODES_EOF_ERR_SIZE;
    const int nx = int(total);
    if (k > (nx < nt ? nx : nt)) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (nx < 2) return GEOMODES_EOF_ERR_TOO_FEW_POINTS;
    if (k < 1) return GEOMODES_EOF_ERR_NO_MODES;
    for (int f = 0; f < nfields; ++f)
        if (fields[f].lddata < (fields[f].nx > 1 ? fields[f].nx : 1))
            return GEOMODES_EOF_ERR_LDDATA;
    if (p.ldvec < nx) return GEOMODES_EOF_ERR_LDVEC;
    if (p.ldpc < nt) return GEOMODES_EOF_ERR_LDPC;
    for (int f = 0; f < nfields; ++f)
        if (fields[f].data != nullptr && fields[f].data32 != nullptr)
            return GEOMODES_EOF_ERR_TWO_DATA;
    for (int f = 0; f < nfields; ++f)
        if (fields[f].nx > 0 && fields[f].data == nullptr && fields[f].data32 == nullptr)
            return GEOMODES_EOF_ERR_NULL;
    if (p.eigenvalues == nullptr || p.eigenvectors == nullptr || p.princomp == nullptr)
        return GEOMODES_EOF_ERR_NULL;
    if (p.nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if (!flag(p.center) || !flag(given) ||
        (p.driver != GEOMODES_EOF_DRIVER_AUTO && p.driver != GEOMODES_EOF_DRIVER_DSPEVX &&
         p.driver != GEOMODES_EOF_DRIVER_DSYEVR))
        return GEOMODES_EOF_ERR_OPTION;
    // Runs only for given scales; otherwise the array is output and may hold anything on entry.
    for (int f = 0; f < nfields && given; ++f)
        if (!(scales[f] > 0.0 && std::isfinite(scales[f]))) return GEOMODES_EOF_ERR_OPTION;
    if (p.ddof < 0 || p.ddof >= nt) return GEOMODES_EOF_ERR_DDOF;
    if (p.cancel != nullptr && __atomic_load_n(p.cancel, __ATOMIC_RELAXED) != 0)
        return GEOMODES_EOF_CANCELLED;

    int widest = 1;
    for (int f = 0; f < nfields; ++f)
        widest = fields[f].nx > widest ? fields[f].nx : widest;
    // With 1000 points and 200 samples the matrix is 200 by 200 instead of 1000 by 1000, and no
    // stacked copy is allocated.
    const bool switched = nx > nt;
    Work work;
    double* w = work.get<double>(std::size_t(nx));
    double* means = p.mean != nullptr ? p.mean : work.get<double>(std::size_t(nx));
    // Reused by each field in turn, hence sized for the widest.
    double* stdev = work.get<double>(std::size_t(widest));
    double* matrix = switched ? work.get<double>(std::size_t(nt) * std::size_t(nt)) : nullptr;
    double* vectors = switched ? work.get<double>(std::size_t(nt) * std::size_t(k)) : nullptr;
    double* copy = switched ? nullptr : work.get<double>(std::size_t(nx) * std::size_t(nt));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);

    // Each field's point statistics, then its scale: 1 / sqrt of its total
    // weighted variance (about the mean when centring, else of the raw
    // values, as the matrix holds them).
    int status = GEOMODES_EOF_SUCCESS;
    // `off` advances by the finished field's size before `f` moves on; swapping the two steps
    // would misplace every later field.
    for (int f = 0, off = 0; f < nfields; off += fields[f].nx, ++f) {
        const geomodes_eof_problem q = field_problem(p, fields[f]);
        const double* wf = fields[f].sqrootweights;
        // With given scales and no centring nothing reads the means, so this pass over the data is
        // skipped.
        if (p.center == 1 || given == 0) {
            const int s = geomodes_eof_problem_stats(&q, means + off, stdev);
            if (s != GEOMODES_EOF_SUCCESS) return work.release(s);
        }
        if (given == 0) {
            const int s = geomodes_eof_field_scale(q.nx, nt, p.ddof, p.center, means + off, stdev,
                                                   wf, scales + f);
            // The loop goes on after a bad scale so that the others are filled in too. The first
            // failure is kept, unless a later field is not finite, which takes precedence.
            if (s == GEOMODES_EOF_ERR_NOT_FINITE ||
                (s != GEOMODES_EOF_SUCCESS && status == GEOMODES_EOF_SUCCESS))
                status = s;
        }
        for (int i = 0; i < q.nx; ++i)
            w[off + i] = (wf == nullptr ? 1.0 : wf[i]) * scales[f];
        if (!switched) {
            if (q.data32 != nullptr)
                copy_rows(q.data32, q.nx, nt, q.lddata, copy + off, std::size_t(nx));
            else
                copy_rows(q.data, q.nx, nt, q.lddata, copy + off, std::size_t(nx));
        }
    }
    if (status != GEOMODES_EOF_SUCCESS) return work.release(status);

    // A copy, so the caller's settings stay as they were while its output pointers still receive
    // the results.
    geomodes_eof_problem whole = p;
    whole.nx = nx;
    whole.sqrootweights = w;
    whole.orient = 1;
    whole.variances = 1;
    whole.scaling = GEOMODES_EOF_SCALING_PROJECTION;
    whole.icovcor = 0;
    whole.data32 = nullptr;
    double trace = 0.0;
    if (whole.totvar == nullptr) whole.totvar = &trace;
    if (!switched) {
        // Points no more than samples: the matrix between points needs the
        // products across fields, so the fields are analysed side by side.
        whole.data = copy;
        whole.lddata = nx;
        return work.release(geomodes_eof_solve(&whole));
    }

    // Cleared once, before the loop: products between samples of the stacked fields are the sum of
    // each field's own products.
    for (std::size_t i = 0; i < std::size_t(nt) * std::size_t(nt); ++i)
        matrix[i] = 0.0;
    const double* mean = p.center == 1 ? means : nullptr;
    for (int f = 0, off = 0; f < nfields; off += fields[f].nx, ++f) {
        geomodes_eof_problem q = field_problem(p, fields[f]);
        q.sqrootweights = w + off;
        q.switched = 1;
        const int s = geomodes_eof_problem_accumulate(&q, mean ? mean + off : nullptr, matrix, nt);
        if (s != GEOMODES_EOF_SUCCESS) return work.release(s);
    }
    whole.switched = 1;
    status = geomodes_eof_problem_eigen(&whole, matrix, nt, vectors, nt);
    if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
    // A second pass over the data, since the sample eigenvectors exist only after every field has
    // been accumulated.
    for (int f = 0, off = 0; f < nfields; off += fields[f].nx, ++f) {
        geomodes_eof_problem q = field_problem(p, fields[f]);
        q.sqrootweights = w + off;
        q.switched = 1;
        const int s = geomodes_eof_problem_project(&q, mean ? mean + off : nullptr, vectors, nt,
                                                   p.eigenvectors + off, p.ldvec);
        if (s != GEOMODES_EOF_SUCCESS) return work.release(s);
    }
    // Without centring `p.mean` may still hold means computed for the scales, so it is withheld
    // here.
    whole.mean = p.center == 1 ? p.mean : nullptr;
    return work.release(geomodes_eof_problem_finish(&whole, vectors, nt));
}
