// The EOF analysis core: checks, then the passes over the data, the
// eigensolver and the scaling of the outputs. Nothing here prints or stops.
// The passes are in eof/stages.hpp, the eigensolvers in eof/lapack.hpp and
// the work storage in eof/work.hpp.
#include "eof/eof_core.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "common/console.hpp"
#include "common/index.hpp"
#include "common/parallel.hpp"
#include "common/work.hpp"
#include "eof/factor.hpp"
#include "eof/lapack.hpp"
#include "eof/products.hpp"
#include "eof/progress.hpp"
#include "eof/stages.hpp"
#include "eof/work.hpp"

namespace geomodes {
namespace {

// Sends one formatted line to the callback.
template <class... Items>
void report(geomodes_progress_fn progress, void* context, const Items&... items) {
    if (progress == nullptr) return;
    char line[160];
    format_line(line, items...);
    progress(line, context);
}

// The first i (1-based) with w(i) <= 0, or 0.
int first_nonpositive(const double* w, int k) {
    for (int i = 1; i <= k; ++i)
        if (w[i - 1] <= 0.0) return i;
    return 0;
}

// |x|, summed in increasing order.
double length(const double* x, int n) {
    double ss = 0.0;
    for (int i = 0; i < n; ++i)
        ss += x[i] * x[i];
    return std::sqrt(ss);
}

// pattern = D u / |D u| from its projection D u, and pc = |D u| u, so that
// pc = D^T pattern. root is |D u|.
void normalise_projection(double* pattern, int nx, double* pc, const double* u, int nt,
                          double root) {
    const double r = 1.0 / root;
    for (int i = 0; i < nx; ++i)
        pattern[i] = pattern[i] * r;
    for (int t = 0; t < nt; ++t)
        pc[t] = u[t] * root;
}

// The weights divided out of a pattern; a point of zero weight gets 0.
void divide_weights(double* pattern, int nx, const double* w) {
    if (w == nullptr) return;
    for (int i = 0; i < nx; ++i)
        pattern[i] = w[i] == 0.0 ? 0.0 : pattern[i] / w[i];
}

// The means subtracted: none at a point of zero weight, which contributes
// nothing whatever its values.
void zero_weight_means(double* mean, int nx, const double* w) {
    for (int i = 0; i < nx && w != nullptr && mean != nullptr; ++i)
        if (w[i] == 0.0) mean[i] = 0.0;
}

// The sign rule: the entry of largest magnitude positive, the first of
// equal ones; the PC follows its pattern.
void orient(double* pattern, int nx, double* pc, int nt) {
    int at_max = 0;
    double most = -1.0;
    for (int i = 0; i < nx; ++i)
        if (std::fabs(pattern[i]) > most) {
            most = std::fabs(pattern[i]);
            at_max = i;
        }
    if (nx == 0 || !(pattern[at_max] < 0.0)) return;
    for (int i = 0; i < nx; ++i)
        pattern[i] = -pattern[i];
    for (int t = 0; t < nt; ++t)
        pc[t] = -pc[t];
}

// The caller asked the run to stop. Another thread may be storing to it.
bool cancelled(const volatile int* flag) {
    return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// One analysis, arguments checked and work storage in hand.
struct Analysis {
    const double* data;
    const float* data32; // in place of data when not null
    std::size_t lddata;
    int nx, nt, nm, icovcor;
    const double* mean;   // null unless centring
    const double* w;      // applied to the data; null for none
    const double* divide; // divided out of the patterns; null for unit weights
    int scaling;
    bool full; // DSYEVR on full storage, else DSPEVX on packed
    double* eigenvalues;
    double* eigenvectors;
    int ldvec;
    double* princomp;
    int ldpc;
    double* variance;
    double* cumvariance;
    double* totvar;
    // Work.
    double* matrix; // packed, or full with leading dimension max(1, N)
    double* evals;  // N
    double* evecs;  // (ldz, nm)
    int ldz;
    double* rlawork;
    int* ilawork;
    int* ifail;
    Buffers buf; // packing (mean or w) and panel buffers, one per share
    int nthreads;
    geomodes_progress_fn progress;
    void* context;
    int* detail;
    // Stop before the eigenproblem on a diagonal that is not finite; deof_
    // goes on, as it always has.
    bool finite_diagonal = false;
    const volatile int* cancel = nullptr; // read between the stages

    // Runs pass on the data as a Data of their own element type.
    template <class Pass> void with_data(const double* m, int segments, Pass pass) const {
        if (data32 != nullptr)
            pass(Data{data32, lddata, nx, nt, m, w, segments});
        else
            pass(Data{data, lddata, nx, nt, m, w, segments});
    }
};

// The problem and its outputs, as both solvers state them.
Analysis problem(const double* data, std::size_t lddata, int nx, int nt, int nmodes, int icovcor,
                 double* eigenvalues, double* eigenvectors, int ldvec, double* princomp, int ldpc,
                 double* variance, double* cumvariance, geomodes_progress_fn progress,
                 void* context) {
    Analysis a{};
    a.data = data;
    a.lddata = lddata;
    a.nx = nx;
    a.nt = nt;
    a.nm = nmodes;
    a.icovcor = icovcor;
    a.eigenvalues = eigenvalues;
    a.eigenvectors = eigenvectors;
    a.ldvec = ldvec;
    a.princomp = princomp;
    a.ldpc = ldpc;
    a.variance = variance;
    a.cumvariance = cumvariance;
    a.progress = progress;
    a.context = context;
    return a;
}

// Weights of exactly 1 change no value: the data are then read as they
// stand.
bool unit_weights(const double* w, int n) {
    for (int i = 0; i < n && w != nullptr; ++i)
        if (w[i] != 1.0) return false;
    return true;
}

int run(const Analysis& a) {
    const int nx = a.nx, nt = a.nt, nm = a.nm;
    const bool switched = nx > nt;
    const int n = switched ? nt : nx;
    const Isa isa = detect_isa();
    report(a.progress, a.context, mode_text(switched));

    for (int m = 1; m <= nm; ++m) {
        a.evals[m - 1] = 0.0;
        double* z = a.evecs + at(1, m, a.ldz);
        for (int i = 0; i < a.ldz; ++i)
            z[i] = 0.0;
    }

    // The matrix, and its first elements as deof_ reports them: column 1
    // of the lower triangle lies the same way in both storages.
    const int ldm = n > 1 ? n : 1;
    const std::size_t size =
        a.full ? std::size_t(ldm) * std::size_t(n > 0 ? n : 0) : packed_size(n);
    for (std::size_t i = 0; i < size; ++i)
        a.matrix[i] = 0.0;
    const double f = covariance_factor(switched ? nx : nt);
    if (cancelled(a.cancel)) return GEOMODES_EOF_CANCELLED;
    // An empty problem (nt = 0) may come without data.
    if (n > 0)
        a.with_data(a.mean, panel_segments(nx, nt, a.nm), [&](const auto& d) {
            if (a.full)
                product_pass(isa, d, switched, FullLower{a.matrix, ldm}, a.buf, a.nthreads);
            else
                product_pass(isa, d, switched, PackedLower{a.matrix, n}, a.buf, a.nthreads);
        });
    if (a.full)
        finish_matrix(FullLower{a.matrix, ldm}, n, a.icovcor == 0, f);
    else
        finish_matrix(PackedLower{a.matrix, n}, n, a.icovcor == 0, f);
    // Element (p, q), p >= q, of the lower triangle in either storage.
    auto lower = [&](int p, int q) -> double& {
        return (a.full ? FullLower{a.matrix, ldm}.col(q) : PackedLower{a.matrix, n}.col(q))[p - q];
    };
    // Correlation between points divides by each point's own sum: for a
    // point of zero weight, 0/0. It contributes nothing instead, and the
    // total counts only the other points.
    int left_out = 0;
    for (int i = 1; i <= n && a.icovcor == 1 && !switched && a.w != nullptr; ++i) {
        if (a.w[i - 1] != 0.0) continue;
        ++left_out;
        for (int q = 1; q <= n; ++q)
            lower(q > i ? q : i, q > i ? i : q) = 0.0;
    }
    // The total variance is the trace, which saves a pass over the data.
    double trace = 0.0;
    for (int q = 1; q <= n; ++q)
        trace += lower(q, q);
    // A NaN or an infinity anywhere in the data that counts reaches its
    // column's sum of squares. LAPACK is never handed one.
    for (int q = 1; q <= n && a.finite_diagonal; ++q)
        if (!std::isfinite(lower(q, q))) return GEOMODES_EOF_ERR_NOT_FINITE;
    if (a.progress != nullptr) {
        // The first elements in packed order, whatever the storage: for
        // N = 2 the third is (2, 2), which full storage keeps apart.
        double first[3] = {};
        std::size_t head = 0;
        for (int q = 1; q <= n && head < 3; ++q)
            for (int p = q; p <= n && head < 3; ++p)
                first[head++] = lower(p, q);
        char line[160];
        head_line(line, matrix_label, first, head);
        a.progress(line, a.context);
    }

    if (cancelled(a.cancel)) return GEOMODES_EOF_CANCELLED;
    int info = 0;
    if (a.full) {
        const int status = solve_full(n, a.matrix, ldm, nm, a.evals, a.evecs, a.ldz, &info);
        if (status != GEOMODES_EOF_SUCCESS) return status;
    } else {
        info =
            solve_packed(n, a.matrix, nm, a.evals, a.evecs, a.ldz, a.rlawork, a.ilawork, a.ifail);
    }
    if (info != 0) {
        if (a.detail != nullptr) *a.detail = info;
        return GEOMODES_EOF_ERR_NO_CONVERGENCE;
    }
    if (const int i = first_nonpositive(a.evals, nm)) {
        if (a.detail != nullptr) *a.detail = i;
        return GEOMODES_EOF_ERR_NONPOSITIVE;
    }

    if (cancelled(a.cancel)) return GEOMODES_EOF_CANCELLED;
    // The projections go straight to the outputs (patterns when switched,
    // else PCs), mode m to column nm + 1 - m: no further array's pages are
    // touched.
    a.with_data(a.mean, 2, [&](const auto& d) {
        projection_pass(isa, d, switched, nm, a.evecs, a.ldz,
                        switched ? Columns{a.eigenvectors, a.ldvec, nm, true}
                                 : Columns{a.princomp, a.ldpc, nm, true},
                        a.buf, a.nthreads);
    });

    // Outputs in descending order: mode j comes from ascending slot m. Each
    // column is finished while it stays in cache, and each by one share:
    // its sums keep their order.
    const bool deof_scaling = a.scaling == GEOMODES_EOF_SCALING_DEOF;
    const auto finish = [&](int m) {
        const int j = nm + 1 - m;
        double* pattern = a.eigenvectors + at(1, j, a.ldvec);
        double* pc = a.princomp + at(1, j, a.ldpc);
        const double* z = a.evecs + at(1, m, a.ldz);
        if (switched) {
            // As deof_, |D u| = sqrt(eigenvalue); else its computed length.
            normalise_projection(pattern, nx, pc, z, nt,
                                 deof_scaling ? std::sqrt(a.evals[m - 1]) : length(pattern, nx));
        } else {
            for (int i = 0; i < nx; ++i)
                pattern[i] = z[i];
        }

        // Remove the weights from the pattern, then (deof_'s scaling)
        // normalise it.
        divide_weights(pattern, nx, a.divide);
        if (!deof_scaling) return;
        const double s = length(pattern, nx);
        for (int i = 0; i < nx; ++i)
            pattern[i] = pattern[i] / s;
        for (int t = 0; t < nt; ++t)
            pc[t] = pc[t] * s;
    };
    auto finishing = [&](Share sh, Barrier&) {
        for (int m = 1; m <= nm; ++m)
            if (sh.mine(m - 1)) finish(m);
    };
    if (cancelled(a.cancel)) return GEOMODES_EOF_CANCELLED;
    run_shares(shares_for(a.nthreads, 4.0 * double(nx) * double(nm)), finishing);

    // Correlation: the order of the matrix, through single precision like
    // the factor.
    const double total =
        a.icovcor == 1 ? static_cast<double>(static_cast<float>(n - left_out)) : trace;
    if (a.totvar != nullptr) *a.totvar = total;

    double running = 0.0;
    for (int j = 1; j <= nm; ++j) {
        const double ev = a.evals[nm - j];
        a.eigenvalues[j - 1] = ev;
        const double v = (ev / total) * 100.0;
        running = running + v;
        if (a.variance != nullptr) a.variance[j - 1] = v;
        if (a.cumvariance != nullptr) a.cumvariance[j - 1] = running;
        report(a.progress, a.context, total, v, running);
    }
    report(a.progress, a.context, "deof done: returning");
    return GEOMODES_EOF_SUCCESS;
}

// The checks deof_ makes, in its order, with DSPEVX's own in place of the
// ones it would make: E1 (workspace, when given), E2, nx < 2, then N < 0
// (DSPEVX's argument 4), IL out of range (8), LDZ (14).
int check_deof_order(int nx, int nt, int nmodes, const int* iminnxnt) {
    const int n = nx > nt ? nt : nx;
    if (iminnxnt != nullptr && n > *iminnxnt) return GEOMODES_EOF_ERR_WORKSPACE;
    if (nmodes > n) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (nx < 2) return GEOMODES_EOF_ERR_TOO_FEW_POINTS;
    if (n < 0) return GEOMODES_EOF_ERR_NEGATIVE_ORDER;
    const int il = n - nmodes + 1;
    if (il > (n > 1 ? n : 1)) return GEOMODES_EOF_ERR_NO_MODES;
    if (iminnxnt != nullptr && *iminnxnt < 1) return GEOMODES_EOF_ERR_LDZ;
    return GEOMODES_EOF_SUCCESS;
}

bool is_flag(int v) {
    return v == 0 || v == 1;
}

bool is_driver(int v) {
    return v == GEOMODES_EOF_DRIVER_AUTO || v == GEOMODES_EOF_DRIVER_DSPEVX ||
           v == GEOMODES_EOF_DRIVER_DSYEVR;
}

int at_least_one(int v) {
    return v > 1 ? v : 1;
}

} // namespace
} // namespace geomodes

extern "C" int geomodes_eof(const double* data, int nx, int nt, int lddata, int nmodes, int icovcor,
                            int center, const double* sqrootweights, int scaling, int driver,
                            int nthreads, double* eigenvalues, double* eigenvectors, int ldvec,
                            double* princomp, int ldpc, double* variance, double* cumvariance,
                            double* totvar, double* mean, geomodes_progress_fn progress,
                            void* context) {
    geomodes_eof_problem p{};
    p.nx = nx;
    p.nt = nt;
    p.nmodes = nmodes;
    p.data = data;
    p.lddata = lddata;
    p.sqrootweights = sqrootweights;
    p.icovcor = icovcor;
    p.center = center;
    p.scaling = scaling;
    p.driver = driver;
    p.nthreads = nthreads;
    p.progress = progress;
    p.context = context;
    p.eigenvalues = eigenvalues;
    p.eigenvectors = eigenvectors;
    p.ldvec = ldvec;
    p.princomp = princomp;
    p.ldpc = ldpc;
    p.variance = variance;
    p.cumvariance = cumvariance;
    p.totvar = totvar;
    p.mean = mean;
    return geomodes_eof_solve(&p);
}

extern "C" int geomodes_eof_solve(const geomodes_eof_problem* problem_) {
    using namespace geomodes;
    if (problem_ == nullptr) return GEOMODES_EOF_ERR_NULL;
    const geomodes_eof_problem& p = *problem_;
    const int nx = p.nx, nt = p.nt, nmodes = p.nmodes, nthreads = p.nthreads;
    const double* data = p.data;
    const double* sqrootweights = p.sqrootweights;
    double* eigenvalues = p.eigenvalues;
    if (const int status = check_deof_order(nx, nt, nmodes, nullptr)) return status;
    if (!is_flag(p.icovcor)) return GEOMODES_EOF_ERR_ICOVCOR;
    if (p.lddata < nx) return GEOMODES_EOF_ERR_LDDATA;
    if (p.ldvec < nx) return GEOMODES_EOF_ERR_LDVEC;
    if (p.ldpc < nt) return GEOMODES_EOF_ERR_LDPC;
    if (data != nullptr && p.data32 != nullptr) return GEOMODES_EOF_ERR_TWO_DATA;
    if ((nt > 0 && data == nullptr && p.data32 == nullptr) ||
        (nmodes > 0 &&
         (eigenvalues == nullptr || p.eigenvectors == nullptr || p.princomp == nullptr)))
        return GEOMODES_EOF_ERR_NULL;
    if (nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if (!is_flag(p.center) || !is_flag(p.scaling) || !is_driver(p.driver) || !is_flag(p.orient) ||
        !is_flag(p.variances))
        return GEOMODES_EOF_ERR_OPTION;
    if (p.variances == 1 && (p.ddof < 0 || p.ddof >= nt)) return GEOMODES_EOF_ERR_DDOF;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;

    const bool switched = nx > nt;
    const int n = switched ? nt : nx;
    const bool full = use_dsyevr(p.driver, n);
    const int ldz = at_least_one(n);
    const std::size_t modes = std::size_t(nmodes > 0 ? nmodes : 0);

    Work work;
    Analysis a =
        problem(data, std::size_t(p.lddata), nx, nt, nmodes, p.icovcor, eigenvalues, p.eigenvectors,
                p.ldvec, p.princomp, p.ldpc, p.variance, p.cumvariance, p.progress, p.context);
    a.data32 = p.data32;
    a.matrix = work.get<double>(full ? std::size_t(ldz) * std::size_t(n) : packed_size(n));
    a.evals = work.get<double>(std::size_t(ldz));
    a.evecs = work.get<double>(std::size_t(ldz) * modes);
    if (!full) {
        a.rlawork = work.get<double>(8 * std::size_t(ldz));
        a.ilawork = work.get<int>(5 * std::size_t(ldz));
        a.ifail = work.get<int>(std::size_t(ldz));
    }
    double* means = nullptr;
    if (p.center) means = p.mean != nullptr ? p.mean : work.get<double>(std::size_t(nx));
    const bool unit = unit_weights(sqrootweights, nx);
    a.w = unit ? nullptr : sqrootweights;
    a.with_data(means, switched ? panel_segments(nx, nt, nmodes) : 0, [&](const auto& d) {
        if (d.packing() || d.segments > 0) a.buf = buffers_for(work, d, switched, nmodes, nthreads);
    });
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);

    if (p.center) {
        if (nt > 0) {
            a.with_data(nullptr, 0, [&](const auto& d) {
                point_stats_pass(d.data, d.ld, nx, nt, 0, means, nullptr, nthreads);
            });
        } else {
            for (int i = 0; i < nx; ++i)
                means[i] = 0.0;
        }
        zero_weight_means(means, nx, sqrootweights);
    }

    a.mean = means;
    a.divide = a.w;
    a.scaling = p.scaling;
    a.full = full;
    a.totvar = p.totvar;
    a.ldz = ldz;
    a.nthreads = nthreads;
    a.cancel = p.cancel;
    a.finite_diagonal = true;
    int status = run(a);
    if (status == GEOMODES_EOF_ERR_NONPOSITIVE)
        for (int j = 1; j <= nmodes; ++j)
            eigenvalues[j - 1] = a.evals[nmodes - j];
    if (status == GEOMODES_EOF_SUCCESS && p.orient == 1)
        status = geomodes_eof_orient(nx, nt, nmodes, p.eigenvectors, p.ldvec, p.princomp, p.ldpc);
    if (status == GEOMODES_EOF_SUCCESS && p.variances == 1)
        status = geomodes_eof_variances(nx, nt, p.ddof, 1, nmodes, eigenvalues, p.totvar);
    return work.release(status);
}

extern "C" int geomodes_deof_ws(const double* data, int nx, int nt, int nmodes, int icovcor,
                                double* eigenvalues, double* eigenvectors, double* princomp,
                                double* variance, double* cumvariance, int iminnxnt, int imaxnxnt,
                                double* spacked, double* evals, double* evecs, double* rlawork,
                                int* ilawork, int* ifail, double* tentpcs,
                                const double* sqrootweights, int nthreads,
                                geomodes_progress_fn progress, void* context, int* detail) {
    using namespace geomodes;
    if (const int status = check_deof_order(nx, nt, nmodes, &iminnxnt)) return status;
    if (!is_flag(icovcor)) return GEOMODES_EOF_ERR_ICOVCOR;
    if (nthreads < 0) return GEOMODES_EOF_ERR_THREADS;

    Analysis a = problem(data, std::size_t(nx), nx, nt, nmodes, icovcor, eigenvalues, eigenvectors,
                         nx, princomp, nt, variance, cumvariance, progress, context);
    // The data come weighted: the weights are only divided out of the
    // patterns.
    a.divide = unit_weights(sqrootweights, nx) ? nullptr : sqrootweights;
    a.scaling = GEOMODES_EOF_SCALING_DEOF;
    a.matrix = spacked;
    a.evals = evals;
    a.evecs = evecs;
    a.ldz = iminnxnt;
    a.rlawork = rlawork;
    a.ilawork = ilawork;
    a.ifail = ifail;
    a.detail = detail;
    a.nthreads = nthreads;
    // The projections go straight to the outputs: tentpcs is free to hold
    // the panels of the switched products.
    const int segments = nx > nt ? panel_segments(nx, nt, nmodes) : 0;
    if (segments > 0 && imaxnxnt >= nx && tentpcs != nullptr) {
        const std::size_t each = packing_size(nx, nt, true);
        a.buf = Buffers(tentpcs, std::size_t(imaxnxnt) * std::size_t(nmodes), each,
                        most_threads(nthreads, nx, nt, nmodes),
                        segments > 1 ? second_segment_size(nt) : 0);
    }
    return run(a);
}

extern "C" int geomodes_eof_point_stats(const double* data, int nx, int nt, int lddata, int ddof,
                                        double* mean, double* stdev) {
    return geomodes_eof_point_stats_threads(data, nx, nt, lddata, ddof, mean, stdev, 1);
}

namespace geomodes {
namespace {

// The stages that read the data, for double or float32 data.
template <class T>
int point_stats(const T* data, int nx, int nt, int lddata, int ddof, double* mean, double* stdev,
                int nthreads) {
    if (nx < 0 || nt < 1) return GEOMODES_EOF_ERR_SIZE;
    if (lddata < at_least_one(nx)) return GEOMODES_EOF_ERR_LDDATA;
    if (ddof < 0 || ddof >= nt) return GEOMODES_EOF_ERR_DDOF;
    if (nx > 0 && data == nullptr) return GEOMODES_EOF_ERR_NULL;
    if (nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if (mean == nullptr && stdev == nullptr) return GEOMODES_EOF_SUCCESS;
    Work work;
    double* m = mean != nullptr ? mean : work.get<double>(std::size_t(nx));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);

    point_stats_pass(data, std::size_t(lddata), nx, nt, ddof, m, stdev, nthreads);
    return work.release(GEOMODES_EOF_SUCCESS);
}

template <class T>
int accumulate(const T* data, int nx, int nt, int lddata, const double* mean,
               const double* sqrootweights, int switched, double* matrix, int ldm, int nthreads) {
    if (nx < 0 || nt < 0) return GEOMODES_EOF_ERR_SIZE;
    if (lddata < at_least_one(nx)) return GEOMODES_EOF_ERR_LDDATA;
    const int n = switched == 1 ? nt : nx;
    if (ldm < at_least_one(n)) return GEOMODES_EOF_ERR_LDMATRIX;
    if ((std::size_t(nx) * std::size_t(nt) > 0 && data == nullptr) || (n > 0 && matrix == nullptr))
        return GEOMODES_EOF_ERR_NULL;
    if (nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if (!is_flag(switched)) return GEOMODES_EOF_ERR_OPTION;
    if (nx == 0 || nt == 0) return GEOMODES_EOF_SUCCESS;

    Work work;
    const Data d{data, std::size_t(lddata), nx, nt, mean, sqrootweights};
    const Buffers buf = buffers_for(work, d, switched == 1, 0, nthreads);
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    product_pass(detect_isa(), d, switched == 1, FullLower{matrix, ldm}, buf, nthreads);
    return work.release(GEOMODES_EOF_SUCCESS);
}

template <class T>
int project_data(const T* data, int nx, int nt, int lddata, const double* mean,
                 const double* sqrootweights, int switched, const double* vectors, int ldv, int k,
                 double* out, int ldo, int nthreads) {
    if (nx < 0 || nt < 0) return GEOMODES_EOF_ERR_SIZE;
    if (k < 0) return GEOMODES_EOF_ERR_NO_MODES;
    if (lddata < at_least_one(nx)) return GEOMODES_EOF_ERR_LDDATA;
    const bool sw = switched == 1;
    const int vrows = sw ? nt : nx, orows = sw ? nx : nt;
    if (ldv < at_least_one(vrows)) return GEOMODES_EOF_ERR_LDVEC;
    if (ldo < at_least_one(orows)) return GEOMODES_EOF_ERR_LDPC;
    if ((std::size_t(nx) * std::size_t(nt) > 0 && data == nullptr) ||
        (k > 0 && vrows > 0 && vectors == nullptr) || (k > 0 && orows > 0 && out == nullptr))
        return GEOMODES_EOF_ERR_NULL;
    if (nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if (!is_flag(switched)) return GEOMODES_EOF_ERR_OPTION;
    if (k == 0 || orows == 0) return GEOMODES_EOF_SUCCESS;
    if (nx == 0 || nt == 0) {
        // Sums of no terms; the data may be a null pointer.
        for (int j = 1; j <= k; ++j)
            for (int i = 1; i <= orows; ++i)
                out[at(i, j, ldo)] = 0.0;
        return GEOMODES_EOF_SUCCESS;
    }

    Work work;
    const Data d{data, std::size_t(lddata), nx, nt, mean, sqrootweights, 0};
    const Buffers buf = buffers_for(work, d, sw, k, nthreads);
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    projection_pass(detect_isa(), d, sw, k, vectors, ldv, Columns{out, ldo, k, false}, buf,
                    nthreads);
    return work.release(GEOMODES_EOF_SUCCESS);
}

} // namespace
} // namespace geomodes

extern "C" int geomodes_eof_point_stats_threads(const double* data, int nx, int nt, int lddata,
                                                int ddof, double* mean, double* stdev,
                                                int nthreads) {
    return geomodes::point_stats(data, nx, nt, lddata, ddof, mean, stdev, nthreads);
}

extern "C" int geomodes_eof_accumulate(const double* data, int nx, int nt, int lddata,
                                       const double* mean, const double* sqrootweights,
                                       int switched, double* matrix, int ldm, int nthreads) {
    return geomodes::accumulate(data, nx, nt, lddata, mean, sqrootweights, switched, matrix, ldm,
                                nthreads);
}

extern "C" int geomodes_eof_eigen(int n, double* matrix, int ldm, int k, int driver,
                                  double* eigenvalues, double* eigenvectors, int ldz) {
    using namespace geomodes;
    if (n < 1) return GEOMODES_EOF_ERR_SIZE;
    if (k > n) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (k < 1) return GEOMODES_EOF_ERR_NO_MODES;
    if (ldm < n) return GEOMODES_EOF_ERR_LDMATRIX;
    if (ldz < n) return GEOMODES_EOF_ERR_LDVEC;
    if (matrix == nullptr || eigenvalues == nullptr || eigenvectors == nullptr)
        return GEOMODES_EOF_ERR_NULL;
    if (!is_driver(driver)) return GEOMODES_EOF_ERR_OPTION;

    const bool full = use_dsyevr(driver, n);
    for (int q = 1; q <= n; ++q)
        for (int p = q; p <= n; ++p)
            if (!std::isfinite(matrix[at(p, q, ldm)])) return GEOMODES_EOF_ERR_NOT_FINITE;
    const std::size_t nn = std::size_t(n), kk = std::size_t(k);
    Work work;
    double* w = work.get<double>(nn);
    double* z = work.get<double>(nn * kk);
    double* ap = full ? nullptr : work.get<double>(packed_size(n));
    double* rwork = full ? nullptr : work.get<double>(8 * nn);
    int* iwork = full ? nullptr : work.get<int>(5 * nn);
    int* ifail = full ? nullptr : work.get<int>(nn);
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);

    int info = 0;
    if (full) {
        const int status = solve_full(n, matrix, ldm, k, w, z, n, &info);
        if (status != GEOMODES_EOF_SUCCESS) return work.release(status);
    } else {
        for (int q = 1; q <= n; ++q)
            for (int p = q; p <= n; ++p)
                ap[packed_at(p, q, n)] = matrix[at(p, q, ldm)];
        info = solve_packed(n, ap, k, w, z, n, rwork, iwork, ifail);
    }
    if (info != 0) return work.release(GEOMODES_EOF_ERR_NO_CONVERGENCE);
    for (int j = 1; j <= k; ++j) {
        eigenvalues[j - 1] = w[k - j];
        const double* from = z + at(1, k + 1 - j, n);
        double* to = eigenvectors + at(1, j, ldz);
        for (int i = 0; i < n; ++i)
            to[i] = from[i];
    }
    return work.release(first_nonpositive(w, k) != 0 ? GEOMODES_EOF_ERR_NONPOSITIVE
                                                     : GEOMODES_EOF_SUCCESS);
}

extern "C" int geomodes_eof_project(const double* data, int nx, int nt, int lddata,
                                    const double* mean, const double* sqrootweights, int switched,
                                    const double* vectors, int ldv, int k, double* out, int ldo,
                                    int nthreads) {
    return geomodes::project_data(data, nx, nt, lddata, mean, sqrootweights, switched, vectors, ldv,
                                  k, out, ldo, nthreads);
}

extern "C" int geomodes_eof_orient(int nx, int nt, int k, double* patterns, int ldp,
                                   double* princomp, int ldpc) {
    using namespace geomodes;
    if (nx < 0 || nt < 0) return GEOMODES_EOF_ERR_SIZE;
    if (k < 0) return GEOMODES_EOF_ERR_NO_MODES;
    if (ldp < at_least_one(nx)) return GEOMODES_EOF_ERR_LDVEC;
    if (ldpc < at_least_one(nt)) return GEOMODES_EOF_ERR_LDPC;
    if (k > 0 && ((nx > 0 && patterns == nullptr) || (nt > 0 && princomp == nullptr)))
        return GEOMODES_EOF_ERR_NULL;
    for (int j = 1; j <= k; ++j)
        orient(patterns + at(1, j, ldp), nx, princomp + at(1, j, ldpc), nt);
    return GEOMODES_EOF_SUCCESS;
}

namespace geomodes {
namespace {

// geomodes_eof_finish, the sign rule only when `signs`.
int finish_switched(int nx, int nt, int k, const double* sqrootweights, double* patterns, int ldp,
                    const double* vectors, int ldv, double* princomp, int ldpc, double* mean,
                    int nthreads, bool signs) {
    if (nx < 0 || nt < 0) return GEOMODES_EOF_ERR_SIZE;
    if (k < 0) return GEOMODES_EOF_ERR_NO_MODES;
    if (ldp < at_least_one(nx)) return GEOMODES_EOF_ERR_LDVEC;
    if (ldv < at_least_one(nt)) return GEOMODES_EOF_ERR_LDVEC;
    if (ldpc < at_least_one(nt)) return GEOMODES_EOF_ERR_LDPC;
    if (k > 0 && ((nx > 0 && patterns == nullptr) ||
                  (nt > 0 && (vectors == nullptr || princomp == nullptr))))
        return GEOMODES_EOF_ERR_NULL;
    if (nthreads < 0) return GEOMODES_EOF_ERR_THREADS;

    zero_weight_means(mean, nx, sqrootweights);
    // Each mode by one share, as the solver finishes them: its sums keep
    // their order.
    auto finishing = [&](Share sh, Barrier&) {
        for (int j = 1; j <= k; ++j) {
            if (!sh.mine(j - 1)) continue;
            double* pattern = patterns + at(1, j, ldp);
            double* pc = princomp + at(1, j, ldpc);
            normalise_projection(pattern, nx, pc, vectors + at(1, j, ldv), nt, length(pattern, nx));
            divide_weights(pattern, nx, sqrootweights);
            if (signs) orient(pattern, nx, pc, nt);
        }
    };
    run_shares(shares_for(nthreads, 4.0 * double(nx) * double(k)), finishing);
    return GEOMODES_EOF_SUCCESS;
}

} // namespace
} // namespace geomodes

extern "C" int geomodes_eof_finish(int nx, int nt, int k, const double* sqrootweights,
                                   double* patterns, int ldp, const double* vectors, int ldv,
                                   double* princomp, int ldpc, double* mean, int nthreads) {
    return geomodes::finish_switched(nx, nt, k, sqrootweights, patterns, ldp, vectors, ldv,
                                     princomp, ldpc, mean, nthreads, true);
}

extern "C" int geomodes_eof_variances(int nx, int nt, int ddof, int factor, int k,
                                      double* eigenvalues, double* totvar) {
    using namespace geomodes;
    if (nx < 0 || nt < 1) return GEOMODES_EOF_ERR_SIZE;
    if (k < 0) return GEOMODES_EOF_ERR_NO_MODES;
    if (ddof < 0 || ddof >= nt) return GEOMODES_EOF_ERR_DDOF;
    if (k > 0 && eigenvalues == nullptr) return GEOMODES_EOF_ERR_NULL;
    if (!is_flag(factor)) return GEOMODES_EOF_ERR_OPTION;
    // geomodes_eof's matrix carries f of the terms it sums: points when
    // switched, else samples.
    const double f = factor == 1 ? covariance_factor(nx > nt ? nx : nt) : 1.0;
    const double rescale = 1.0 / (f * double(nt - ddof));
    for (int j = 0; j < k; ++j)
        eigenvalues[j] = eigenvalues[j] * rescale;
    if (totvar != nullptr) *totvar = *totvar * rescale;
    return GEOMODES_EOF_SUCCESS;
}

// ---- Stage entries on a problem ----------------------------------------------

namespace geomodes {
namespace {

// The status a stage entry starts with: cancelled, no problem, or none.
int stage_start(const geomodes_eof_problem* p) {
    if (p == nullptr) return GEOMODES_EOF_ERR_NULL;
    return cancelled(p->cancel) ? GEOMODES_EOF_CANCELLED : GEOMODES_EOF_SUCCESS;
}

// The same for the entries that read the problem's data, then
// stage(data), data its double or its float32 array.
template <class Stage> int on_data(const geomodes_eof_problem* p, Stage stage) {
    if (const int status = stage_start(p)) return status;
    if (p->data != nullptr && p->data32 != nullptr) return GEOMODES_EOF_ERR_TWO_DATA;
    return p->data32 != nullptr ? stage(p->data32) : stage(p->data);
}

} // namespace
} // namespace geomodes

extern "C" int geomodes_eof_problem_stats(const geomodes_eof_problem* p, double* mean,
                                          double* stdev) {
    return geomodes::on_data(p, [&](const auto* data) {
        return geomodes::point_stats(data, p->nx, p->nt, p->lddata, p->ddof, mean, stdev,
                                     p->nthreads);
    });
}

extern "C" int geomodes_eof_problem_accumulate(const geomodes_eof_problem* p, const double* mean,
                                               double* matrix, int ldm) {
    return geomodes::on_data(p, [&](const auto* data) {
        return geomodes::accumulate(data, p->nx, p->nt, p->lddata, mean, p->sqrootweights,
                                    p->switched, matrix, ldm, p->nthreads);
    });
}

extern "C" int geomodes_eof_problem_eigen(const geomodes_eof_problem* p, double* matrix, int ldm,
                                          double* vectors, int ldz) {
    if (const int status = geomodes::stage_start(p)) return status;
    const int n = p->switched == 1 ? p->nt : p->nx;
    // Read before the eigenproblem destroys the matrix, where it can be.
    double trace = 0.0;
    for (int q = 1; q <= n && ldm >= n && matrix != nullptr; ++q)
        trace += matrix[geomodes::at(q, q, ldm)];
    const int status =
        geomodes_eof_eigen(n, matrix, ldm, p->nmodes, p->driver, p->eigenvalues, vectors, ldz);
    if (p->totvar != nullptr &&
        (status == GEOMODES_EOF_SUCCESS || status == GEOMODES_EOF_ERR_NONPOSITIVE))
        *p->totvar = trace;
    return status;
}

extern "C" int geomodes_eof_problem_project(const geomodes_eof_problem* p, const double* mean,
                                            const double* vectors, int ldv, double* out, int ldo) {
    return geomodes::on_data(p, [&](const auto* data) {
        return geomodes::project_data(data, p->nx, p->nt, p->lddata, mean, p->sqrootweights,
                                      p->switched, vectors, ldv, p->nmodes, out, ldo, p->nthreads);
    });
}

extern "C" int geomodes_eof_problem_finish(const geomodes_eof_problem* p, const double* vectors,
                                           int ldv) {
    using namespace geomodes;
    if (const int status = stage_start(p)) return status;
    if (!is_flag(p->orient) || !is_flag(p->variances)) return GEOMODES_EOF_ERR_OPTION;
    int status =
        finish_switched(p->nx, p->nt, p->nmodes, p->sqrootweights, p->eigenvectors, p->ldvec,
                        vectors, ldv, p->princomp, p->ldpc, p->mean, p->nthreads, p->orient == 1);
    if (status == GEOMODES_EOF_SUCCESS && p->variances == 1)
        status =
            geomodes_eof_variances(p->nx, p->nt, p->ddof, 0, p->nmodes, p->eigenvalues, p->totvar);
    return status;
}
