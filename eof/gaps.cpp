// Gap filling: the missing entries of a field swept to the rank-k
// reconstruction of its anomalies, k chosen on held-out entries. The
// products, projections and eigenproblems are the core's stage entries; what
// is here is the bookkeeping of the gaps, the choice of the held-out entries
// and the orthonormal bases of the subspace iteration.
#include "eof/eof_core.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/parallel.hpp"
#include "common/work.hpp"
// The passes only: the rest of the analysis's storage plan goes unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "eof/stages.hpp"
#include "eof/work.hpp"
#pragma GCC diagnostic pop

namespace geomodes {
namespace {

// The generator whose rule eof_core.h states: splitmix64, and a draw below n
// from the high 64 bits of the 128-bit product, so that every interface
// holds out the same entries for the same seed.
struct Generator {
    std::uint64_t state;
    std::uint64_t next() {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) {
        return std::size_t((static_cast<unsigned __int128>(next()) * n) >> 64);
    }
    // Uniform in [-1, 1): the start of a new basis vector.
    double symmetric() { return double(next() >> 11) * 0x1.0p-52 - 1.0; }
};

// What an entry of the field is to the fill.
enum Kind : unsigned char { valid = 0, missing = 1, held = 2, unfillable = 3 };

bool stop_asked(const volatile int* flag) {
    return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// x . y in eight running sums, lanes of a vector, added pairwise at the
// end: one order, whatever the machine.
double dot(const double* x, const double* y, std::size_t n) {
    double s[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l)
            s[l] += x[i + l] * y[i + l];
    for (int l = 0; i < n; ++i, ++l)
        s[l] += x[i] * y[i];
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

// Columns first .. k-1 of a (n, k) made orthonormal to all before them, by
// Gram-Schmidt twice. A column that vanishes in the process (the matrix has
// lower rank) is replaced by a random one: the basis keeps k directions.
void orthonormalize(double* a, std::size_t n, int first, int k, Generator& g) {
    for (int j = first; j < k; ++j) {
        double* q = a + std::size_t(j) * n;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const double before = std::sqrt(dot(q, q, n));
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < j; ++i) {
                    const double* p = a + std::size_t(i) * n;
                    const double c = dot(p, q, n);
                    for (std::size_t r = 0; r < n; ++r)
                        q[r] -= c * p[r];
                }
            const double after = std::sqrt(dot(q, q, n));
            if (after > 1e-10 * before && after > 0.0) {
                for (std::size_t r = 0; r < n; ++r)
                    q[r] = q[r] / after;
                break;
            }
            for (std::size_t r = 0; r < n; ++r)
                q[r] = g.symmetric();
        }
    }
}

// The most values of k tried.
constexpr int most_modes = 50;
// Rows of the data a subspace step takes at a time: with up to 55 vectors,
// a block and its products stay in the last level of cache.
constexpr int block_rows = 512;

// One fill, arguments checked and storage in hand.
struct Fill {
    int nx, nt, nthreads, method;
    const volatile int* cancel;
    double* x;               // (nx, nt) weighted anomalies, the gaps as filled so far
    const std::size_t* gaps; // positions i + t nx, increasing
    std::size_t ngaps;
    std::size_t* first; // (nt + 1) where each sample's gaps start
    double* across;     // (k, nx) left, a point's k values side by side
    double* sums;       // (2 nt) each sample's sums of a sweep
    double* left;       // FULL: (nx, most) the left factor of the reconstruction
    double* right;      // FULL: (nt, most) the right factor; SUBSPACE: (nt, width) the basis
    double* matrix;     // FULL: (n, n) products; SUBSPACE: (width, width)
    double* evals;      // (width)
    double* evecs;      // SUBSPACE: (width, width)
    double* basis;      // SUBSPACE: (nx, width) the left basis
    double* z;          // SUBSPACE: (nt, width)
    double* factor;     // (nt, most) the right factor of the reconstruction
    double* partials;   // SUBSPACE: (nt, width) for each block of rows
    int extra;          // SUBSPACE: basis vectors beyond k
    Isa isa;
    Generator starts;
    double tol;
    int max_iter;
    geomodes_gaps_progress_fn progress;
    void* context;

    bool switched() const { return nx > nt; }

    // The projection pass on x as it stands: switched, out (nx, k) = x
    // vectors (nt, k); else out (nt, k) = x^T vectors (nx, k). Reading the
    // data unpacked, it needs no buffers.
    void project(bool sw, const double* vectors, int k, double* out) const {
        projection_pass(isa, Data{x, std::size_t(nx), nx, nt, nullptr, nullptr, 0}, sw, k, vectors,
                        sw ? nt : nx, Columns{out, sw ? nx : nt, k, false}, Buffers{}, nthreads);
    }

    // Where each sample's gaps start in the list, after the list changed.
    void index_samples() {
        std::size_t g = 0;
        for (int t = 0; t < nt; ++t) {
            first[t] = g;
            while (g < ngaps && gaps[g] < std::size_t(t + 1) * std::size_t(nx))
                ++g;
        }
        first[nt] = g;
    }

    // The first sample of share `share` of `shares` of the gaps: the first
    // whose gaps start at or past share ngaps / shares of them.
    int samples_from(std::size_t share, std::size_t shares) const {
        if (share >= shares) return nt;
        const std::size_t target = ngaps / shares * share + ngaps % shares * share / shares;
        return int(std::lower_bound(first, first + nt, target) - first);
    }

    // The gaps replaced by left right^T; returns the relative RMS change.
    // A sample's gaps are one share's, and their sums are added sample by
    // sample in order: the bits do not depend on the shares.
    double replace(int k) {
        lay_out_left(k);
        auto task = [&](Share sh, Barrier&) {
            // Samples in runs of about equal gap counts: the clouds drift,
            // and equal runs of samples left one share 5 % more gaps.
            const int lo = samples_from(std::size_t(sh.share), std::size_t(sh.shares));
            const int hi = samples_from(std::size_t(sh.share) + 1, std::size_t(sh.shares));
            double r[most_modes];
            for (int t = lo; t < hi; ++t) {
                for (int j = 0; j < k; ++j)
                    r[j] = factor[t + std::size_t(j) * nt];
                double change = 0.0, size = 0.0;
                double* col = x + std::size_t(t) * nx;
                const std::size_t* at = gaps + first[t];
                const std::size_t count = first[t + 1] - first[t], base = std::size_t(t) * nx;
                // Eight gaps at a time: eight sums in flight, each in the
                // order of j. With four, the chains of dependent adds, not
                // the scattered loads, set the pace.
                constexpr int lanes = 8;
                double v[lanes];
                for (std::size_t g = 0; g < count; g += lanes) {
                    const int m = count - g < lanes ? int(count - g) : lanes;
                    // The gaps lie scattered over a column the passes
                    // have long left: fetch ahead.
                    for (int q = 0; q < lanes; q += 4)
                        if (g + 32 + q < count) {
                            __builtin_prefetch(col + (at[g + 32 + q] - base), 1);
                            __builtin_prefetch(across + (at[g + 32 + q] - base) * k);
                        }
                    const double* l[lanes];
                    for (int q = 0; q < lanes; ++q) {
                        l[q] = across + (at[g + (q < m ? q : 0)] - base) * k;
                        v[q] = 0.0;
                    }
                    for (int j = 0; j < k; ++j)
                        for (int q = 0; q < lanes; ++q)
                            v[q] += l[q][j] * r[j];
                    for (int q = 0; q < m; ++q) {
                        double& e = col[at[g + q] - base];
                        const double d = v[q] - e;
                        change += d * d;
                        size += v[q] * v[q];
                        e = v[q];
                    }
                }
                sums[t] = change;
                sums[nt + t] = size;
            }
        };
        run_shares(shares_for(nthreads, 2.0 * double(ngaps) * k), task);
        double change = 0.0, size = 0.0;
        for (int t = 0; t < nt; ++t) {
            change += sums[t];
            size += sums[nt + t];
        }
        return size > 0.0 ? std::sqrt(change / size) : (change > 0.0 ? 1.0 : 0.0);
    }

    // across, the left factor point by point: FULL's left transposed, or
    // SUBSPACE's basis times the Ritz vectors (each value summed over the
    // basis in order). Rows are shared among threads: on one thread this
    // strided pass of n k (and b n k) was a few per cent of a sweep, too
    // much to leave serial beside passes that run on every thread.
    void lay_out_left(int k) {
        const bool full = method == GEOMODES_GAPS_FULL;
        const int b = full ? 1 : width(k);
        auto task = [&](Share sh, Barrier&) {
            int lo = 0, hi = 0;
            sh.part(nx, lo, hi);
            for (int i = lo; i < hi; ++i) {
                double* a = across + std::size_t(i) * k;
                if (full) {
                    for (int j = 0; j < k; ++j)
                        a[j] = left[i + std::size_t(j) * nx];
                    continue;
                }
                for (int j = 0; j < k; ++j)
                    a[j] = 0.0;
                for (int c = 0; c < b; ++c) {
                    const double y = basis[i + std::size_t(c) * nx];
                    for (int j = 0; j < k; ++j)
                        a[j] += y * evecs[std::size_t(c) + std::size_t(j) * b];
                }
            }
        };
        // Reads and writes memory rather than multiplying: worth a thread at
        // a quarter of the multiply-adds a kernel pass needs.
        run_shares(shares_for(nthreads, 4.0 * double(nx) * b * k), task);
    }

    // One sweep of the full decomposition: left right^T = the rank-k
    // truncation of x.
    int sweep_full(int k) {
        const bool sw = switched();
        const int n = sw ? nt : nx;
        for (std::size_t e = 0; e < std::size_t(n) * std::size_t(n); ++e)
            matrix[e] = 0.0;
        int status =
            geomodes_eof_accumulate(x, nx, nt, nx, nullptr, nullptr, sw, matrix, n, nthreads);
        if (status != GEOMODES_EOF_SUCCESS) return status;
        double* vectors = sw ? right : left;
        status = geomodes_eof_eigen(n, matrix, n, k, GEOMODES_EOF_DRIVER_AUTO, evals, vectors, n);
        // Past the rank of the data the last eigenvalues are zero to
        // rounding: their vectors still span the rest.
        if (status != GEOMODES_EOF_SUCCESS && status != GEOMODES_EOF_ERR_NONPOSITIVE) return status;
        project(sw, vectors, k, sw ? left : right);
        return GEOMODES_EOF_SUCCESS;
    }

    // The basis of the subspace iteration for k modes: k and some more,
    // which speed the convergence of the first k from the rate
    // sigma(k+1) / sigma(k) a sweep to sigma(width+1) / sigma(k).
    int width(int k) const {
        const int n = nx < nt ? nx : nt;
        return k + extra < n ? k + extra : n;
    }

    // Y = x Q (into basis) and Z = x^T Y (into z) in one pass over x: a
    // block of rows gives its rows of Y and then, while it is in cache, its
    // own share of Z; the shares are added block by block in order, so the
    // bits do not depend on which thread took a block.
    void power_step(int b) {
        const int blocks = (nx + block_rows - 1) / block_rows;
        const std::size_t each = std::size_t(nt) * std::size_t(b);
        auto task = [&](Share sh, Barrier&) {
            for (int blk = 0; blk < blocks; ++blk) {
                if (!sh.mine(blk)) continue;
                const int r0 = blk * block_rows;
                const int rows = nx - r0 < block_rows ? nx - r0 : block_rows;
                const Data d{x + r0, std::size_t(nx), rows, nt, nullptr, nullptr, 0};
                projection_pass(isa, d, true, b, right, nt, Columns{basis + r0, nx, b, false},
                                Buffers{}, 1);
                projection_pass(isa, d, false, b, basis + r0, nx,
                                Columns{partials + std::size_t(blk) * each, nt, b, false},
                                Buffers{}, 1);
            }
        };
        run_shares(shares_for(nthreads, 4.0 * double(nx) * double(nt) * b), task);
        for (std::size_t e = 0; e < each; ++e)
            z[e] = partials[e];
        for (int blk = 1; blk < blocks; ++blk) {
            const double* part = partials + std::size_t(blk) * each;
            for (std::size_t e = 0; e < each; ++e)
                z[e] += part[e];
        }
    }

    // One step of subspace iteration from the orthonormal right basis Q
    // (right): Y = x Q, Z = x^T Y, whose Q^T Z = Y^T Y = F S^2 F^T gives
    // the k leading left singular vectors of Y (Rayleigh-Ritz); x projected
    // on them is the reconstruction, and Z F, made orthonormal after
    // replace() has run, is the next Q.
    int sweep_subspace(int k) {
        const int b = width(k);
        power_step(b);
        const std::size_t t = std::size_t(nt);
        for (int q = 0; q < b; ++q)
            for (int p = q; p < b; ++p)
                matrix[std::size_t(p) + std::size_t(q) * b] = dot(right + p * t, z + q * t, t);
        const int status =
            geomodes_eof_eigen(b, matrix, b, b, GEOMODES_EOF_DRIVER_AUTO, evals, evecs, b);
        if (status != GEOMODES_EOF_SUCCESS && status != GEOMODES_EOF_ERR_NONPOSITIVE) return status;
        rotate(z, t, b, b, right);
        // x^T U = Z F S^-1 for the left singular vectors U = Y F S^-1: the
        // reconstruction U U^T x is (Y F_k) (Z F_k S_k^-2)^T. A direction of
        // no length (the data have fewer than k) adds nothing.
        for (int j = 0; j < k; ++j) {
            const double s2 = evals[j] > 1e-28 * evals[0] ? evals[j] : INFINITY;
            for (std::size_t r = 0; r < t; ++r)
                factor[r + j * t] = right[r + j * t] / s2;
        }
        return GEOMODES_EOF_SUCCESS;
    }

    // out (n, m) = a (n, b) evecs (b, m).
    void rotate(const double* a, std::size_t n, int b, int m, double* out) const {
        for (int j = 0; j < m; ++j) {
            double* o = out + std::size_t(j) * n;
            for (std::size_t r = 0; r < n; ++r)
                o[r] = 0.0;
            for (int c = 0; c < b; ++c) {
                const double f = evecs[std::size_t(c) + std::size_t(j) * b];
                const double* col = a + std::size_t(c) * n;
                for (std::size_t r = 0; r < n; ++r)
                    o[r] += col[r] * f;
            }
        }
    }

    // Sweeps with k modes until the change is below tol, or max_iter;
    // *sweeps gets their number.
    int iterate(int stage, int k, int* sweeps) {
        for (int s = 1; s <= max_iter; ++s) {
            if (stop_asked(cancel)) return GEOMODES_EOF_CANCELLED;
            const int status = method == GEOMODES_GAPS_FULL ? sweep_full(k) : sweep_subspace(k);
            if (status != GEOMODES_EOF_SUCCESS) return status;
            const double change = replace(k);
            if (method != GEOMODES_GAPS_FULL)
                orthonormalize(right, std::size_t(nt), 0, width(k), starts);
            if (progress != nullptr) progress(stage, k, s, change, context);
            *sweeps = s;
            if (change < tol) break;
        }
        return GEOMODES_EOF_SUCCESS;
    }
};

// The held-out entries, marked `held` in kind, by the rule eof_core.h
// states for RANDOM and CLOUDS. rows and cols count the valid entries left
// at each point and sample. Returns the number held out.
std::size_t hold_out(const geomodes_gaps_options& o, int nx, int nt, unsigned char* kind, int* rows,
                     int* cols, std::size_t want, std::size_t* list, Generator& g) {
    std::size_t taken = 0;
    auto take = [&](std::size_t p) {
        const int i = int(p % std::size_t(nx)), t = int(p / std::size_t(nx));
        if (rows[i] < 2 || cols[t] < 2) return;
        kind[p] = held;
        --rows[i];
        --cols[t];
        ++taken;
    };
    const std::size_t size = std::size_t(nx) * std::size_t(nt);
    if (o.validation == GEOMODES_GAPS_RANDOM) {
        std::size_t v = 0;
        for (std::size_t p = 0; p < size; ++p)
            if (kind[p] == valid) list[v++] = p;
        for (std::size_t j = 0; j < v && taken < want; ++j) {
            const std::size_t r = j + g.below(v - j);
            const std::size_t p = list[r];
            list[r] = list[j];
            list[j] = p;
            take(p);
        }
        return taken;
    }
    for (int t = 0; t < nt; ++t)
        list[t] = std::size_t(t);
    for (int j = 0; j < nt; ++j) {
        const std::size_t r = std::size_t(j) + g.below(std::size_t(nt - j));
        const std::size_t t = list[r];
        list[r] = list[j];
        list[j] = t;
    }
    for (int j = 0; j < nt && taken < want && nt > 1; ++j) {
        const std::size_t t = list[j];
        std::size_t s = g.below(std::size_t(nt - 1));
        if (s >= t) ++s;
        for (int i = 0; i < nx; ++i) {
            const std::size_t p = std::size_t(i) + t * std::size_t(nx);
            const unsigned char lender = kind[std::size_t(i) + s * std::size_t(nx)];
            if (kind[p] == valid && lender == missing) take(p);
        }
    }
    return taken;
}

int at_least_one(int v) {
    return v > 1 ? v : 1;
}

// Snapshots of the state of each k that may yet turn out k*: its gap values
// and its right basis.
struct Snapshots {
    double* at[64] = {};
    void drop(int k) {
        std::free(at[k]);
        at[k] = nullptr;
    }
    void drop_all() {
        for (double*& p : at) {
            std::free(p);
            p = nullptr;
        }
    }
};

// Entry k of the problem's data, float32 converted exactly.
inline double value(const geomodes_eof_problem& p, std::size_t k) {
    return p.data != nullptr ? p.data[k] : double(p.data32[k]);
}

int check(const geomodes_eof_problem* p, const geomodes_gaps_options* o) {
    if (p == nullptr || o == nullptr) return GEOMODES_EOF_ERR_NULL;
    if (p->data != nullptr && p->data32 != nullptr) return GEOMODES_EOF_ERR_TWO_DATA;
    const std::size_t cells = p->nx > 0 && p->nt > 0 ? std::size_t(p->nx) * std::size_t(p->nt) : 0;
    if ((cells > 0 && p->data == nullptr && p->data32 == nullptr) || o->filled == nullptr ||
        o->nmodes == nullptr || o->ntried == nullptr || o->validation_error == nullptr ||
        o->sweeps == nullptr || (o->validation == GEOMODES_GAPS_GIVEN && o->holdout == nullptr))
        return GEOMODES_EOF_ERR_NULL;
    if (p->nx < 0 || p->nt < 0) return GEOMODES_EOF_ERR_SIZE;
    if (p->lddata < at_least_one(p->nx)) return GEOMODES_EOF_ERR_LDDATA;
    if (o->ldfilled < at_least_one(p->nx) ||
        (o->validation == GEOMODES_GAPS_GIVEN && o->ldholdout < at_least_one(p->nx)) ||
        (o->heldout != nullptr && o->ldheldout < at_least_one(p->nx)))
        return GEOMODES_EOF_ERR_LDMATRIX;
    if (p->nthreads < 0) return GEOMODES_EOF_ERR_THREADS;
    if ((o->method != GEOMODES_GAPS_SUBSPACE && o->method != GEOMODES_GAPS_FULL) ||
        !(o->tol >= 0.0) || o->max_iter < 0)
        return GEOMODES_EOF_ERR_OPTION;
    if (o->max_modes < 0) return GEOMODES_EOF_ERR_NO_MODES;
    if (o->validation < GEOMODES_GAPS_RANDOM || o->validation > GEOMODES_GAPS_GIVEN ||
        (o->validation != GEOMODES_GAPS_GIVEN && !(o->fraction >= 0.0 && o->fraction <= 0.5)))
        return GEOMODES_GAPS_ERR_VALIDATION;
    return GEOMODES_EOF_SUCCESS;
}

// Basis vectors beyond k in the subspace iteration (see Fill::width).
int oversampling = 5;

// The fewest entries a generated validation set holds.
constexpr std::size_t fewest_held = 30;
// Errors within this share of the held-out anomalies' RMS are ties.
constexpr double tie = 1e-3;

} // namespace
} // namespace geomodes

extern "C" int geomodes_eof_fill_gaps(const geomodes_eof_problem* problem,
                                      const geomodes_gaps_options* options) {
    using namespace geomodes;
    if (const int status = check(problem, options)) return status;
    const geomodes_eof_problem& p = *problem;
    const geomodes_gaps_options& o = *options;
    const int nx = p.nx, nt = p.nt;
    const std::size_t ld = std::size_t(p.lddata), size = std::size_t(nx) * std::size_t(nt);
    const double* w = p.sqrootweights;
    auto weight = [&](int i) { return w != nullptr ? w[i] : 1.0; };

    for (int i = 0; i < nx; ++i)
        if (!(std::isfinite(weight(i)) && weight(i) >= 0.0)) return GEOMODES_EOF_ERR_NOT_FINITE;
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i)
            if (std::isinf(value(p, std::size_t(i) + std::size_t(t) * ld)))
                return GEOMODES_EOF_ERR_NOT_FINITE;
    if (o.validation == GEOMODES_GAPS_GIVEN) {
        bool any = false;
        for (int t = 0; t < nt; ++t)
            for (int i = 0; i < nx; ++i) {
                if (o.holdout[std::size_t(i) + std::size_t(t) * std::size_t(o.ldholdout)] == 0)
                    continue;
                if (std::isnan(value(p, std::size_t(i) + std::size_t(t) * ld)))
                    return GEOMODES_GAPS_ERR_VALIDATION;
                any = true;
            }
        if (!any) return GEOMODES_GAPS_ERR_VALIDATION;
    }

    Work pool;
    unsigned char* kind = pool.get<unsigned char>(size);
    double* mean = pool.get<double>(std::size_t(nx) + 2 * std::size_t(nt));
    int* rows = pool.get<int>(std::size_t(nx) + std::size_t(nt));
    int* cols = rows + nx;
    if (pool.failed()) return pool.release(GEOMODES_EOF_ERR_NO_MEMORY);

    // The valid entries of each point, then of each sample among the points
    // that can be filled.
    for (int i = 0; i < nx; ++i) {
        rows[i] = 0;
        mean[i] = 0.0;
    }
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i) {
            const double v = value(p, std::size_t(i) + std::size_t(t) * ld);
            if (std::isnan(v)) continue;
            ++rows[i];
            mean[i] += v;
        }
    int points = 0;
    for (int i = 0; i < nx; ++i) {
        if (rows[i] > 0) mean[i] = mean[i] / rows[i];
        if (weight(i) == 0.0) rows[i] = 0;
        if (rows[i] > 0) ++points;
    }
    int samples = 0;
    for (int t = 0; t < nt; ++t) {
        cols[t] = 0;
        for (int i = 0; i < nx; ++i)
            if (rows[i] > 0 && !std::isnan(value(p, std::size_t(i) + std::size_t(t) * ld)))
                ++cols[t];
        if (cols[t] > 0) ++samples;
    }
    std::size_t nvalid = 0, nmissing = 0;
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i) {
            const std::size_t e = std::size_t(i) + std::size_t(t) * std::size_t(nx);
            const bool nan = std::isnan(value(p, std::size_t(i) + std::size_t(t) * ld));
            if (rows[i] == 0 || cols[t] == 0)
                kind[e] = unfillable;
            else if (nan)
                kind[e] = missing;
            else
                kind[e] = valid;
            nvalid += kind[e] == valid;
            nmissing += kind[e] == missing;
        }

    auto write_filled = [&](const double* x) {
        for (int t = 0; t < nt; ++t)
            for (int i = 0; i < nx; ++i) {
                const std::size_t e = std::size_t(i) + std::size_t(t) * std::size_t(nx);
                double v = value(p, std::size_t(i) + std::size_t(t) * ld);
                if (x != nullptr && kind[e] == missing) v = mean[i] + x[e] / weight(i);
                o.filled[std::size_t(i) + std::size_t(t) * std::size_t(o.ldfilled)] = v;
                if (o.heldout != nullptr)
                    o.heldout[std::size_t(i) + std::size_t(t) * std::size_t(o.ldheldout)] =
                        kind[e] == held;
            }
    };
    *o.nmodes = 0;
    *o.ntried = 0;
    if (o.final_sweeps != nullptr) *o.final_sweeps = 0;
    if (nmissing == 0) {
        for (std::size_t e = 0; e < size; ++e)
            if (kind[e] == held) kind[e] = valid;
        write_filled(nullptr);
        return pool.release(GEOMODES_EOF_SUCCESS);
    }

    const int allowed = points < samples ? points : samples;
    int most = o.max_modes;
    if (most == 0) {
        most = allowed / 2 < most_modes ? allowed / 2 : most_modes;
        if (most < 1) most = 1;
    }
    if (most > allowed || most > most_modes) return pool.release(GEOMODES_EOF_ERR_TOO_MANY_MODES);

    Generator gen{o.seed};
    std::size_t nheld = 0;
    if (o.validation == GEOMODES_GAPS_GIVEN) {
        for (int t = 0; t < nt; ++t)
            for (int i = 0; i < nx; ++i) {
                const std::size_t e = std::size_t(i) + std::size_t(t) * std::size_t(nx);
                if (kind[e] == valid &&
                    o.holdout[std::size_t(i) + std::size_t(t) * std::size_t(o.ldholdout)] != 0) {
                    kind[e] = held;
                    ++nheld;
                }
            }
        if (nheld == 0) return pool.release(GEOMODES_GAPS_ERR_TOO_FEW_VALID);
    } else {
        const double fraction = o.fraction > 0.0 ? o.fraction : 0.01;
        std::size_t want = std::size_t(std::ceil(fraction * double(nvalid)));
        if (want < fewest_held) want = fewest_held;
        if (2 * want > nvalid) return pool.release(GEOMODES_GAPS_ERR_TOO_FEW_VALID);
        std::size_t* list =
            pool.get<std::size_t>(o.validation == GEOMODES_GAPS_RANDOM ? nvalid : std::size_t(nt));
        if (pool.failed()) return pool.release(GEOMODES_EOF_ERR_NO_MEMORY);
        nheld = hold_out(o, nx, nt, kind, rows, cols, want, list, gen);
        if (nheld < (o.validation == GEOMODES_GAPS_RANDOM ? want : fewest_held))
            return pool.release(GEOMODES_GAPS_ERR_TOO_FEW_VALID);
    }

    const std::size_t ngaps = nmissing + nheld;
    const int n = nx > nt ? nt : nx;
    const bool full = o.method == GEOMODES_GAPS_FULL;
    double* x = pool.get<double>(size);
    std::size_t* gaps = pool.get<std::size_t>(ngaps + nheld);
    std::size_t* held_at = gaps + ngaps;     // indices into gaps
    double* truth = pool.get<double>(nheld); // anomalies
    std::size_t* first = pool.get<std::size_t>(std::size_t(nt) + 1);
    // Basis vectors beyond k in the subspace iteration.
    const int extra = full ? 0 : oversampling;
    const int widest = most + extra < n ? most + extra : n;
    const std::size_t wide = std::size_t(widest);
    double* left =
        pool.get<double>(2 * std::size_t(nx) * std::size_t(most) + std::size_t(nt) * wide);
    double* across = left + std::size_t(nx) * std::size_t(most);
    double* right = across + std::size_t(nx) * std::size_t(most);
    const std::size_t order = full ? std::size_t(n) * std::size_t(n) : wide * wide;
    double* matrix = pool.get<double>(order + wide);
    double* evals = matrix + order;
    const std::size_t blocks = (std::size_t(nx) + block_rows - 1) / block_rows;
    double* evecs = full ? nullptr : pool.get<double>((wide + nx + (2 + blocks) * nt) * wide);
    double* basis = full ? nullptr : evecs + wide * wide;
    double* z = full ? nullptr : basis + std::size_t(nx) * wide;
    double* factor = full ? right : z + std::size_t(nt) * wide;
    double* partials = full ? nullptr : factor + std::size_t(nt) * wide;
    if (pool.failed()) return pool.release(GEOMODES_EOF_ERR_NO_MEMORY);

    std::size_t g = 0, h = 0;
    double held_ss = 0.0;
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i) {
            const std::size_t e = std::size_t(i) + std::size_t(t) * std::size_t(nx);
            const double v = value(p, std::size_t(i) + std::size_t(t) * ld);
            x[e] = kind[e] == valid ? (v - mean[i]) * weight(i) : 0.0;
            if (kind[e] != missing && kind[e] != held) continue;
            if (kind[e] == held) {
                held_at[h] = g;
                truth[h] = v - mean[i];
                held_ss += truth[h] * truth[h];
                ++h;
            }
            gaps[g++] = e;
        }
    const double margin = tie * std::sqrt(held_ss / double(nheld));

    Fill f{};
    f.nx = nx;
    f.nt = nt;
    f.nthreads = p.nthreads;
    f.method = o.method;
    f.cancel = p.cancel;
    f.x = x;
    f.gaps = gaps;
    f.ngaps = ngaps;
    f.first = first;
    f.across = across;
    f.sums = mean + nx;
    f.left = left;
    f.right = right;
    f.matrix = matrix;
    f.evals = evals;
    f.evecs = evecs;
    f.basis = basis;
    f.z = z;
    f.factor = factor;
    f.partials = partials;
    f.extra = extra;
    f.isa = detect_isa();
    f.starts = Generator{o.seed ^ 0x5DEECE66Dull};
    f.tol = o.tol > 0.0 ? o.tol : 1e-5;
    f.max_iter = o.max_iter > 0 ? o.max_iter : 300;
    f.progress = o.progress;
    f.context = o.context;
    f.index_samples();

    auto held_error = [&]() {
        double ss = 0.0;
        for (std::size_t j = 0; j < nheld; ++j) {
            const std::size_t e = gaps[held_at[j]];
            const double d = x[e] / weight(int(e % std::size_t(nx))) - truth[j];
            ss += d * d;
        }
        return std::sqrt(ss / double(nheld));
    };

    Snapshots snaps;
    const std::size_t snap_size = ngaps + std::size_t(nt) * wide;
    double least = INFINITY;
    int above = 0, tried = 0, status = GEOMODES_EOF_SUCCESS;
    for (int k = 1; k <= most; ++k) {
        if (!full) {
            const int from = k > 1 ? f.width(k - 1) : 0;
            for (std::size_t r = std::size_t(nt) * from; r < std::size_t(nt) * f.width(k); ++r)
                right[r] = f.starts.symmetric();
            orthonormalize(right, std::size_t(nt), from, f.width(k), f.starts);
        }
        status = f.iterate(0, k, &o.sweeps[k - 1]);
        if (status != GEOMODES_EOF_SUCCESS) break;
        const double err = held_error();
        o.validation_error[k - 1] = err;
        tried = k;
        // Only a fall beyond the margin counts as progress.
        above = err < least - margin ? 0 : above + 1;
        if (err < least) least = err;
        for (int c = 1; c < k; ++c)
            if (snaps.at[c] != nullptr && o.validation_error[c - 1] > least + margin) snaps.drop(c);
        if (err <= least + margin) {
            double* s = static_cast<double*>(std::malloc(snap_size * sizeof(double)));
            if (s == nullptr) {
                status = GEOMODES_EOF_ERR_NO_MEMORY;
                break;
            }
            for (std::size_t j = 0; j < ngaps; ++j)
                s[j] = x[gaps[j]];
            for (std::size_t j = 0; j < std::size_t(nt) * std::size_t(f.width(k)); ++j)
                s[ngaps + j] = right[j];
            snaps.at[k] = s;
        }
        if (above >= 3) break;
    }
    if (status != GEOMODES_EOF_SUCCESS) {
        snaps.drop_all();
        return pool.release(status);
    }

    int best = 1;
    while (o.validation_error[best - 1] > least + margin)
        ++best;
    // The state best reached, the held-out values back, and only the
    // missing entries left to fill.
    const double* s = snaps.at[best];
    for (std::size_t j = 0; j < ngaps; ++j)
        x[gaps[j]] = s[j];
    for (std::size_t j = 0; j < std::size_t(nt) * std::size_t(f.width(best)); ++j)
        right[j] = s[ngaps + j];
    snaps.drop_all();
    for (std::size_t j = 0; j < nheld; ++j) {
        const std::size_t e = gaps[held_at[j]];
        x[e] = truth[j] * weight(int(e % std::size_t(nx)));
    }
    std::size_t m = 0;
    for (std::size_t j = 0; j < ngaps; ++j)
        if (kind[gaps[j]] == missing) gaps[m++] = gaps[j];
    f.ngaps = m;
    f.index_samples();
    int final_sweeps = 0;
    status = f.iterate(1, best, &final_sweeps);
    if (status != GEOMODES_EOF_SUCCESS) return pool.release(status);

    *o.nmodes = best;
    *o.ntried = tried;
    if (o.final_sweeps != nullptr) *o.final_sweeps = final_sweeps;
    write_filled(x);
    return pool.release(GEOMODES_EOF_SUCCESS);
}
