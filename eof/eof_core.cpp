// The EOF analysis core: checks, then the passes over the data, the
// eigensolver and the scaling of the outputs. Nothing here prints or stops.
#include "eof/eof_core.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "common/console.hpp"
#include "common/index.hpp"
#include "common/parallel.hpp"
#include "common/work.hpp"
#include "eof/factor.hpp"
#include "eof/products.hpp"
#include "eof/projections.hpp"
#include "eof/progress.hpp"

extern "C" {
// LAPACK, Fortran calling convention: the option characters are followed by
// their hidden lengths at the end of the argument list.
void dspevx_(const char* jobz, const char* range, const char* uplo, const int* n, double* ap,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol,
             int* m, double* w, double* z, const int* ldz, double* work, int* iwork, int* ifail,
             int* info, std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
}

namespace geomodes {
namespace {

// Orders from which DRIVER_AUTO takes DSYEVR.
constexpr int dsyevr_from = 200;

// Work arrays, freed by release() on every return after the first get().
// No destructor on purpose: the library's objects keep no exception-handling
// tables (and no reference to the C++ personality routine).
class Work {
  public:
    // Every array here is written whole: huge pages where large.
    // One array more than held_ takes fails as storage that ran out would.
    template <class T> T* get(std::size_t n) {
        T* p = count_ < capacity ? try_dense_work_array<T>(n) : nullptr;
        if (p == nullptr) {
            failed_ = true;
            return nullptr;
        }
        held_[count_++] = p;
        return p;
    }
    bool failed() const { return failed_; }
    int release(int status) {
        for (int i = 0; i < count_; ++i)
            std::free(held_[i]);
        count_ = 0;
        return status;
    }

  private:
    static constexpr int capacity = 12;
    void* held_[capacity] = {};
    int count_ = 0;
    bool failed_ = false;
};

// D(i, t) = (data(i, t) - mean(i)) * w(i), packed block by block; a zero
// weight gives exactly 0 whatever the data hold.
struct PackingSource {
    const double* data;
    std::size_t ld;
    int nx, nt;
    const double* mean; // or null
    const double* w;    // or null
    double* buf;
    const double* centre() const { return mean; }
    const double* weights() const { return w; }

    void pack(const double* x, double* out, int first, int count) const {
        const double* m = mean != nullptr ? mean + first : nullptr;
        const double* s = w != nullptr ? w + first : nullptr;
        if (s == nullptr) {
            for (int r = 0; r < count; ++r)
                out[r] = x[r] - m[r];
        } else if (m == nullptr) {
            for (int r = 0; r < count; ++r)
                out[r] = s[r] == 0.0 ? 0.0 : x[r] * s[r];
        } else {
            for (int r = 0; r < count; ++r)
                out[r] = s[r] == 0.0 ? 0.0 : (x[r] - m[r]) * s[r];
        }
    }
#if GEOMODES_X86_SIMD
    void panel(int first, int count, int n, double* out, Tickets::Claims& claims) const {
        auto column = [&](int t, double* tmp) {
            pack(data + first + std::size_t(t) * ld, tmp, first, count);
            return static_cast<const double*>(tmp);
        };
        const double* m = mean != nullptr ? mean + first : nullptr;
        const double* s = w != nullptr ? w + first : nullptr;
        // A packing source has a mean, weights or both (see with_source).
        if (m != nullptr && s != nullptr)
            fill_panel<true, true>(column, data + first, ld, count, n, out, claims, m, s);
        else if (m != nullptr)
            fill_panel<true, false>(column, data + first, ld, count, n, out, claims, m, s);
        else
            fill_panel<false, true>(column, data + first, ld, count, n, out, claims, m, s);
    }
#endif
    Block rows(int first, int count) {
        for (int t = 0; t < nt; ++t)
            pack(data + first + std::size_t(t) * ld, buf + std::size_t(t) * count, first, count);
        return {buf, std::size_t(count)};
    }
    Block cols(int first, int count) {
        for (int c = 0; c < count; ++c)
            pack(data + std::size_t(first + c) * ld, buf + std::size_t(c) * nx, 0, nx);
        return {buf, std::size_t(nx)};
    }
};

// Doubles a packing source needs for every pass of one analysis, rounded up
// to whole cache lines.
std::size_t packing_size(int nx, int nt, bool switched) {
    const std::size_t x = std::size_t(nx), t = std::size_t(nt);
    std::size_t size = 0;
    if (switched)
        size = x > switched_rows * panel_columns(nt) ? x : switched_rows * panel_columns(nt);
    else
        size = x * (t < unswitched_cols ? (t > 0 ? t : 1) : unswitched_cols);
    return (size + 7) / 8 * 8;
}

// Shares of a pass of `work` multiply-adds on up to nthreads threads: a
// thread costs tens of microseconds to start, so each share gets millions.
int shares_for(int nthreads, double work) {
    int shares = nthreads > 1 ? (nthreads < most_shares ? nthreads : most_shares) : 1;
    while (shares > 1 && work < 4.0e6 * shares)
        --shares;
    return shares;
}

// The most shares any pass of one analysis takes.
int most_threads(int nthreads, int nx, int nt, int nmodes) {
    const double n = nx > nt ? nt : nx;
    const int products = shares_for(nthreads, 0.5 * double(nx) * double(nt) * n);
    const int projections = shares_for(nthreads, double(nx) * double(nt) * double(nmodes));
    return products > projections ? products : projections;
}

// One packing buffer per share, each on a 64-byte boundary, and the second
// segment's matrix of the switched products where it has one.
struct Buffers {
    double* base = nullptr;
    std::size_t each = 0;
    int count = 0;
    double* second = nullptr;

    // Carves `extra` doubles for the second segment, then up to `shares`
    // buffers of `each` doubles, out of `size` at p; none unless at least
    // one buffer fits with them.
    Buffers(double* p, std::size_t size, std::size_t each_, int shares, std::size_t extra = 0)
        : each(each_) {
        if (p == nullptr || each == 0) return;
        const std::size_t skip = (64 - reinterpret_cast<std::size_t>(p) % 64) % 64 / sizeof(double);
        if (size < skip + extra) return;
        const std::size_t fit = (size - skip - extra) / each;
        count = int(fit < std::size_t(shares) ? fit : std::size_t(shares));
        if (count == 0) return;
        second = extra > 0 ? p + skip : nullptr;
        base = p + skip + extra;
    }
    Buffers() = default;
    double* at(int share) const { return base + std::size_t(share) * each; }
    // Doubles to allocate for `shares` buffers and `extra` more.
    static std::size_t size(std::size_t each, int shares, std::size_t extra = 0) {
        return each * std::size_t(shares) + extra + 8;
    }
};

// Doubles of the second segment's matrix: a packed triangle of order nt on
// whole cache lines.
std::size_t second_segment_size(int nt) {
    return (packed_size(nt) + 7) / 8 * 8;
}

// Runs one pass on the data as they stand or packed.
template <class Pass>
void with_source(const double* data, std::size_t ld, int nx, int nt, const double* mean,
                 const double* w, double* buf, Pass pass) {
    if (mean == nullptr && w == nullptr) {
        DirectSource src{data, ld};
        pass(src);
    } else {
        PackingSource src{data, ld, nx, nt, mean, w, buf};
        pass(src);
    }
}

// The data of a pass: D(i, t) = (data(i, t) - mean(i)) * w(i).
struct Data {
    const double* data;
    std::size_t ld;
    int nx, nt;
    const double* mean; // or null
    const double* w;    // or null
    // Switched products through panels in this many segments of rows where
    // the buffers allow (see segmented_panel_products); 0: no panels.
    int segments = 2;
    bool packing() const { return mean != nullptr || w != nullptr; }
};

// The products of D, added to s, in shares on up to nthreads threads. With
// a packing source each share needs a buffer of its own; through panels,
// the shares share one buffer, or two in turns.
template <class Store>
void product_pass(Isa isa, const Data& d, bool switched, Store s, const Buffers& buf,
                  int nthreads) {
    const int n = switched ? d.nt : d.nx;
    int shares = shares_for(nthreads, 0.5 * double(d.nx) * double(d.nt) * double(n));
    const bool panels =
        GEOMODES_X86_SIMD && switched && isa == Isa::avx2 && d.segments > 0 && buf.count > 0;
    // The segments follow from the problem alone (see panel_segments), never
    // from the shares: the bits must not depend on them.
    const int segments = d.segments > 1 && d.nx > switched_rows && buf.second != nullptr ? 2 : 1;
    // Fewer shares change no bit, so that none sums in another order than
    // the rest.
    while (panels && shares > 1 && panel_buffers(segments, shares) > buf.count)
        --shares;
    if (!panels && buf.count > 0 && shares > buf.count) shares = buf.count;
#if GEOMODES_X86_SIMD
    double* buffers[most_shares];
    for (int i = 0; i < buf.count && i < most_shares; ++i)
        buffers[i] = buf.at(i);
    Barrier team_barriers[2];
    Tickets fills[2], tiles[2];
    PanelLend lends[2];
    const Segments seg{segments,      buf.second, buffers, buf.count,
                       team_barriers, fills,      tiles,   lends};
#endif
    auto task = [&](Share sh, [[maybe_unused]] Barrier& barrier) {
        double* own = buf.count > 0 && !panels ? buf.at(sh.share) : nullptr;
        with_source(d.data, d.ld, d.nx, d.nt, d.mean, d.w, own, [&](auto& src) {
#if GEOMODES_X86_SIMD
            if (panels) {
                segmented_panel_products(src, d.nx, d.nt, s, sh, barrier, seg);
                return;
            }
#endif
            products(isa, src, d.nx, d.nt, switched, s, sh);
        });
    };
    run_shares(shares, task);
}

// The projections of D on nmodes vectors, in shares as product_pass.
void projection_pass(Isa isa, const Data& d, bool switched, int nmodes, const double* vectors,
                     int ldv, Columns out, const Buffers& buf, int nthreads) {
    if (nmodes < 1) return;
    const bool packing = d.packing();
    // With AVX2 the switched projections read the caller's rows where they
    // stand, packing or not.
    const int lead = packing && isa != Isa::avx2 ? 0 : rows_to_line(d.data, d.ld);
    int shares = shares_for(nthreads, double(d.nx) * double(d.nt) * double(nmodes));
    if (packing && shares > buf.count) shares = buf.count;
    auto task = [&](Share sh, Barrier&) {
        double* own = buf.count > 0 ? buf.at(sh.share) : nullptr;
        with_source(d.data, d.ld, d.nx, d.nt, d.mean, d.w, own, [&](auto& src) {
            project(isa, src, d.nx, d.nt, switched, packing ? projected_rows : d.nx, lead, nmodes,
                    vectors, ldv, out, sh);
        });
    };
    run_shares(shares, task);
}

// The solvers form switched products through panels only where a tentpcs
// of deof_'s size (nx x nmodes) holds one, and in two segments of rows only
// where it also holds the second segment's matrix: geomodes_deof_ws forms
// them there, so deof_ still allocates nothing, and geomodes_eof follows the
// same rule, packed or not, to give the same bits.
int panel_segments(int nx, int nt, int nmodes) {
    const double room = double(nx) * double(nmodes);
    const std::size_t one = Buffers::size(packing_size(nx, nt, true), 1);
    if (room < double(one)) return 0;
    return nx > switched_rows && room >= double(one + second_segment_size(nt)) ? 2 : 1;
}

// Buffers for the passes of one problem on up to nthreads threads, from work;
// none where no pass packs or forms panels.
Buffers buffers_for(Work& work, const Data& d, bool switched, int nmodes, int nthreads) {
    if (!d.packing() && !switched) return {};
    const std::size_t each = packing_size(d.nx, d.nt, switched);
    const int shares = most_threads(nthreads, d.nx, d.nt, nmodes);
    const std::size_t extra =
        switched && d.segments > 1 && d.nx > switched_rows ? second_segment_size(d.nt) : 0;
    const std::size_t size = Buffers::size(each, shares, extra);
    return Buffers(work.get<double>(size), size, each, shares, extra);
}

// Sends one formatted line to the callback.
template <class... Items>
void report(geomodes_progress_fn progress, void* context, const Items&... items) {
    if (progress == nullptr) return;
    char line[160];
    format_line(line, items...);
    progress(line, context);
}

// The k largest eigenpairs, ascending, in w(1..k) and z: by DSPEVX from
// packed storage, or by DSYEVR from the lower triangle of a full matrix.
// Returns LAPACK's INFO; the arguments were checked, so never < 0.
int solve_packed(int n, double* ap, int k, double* w, double* z, int ldz, double* work, int* iwork,
                 int* ifail) {
    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    const int il = n - k + 1, iu = n;
    int found = 0, info = 0;
    dspevx_("V", "I", "L", &n, ap, &vl, &vu, &il, &iu, &abstol, &found, w, z, &ldz, work, iwork,
            ifail, &info, 1, 1, 1);
    return info;
}

int solve_full(int n, double* a, int lda, int k, double* w, double* z, int ldz, int* info) {
    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    const int il = n - k + 1, iu = n;
    int found = 0, liwork = -1, lwork = -1, iquery = 0;
    double query = 0.0;
    dsyevr_("V", "I", "L", &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &found, w, z, &ldz, nullptr,
            &query, &lwork, &iquery, &liwork, info, 1, 1, 1);
    lwork = int(query);
    liwork = iquery;
    Work work;
    double* rwork = work.get<double>(std::size_t(lwork > 1 ? lwork : 1));
    int* iwork = work.get<int>(std::size_t(liwork > 1 ? liwork : 1));
    int* isuppz = work.get<int>(2 * std::size_t(n > 1 ? n : 1));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    dsyevr_("V", "I", "L", &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &found, w, z, &ldz, isuppz,
            rwork, &lwork, iwork, &liwork, info, 1, 1, 1);
    return work.release(GEOMODES_EOF_SUCCESS);
}

// s(i) += x(i), and s(i) += (x(i) - m(i))^2: one lane a point.
void add_values(double* __restrict s, const double* __restrict x, int n) {
    for (int i = 0; i < n; ++i)
        s[i] += x[i];
}
void add_squares(double* __restrict s, const double* __restrict x, const double* __restrict m,
                 int n) {
    for (int i = 0; i < n; ++i) {
        const double d = x[i] - m[i];
        s[i] += d * d;
    }
}

// Each point's mean of rows [lo, hi) and, with sd, its standard deviation
// dividing by nt - ddof: each sum over the samples in increasing order,
// whatever the rows a thread takes. Column after column: blocks of rows
// would break the streams the prefetcher follows, and cost more than the
// sums going to L2 and back.
void point_stats_rows(const double* data, std::size_t ld, int lo, int hi, int nt, int ddof,
                      double* m, double* sd) {
    const int rc = hi - lo;
    double* mb = m + lo;
    for (int i = 0; i < rc; ++i)
        mb[i] = 0.0;
    for (int t = 0; t < nt; ++t)
        add_values(mb, data + lo + std::size_t(t) * ld, rc);
    for (int i = 0; i < rc; ++i)
        mb[i] = mb[i] / nt;
    if (sd == nullptr) return;
    double* sb = sd + lo;
    for (int i = 0; i < rc; ++i)
        sb[i] = 0.0;
    for (int t = 0; t < nt; ++t)
        add_squares(sb, data + lo + std::size_t(t) * ld, mb, rc);
    for (int i = 0; i < rc; ++i)
        sb[i] = std::sqrt(sb[i] / (nt - ddof));
}

// point_stats_rows of all nx points, in ranges of points on up to nthreads
// threads.
void point_stats_pass(const double* data, std::size_t ld, int nx, int nt, int ddof, double* m,
                      double* sd, int nthreads) {
    auto stats = [&](Share sh, Barrier&) {
        int lo = 0, hi = 0;
        sh.part(nx, lo, hi);
        point_stats_rows(data, ld, lo, hi, nt, ddof, m, sd);
    };
    // A value read from memory costs about as much as eight multiply-adds
    // on data in cache; the standard deviations read them twice.
    const double reads = (sd != nullptr ? 16.0 : 8.0) * double(nx) * double(nt);
    run_shares(shares_for(nthreads, reads), stats);
}

bool use_dsyevr(int driver, int n) {
    return driver == GEOMODES_EOF_DRIVER_DSYEVR ||
           (driver == GEOMODES_EOF_DRIVER_AUTO && n >= dsyevr_from);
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
    if (n > 0) {
        const Data d{a.data, a.lddata, nx, nt, a.mean, a.w, panel_segments(nx, nt, a.nm)};
        if (a.full)
            product_pass(isa, d, switched, FullLower{a.matrix, ldm}, a.buf, a.nthreads);
        else
            product_pass(isa, d, switched, PackedLower{a.matrix, n}, a.buf, a.nthreads);
    }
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
    projection_pass(isa, Data{a.data, a.lddata, nx, nt, a.mean, a.w}, switched, nm, a.evecs, a.ldz,
                    switched ? Columns{a.eigenvectors, a.ldvec, nm, true}
                             : Columns{a.princomp, a.ldpc, nm, true},
                    a.buf, a.nthreads);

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
    if ((nt > 0 && data == nullptr) ||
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
    Analysis a = problem(data, std::size_t(p.lddata), nx, nt, nmodes, p.icovcor, eigenvalues,
                         p.eigenvectors, p.ldvec, p.princomp, p.ldpc, p.variance, p.cumvariance,
                         p.progress, p.context);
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
    const Data d{data,
                 std::size_t(p.lddata),
                 nx,
                 nt,
                 means,
                 unit ? nullptr : sqrootweights,
                 switched ? panel_segments(nx, nt, nmodes) : 0};
    if (d.packing() || d.segments > 0) a.buf = buffers_for(work, d, switched, nmodes, nthreads);
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);

    if (p.center) {
        if (nt > 0) {
            point_stats_pass(data, std::size_t(p.lddata), nx, nt, 0, means, nullptr, nthreads);
        } else {
            for (int i = 0; i < nx; ++i)
                means[i] = 0.0;
        }
        zero_weight_means(means, nx, sqrootweights);
    }

    a.mean = means;
    a.w = unit ? nullptr : sqrootweights;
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

extern "C" int geomodes_eof_point_stats_threads(const double* data, int nx, int nt, int lddata,
                                                int ddof, double* mean, double* stdev,
                                                int nthreads) {
    using namespace geomodes;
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

extern "C" int geomodes_eof_accumulate(const double* data, int nx, int nt, int lddata,
                                       const double* mean, const double* sqrootweights,
                                       int switched, double* matrix, int ldm, int nthreads) {
    using namespace geomodes;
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
    using namespace geomodes;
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
            normalise_projection(pattern, nx, pc, vectors + at(1, j, ldv), nt,
                                 length(pattern, nx));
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

} // namespace
} // namespace geomodes

extern "C" int geomodes_eof_problem_stats(const geomodes_eof_problem* p, double* mean,
                                          double* stdev) {
    if (const int status = geomodes::stage_start(p)) return status;
    return geomodes_eof_point_stats_threads(p->data, p->nx, p->nt, p->lddata, p->ddof, mean, stdev,
                                            p->nthreads);
}

extern "C" int geomodes_eof_problem_accumulate(const geomodes_eof_problem* p, const double* mean,
                                               double* matrix, int ldm) {
    if (const int status = geomodes::stage_start(p)) return status;
    return geomodes_eof_accumulate(p->data, p->nx, p->nt, p->lddata, mean, p->sqrootweights,
                                   p->switched, matrix, ldm, p->nthreads);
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
                                            const double* vectors, int ldv, double* out,
                                            int ldo) {
    if (const int status = geomodes::stage_start(p)) return status;
    return geomodes_eof_project(p->data, p->nx, p->nt, p->lddata, mean, p->sqrootweights,
                                p->switched, vectors, ldv, p->nmodes, out, ldo, p->nthreads);
}

extern "C" int geomodes_eof_problem_finish(const geomodes_eof_problem* p, const double* vectors,
                                           int ldv) {
    using namespace geomodes;
    if (const int status = stage_start(p)) return status;
    if (!is_flag(p->orient) || !is_flag(p->variances)) return GEOMODES_EOF_ERR_OPTION;
    int status = finish_switched(p->nx, p->nt, p->nmodes, p->sqrootweights, p->eigenvectors,
                                 p->ldvec, vectors, ldv, p->princomp, p->ldpc, p->mean,
                                 p->nthreads, p->orient == 1);
    if (status == GEOMODES_EOF_SUCCESS && p->variances == 1)
        status = geomodes_eof_variances(p->nx, p->nt, p->ddof, 0, p->nmodes, p->eigenvalues,
                                        p->totvar);
    return status;
}
