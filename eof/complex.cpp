// Complex (Hilbert) EOFs, see geomodes_eof_complex in eof/eof_core.h. The
// products and projections are the plain EOF's stages; what is new is the
// transforms along the samples and the Hermitian eigenproblem.
#include <cmath>
#include <complex>
#include <cstddef>
#include <new>
#include <vector>

#include "common/analytic.hpp"
#include "common/parallel.hpp"
#include "eof/eof_core.h"

extern "C" {
// Finds the leading complex modes of real series, each paired with its Hilbert transform along the
// samples, as eigenpairs of a Hermitian matrix solved by LAPACK. geomodes_eof_complex checks the
// problem, settles the mean and picks the smaller matrix: samples by samples when nx > nt, points
// by points otherwise. The first form transforms the real Gram matrix instead of the data, then
// projects the data on two real columns per mode. Its eigen and finishing stages can also be
// called alone, in that order, with eigenvalues, princomp and totvar carrying unscaled results
// from one to the other.
void zheevr_(const char* jobz, const char* range, const char* uplo, const int* n,
             std::complex<double>* a, const int* lda, const double* vl, const double* vu,
             const int* il, const int* iu, const double* abstol, int* m, double* w,
             std::complex<double>* z, const int* ldz, int* isuppz, std::complex<double>* work,
             const int* lwork, double* rwork, const int* lrwork, int* iwork, const int* liwork,
             int* info, std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
}

namespace geomodes {
namespace {

using cpx = std::complex<double>;

// A null flag means the run cannot be cancelled. A relaxed load is enough because no other data is
// read on the strength of the flag.
bool cancelled(const volatile int* flag) {
    return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// Keeps sizes and leading dimensions at the minimum of 1 that LAPACK asks for even when a count is
// 0.
int at_least_one(int v) {
    return v > 1 ? v : 1;
}

// The decay matters only for exponential padding. A NaN decay fails the comparison with 0, and
// infinity fails isfinite.
bool valid_padding(int padding, double decay) {
    return padding == GEOMODES_EOF_PADDING_NONE ||
           (padding == GEOMODES_EOF_PADDING_EXP && decay > 0.0 && std::isfinite(decay));
}

// Runs each(op, c) for c = 0 .. count-1, op the transform of series of n
// samples, in ranges of c on up to nthreads threads, one transform each.
// Every series is transformed alone: the bits do not depend on the threads.
template <class Each>
void each_series(int count, int n, int padding, double decay, int nthreads, Each each) {
    // The estimate follows the n log n cost of a transform, and a thread is kept only if each
    // share gets at least 4.0e6 of it. For count = 100 and n = 1022 the cost is 40 * 100 * 1022 *
    // 10 = 40.88e6, so at most 10 shares run.
    const double cost = 40.0 * double(count) * double(n) * std::log2(double(n) + 2.0);
    int shares = nthreads > 1 ? (nthreads < most_shares ? nthreads : most_shares) : 1;
    while (shares > 1 && cost < 4.0e6 * shares)
        --shares;
    const Padding pad = padding == GEOMODES_EOF_PADDING_EXP ? Padding::exp : Padding::none;
    // One transform object per share, so that no two threads use the same one. They are all built
    // here, before the shares start, which keeps their construction on the calling thread.
    std::vector<AnalyticSignal> ops;
    ops.reserve(std::size_t(shares));
    for (int s = 0; s < shares; ++s)
        ops.emplace_back(std::size_t(n), pad, decay);
    auto task = [&](Share sh, Barrier&) {
        int lo = 0, hi = 0;
        // The ranges [lo, hi) split the series among the shares, so each() may write to the output
        // of series c without locking.
        sh.part(count, lo, hi);
        for (int c = lo; c < hi; ++c)
            each(ops[std::size_t(sh.share)], c);
    };
    run_shares(shares, task);
}

// The k largest eigenpairs of the Hermitian (n, n) matrix a (lower
// triangle, destroyed), descending, by ZHEEVR. Returns a status.
int hermitian_eigen(int n, cpx* a, int k, double* values, cpx* vectors, int ldz) {
    // With range "I" the bounds vl and vu are not referenced. Eigenvalues are numbered from 1 in
    // ascending order, so the k largest are n - k + 1 to n: for n = 5 and k = 2, numbers 4 and 5.
    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    const int il = n - k + 1, iu = n;
    int found = 0, info = 0, lwork = -1, lrwork = -1, liwork = -1, iquery = 0;
    cpx query = 0.0;
    double rquery = 0.0;
    const std::size_t nn = std::size_t(n);
    std::vector<double> w(nn);
    std::vector<cpx> z(nn * std::size_t(k));
    std::vector<int> isuppz(2 * std::size_t(at_least_one(k)));
    // A workspace query: the three lengths of -1 make ZHEEVR return the sizes it wants in query,
    // rquery and iquery without solving anything.
    zheevr_("V", "I", "L", &n, a, &n, &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(), &n,
            isuppz.data(), &query, &lwork, &rquery, &lrwork, &iquery, &liwork, &info, 1, 1, 1);
    lwork = at_least_one(int(query.real()));
    lrwork = at_least_one(int(rquery));
    liwork = at_least_one(iquery);
    const std::size_t lw = std::size_t(lwork), lrw = std::size_t(lrwork), liw = std::size_t(liwork);
    std::vector<cpx> work(lw);
    std::vector<double> rwork(lrw);
    std::vector<int> iwork(liw);
    zheevr_("V", "I", "L", &n, a, &n, &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(), &n,
            isuppz.data(), work.data(), &lwork, rwork.data(), &lrwork, iwork.data(), &liwork, &info,
            1, 1, 1);
    if (info != 0) return GEOMODES_EOF_ERR_NO_CONVERGENCE;
    // ZHEEVR's ascending order is turned round: for k = 3, values[0] comes from w[2] and values[2]
    // from w[0]. The vectors go from packed columns of n to columns ldz apart.
    for (int j = 0; j < k; ++j) {
        values[j] = w[std::size_t(k - 1 - j)];
        const cpx* from = z.data() + std::size_t(k - 1 - j) * std::size_t(n);
        cpx* to = vectors + std::size_t(j) * std::size_t(ldz);
        for (int i = 0; i < n; ++i)
            to[i] = from[i];
    }
    // w[0] is the smallest of the k eigenvalues found, so testing it covers them all. Values and
    // vectors are already copied out by then, and the caller has them even with the nonpositive
    // status.
    return w[0] <= 0.0 ? GEOMODES_EOF_ERR_NONPOSITIVE : GEOMODES_EOF_SUCCESS;
}

// The weights divided out of a pattern, 0 at a point of zero weight; then
// the phase rule: the entry of largest magnitude (the first of equal ones)
// turned real and positive, the PC turned with it.
void finish_pattern(cpx* pattern, int nx, const double* w, cpx* pc, int nt) {
    // Null weights mean the pattern was never weighted. The test for zero avoids 0 / 0 at points
    // that were weighted out.
    for (int i = 0; i < nx && w != nullptr; ++i)
        pattern[i] = w[i] == 0.0 ? cpx(0.0) : pattern[i] / w[i];
    int at_max = 0;
    // Starting below any squared magnitude lets the first entry win even if it is 0, and the
    // strict comparison below keeps the first of equal entries.
    double most = -1.0;
    for (int i = 0; i < nx; ++i) {
        const double m = std::norm(pattern[i]);
        if (m > most) {
            most = m;
            at_max = i;
        }
    }
    const double size = nx > 0 ? std::abs(pattern[at_max]) : 0.0;
    // A pattern that is empty or zero throughout has no phase to fix, and dividing by its size
    // would give NaN. It is left as it is, and so is the PC.
    if (!(size > 0.0)) return;
    // A factor of modulus 1, so norms do not change. For a largest entry 3 + 4i the size is 5 and
    // the turn 0.6 - 0.8i, and their product is 5. The series are rebuilt from pc times the
    // conjugate of the pattern, so turning both by the same factor leaves that product unchanged.
    const cpx turn = std::conj(pattern[at_max]) / size;
    for (int i = 0; i < nx; ++i)
        pattern[i] *= turn;
    // Stored outright because the multiplication may leave a rounding residue in the imaginary
    // part.
    pattern[at_max] = cpx(size, 0.0);
    for (int t = 0; t < nt; ++t)
        pc[t] *= turn;
}

// eigenvalues and totvar as variances dividing by nt - ddof; variance in
// percent of the total.
void variances(const geomodes_eof_problem& p, double total) {
    // Callers have checked 0 <= ddof < nt, so the divisor is at least 1. With nt = 10, ddof = 1, a
    // raw eigenvalue of 18 and a raw total of 36, the results are 2, 4 and 50 percent.
    const double rescale = 1.0 / double(p.nt - p.ddof);
    for (int j = 0; j < p.nmodes; ++j)
        p.eigenvalues[j] = p.eigenvalues[j] * rescale;
    if (p.totvar != nullptr) *p.totvar = total * rescale;
    // Uses the eigenvalues already rescaled above, hence the rescaled total. With a total of 0 the
    // percentages are not written.
    for (int j = 0; j < p.nmodes && p.variance != nullptr && total > 0.0; ++j)
        p.variance[j] = p.eigenvalues[j] / (total * rescale) * 100.0;
}

// Views interleaved real and imaginary doubles as complex numbers. Leading dimensions applied to
// the result therefore count complex entries: column j starts 2 * j * ld doubles into the array.
cpx* complex_out(double* a) {
    return reinterpret_cast<cpx*>(a);
}

// ---- Switched form: the Gram matrix of the samples from P -------------------

int complex_eigen(const geomodes_eof_problem& p, int padding, double decay, double* matrix, int ldm,
                  double* vectors, int ldv, double* trace) {
    // On entry the lower triangle of matrix holds P, the samples' real Gram matrix; its upper
    // triangle is overwritten. On success, vectors holds 2 k real columns, a and b of each mode in
    // turn, on which the real data can be projected.
    const int n = p.nt, k = p.nmodes;
    const std::size_t nn = std::size_t(n);
    // Checked before the transforms, which would spread one bad entry along a whole column.
    for (int q = 0; q < n; ++q)
        for (int r = q; r < n; ++r)
            if (!std::isfinite(matrix[r + std::size_t(q) * ldm]))
                return GEOMODES_EOF_ERR_NOT_FINITE;
    // P whole, from its lower triangle.
    for (int q = 0; q < n; ++q)
        for (int r = q + 1; r < n; ++r)
            matrix[q + std::size_t(r) * ldm] = matrix[r + std::size_t(q) * ldm];
    // Q = H P, column by column; then H P H^T = H Q^T, column s the
    // transform of row s of Q, straight into the real parts of G.
    std::vector<double> q(nn * nn);
    // Zero-initialised, which matters because the second pass writes only the real parts.
    std::vector<cpx> g(nn * nn);
    each_series(n, n, padding, decay, p.nthreads, [&](AnalyticSignal& op, int c) {
        op.hilbert(matrix + std::size_t(c) * ldm, 1, q.data() + std::size_t(c) * nn, 1);
    });
    double* gr = reinterpret_cast<double*>(g.data());
    // Row c of Q is read with stride n, and its transform lands in column c of G with stride 2,
    // skipping the imaginary parts. Q must be complete first, since each row crosses all the
    // columns written by the pass before.
    each_series(n, n, padding, decay, p.nthreads, [&](AnalyticSignal& op, int c) {
        op.hilbert(q.data() + c, std::ptrdiff_t(n), gr + 2 * std::size_t(c) * nn, 2);
    });
    // G = P + H P H^T + i (H P - P H^T), P H^T = Q^T.
    double sum = 0.0;
    for (int c = 0; c < n; ++c)
        for (int r = c; r < n; ++r) {
            // Only the lower triangle is completed, the one hermitian_eigen reads. On the diagonal
            // the two terms of Q are the same entry and cancel, so the imaginary part is 0 as a
            // Hermitian matrix needs.
            cpx& e = g[r + std::size_t(c) * nn];
            e = cpx(e.real() + matrix[r + std::size_t(c) * ldm],
                    q[r + std::size_t(c) * nn] - q[c + std::size_t(r) * nn]);
            if (r == c) sum += e.real();
        }
    *trace = sum;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    // The unit eigenvectors go straight into the caller's PC array; complex_finish later scales
    // them there.
    cpx* u = complex_out(p.princomp);
    const int status = hermitian_eigen(n, g.data(), k, p.eigenvalues, u, p.ldpc);
    if (status != GEOMODES_EOF_SUCCESS) return status;
    // a = Re u + H^T Im u, b = Im u - H^T Re u.
    each_series(2 * k, n, padding, decay, p.nthreads, [&](AnalyticSignal& op, int c) {
        // c / 2 is the mode and the parity picks the part: c = 5 reads the real part of mode 2 and
        // writes column 5. The stride of 2 steps over the other part.
        const double* from = reinterpret_cast<const double*>(u + std::size_t(c / 2) * p.ldpc);
        double* to = vectors + std::size_t(c) * ldv;
        // Column 2j gets H^T of the imaginary part, 2j + 1 of the real one.
        op.hilbert_transpose(from + (c % 2 == 0 ? 1 : 0), 2, to, 1);
    });
    // Completes a and b in place over the transforms just written. Projecting the real data on a
    // and b gives the real and imaginary parts of the conjugated complex series projected on u, so
    // the data itself need never be transformed.
    for (int j = 0; j < k; ++j) {
        const cpx* uj = u + std::size_t(j) * p.ldpc;
        double* a = vectors + std::size_t(2 * j) * ldv;
        double* b = vectors + std::size_t(2 * j + 1) * ldv;
        for (int t = 0; t < n; ++t) {
            a[t] = uj[t].real() + a[t];
            b[t] = uj[t].imag() - b[t];
        }
    }
    return GEOMODES_EOF_SUCCESS;
}

// Turns the two real projections of each mode into a pattern of unit norm and scales the PC to
// match. It expects princomp to hold the unit eigenvectors left by complex_eigen and multiplies
// them in place, so it must run once per solve.
void complex_finish(const geomodes_eof_problem& p, const double* proj, int ldp) {
    const int nx = p.nx, nt = p.nt, k = p.nmodes;
    const double* w = p.sqrootweights;
    // Points of zero weight take no part in the analysis, so their mean is reported as 0.
    for (int i = 0; i < nx && w != nullptr && p.mean != nullptr; ++i)
        if (w[i] == 0.0) p.mean[i] = 0.0;
    auto finishing = [&](Share sh, Barrier&) {
        for (int j = 0; j < k; ++j) {
            // Each mode belongs to one share, which alone touches its pattern and PC columns, so
            // no locking or barrier is needed.
            if (!sh.mine(j)) continue;
            cpx* pattern = complex_out(p.eigenvectors) + std::size_t(j) * p.ldvec;
            cpx* pc = complex_out(p.princomp) + std::size_t(j) * p.ldpc;
            const double* re = proj + std::size_t(2 * j) * ldp;
            const double* im = proj + std::size_t(2 * j + 1) * ldp;
            double ss = 0.0;
            for (int i = 0; i < nx; ++i)
                ss += re[i] * re[i] + im[i] * im[i];
            // The squared norm of the projection is the mode's raw eigenvalue. Dividing the
            // pattern by its root and multiplying the PC by it moves the amplitude into the PC.
            // This comes before finish_pattern divides the weights out, so the unit norm holds for
            // the weighted pattern.
            const double root = std::sqrt(ss), r = 1.0 / root;
            for (int i = 0; i < nx; ++i)
                pattern[i] = cpx(re[i] * r, im[i] * r);
            for (int t = 0; t < nt; ++t)
                pc[t] *= root;
            finish_pattern(pattern, nx, w, pc, nt);
        }
    };
    // More shares than modes would sit idle. Small jobs run on one thread: nx = 50000 with k = 10
    // is 5.0e5 entries, below the limit. That second test also turns the 0 shares of k = 0 into 1.
    int shares = p.nthreads > 1 ? (p.nthreads < k ? p.nthreads : k) : 1;
    if (double(nx) * double(k) < 1.0e6) shares = 1;
    run_shares(shares, finishing);
}

// ---- Unswitched form: the 2 nx series [D; H(D)] ------------------------------

template <class T>
void stack(const T* data, std::size_t ld, int nx, int nt, const double* mean, const double* w,
           double* s) {
    // Each sample's column has 2 nx rows. Only the upper nx are filled here; the lower nx are left
    // for the transforms.
    const std::size_t ls = 2 * std::size_t(nx);
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i) {
            const double m = mean != nullptr ? mean[i] : 0.0;
            const double d = double(data[i + std::size_t(t) * ld]) - m;
            // A zero weight gives an exact 0 without multiplying, so a NaN or infinity at a masked
            // point does not reach the products.
            s[i + std::size_t(t) * ls] = w == nullptr ? d : (w[i] == 0.0 ? 0.0 : d * w[i]);
        }
}

int solve_stacked(const geomodes_eof_problem& p, int padding, double decay, const double* mean) {
    const int nx = p.nx, nt = p.nt, k = p.nmodes, n2 = 2 * nx;
    const std::size_t ls = std::size_t(n2);
    std::vector<double> s(ls * std::size_t(nt));
    if (p.data32 != nullptr)
        stack(p.data32, std::size_t(p.lddata), nx, nt, mean, p.sqrootweights, s.data());
    else
        stack(p.data, std::size_t(p.lddata), nx, nt, mean, p.sqrootweights, s.data());
    // Series c is row c of s, so consecutive samples lie ls apart; its transform goes to row nx +
    // c.
    each_series(nx, nt, padding, decay, p.nthreads, [&](AnalyticSignal& op, int c) {
        op.hilbert(s.data() + c, std::ptrdiff_t(ls), s.data() + nx + c, std::ptrdiff_t(ls));
    });
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    std::vector<double> m(ls * ls, 0.0);
    // The mean and the weights are already applied to s by stack(), so none are handed on here.
    int status = geomodes_eof_accumulate(s.data(), n2, nt, n2, nullptr, nullptr, 0, m.data(), n2,
                                         p.nthreads);
    if (status != GEOMODES_EOF_SUCCESS) return status;
    auto at = [&](int r, int c) { return m[std::size_t(r) + std::size_t(c) * ls]; };
    // The diagonal is enough: each entry is a sum of squares over one row, so a NaN or infinity
    // anywhere in the row shows up there.
    for (int i = 0; i < n2; ++i)
        if (!std::isfinite(at(i, i))) return GEOMODES_EOF_ERR_NOT_FINITE;
    // C(i, j) = sum_t conj(z_i) z_j, lower triangle.
    const std::size_t nn = std::size_t(nx);
    std::vector<cpx> c(nn * nn);
    double total = 0.0;
    for (int j = 0; j < nx; ++j)
        for (int i = j; i < nx; ++i) {
            // Every index pair read here lies in the lower triangle of m. With one sample, z_i = 1
            // + 2i and z_j = 3 + 4i, the real part is 1 * 3 + 2 * 4 = 11 and the imaginary part 1
            // * 4 - 2 * 3 = -2, which is conj(z_i) z_j.
            c[i + j * nn] = cpx(at(i, j) + at(nx + i, nx + j), at(nx + j, i) - at(nx + i, j));
            if (i == j) total += c[i + j * nn].real();
        }
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    cpx* patterns = complex_out(p.eigenvectors);
    status = hermitian_eigen(nx, c.data(), k, p.eigenvalues, patterns, p.ldvec);
    if (status != GEOMODES_EOF_SUCCESS) return status;
    // pc = sum_i z_i e_i: Re from [Re e; -Im e], Im from [Im e; Re e].
    std::vector<double> v(ls * 2 * std::size_t(k)), out(std::size_t(nt) * 2 * std::size_t(k));
    for (int j = 0; j < k; ++j) {
        const cpx* e = patterns + std::size_t(j) * p.ldvec;
        double* re = v.data() + std::size_t(2 * j) * ls;
        double* im = re + ls;
        for (int i = 0; i < nx; ++i) {
            re[i] = e[i].real();
            re[nx + i] = -e[i].imag();
            im[i] = e[i].imag();
            im[nx + i] = e[i].real();
        }
    }
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    status = geomodes_eof_project(s.data(), n2, nt, n2, nullptr, nullptr, 0, v.data(), n2, 2 * k,
                                  out.data(), nt, p.nthreads);
    if (status != GEOMODES_EOF_SUCCESS) return status;
    for (int j = 0; j < k; ++j) {
        cpx* pc = complex_out(p.princomp) + std::size_t(j) * p.ldpc;
        const double* re = out.data() + std::size_t(2 * j) * nt;
        const double* im = re + nt;
        for (int t = 0; t < nt; ++t)
            pc[t] = cpx(re[t], im[t]);
        // No scaling by the root of the eigenvalue is needed as in complex_finish: the patterns
        // are already unit vectors, and projecting on them gives PCs that carry the amplitude. The
        // weights are divided out only now, after the projection has used the weighted patterns.
        finish_pattern(patterns + std::size_t(j) * p.ldvec, nx, p.sqrootweights, pc, nt);
    }
    for (int i = 0; i < nx && p.sqrootweights != nullptr && p.mean != nullptr; ++i)
        if (p.sqrootweights[i] == 0.0) p.mean[i] = 0.0;
    variances(p, total);
    return GEOMODES_EOF_SUCCESS;
}

int solve_switched(const geomodes_eof_problem& p, int padding, double decay, const double* mean) {
    const int nx = p.nx, nt = p.nt, k = p.nmodes;
    // A private copy for the shared EOF stages, so that its settings can differ from the caller's
    // problem, which stays as given.
    geomodes_eof_problem q = p;
    q.switched = 1;
    q.cancel = nullptr; // read here between the stages
    std::vector<double> matrix(std::size_t(nt) * std::size_t(nt), 0.0);
    int status = geomodes_eof_problem_accumulate(&q, mean, matrix.data(), nt);
    if (status != GEOMODES_EOF_SUCCESS) return status;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    std::vector<double> vectors(std::size_t(nt) * 2 * std::size_t(k));
    double total = 0.0;
    // Takes p rather than q: it needs the caller's cancel flag and the count of complex modes.
    status = complex_eigen(p, padding, decay, matrix.data(), nt, vectors.data(), nt, &total);
    if (status != GEOMODES_EOF_SUCCESS) return status;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    std::vector<double> proj(std::size_t(nx) * 2 * std::size_t(k));
    // The projection sees the a and b columns as separate real modes, two for each complex one.
    // complex_finish below gets p again, with k modes.
    q.nmodes = 2 * k;
    status = geomodes_eof_problem_project(&q, mean, vectors.data(), nt, proj.data(), nx);
    if (status != GEOMODES_EOF_SUCCESS) return status;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    complex_finish(p, proj.data(), nx);
    variances(p, total);
    return GEOMODES_EOF_SUCCESS;
}

} // namespace
} // namespace geomodes

extern "C" int geomodes_eof_complex(const geomodes_eof_problem* problem, int padding,
                                    double decay) {
    using namespace geomodes;
    if (problem == nullptr) return GEOMODES_EOF_ERR_NULL;
    const geomodes_eof_problem& p = *problem;
    if (p.data != nullptr && p.data32 != nullptr) return GEOMODES_EOF_ERR_TWO_DATA;
    const int nx = p.nx, nt = p.nt, k = p.nmodes;
    // The order of the matrix to solve, and so the most modes there can be. Once the tests below
    // have passed, 1 <= k <= n holds, which also makes nt at least 1.
    const int n = nx > nt ? nt : nx;
    if (k > n) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (nx < 2) return GEOMODES_EOF_ERR_TOO_FEW_POINTS;
    if (n < 0) return GEOMODES_EOF_ERR_NEGATIVE_ORDER;
    if (k < 1) return GEOMODES_EOF_ERR_NO_MODES;
    if (p.lddata < nx) return GEOMODES_EOF_ERR_LDDATA;
    if (p.ldvec < nx) return GEOMODES_EOF_ERR_LDVEC;
    if (p.ldpc < nt) return GEOMODES_EOF_ERR_LDPC;
    if ((p.data == nullptr && p.data32 == nullptr) || p.eigenvalues == nullptr ||
        p.eigenvectors == nullptr || p.princomp == nullptr)
        return GEOMODES_EOF_ERR_NULL;
    if (p.nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if (p.center != 0 && p.center != 1) return GEOMODES_EOF_ERR_OPTION;
    // Keeps the divisor nt - ddof in variances() at 1 or more.
    if (p.ddof < 0 || p.ddof >= nt) return GEOMODES_EOF_ERR_DDOF;
    if (!valid_padding(padding, decay)) return GEOMODES_EOF_ERR_OPTION;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    try {
        // Declared outside the branch because mean may point into it until the solver returns.
        // Without centring, mean stays null and nothing is subtracted.
        std::vector<double> own;
        double* mean = nullptr;
        if (p.center == 1) {
            if (p.mean != nullptr) {
                mean = p.mean;
            } else {
                own.resize(std::size_t(nx));
                mean = own.data();
            }
            geomodes_eof_problem q = p;
            q.cancel = nullptr;
            const int status = geomodes_eof_problem_stats(&q, mean, nullptr);
            if (status != GEOMODES_EOF_SUCCESS) return status;
        }
        // Solves the smaller problem: nx = 10000 and nt = 500 needs a 500 by 500 matrix instead of
        // 10000 by 10000. A tie goes to the stacked form.
        return nx > nt ? solve_switched(p, padding, decay, mean)
                       : solve_stacked(p, padding, decay, mean);
    } catch (const std::bad_alloc&) {
        // A failed allocation becomes a status, because the exception must not cross the C
        // interface.
        return GEOMODES_EOF_ERR_NO_MEMORY;
    }
}

// The eigen stage alone, for a caller that accumulates P and projects the data itself. The matrix
// is nt by nt, with its lower triangle filled; vectors needs room for 2 * nmodes columns. The
// eigenvalues are left undivided by nt - ddof for geomodes_eof_complex_finish to scale.
extern "C" int geomodes_eof_complex_eigen(const geomodes_eof_problem* problem, int padding,
                                          double decay, double* matrix, int ldm, double* vectors,
                                          int ldv) {
    using namespace geomodes;
    if (problem == nullptr) return GEOMODES_EOF_ERR_NULL;
    const geomodes_eof_problem& p = *problem;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    const int n = p.nt, k = p.nmodes;
    if (n < 1) return GEOMODES_EOF_ERR_SIZE;
    if (k > n) return GEOMODES_EOF_ERR_TOO_MANY_MODES;
    if (k < 1) return GEOMODES_EOF_ERR_NO_MODES;
    if (ldm < n) return GEOMODES_EOF_ERR_LDMATRIX;
    if (ldv < n) return GEOMODES_EOF_ERR_LDVEC;
    if (p.ldpc < n) return GEOMODES_EOF_ERR_LDPC;
    if (matrix == nullptr || vectors == nullptr || p.eigenvalues == nullptr ||
        p.princomp == nullptr)
        return GEOMODES_EOF_ERR_NULL;
    if (!valid_padding(padding, decay)) return GEOMODES_EOF_ERR_OPTION;
    try {
        double trace = 0.0;
        const int status = complex_eigen(p, padding, decay, matrix, ldm, vectors, ldv, &trace);
        // The trace is known before the eigenproblem is solved, so it is also reported when an
        // eigenvalue is not positive. Other failures may come before it is computed, and totvar is
        // then left alone.
        if (p.totvar != nullptr &&
            (status == GEOMODES_EOF_SUCCESS || status == GEOMODES_EOF_ERR_NONPOSITIVE))
            *p.totvar = trace;
        return status;
    } catch (const std::bad_alloc&) {
        return GEOMODES_EOF_ERR_NO_MEMORY;
    }
}

// The last stage alone, after geomodes_eof_complex_eigen and a projection on its 2 * nmodes
// columns. It works in place on princomp, eigenvalues and totvar, so a second call on the same
// problem would scale them again.
extern "C" int geomodes_eof_complex_finish(const geomodes_eof_problem* problem,
                                           const double* projections, int ldp) {
    using namespace geomodes;
    if (problem == nullptr) return GEOMODES_EOF_ERR_NULL;
    const geomodes_eof_problem& p = *problem;
    if (cancelled(p.cancel)) return GEOMODES_EOF_CANCELLED;
    const int nx = p.nx, nt = p.nt, k = p.nmodes;
    if (nx < 0 || nt < 1) return GEOMODES_EOF_ERR_SIZE;
    if (k < 0) return GEOMODES_EOF_ERR_NO_MODES;
    if (p.ldvec < at_least_one(nx)) return GEOMODES_EOF_ERR_LDVEC;
    if (p.ldpc < nt) return GEOMODES_EOF_ERR_LDPC;
    if (ldp < at_least_one(nx)) return GEOMODES_EOF_ERR_LDMATRIX;
    if (p.ddof < 0 || p.ddof >= nt) return GEOMODES_EOF_ERR_DDOF;
    // Arrays that would have no entries may be null: with no modes none are required, and with nx
    // = 0 the patterns and projections are not.
    if (k > 0 && (p.eigenvalues == nullptr || p.princomp == nullptr ||
                  (nx > 0 && (p.eigenvectors == nullptr || projections == nullptr))))
        return GEOMODES_EOF_ERR_NULL;
    if (p.nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    complex_finish(p, projections, ldp);
    // totvar is read as the raw trace and overwritten with the variance. Without it the total
    // counts as 0, so the eigenvalues are still rescaled but the percentages are not written.
    variances(p, p.totvar != nullptr ? *p.totvar : 0.0);
    return GEOMODES_EOF_SUCCESS;
}
