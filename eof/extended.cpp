// Extended EOFs (Weare and Nasstrom 1982) through the EOF stages: the
// embedded field is never formed, see geomodes_eof_extended_solve in
// eof/eof_core.h.
#include <climits>
#include <cmath>
#include <cstddef>

#include "common/index.hpp"
#include "common/parallel.hpp"
#include "common/work.hpp"
#include "eof/dot.hpp"
#include "eof/eof_core.h"
#include "eof/stages.hpp"
#include "eof/work.hpp"

namespace geomodes {
namespace {

// The samples left by the embedding, or 0 when lags or step are out of
// range or leave fewer than 2.
int lagged_samples(int nt, int lags, int step) {
    if (lags < 1 || step < 1) return 0;
    const long long left = (long long)nt - (long long)(lags - 1) * step;
    return left >= 2 ? int(left) : 0;
}

int at_least_one(int v) {
    return v > 1 ? v : 1;
}

bool cancelled(const volatile int* flag) {
    return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

void lagged_sum(int nt, int lags, int step, const double* gram, int ldg, double* matrix, int ldm) {
    const int n = nt - (lags - 1) * step;
    for (int q = 1; q <= n; ++q) {
        double* to = matrix + at(q, q, ldm);
        const double* from = gram + at(q, q, ldg);
        for (int p = 0; p <= n - q; ++p)
            to[p] = from[p];
        for (int l = 1; l < lags; ++l) {
            from = gram + at(q + l * step, q + l * step, ldg);
            for (int p = 0; p <= n - q; ++p)
                to[p] += from[p];
        }
    }
}

void lag_vectors(int nt, int lags, int step, int k, const double* vectors, int ldv, double* out,
                 int ldo) {
    const int n = nt - (lags - 1) * step;
    for (int j = 1; j <= k; ++j)
        for (int l = 0; l < lags; ++l) {
            double* col = out + at(1, (j - 1) * lags + l + 1, ldo);
            const double* v = vectors + at(1, j, ldv);
            for (int t = 0; t < nt; ++t)
                col[t] = 0.0;
            for (int t = 0; t < n; ++t)
                col[l * step + t] = v[t];
        }
}

// Per-point values (weights, means) repeated at every lag, or null for
// none.
double* repeated(Work& work, const double* w, int nx, int lags) {
    if (w == nullptr) return nullptr;
    double* out = work.get<double>(std::size_t(nx) * std::size_t(lags));
    for (int l = 0; l < lags && out != nullptr; ++l)
        for (int i = 0; i < nx; ++i)
            out[std::size_t(l) * nx + i] = w[i];
    return out;
}

int extended_finish(int nx, int ntlag, int lags, int k, const double* w, double* patterns, int ldp,
                    const double* vectors, int ldv, double* princomp, int ldpc, int nthreads) {
    if (nx < 0 || ntlag < 0 || (long long)nx * lags > INT_MAX) return GEOMODES_EOF_ERR_SIZE;
    if (lags < 1) return GEOMODES_EXTENDED_ERR_LAGS;
    const int points = nx * lags;
    // geomodes_eof_finish's own checks come first: nothing is allocated
    // for arguments it refuses.
    if (const int status = geomodes_eof_finish(points, ntlag, 0, nullptr, patterns, ldp, vectors,
                                               ldv, princomp, ldpc, nullptr, nthreads))
        return status;
    Work work;
    const double* tiled = repeated(work, w, nx, lags);
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    return work.release(geomodes_eof_finish(points, ntlag, k, tiled, patterns, ldp, vectors, ldv,
                                            princomp, ldpc, nullptr, nthreads));
}

bool is_flag(int v) {
    return v == 0 || v == 1;
}

int check_solve(const geomodes_eof_problem& p, int lags, int step) {
    if (p.nx < 0 || p.nt < 0 || (lags > 0 && (long long)p.nx * lags > INT_MAX))
        return GEOMODES_EOF_ERR_SIZE;
    const int n = lagged_samples(p.nt, lags, step);
    if (n == 0) return GEOMODES_EXTENDED_ERR_LAGS;
    if (p.nmodes < 1) return GEOMODES_EOF_ERR_NO_MODES;
    const int points = p.nx * lags;
    if (p.nmodes > (n < points ? n : points)) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (p.icovcor != 0) return GEOMODES_EOF_ERR_ICOVCOR;
    if (p.lddata < at_least_one(p.nx)) return GEOMODES_EOF_ERR_LDDATA;
    if (p.ldvec < points) return GEOMODES_EOF_ERR_LDVEC;
    if (p.ldpc < n) return GEOMODES_EOF_ERR_LDPC;
    if (p.data != nullptr && p.data32 != nullptr) return GEOMODES_EOF_ERR_TWO_DATA;
    if ((p.data == nullptr && p.data32 == nullptr) || p.eigenvalues == nullptr ||
        p.eigenvectors == nullptr || p.princomp == nullptr)
        return GEOMODES_EOF_ERR_NULL;
    if (p.nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if (!is_flag(p.center) || !is_flag(p.variances)) return GEOMODES_EOF_ERR_OPTION;
    if (p.variances == 1 && (p.ddof < 0 || p.ddof >= n)) return GEOMODES_EOF_ERR_DDOF;
    return GEOMODES_EOF_SUCCESS;
}

// The eigenvalues and the trace of Y Y^T (or Y^T Y) as the problem asks
// for them, and the percentages.
int finish_variances(const geomodes_eof_problem& p, int n, double trace) {
    int status = GEOMODES_EOF_SUCCESS;
    if (p.variances == 1)
        status = geomodes_eof_variances(p.nx, n, p.ddof, 0, p.nmodes, p.eigenvalues, &trace);
    if (p.totvar != nullptr) *p.totvar = trace;
    double running = 0.0;
    for (int j = 0; j < p.nmodes; ++j) {
        const double v = (p.eigenvalues[j] / trace) * 100.0;
        running = running + v;
        if (p.variance != nullptr) p.variance[j] = v;
        if (p.cumvariance != nullptr) p.cumvariance[j] = running;
    }
    return status;
}

// D(i, t) = (data(i, t) - mean(i)) w(i) as series: d[i nt + t]; 0 at a
// point of zero weight, whatever its values.
template <class T>
void series_of(const T* data, std::size_t ld, int nx, int nt, const double* mean, const double* w,
               double* d) {
    for (int i = 0; i < nx; ++i) {
        const double m = mean != nullptr ? mean[i] : 0.0, wi = w != nullptr ? w[i] : 1.0;
        double* to = d + std::size_t(i) * nt;
        for (int t = 0; t < nt; ++t)
            to[t] = wi == 0.0 ? 0.0 : (double(data[i + t * ld]) - m) * wi;
    }
}

// The end of the form between points: the weights divided out of the
// eigenvectors at every lag, the sign rule on the whole pattern, the
// variances.
int finish_points(const geomodes_eof_problem& p, int lags, int n, double trace) {
    const int nx = p.nx, points = nx * lags, k = p.nmodes;
    for (int j = 1; j <= k; ++j)
        for (int r = 0; r < points && p.sqrootweights != nullptr; ++r) {
            double& v = p.eigenvectors[at(r + 1, j, p.ldvec)];
            const double w = p.sqrootweights[r % nx];
            v = w == 0.0 ? 0.0 : v / w;
        }
    if (const int status =
            geomodes_eof_orient(points, n, k, p.eigenvectors, p.ldvec, p.princomp, p.ldpc))
        return status;
    return finish_variances(p, n, trace);
}

// At step 1, data whose samples lie nx apart read as lags nx points of
// nt' samples with the same leading dimension are Y^T itself, its rows
// overlapping in place: the EOF passes between points take it as it
// stands, with the mean and the weights repeated at every lag.
int embedded_view(const geomodes_eof_problem& p, int lags, double* mean, Work& work) {
    const int nx = p.nx, k = p.nmodes;
    const int n = p.nt - (lags - 1), points = nx * lags;
    const double* m = repeated(work, mean, nx, lags);
    const double* w = repeated(work, p.sqrootweights, nx, lags);
    double* c = work.get<double>(std::size_t(points) * std::size_t(points));
    if (work.failed()) return GEOMODES_EOF_ERR_NO_MEMORY;
    for (std::size_t i = 0; i < std::size_t(points) * std::size_t(points); ++i)
        c[i] = 0.0;
    const Isa isa = detect_isa();
    int status = GEOMODES_EOF_SUCCESS;
    auto passes = [&](const auto& d) {
        const Buffers buf = buffers_for(work, d, false, k, p.nthreads);
        if (work.failed()) {
            status = GEOMODES_EOF_ERR_NO_MEMORY;
            return;
        }
        product_pass(isa, d, false, FullLower{c, points}, buf, p.nthreads);
        if (cancelled(p.cancel)) {
            status = GEOMODES_EOF_CANCELLED;
            return;
        }
        double trace = 0.0;
        for (int r = 0; r < points; ++r)
            trace += c[std::size_t(r) * points + r];
        status = geomodes_eof_eigen(points, c, points, k, p.driver, p.eigenvalues, p.eigenvectors,
                                    p.ldvec);
        if (status != GEOMODES_EOF_SUCCESS) return;
        if (cancelled(p.cancel)) {
            status = GEOMODES_EOF_CANCELLED;
            return;
        }
        projection_pass(isa, d, false, k, p.eigenvectors, p.ldvec,
                        Columns{p.princomp, p.ldpc, k, false}, buf, p.nthreads);
        status = finish_points(p, lags, n, trace);
    };
    const std::size_t ld = std::size_t(nx);
    if (p.data32 != nullptr)
        passes(Data{p.data32, ld, points, n, m, w, 0});
    else
        passes(Data{p.data, ld, points, n, m, w, 0});
    return status;
}

// The form between points, for records longer than lags nx: Y^T Y, of
// order lags nx, from the lagged cross-products of the series, its
// eigenvectors as the patterns, and the PCs Y v.
int solve_points(const geomodes_eof_problem& p, int lags, int step, double* mean, Work& work) {
    const int nx = p.nx, nt = p.nt, k = p.nmodes;
    const int n = nt - (lags - 1) * step, points = nx * lags;
    if (step == 1 && p.lddata == nx) return embedded_view(p, lags, mean, work);
    double* d = work.get<double>(std::size_t(nx) * std::size_t(nt));
    double* c = work.get<double>(std::size_t(points) * std::size_t(points));
    if (work.failed()) return GEOMODES_EOF_ERR_NO_MEMORY;
    const std::size_t ld = std::size_t(p.lddata);
    if (p.data32 != nullptr)
        series_of(p.data32, ld, nx, nt, mean, p.sqrootweights, d);
    else
        series_of(p.data, ld, nx, nt, mean, p.sqrootweights, d);
    // Row r = l nx + i of Y^T is series i from sample l step on.
    auto row = [&](int r) { return d + std::size_t(r % nx) * nt + std::size_t(r / nx) * step; };
    // Each column by one share, each element a sum of its own: the bits do
    // not depend on the shares.
    auto products = [&](Share sh, Barrier&) {
        for (int q = 0; q < points; ++q)
            if (sh.mine(q))
                for (int r = q; r < points; ++r)
                    c[std::size_t(q) * points + r] = dot(row(r), row(q), n);
    };
    const double nn = double(n);
    run_shares(shares_for(p.nthreads, 0.5 * double(points) * double(points) * nn), products);
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    double trace = 0.0;
    for (int r = 0; r < points; ++r)
        trace += c[std::size_t(r) * points + r];
    if (const int status = geomodes_eof_eigen(points, c, points, k, p.driver, p.eigenvalues,
                                              p.eigenvectors, p.ldvec))
        return status;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    // pc(t, j) = sum over the rows r of Y^T of row(r)[t] v(r, j), in
    // increasing r; a mode a share.
    auto pcs = [&](Share sh, Barrier&) {
        for (int j = 0; j < k; ++j) {
            if (!sh.mine(j)) continue;
            double* pc = p.princomp + at(1, j + 1, p.ldpc);
            const double* v = p.eigenvectors + at(1, j + 1, p.ldvec);
            for (int t = 0; t < n; ++t)
                pc[t] = 0.0;
            for (int r = 0; r < points; ++r) {
                const double* y = row(r);
                for (int t = 0; t < n; ++t)
                    pc[t] += y[t] * v[r];
            }
        }
    };
    run_shares(shares_for(p.nthreads, double(points) * nn * double(k)), pcs);
    return finish_points(p, lags, n, trace);
}

int solve(const geomodes_eof_problem& p, int lags, int step) {
    const int nx = p.nx, nt = p.nt, k = p.nmodes;
    const int n = nt - (lags - 1) * step, points = nx * lags, kl = k * lags;
    const std::size_t snt = std::size_t(nt), sn = std::size_t(n);
    Work work;
    double* mean = nullptr;
    if (p.center == 1) mean = p.mean != nullptr ? p.mean : work.get<double>(std::size_t(nx));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);

    // The stage entries on the problem as a switched one of its own.
    geomodes_eof_problem q = p;
    q.switched = 1;
    q.ddof = 0;
    q.nmodes = kl;
    if (mean != nullptr) {
        if (const int status = geomodes_eof_problem_stats(&q, mean, nullptr))
            return work.release(status);
        // A point of zero weight contributes nothing: no mean is subtracted.
        for (int i = 0; i < nx && p.sqrootweights != nullptr; ++i)
            if (p.sqrootweights[i] == 0.0) mean[i] = 0.0;
    }
    // The smaller of the two matrices: Y^T Y between points, or Y Y^T.
    if (points < n) return work.release(solve_points(p, lags, step, mean, work));

    double* gram = work.get<double>(snt * snt);
    double* matrix = work.get<double>(sn * sn);
    double* vectors = work.get<double>(sn * std::size_t(k));
    double* shifted = work.get<double>(snt * std::size_t(kl));
    // The projections straight into the patterns when they lie lag by lag.
    double* projected =
        p.ldvec == points ? p.eigenvectors : work.get<double>(std::size_t(points) * std::size_t(k));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    for (std::size_t i = 0; i < snt * snt; ++i)
        gram[i] = 0.0;
    if (const int status = geomodes_eof_problem_accumulate(&q, mean, gram, nt))
        return work.release(status);
    if (cancelled(p.cancel)) return work.release(GEOMODES_EOF_CANCELLED);
    lagged_sum(nt, lags, step, gram, nt, matrix, n);
    double trace = 0.0;
    for (int t = 1; t <= n; ++t)
        trace += matrix[at(t, t, n)];
    if (const int status = geomodes_eof_eigen(n, matrix, n, k, p.driver, p.eigenvalues, vectors, n))
        return work.release(status);
    if (cancelled(p.cancel)) return work.release(GEOMODES_EOF_CANCELLED);
    lag_vectors(nt, lags, step, k, vectors, n, shifted, nt);
    if (const int status =
            geomodes_eof_problem_project(&q, mean, shifted, nt, projected, at_least_one(nx)))
        return work.release(status);
    if (projected != p.eigenvectors)
        for (int j = 1; j <= k; ++j)
            for (int r = 1; r <= points; ++r)
                p.eigenvectors[at(r, j, p.ldvec)] = projected[at(r, j, points)];
    if (cancelled(p.cancel)) return work.release(GEOMODES_EOF_CANCELLED);
    const int status = extended_finish(nx, n, lags, k, p.sqrootweights, p.eigenvectors, p.ldvec,
                                       vectors, n, p.princomp, p.ldpc, p.nthreads);
    if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
    return work.release(finish_variances(p, n, trace));
}

} // namespace
} // namespace geomodes

extern "C" int geomodes_eof_lagged_sum(int nt, int lags, int step, const double* gram, int ldg,
                                       double* matrix, int ldm) {
    using namespace geomodes;
    if (nt < 0) return GEOMODES_EOF_ERR_SIZE;
    const int n = lagged_samples(nt, lags, step);
    if (n == 0) return GEOMODES_EXTENDED_ERR_LAGS;
    if (ldg < at_least_one(nt) || ldm < n) return GEOMODES_EOF_ERR_LDMATRIX;
    if (gram == nullptr || matrix == nullptr) return GEOMODES_EOF_ERR_NULL;
    lagged_sum(nt, lags, step, gram, ldg, matrix, ldm);
    return GEOMODES_EOF_SUCCESS;
}

extern "C" int geomodes_eof_lag_vectors(int nt, int lags, int step, int k, const double* vectors,
                                        int ldv, double* out, int ldo) {
    using namespace geomodes;
    if (nt < 0) return GEOMODES_EOF_ERR_SIZE;
    const int n = lagged_samples(nt, lags, step);
    if (n == 0) return GEOMODES_EXTENDED_ERR_LAGS;
    if (k < 0) return GEOMODES_EOF_ERR_NO_MODES;
    if (ldv < n) return GEOMODES_EOF_ERR_LDVEC;
    if (ldo < at_least_one(nt)) return GEOMODES_EOF_ERR_LDPC;
    if (k > 0 && (vectors == nullptr || out == nullptr)) return GEOMODES_EOF_ERR_NULL;
    lag_vectors(nt, lags, step, k, vectors, ldv, out, ldo);
    return GEOMODES_EOF_SUCCESS;
}

extern "C" int geomodes_eof_extended_finish(int nx, int ntlag, int lags, int k,
                                            const double* sqrootweights, double* patterns, int ldp,
                                            const double* vectors, int ldv, double* princomp,
                                            int ldpc, int nthreads) {
    return geomodes::extended_finish(nx, ntlag, lags, k, sqrootweights, patterns, ldp, vectors, ldv,
                                     princomp, ldpc, nthreads);
}

extern "C" int geomodes_eof_extended_solve(const geomodes_eof_problem* problem, int lags,
                                           int step) {
    using namespace geomodes;
    if (problem == nullptr) return GEOMODES_EOF_ERR_NULL;
    if (const int status = check_solve(*problem, lags, step)) return status;
    if (cancelled(problem->cancel)) return GEOMODES_EOF_CANCELLED;
    return solve(*problem, lags, step);
}
