// Rotation of EOF loadings: varimax (Kaiser 1958) and promax (Hendrickson
// and White 1964), see geomodes_eof_rotate in eof/eof_core.h.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/parallel.hpp"
#include "common/work.hpp"
#include "eof/dot.hpp"
#include "eof/eof_core.h"

extern "C" {
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, std::size_t jobu_len,
             std::size_t jobvt_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
}

namespace geomodes {
namespace {

// Rows a group of the criterion's pass takes. Groups, not threads, fix the
// order of the sums: the bits do not depend on the thread count.
constexpr int group_rows = 256;

// C = A^T B for column-major A (n, m) and B (n, m), lda = ldb = ld; C (m, m).
void cross(int n, int m, const double* a, const double* b, int ld, double* c) {
    for (int j = 0; j < m; ++j)
        for (int k = 0; k < m; ++k)
            c[k + std::size_t(j) * m] = dot(a + std::size_t(k) * ld, b + std::size_t(j) * ld, n);
}

// C = A B, all (m, m) column-major.
void product(int m, const double* a, const double* b, double* c) {
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
            double s = 0.0;
            for (int l = 0; l < m; ++l)
                s += a[i + std::size_t(l) * m] * b[l + std::size_t(j) * m];
            c[i + std::size_t(j) * m] = s;
        }
}

// rows(i, .) = rows(i, .) T for i < n; rows (ld, m), T (m, m); row a scratch
// of m.
void times(int n, int m, double* rows, int ld, const double* t, double* row) {
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j) {
            double s = 0.0;
            for (int k = 0; k < m; ++k)
                s += rows[i + std::size_t(k) * ld] * t[k + std::size_t(j) * m];
            row[j] = s;
        }
        for (int j = 0; j < m; ++j)
            rows[i + std::size_t(j) * ld] = row[j];
    }
}

// Column j of rows becomes column order[j] times sign[order[j]]; row a
// scratch of m.
void reorder(int n, int m, double* rows, int ld, const int* order, const double* sign,
             double* row) {
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j)
            row[j] = rows[i + std::size_t(order[j]) * ld] * sign[order[j]];
        for (int j = 0; j < m; ++j)
            rows[i + std::size_t(j) * ld] = row[j];
    }
}

// The passes over the normalised loadings: each group's sums of the
// varimax criterion's gradient, or of promax's normal equations.
struct Pass {
    int nx, m, groups;
    const double* ln; // (nx, m), normalised loadings
    const double* r;  // (m, m), the rotation so far
    double* partial;  // per group: (m, m) then m
    double* scratch;  // per share: 2 (m, group_rows)
    bool promax;
    double power;
    // The varimax loop, run by the pass itself so that its threads live
    // across iterations.
    double* rotation = nullptr;
    int (*step)(Pass&) = nullptr;
    bool done = false;
    int status = GEOMODES_EOF_SUCCESS;
    void* context = nullptr;

    std::size_t per_group() const { return std::size_t(m) * m + m; }

    // Varimax: partial = (Ln^T (Ln R)^3, column sums of (Ln R)^2). Promax:
    // partial = (V^T P), V = Ln R, P = V |V|^(power - 1).
    void group(int g, double* lam, double* t) const {
        const int lo = g * group_rows, n = (nx - lo < group_rows ? nx - lo : group_rows);
        for (int j = 0; j < m; ++j) {
            double* lj = lam + std::size_t(j) * group_rows;
            for (int i = 0; i < n; ++i)
                lj[i] = 0.0;
            for (int k = 0; k < m; ++k) {
                const double rkj = r[k + std::size_t(j) * m];
                const double* x = ln + std::size_t(k) * nx + lo;
                for (int i = 0; i < n; ++i)
                    lj[i] += x[i] * rkj;
            }
            double* tj = t + std::size_t(j) * group_rows;
            if (promax)
                for (int i = 0; i < n; ++i)
                    tj[i] = lj[i] * std::pow(std::fabs(lj[i]), power - 1.0);
            else
                for (int i = 0; i < n; ++i)
                    tj[i] = lj[i] * lj[i] * lj[i];
        }
        double* out = partial + per_group() * g;
        for (int j = 0; j < m; ++j)
            for (int k = 0; k < m; ++k) {
                const double* left =
                    promax ? lam + std::size_t(k) * group_rows : ln + std::size_t(k) * nx + lo;
                out[k + std::size_t(j) * m] = dot(left, t + std::size_t(j) * group_rows, n);
            }
        for (int j = 0; j < m; ++j) {
            const double* lj = lam + std::size_t(j) * group_rows;
            out[std::size_t(m) * m + j] = dot(lj, lj, n);
        }
    }

    void sums(const Share& s) const {
        double* lam = scratch + std::size_t(s.share) * 2 * m * group_rows;
        for (int g = 0; g < groups; ++g)
            if (s.mine(g)) group(g, lam, lam + std::size_t(m) * group_rows);
    }

    // The groups' sums, added in group order, into partial's first slot.
    void reduce() const {
        const std::size_t w = per_group();
        for (int g = 1; g < groups; ++g)
            for (std::size_t q = 0; q < w; ++q)
                partial[q] += partial[w * g + q];
    }

    void operator()(Share s, Barrier& barrier) {
        for (;;) {
            sums(s);
            barrier.wait();
            if (s.share == 0) {
                reduce();
                if (step == nullptr || step(*this) != 0) done = true;
            }
            barrier.wait();
            if (done) return;
        }
    }
};

struct Varimax {
    int m, p, maxiter, iterations;
    double tol;
    const double* gram; // Ln^T Ln
    double *b, *u, *vt, *sv, *next, *work;
    int lwork;
};

// One varimax update from the pass's sums; nonzero when the loop ends.
int varimax_step(Pass& pass) {
    Varimax& v = *static_cast<Varimax*>(pass.context);
    const int m = v.m;
    const double* c = pass.partial;
    const double* d = pass.partial + std::size_t(m) * m;
    double* r = pass.rotation;
    // B = Ln^T L^3 - Ln^T L diag(d) / p, with Ln^T L = G R.
    product(m, v.gram, r, v.next);
    for (int j = 0; j < m; ++j)
        for (int k = 0; k < m; ++k) {
            const std::size_t q = k + std::size_t(j) * m;
            v.b[q] = c[q] - v.next[q] * d[j] / v.p;
        }
    int info = 0;
    dgesvd_("A", "A", &m, &m, v.b, &m, v.sv, v.u, &m, v.vt, &m, v.work, &v.lwork, &info, 1, 1);
    if (info != 0) {
        pass.status = GEOMODES_EOF_ERR_NO_CONVERGENCE;
        return 1;
    }
    product(m, v.u, v.vt, v.next);
    double change = 0.0;
    for (std::size_t q = 0; q < std::size_t(m) * m; ++q) {
        const double e = std::fabs(v.next[q] - r[q]);
        if (!(e <= change)) change = e; // NaN too
        r[q] = v.next[q];
    }
    ++v.iterations;
    return change <= v.tol || v.iterations >= v.maxiter || std::isnan(change);
}

// a (m, m) inverted in place; nonzero when singular.
int invert(int m, double* a, int* ipiv, double* work, int lwork) {
    int info = 0;
    dgetrf_(&m, &m, a, &m, ipiv, &info);
    if (info != 0) return 1;
    dgetri_(&m, a, &m, ipiv, work, &lwork, &info);
    return info != 0;
}

int check(int nx, int nt, int m, const double* loadings, int ldl, const double* scores, int lds,
          int method, double power, int normalize, int maxiter, double tol, int nthreads,
          const double* rotation, int ldr, const double* explained, const int* iterations) {
    if (nx < 0 || nt < 0) return GEOMODES_EOF_ERR_SIZE;
    if (m > nx) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (m < 1) return GEOMODES_EOF_ERR_NO_MODES;
    if (ldl < (nx > 1 ? nx : 1)) return GEOMODES_EOF_ERR_LDVEC;
    if (lds < (nt > 1 ? nt : 1)) return GEOMODES_EOF_ERR_LDPC;
    if (ldr < m) return GEOMODES_EOF_ERR_LDMATRIX;
    if (loadings == nullptr || rotation == nullptr || explained == nullptr ||
        iterations == nullptr || (nt > 0 && scores == nullptr))
        return GEOMODES_EOF_ERR_NULL;
    if (nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if ((method != GEOMODES_EOF_VARIMAX && method != GEOMODES_EOF_PROMAX) ||
        (normalize != 0 && normalize != 1) || maxiter < 1 || !(tol >= 0.0) ||
        (method == GEOMODES_EOF_PROMAX && !(power >= 1.0 && std::isfinite(power))))
        return GEOMODES_EOF_ERR_OPTION;
    return GEOMODES_EOF_SUCCESS;
}

} // namespace
} // namespace geomodes

using namespace geomodes;

extern "C" int geomodes_eof_rotate(int nx, int nt, int m, double* loadings, int ldl, double* scores,
                                   int lds, const double* sqrootweights, int method, double power,
                                   int normalize, int maxiter, double tol, int nthreads,
                                   double* rotation, int ldr, double* correlation,
                                   double* explained, int* iterations) {
    int status = check(nx, nt, m, loadings, ldl, scores, lds, method, power, normalize, maxiter,
                       tol, nthreads, rotation, ldr, explained, iterations);
    if (status != GEOMODES_EOF_SUCCESS) return status;
    const std::size_t mm = std::size_t(m) * m;
    const int groups = (nx + group_rows - 1) / group_rows;
    int shares = nthreads > 1 ? nthreads : 1;
    if (shares > groups) shares = groups > 0 ? groups : 1;
    if (shares > most_shares) shares = most_shares;

    Work work;
    double* ln = work.get<double>(std::size_t(nx) * m + 1);
    double* h = work.get<double>(std::size_t(nx) + 1);
    double* partial = work.get<double>((mm + m) * (groups > 0 ? groups : 1));
    double* scratch = work.get<double>(std::size_t(shares) * 2 * m * group_rows);
    double* small = work.get<double>(12 * mm + 2 * m);
    int* ipiv = work.get<int>(std::size_t(m));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    double *r = small, *gram = r + mm, *b = gram + mm, *u = b + mm, *vt = u + mm, *next = vt + mm,
           *t = next + mm, *ui = t + mm, *phi = ui + mm, *s = phi + mm, *lwk = s + mm,
           *sv = lwk + 2 * mm, *row = sv + m;
    const int lwork = int(2 * mm) > 5 * m ? int(2 * mm) : 5 * m;
    double* svd_work = work.get<double>(std::size_t(lwork));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);

    // Kaiser: rows scaled to unit length; rows of zero communality count
    // for nothing, not even in the number of points.
    int p = 0;
    for (int i = 0; i < nx; ++i) {
        double c = 0.0;
        for (int j = 0; j < m; ++j) {
            const double x = loadings[i + std::size_t(j) * ldl];
            c += x * x;
        }
        h[i] = std::sqrt(c);
        if (c > 0.0) ++p;
        const double scale = normalize && c > 0.0 ? 1.0 / h[i] : 1.0;
        for (int j = 0; j < m; ++j)
            ln[i + std::size_t(j) * nx] =
                c > 0.0 ? loadings[i + std::size_t(j) * ldl] * scale : 0.0;
    }
    for (std::size_t q = 0; q < mm; ++q)
        r[q] = 0.0;
    for (int j = 0; j < m; ++j)
        r[j + std::size_t(j) * m] = 1.0;
    *iterations = 0;

    Pass pass{nx, m, groups, ln, r, partial, scratch, false, 1.0};
    if (p > 0 && groups > 0) {
        cross(nx, m, ln, ln, nx, gram);
        Varimax v{m, p, maxiter, 0, tol, gram, b, u, vt, sv, next, svd_work, lwork};
        pass.rotation = r;
        pass.step = &varimax_step;
        pass.context = &v;
        run_shares(shares, pass);
        *iterations = v.iterations;
        if (pass.status != GEOMODES_EOF_SUCCESS) return work.release(pass.status);
    }

    // t = the whole rotation, s = (t^T)^-1 for the scores, phi the scores'
    // correlation.
    std::memcpy(t, r, mm * sizeof(double));
    std::memcpy(s, r, mm * sizeof(double));
    for (std::size_t q = 0; q < mm; ++q)
        phi[q] = 0.0;
    for (int j = 0; j < m; ++j)
        phi[j + std::size_t(j) * m] = 1.0;
    if (method == GEOMODES_EOF_PROMAX && p > 0 && groups > 0) {
        // Target P from the normalised varimax loadings V = Ln R; U solves
        // V^T V U = V^T P, its columns rescaled by sqrt(diag((U^T U)^-1)).
        Pass target{nx, m, groups, ln, r, partial, scratch, true, power};
        run_shares(shares, target);
        double* q = u; // V^T P
        std::memcpy(q, partial, mm * sizeof(double));
        // V^T V = R^T G R
        double* rt = vt;
        for (int j = 0; j < m; ++j)
            for (int k = 0; k < m; ++k)
                rt[k + std::size_t(j) * m] = r[j + std::size_t(k) * m];
        product(m, rt, gram, next);
        product(m, next, r, b); // b = V^T V
        if (invert(m, b, ipiv, svd_work, lwork)) return work.release(GEOMODES_EOF_ERR_NONPOSITIVE);
        double* uu = ui;
        product(m, b, q, uu); // U
        for (int j = 0; j < m; ++j)
            for (int k = 0; k < m; ++k)
                rt[k + std::size_t(j) * m] = uu[j + std::size_t(k) * m];
        product(m, rt, uu, b); // U^T U
        if (invert(m, b, ipiv, svd_work, lwork)) return work.release(GEOMODES_EOF_ERR_NONPOSITIVE);
        for (int j = 0; j < m; ++j) {
            const double f = std::sqrt(b[j + std::size_t(j) * m]);
            for (int k = 0; k < m; ++k)
                uu[k + std::size_t(j) * m] *= f;
        }
        product(m, r, uu, t);
        std::memcpy(b, uu, mm * sizeof(double));
        if (invert(m, b, ipiv, svd_work, lwork)) return work.release(GEOMODES_EOF_ERR_NONPOSITIVE);
        // phi = U^-1 U^-T, s = R U^-T
        for (int j = 0; j < m; ++j)
            for (int k = 0; k < m; ++k)
                rt[k + std::size_t(j) * m] = b[j + std::size_t(k) * m];
        product(m, b, rt, phi);
        product(m, r, rt, s);
    }

    times(nx, m, loadings, ldl, t, row);
    if (nt > 0) times(nt, m, scores, lds, s, row);
    for (int j = 0; j < m; ++j)
        explained[j] = dot(loadings + std::size_t(j) * ldl, loadings + std::size_t(j) * ldl, nx);

    // Largest explained variance first (stable), then the sign rule of
    // geomodes_eof_orient on loadings / sqrootweights.
    int* order = ipiv;
    for (int j = 0; j < m; ++j) {
        int k = j;
        for (; k > 0 && explained[order[k - 1]] < explained[j]; --k)
            order[k] = order[k - 1];
        order[k] = j;
    }
    double* sign = lwk;
    for (int j = 0; j < m; ++j) {
        const double* col = loadings + std::size_t(j) * ldl;
        double most = -1.0, at = 0.0;
        for (int i = 0; i < nx; ++i) {
            const double w = sqrootweights ? sqrootweights[i] : 1.0;
            const double x = w != 0.0 ? col[i] / w : 0.0;
            if (std::fabs(x) > most) {
                most = std::fabs(x);
                at = x;
            }
        }
        sign[j] = at < 0.0 ? -1.0 : 1.0;
    }
    // Permuted and signed: columns of the loadings, scores and t, rows and
    // columns of phi.
    reorder(nx, m, loadings, ldl, order, sign, row);
    if (nt > 0) reorder(nt, m, scores, lds, order, sign, row);
    for (int j = 0; j < m; ++j) {
        row[j] = explained[order[j]];
        for (int k = 0; k < m; ++k) {
            rotation[k + std::size_t(j) * ldr] = t[k + std::size_t(order[j]) * m] * sign[order[j]];
            if (correlation)
                correlation[k + std::size_t(j) * ldr] =
                    phi[order[k] + std::size_t(order[j]) * m] * sign[order[k]] * sign[order[j]];
        }
    }
    for (int j = 0; j < m; ++j)
        explained[j] = row[j];
    return work.release(GEOMODES_EOF_SUCCESS);
}
