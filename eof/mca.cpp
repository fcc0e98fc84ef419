// Maximum covariance analysis (Bretherton et al. 1992): the SVD of the
// cross-covariance of two fields on the same samples (see geomodes_mca in
// eof/eof_core.h).
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>

#include "common/work.hpp"
#include "eof/eof_core.h"

extern "C" {
// Fortran convention: each argument goes by address, matrices are column-major, and every option
// character has its length, here 1, passed by value after the last ordinary argument. A length
// left out or out of order would corrupt the call without a compile error.
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
// With option "S" only the first min(m, n) columns of u and rows of vt are computed; the contents
// of a are destroyed.
void dgesdd_(const char* jobz, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
             int* iwork, int* info, std::size_t jobz_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t ta_len, std::size_t tb_len);
}

namespace geomodes {
namespace {

// Named objects because the BLAS takes its scalars by address. With beta zero, dgemm overwrites c
// without reading it, so output arrays need no clearing first.
constexpr double one = 1.0, zero = 0.0;

// Element count of an (a, b) array, computed in size_t and with each extent raised to at least 1.
// An order of 50000 gives 2500000000, which an int product could not hold, and an empty extent
// still yields a request for one element.
std::size_t sz(int a, int b) {
    return std::size_t(a > 1 ? a : 1) * std::size_t(b > 1 ? b : 1);
}

bool flag(int v) {
    return v == 0 || v == 1;
}

// Every eigenpair of the symmetric matrix of order n in g's lower triangle
// (destroyed), ascending: w (n), z (n, n). The eigenvalues of a Gram
// matrix that rounding leaves below n eps times the largest are set to 0.
int eigen_all(int n, double* g, int ld, double* w, double* z) {
    // Range "A" asks for all eigenvalues, so vl, vu, il and iu are not referenced; they are passed
    // only because the interface needs an address for each.
    const double vl = 0, vu = 0, abstol = 0;
    const int il = 1, iu = n;
    int found = 0, lwork = -1, liwork = -1, iquery = 0, info = 0;
    double query = 0;
    // Workspace query: with lwork and liwork at -1 DSYEVR computes nothing and returns its
    // preferred sizes in query and iquery. The matrix g is still intact afterwards for the real
    // call.
    dsyevr_("V", "A", "L", &n, g, &ld, &vl, &vu, &il, &iu, &abstol, &found, w, z, &n, nullptr,
            &query, &lwork, &iquery, &liwork, &info, 1, 1, 1);
    lwork = int(query);
    liwork = iquery;
    Work work;
    double* rwork = work.get<double>(std::size_t(lwork > 1 ? lwork : 1));
    int* iwork = work.get<int>(std::size_t(liwork > 1 ? liwork : 1));
    // DSYEVR records the support of each eigenvector as a first and last index, hence two ints per
    // eigenvector.
    int* isuppz = work.get<int>(2 * std::size_t(n));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    dsyevr_("V", "A", "L", &n, g, &ld, &vl, &vu, &il, &iu, &abstol, &found, w, z, &n, isuppz, rwork,
            &lwork, iwork, &liwork, &info, 1, 1, 1);
    if (info != 0) return work.release(GEOMODES_EOF_ERR_NO_CONVERGENCE);
    // Eigenvalues come in ascending order, so w[n - 1] is the largest; this needs n >= 1. For n =
    // 100 and a largest value of 1 the floor is about 2.2e-14. If the largest is not positive the
    // floor is 0 and every eigenvalue becomes 0. The result has no negative value, which the
    // square root in scale_columns relies on.
    const double floor = double(n) * DBL_EPSILON * (w[n - 1] > 0 ? w[n - 1] : 0.0);
    for (int i = 0; i < n; ++i)
        if (!(w[i] > floor)) w[i] = 0.0;
    return work.release(GEOMODES_EOF_SUCCESS);
}

// The thin SVD a = u diag(s) vt of the (m, n) matrix a (destroyed).
int svd(int m, int n, double* a, int lda, double* s, double* u, int ldu, double* vt, int ldvt) {
    const int mn = m < n ? m : n;
    int lwork = -1, info = 0;
    double query = 0;
    Work work;
    // DGESDD requires 8 min(m, n) integers whatever the query says, so iwork is taken before the
    // query and the real work array after it, each with its own failure check.
    int* iwork = work.get<int>(8 * std::size_t(mn));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    dgesdd_("S", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, &query, &lwork, iwork, &info, 1);
    lwork = int(query);
    double* rwork = work.get<double>(std::size_t(lwork > 1 ? lwork : 1));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    dgesdd_("S", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, rwork, &lwork, iwork, &info, 1);
    return work.release(info == 0 ? GEOMODES_EOF_SUCCESS : GEOMODES_EOF_ERR_NO_CONVERGENCE);
}

// Looks at the lower triangle only, as do the eigensolver and trace_product, so the strict upper
// triangle may hold anything. Here q is the column and p the row.
bool finite_lower(int n, const double* g, int ld) {
    for (int q = 0; q < n; ++q)
        for (int p = q; p < n; ++p)
            if (!std::isfinite(g[p + std::size_t(q) * ld])) return false;
    return true;
}

// sum over p, q of gx(p, q) gy(p, q), from the lower triangles.
double trace_product(int n, const double* gx, int ldx, const double* gy, int ldy) {
    // Each off-diagonal product stands for two equal entries of the symmetric matrices and is
    // doubled at the end. With diagonals (2, 3) and (1, 2) and off-diagonals 1 and 4, diagonal is
    // 2 + 6 = 8, off is 4 and the result 16.
    double diagonal = 0.0, off = 0.0;
    for (int q = 0; q < n; ++q) {
        diagonal += gx[q + std::size_t(q) * ldx] * gy[q + std::size_t(q) * ldy];
        for (int p = q + 1; p < n; ++p)
            off += gx[p + std::size_t(q) * ldx] * gy[p + std::size_t(q) * ldy];
    }
    return diagonal + 2.0 * off;
}

// z(., j) *= sqrt(w(j)): the factor F of G = F F^T from G = Z diag(w) Z^T.
void scale_columns(int n, double* z, const double* w) {
    // The columns of z are packed with leading dimension n. A column whose eigenvalue was set to 0
    // becomes a zero column, so a rank-deficient G needs no special case.
    for (int j = 0; j < n; ++j) {
        const double r = std::sqrt(w[j]);
        for (int i = 0; i < n; ++i)
            z[i + std::size_t(j) * n] *= r;
    }
}

// D(i, t) = (data(i, t) - mean(i)) w(i) into out (nx, nt).
template <class T>
void anomalies(const T* data, int nx, int nt, int lddata, const double* mean, const double* w,
               double* out) {
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i) {
            // A null w means weight 1 everywhere and a null mean means no centring. A zero weight
            // writes 0 outright instead of multiplying, because NaN or infinity times 0 is NaN and
            // would spread through the matrix product.
            const double wi = w == nullptr ? 1.0 : w[i];
            const double x = double(data[i + std::size_t(t) * std::size_t(lddata)]);
            out[i + std::size_t(t) * nx] =
                wi == 0.0 ? 0.0 : (mean == nullptr ? x : x - mean[i]) * wi;
        }
}

// Picks the precision of the input; both kinds end up in double. The caller has checked that
// exactly one of data and data32 is set.
void anomalies_of(const geomodes_eof_problem& p, const double* mean, double* out) {
    if (p.data32 != nullptr)
        anomalies(p.data32, p.nx, p.nt, p.lddata, mean, p.sqrootweights, out);
    else
        anomalies(p.data, p.nx, p.nt, p.lddata, mean, p.sqrootweights, out);
}

} // namespace
} // namespace geomodes

// Works from the two sample Gram matrices alone, without the fields, and returns unnormalised
// singular values with the coefficients of both sides. Both matrices are destroyed. For nt = 1, gx
// = 4 and gy = 9 the factors are 2 and 3 up to sign, K is 6 up to sign, the singular value is 6
// and frobenius 36, its square.
extern "C" int geomodes_mca_cross(int nt, int k, double* gx, int ldgx, double* gy, int ldgy,
                                  double* singular, double* left, double* right, int ldc,
                                  double* frobenius) {
    using namespace geomodes;
    if (nt < 1) return GEOMODES_EOF_ERR_SIZE;
    if (k > nt) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (k < 1) return GEOMODES_EOF_ERR_NO_MODES;
    if (ldgx < nt || ldgy < nt) return GEOMODES_EOF_ERR_LDMATRIX;
    if (ldc < nt) return GEOMODES_EOF_ERR_LDPC;
    if (gx == nullptr || gy == nullptr || singular == nullptr || left == nullptr ||
        right == nullptr)
        return GEOMODES_EOF_ERR_NULL;
    // Checked before any factorisation, since LAPACK's behaviour on NaN or infinite input is not
    // something to build on.
    if (!finite_lower(nt, gx, ldgx) || !finite_lower(nt, gy, ldgy))
        return GEOMODES_EOF_ERR_NOT_FINITE;
    // The trace of Gx Gy equals the sum of all squared singular values of the cross product,
    // including those beyond k. It has to be taken here because eigen_all overwrites both
    // triangles.
    const double tr = trace_product(nt, gx, ldgx, gy, ldgy);
    Work work;
    const std::size_t nn = sz(nt, nt);
    double* wx = work.get<double>(std::size_t(nt));
    double* wy = work.get<double>(std::size_t(nt));
    double* fx = work.get<double>(nn);
    double* fy = work.get<double>(nn);
    double* kk = work.get<double>(nn);
    double* u = work.get<double>(nn);
    double* vt = work.get<double>(nn);
    double* s = work.get<double>(std::size_t(nt));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    // Gx = Fx Fx^T and Gy = Fy Fy^T; X^T Y has the nonzero singular values
    // of K = Fx^T Fy, K = U S V^T, and then the coefficients X u_k = Fx U
    // and Y v_k = Fy V: no inverse of an eigenvalue anywhere.
    int status = eigen_all(nt, gx, ldgx, wx, fx);
    if (status == GEOMODES_EOF_SUCCESS) status = eigen_all(nt, gy, ldgy, wy, fy);
    if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
    // From here fx and fy hold the factors and no longer the eigenvectors; the product K and both
    // coefficient products below need the scaled form.
    scale_columns(nt, fx, wx);
    scale_columns(nt, fy, wy);
    dgemm_("T", "N", &nt, &nt, &nt, &one, fx, &nt, fy, &nt, &zero, kk, &nt, 1, 1);
    status = svd(nt, nt, kk, nt, s, u, nt, vt, nt);
    if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
    // Only the first k columns of U are used, which belong to the k largest singular values
    // because DGESDD returns them in descending order.
    dgemm_("N", "N", &nt, &k, &nt, &one, fx, &nt, u, &nt, &zero, left, &ldc, 1, 1);
    // The SVD delivers V transposed, so its first k rows are read and transposed back to give the
    // first k columns of V.
    dgemm_("N", "T", &nt, &k, &nt, &one, fy, &nt, vt, &nt, &zero, right, &ldc, 1, 1);
    for (int j = 0; j < k; ++j)
        singular[j] = s[j];
    if (frobenius != nullptr) *frobenius = tr;
    // The outputs are already filled when this status is returned. The negated test also catches
    // NaN. A caller that divides by the singular values must stop on this status, as geomodes_mca
    // does.
    for (int j = 0; j < k; ++j)
        if (!(s[j] > 0.0)) return work.release(GEOMODES_EOF_ERR_NONPOSITIVE);
    return work.release(GEOMODES_EOF_SUCCESS);
}

// Turns patterns of the weighted fields into patterns in the fields' own units and fixes the sign
// of each pair, all in place. Null weights leave that side's patterns undivided, and k = 0
// succeeds without touching an array.
extern "C" int geomodes_mca_finish(int nx, int ny, int nt, int k, const double* wx,
                                   double* left_patterns, int ldl, const double* wy,
                                   double* right_patterns, int ldr, double* left, double* right,
                                   int ldc) {
    if (nx < 0 || ny < 0 || nt < 0) return GEOMODES_EOF_ERR_SIZE;
    if (k < 0) return GEOMODES_EOF_ERR_NO_MODES;
    if (ldl < (nx > 1 ? nx : 1) || ldr < (ny > 1 ? ny : 1)) return GEOMODES_EOF_ERR_LDVEC;
    if (ldc < (nt > 1 ? nt : 1)) return GEOMODES_EOF_ERR_LDPC;
    if (k > 0 && ((nx > 0 && left_patterns == nullptr) || (ny > 0 && right_patterns == nullptr) ||
                  (nt > 0 && (left == nullptr || right == nullptr))))
        return GEOMODES_EOF_ERR_NULL;
    for (int j = 0; j < k; ++j) {
        double* pl = left_patterns + std::size_t(j) * ldl;
        double* pr = right_patterns + std::size_t(j) * ldr;
        // A point of weight 0 gets pattern value 0 instead of a division by zero.
        for (int i = 0; i < nx && wx != nullptr; ++i)
            pl[i] = wx[i] == 0.0 ? 0.0 : pl[i] / wx[i];
        for (int i = 0; i < ny && wy != nullptr; ++i)
            pr[i] = wy[i] == 0.0 ? 0.0 : pr[i] / wy[i];
        // The pair's sign: the left pattern's entry of largest magnitude
        // positive, the first of equal ones.
        int big = 0;
        // The strict comparison keeps the first of equal magnitudes: for (1, -3, 3) big is 1, the
        // entry is negative, and the pattern becomes (-1, 3, -3). The search runs after the
        // weights are divided out, so the sign follows the values returned.
        for (int i = 1; i < nx; ++i)
            if (std::fabs(pl[i]) > std::fabs(pl[big])) big = i;
        // The test for nx == 0 comes first so that an empty pattern is never read; such a pair
        // keeps its sign.
        if (nx == 0 || !(pl[big] < 0.0)) continue;
        for (int i = 0; i < nx; ++i)
            pl[i] = -pl[i];
        // The right pattern and both coefficient series flip together with the left pattern. This
        // leaves each pattern times its coefficients unchanged, and the covariance between the two
        // coefficient series stays positive.
        for (int i = 0; i < ny; ++i)
            pr[i] = -pr[i];
        for (int t = 0; t < nt; ++t) {
            left[t + std::size_t(j) * ldc] = -left[t + std::size_t(j) * ldc];
            right[t + std::size_t(j) * ldc] = -right[t + std::size_t(j) * ldc];
        }
    }
    return GEOMODES_EOF_SUCCESS;
}

// Checks the arguments, optionally centres both fields, then takes the cheaper of two routes to
// the same pairs: Gram matrices between samples through geomodes_mca_cross, or an SVD of the cross
// product itself. Both routes meet in geomodes_mca_finish, and only after that are the singular
// values scaled by the degrees of freedom. Mode count, centring, ddof, threads and cancellation
// are taken from the left problem, which also receives the singular values and the total.
extern "C" int geomodes_mca(const geomodes_eof_problem* left, const geomodes_eof_problem* right) {
    using namespace geomodes;
    if (left == nullptr || right == nullptr) return GEOMODES_EOF_ERR_NULL;
    const geomodes_eof_problem &x = *left, &y = *right;
    const int nt = x.nt, k = x.nmodes, nx = x.nx, ny = y.nx;
    if (nx < 0 || ny < 0 || nt < 0 || y.nt != nt) return GEOMODES_EOF_ERR_SIZE;
    // The cross product has at most min(nx, ny, nt) nonzero singular values. Since k must also be
    // at least 1, nx, ny and nt are all at least 1 once these two checks pass.
    const int rank = nx < ny ? (nx < nt ? nx : nt) : (ny < nt ? ny : nt);
    if (k > rank) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (k < 1) return GEOMODES_EOF_ERR_NO_MODES;
    if (x.lddata < (nx > 1 ? nx : 1) || y.lddata < (ny > 1 ? ny : 1))
        return GEOMODES_EOF_ERR_LDDATA;
    if (x.ldvec < nx || y.ldvec < ny) return GEOMODES_EOF_ERR_LDVEC;
    // Both coefficient arrays must share one leading dimension, because geomodes_mca_cross and
    // geomodes_mca_finish take a single ldc for the two.
    if (x.ldpc < (nt > 1 ? nt : 1) || y.ldpc != x.ldpc) return GEOMODES_EOF_ERR_LDPC;
    if ((x.data != nullptr && x.data32 != nullptr) || (y.data != nullptr && y.data32 != nullptr))
        return GEOMODES_EOF_ERR_TWO_DATA;
    if ((x.data == nullptr && x.data32 == nullptr) || (y.data == nullptr && y.data32 == nullptr) ||
        x.eigenvalues == nullptr || x.eigenvectors == nullptr || y.eigenvectors == nullptr ||
        x.princomp == nullptr || y.princomp == nullptr)
        return GEOMODES_EOF_ERR_NULL;
    if (x.nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if (!flag(x.center)) return GEOMODES_EOF_ERR_OPTION;
    // Keeps nt - ddof at 1 or more, so the divisions by dof at the end are defined.
    if (x.ddof < 0 || x.ddof >= nt) return GEOMODES_EOF_ERR_DDOF;
    if (x.cancel != nullptr && __atomic_load_n(x.cancel, __ATOMIC_RELAXED) != 0)
        return GEOMODES_EOF_CANCELLED;

    // Products between samples (two Gram matrices of order nt) cost
    // nt^2 (nx + ny) / 2; the cross-covariance itself, nt nx ny.
    const bool switched = double(nt) * (double(nx) + double(ny)) < 2.0 * double(nx) * double(ny);
    Work work;
    // A mean array supplied by the caller is filled directly and so becomes output; otherwise
    // scratch space stands in. With center 0 neither is written.
    double* mx = x.mean != nullptr ? x.mean : work.get<double>(std::size_t(nx));
    double* my = y.mean != nullptr ? y.mean : work.get<double>(std::size_t(ny));
    double *gx = nullptr, *gy = nullptr, *vec = nullptr, *dx = nullptr, *dy = nullptr;
    double *c = nullptr, *s = nullptr, *u = nullptr, *vt = nullptr;
    const int mn = nx < ny ? nx : ny;
    // The cost comparison is made in double, as the products can exceed int. With nt = 100 and nx
    // = ny = 1000 it is 200000 < 2000000 and the Gram route is taken; with nt = 1000 and nx = ny =
    // 100 it is 200000 < 20000, which fails, and the cross product is formed.
    if (switched) {
        gx = work.get<double>(sz(nt, nt));
        gy = work.get<double>(sz(nt, nt));
        vec = work.get<double>(sz(nt, k));
    } else {
        dx = work.get<double>(sz(nx, nt));
        dy = work.get<double>(sz(ny, nt));
        c = work.get<double>(sz(nx, ny));
        s = work.get<double>(std::size_t(mn));
        u = work.get<double>(sz(nx, mn));
        vt = work.get<double>(sz(mn, ny));
    }
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);

    // Shallow copies: the settings changed below stay local, while the array pointers still lead
    // to the caller's data.
    geomodes_eof_problem px = x, py = y;
    py.nmodes = k;
    py.nthreads = x.nthreads;
    py.ddof = x.ddof;
    py.cancel = x.cancel;
    const double *meanx = nullptr, *meany = nullptr;
    int status = GEOMODES_EOF_SUCCESS;
    if (x.center == 1) {
        status = geomodes_eof_problem_stats(&px, mx, nullptr);
        if (status == GEOMODES_EOF_SUCCESS) status = geomodes_eof_problem_stats(&py, my, nullptr);
        if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
        // The mean reported where a weight is 0, as geomodes_eof does.
        for (int i = 0; i < nx; ++i)
            if (x.sqrootweights != nullptr && x.sqrootweights[i] == 0.0) mx[i] = 0.0;
        for (int i = 0; i < ny; ++i)
            if (y.sqrootweights != nullptr && y.sqrootweights[i] == 0.0) my[i] = 0.0;
        meanx = mx;
        meany = my;
    }
    const double dof = double(nt - x.ddof);
    double frobenius = 0.0;
    if (switched) {
        px.switched = py.switched = 1;
        for (std::size_t i = 0; i < sz(nt, nt); ++i)
            gx[i] = gy[i] = 0.0;
        status = geomodes_eof_problem_accumulate(&px, meanx, gx, nt);
        if (status == GEOMODES_EOF_SUCCESS)
            status = geomodes_eof_problem_accumulate(&py, meany, gy, nt);
        if (status == GEOMODES_EOF_SUCCESS && x.cancel != nullptr &&
            __atomic_load_n(x.cancel, __ATOMIC_RELAXED) != 0)
            status = GEOMODES_EOF_CANCELLED;
        if (status == GEOMODES_EOF_SUCCESS)
            status = geomodes_mca_cross(nt, k, gx, nt, gy, nt, x.eigenvalues, x.princomp,
                                        y.princomp, x.ldpc, &frobenius);
        // ERR_NONPOSITIVE also leaves here, so every singular value used as a divisor below is
        // greater than 0.
        if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
        // Left patterns X^T b_k / s_k, right ones Y^T a_k / s_k.
        for (int side = 0; side < 2 && status == GEOMODES_EOF_SUCCESS; ++side) {
            // The sides cross over: the left patterns come from the right field's coefficients and
            // the reverse. vec is refilled for each side. The division uses the raw singular
            // values; scaling them by dof beforehand would make the patterns too large by that
            // factor.
            const geomodes_eof_problem& from = side == 0 ? y : x;
            for (int j = 0; j < k; ++j)
                for (int t = 0; t < nt; ++t)
                    vec[t + std::size_t(j) * nt] =
                        from.princomp[t + std::size_t(j) * from.ldpc] / x.eigenvalues[j];
            status =
                side == 0
                    ? geomodes_eof_problem_project(&px, meanx, vec, nt, x.eigenvectors, x.ldvec)
                    : geomodes_eof_problem_project(&py, meany, vec, nt, y.eigenvectors, y.ldvec);
        }
        if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
    } else {
        anomalies_of(px, meanx, dx);
        anomalies_of(py, meany, dy);
        const int ldx = nx > 1 ? nx : 1, ldy = ny > 1 ? ny : 1;
        dgemm_("N", "T", &nx, &ny, &nt, &one, dx, &ldx, dy, &ldy, &zero, c, &ldx, 1, 1);
        bool finite = true;
        // Finiteness is judged on the entries and not on the sum, whose squares can overflow while
        // every entry is finite. It has to be settled before svd, which destroys c.
        for (std::size_t i = 0; i < sz(nx, ny); ++i) {
            frobenius += c[i] * c[i];
            finite = finite && std::isfinite(c[i]);
        }
        if (!finite) return work.release(GEOMODES_EOF_ERR_NOT_FINITE);
        status = svd(nx, ny, c, ldx, s, u, ldx, vt, mn);
        if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
        for (int j = 0; j < k; ++j) {
            x.eigenvalues[j] = s[j];
            for (int i = 0; i < nx; ++i)
                x.eigenvectors[i + std::size_t(j) * x.ldvec] = u[i + std::size_t(j) * ldx];
            // Row j of vt is the j-th right pattern, so the read strides by mn, the leading
            // dimension of the thin vt.
            for (int i = 0; i < ny; ++i)
                y.eigenvectors[i + std::size_t(j) * y.ldvec] = vt[j + std::size_t(i) * mn];
        }
        // The coefficients: each field's anomalies on its unit patterns.
        dgemm_("T", "N", &nt, &k, &nx, &one, dx, &ldx, x.eigenvectors, &x.ldvec, &zero, x.princomp,
               &x.ldpc, 1, 1);
        dgemm_("T", "N", &nt, &k, &ny, &one, dy, &ldy, y.eigenvectors, &y.ldvec, &zero, y.princomp,
               &y.ldpc, 1, 1);
        // Tested after the patterns and coefficients are stored, matching the order in
        // geomodes_mca_cross.
        for (int j = 0; j < k; ++j)
            if (!(s[j] > 0.0)) return work.release(GEOMODES_EOF_ERR_NONPOSITIVE);
    }
    // The patterns must still be those of the weighted anomalies until this call, because the
    // coefficients above were computed from them in that form.
    status = geomodes_mca_finish(nx, ny, nt, k, x.sqrootweights, x.eigenvectors, x.ldvec,
                                 y.sqrootweights, y.eigenvectors, y.ldvec, x.princomp, y.princomp,
                                 x.ldpc);
    for (int j = 0; j < k; ++j)
        x.eigenvalues[j] /= dof;
    // The sum of squares carries dof twice, each singular value once. A single nonzero singular
    // value of 20 with dof = 10 is reported as 2, and the total as 400 / 100 = 4, its square, so
    // squared values divided by the total give fractions.
    if (x.totvar != nullptr) *x.totvar = frobenius / (dof * dof);
    return work.release(status);
}
