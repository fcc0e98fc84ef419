// geomodes_eof_fill_gaps: an exact low-rank field comes back out of its gaps
// by either method, the same bits on any number of threads, the progress
// it reports, and its statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "eof/eof_core.h"

namespace {

// mean(i) + sum_j a_j(t) u_j(i), rank 3, on nx points and nt samples, and
// gaps in blocks.
struct Field {
    int nx, nt;
    // Both vectors store sample t as a run of nx doubles, with point i at i + t * nx. A NaN in
    // data marks a gap, while truth keeps the value a fill is measured against.
    std::vector<double> truth, data;
    Field(int nx_, int nt_, double noise = 0.0) : nx(nx_), nt(nt_) {
        truth.resize(std::size_t(nx) * nt);
        // The fixed start makes two fields of the same size and noise identical. Unsigned
        // arithmetic wraps by definition; dropping the low 8 bits and keeping the next 16 gives
        // values from -0.5 to just under 0.5.
        unsigned state = 12345;
        auto uniform = [&] {
            state = state * 1103515245u + 12345u;
            return double((state >> 8) & 0xffff) / 65536.0 - 0.5;
        };
        for (int t = 0; t < nt; ++t)
            for (int i = 0; i < nx; ++i) {
                const double x = double(i) / nx, s = double(t) / nt;
                truth[i + std::size_t(t) * nx] =
                    3.0 + x + 2.0 * std::sin(6.0 * x) * std::cos(7.0 * s) +
                    std::cos(11.0 * x) * std::sin(17.0 * s + 1.0) +
                    0.5 * std::sin(23.0 * x + 2.0) * std::cos(5.0 * s) + noise * uniform();
            }
        data = truth;
        for (int t = 0; t < nt; ++t)
            for (int i = 0; i < nx; ++i) {
                // Blocks of 10 points by 3 steps, a quarter of them missing.
                const unsigned block = unsigned(i / 10) * 7919u + unsigned(t / 3) * 104729u;
                // The product wraps and is formed before the shift, so the test reads its bits 16
                // and 17. Points 0 to 9 of samples 0 to 2 have block 0, which gives 0: entry 0 is
                // therefore a gap in every field built here.
                if ((block * 2654435761u >> 16) % 4 == 0) data[i + std::size_t(t) * nx] = NAN;
            }
    }
};

struct Outcome {
    std::vector<double> filled, errors;
    std::vector<int> sweeps;
    std::vector<unsigned char> held;
    // Starting at -1 tells a count the solver wrote as 0 from one it never wrote, which matters
    // when there is no gap to fill.
    int kstar = -1, tried = -1, last = -1, status = 0;
};

Outcome fill(const Field& f, int method, int nthreads, double tol = 1e-5, int max_iter = 300,
             geomodes_gaps_progress_fn progress = nullptr, void* context = nullptr,
             const volatile int* cancel = nullptr, int validation = GEOMODES_GAPS_CLOUDS) {
    Outcome r;
    // The fillers are values no correct result holds: the noise-free truth stays above -1, and a
    // held-out mark is 0 or 1, never 9. An entry left unwritten therefore fails the checks on
    // filled and held.
    r.filled.assign(f.data.size(), -1.0);
    r.held.assign(f.data.size(), 9);
    // Slots the solver does not reach stay 0 in every run, so the thread test can compare the
    // whole vectors without knowing how many modes were tried.
    r.errors.assign(50, 0.0);
    r.sweeps.assign(50, 0);
    geomodes_eof_problem p{};
    p.nx = f.nx;
    p.nt = f.nt;
    p.data = f.data.data();
    p.lddata = f.nx;
    p.nthreads = nthreads;
    p.cancel = cancel;
    geomodes_gaps_options o{};
    o.validation = validation;
    // One seed for every call, so that two runs on the same field differ only in the arguments
    // passed to fill.
    o.seed = 3;
    o.tol = tol;
    o.max_iter = max_iter;
    o.method = method;
    o.progress = progress;
    o.context = context;
    // From here on o points into r, so its vectors must have their final size before this and must
    // not be resized until the solve returns.
    o.filled = r.filled.data();
    o.ldfilled = f.nx;
    o.heldout = r.held.data();
    o.ldheldout = f.nx;
    o.nmodes = &r.kstar;
    o.ntried = &r.tried;
    o.validation_error = r.errors.data();
    o.sweeps = r.sweeps.data();
    o.final_sweeps = &r.last;
    r.status = geomodes_eof_fill_gaps(&p, &o);
    return r;
}

// Root mean square error over the gaps alone. A field with no gap would give 0 / 0, a NaN, which
// fails a less-than check instead of passing as a perfect fill.
double gap_error(const Field& f, const Outcome& r) {
    double ss = 0.0, n = 0.0;
    for (std::size_t e = 0; e < f.data.size(); ++e)
        if (std::isnan(f.data[e])) {
            ss += (r.filled[e] - f.truth[e]) * (r.filled[e] - f.truth[e]);
            n += 1.0;
        }
    return std::sqrt(ss / n);
}

TEST(FillGaps, ExactRankComesBackByEitherMethod) {
    const Field f(300, 40);
    for (int method : {GEOMODES_GAPS_SUBSPACE, GEOMODES_GAPS_FULL}) {
        // The iteration stops on tol or max_iter, so both are far stricter than fill's defaults;
        // the error limit of 1e-7 below depends on that.
        const Outcome r =
            fill(f, method, 1, 1e-13, 5000, nullptr, nullptr, nullptr, GEOMODES_GAPS_RANDOM);
        ASSERT_EQ(r.status, GEOMODES_EOF_SUCCESS);
        // The means of the valid values differ from the true ones by a
        // constant per point: one mode more than the rank.
        EXPECT_TRUE(r.kstar == 3 || r.kstar == 4) << r.kstar;
        EXPECT_LT(gap_error(f, r), 1e-7);
        for (std::size_t e = 0; e < f.data.size(); ++e) {
            // Valid entries must come back exactly, not merely close: the low-rank fit may replace
            // gaps only, even where a value was held out for validation.
            if (!std::isnan(f.data[e])) {
                ASSERT_EQ(r.filled[e], f.data[e]);
            }
            ASSERT_TRUE(r.held[e] == 0 || (r.held[e] == 1 && !std::isnan(f.data[e])));
        }
    }
}

TEST(FillGaps, SameBitsOnAnyNumberOfThreads) {
    const Field f(2000, 60, 0.05);
    for (int method : {GEOMODES_GAPS_SUBSPACE, GEOMODES_GAPS_FULL}) {
        const Outcome one = fill(f, method, 1);
        ASSERT_EQ(one.status, GEOMODES_EOF_SUCCESS);
        for (int n : {2, 3, 5}) {
            const Outcome many = fill(f, method, n);
            ASSERT_EQ(many.status, GEOMODES_EOF_SUCCESS);
            // Comparing bytes also tells 0.0 from -0.0, which == would not, and a failure prints a
            // short message instead of 120000 doubles.
            EXPECT_EQ(std::memcmp(one.filled.data(), many.filled.data(),
                                  one.filled.size() * sizeof(double)),
                      0)
                << "method " << method << ", " << n << " threads";
            EXPECT_EQ(one.errors, many.errors);
            EXPECT_EQ(one.sweeps, many.sweeps);
            EXPECT_EQ(one.held, many.held);
        }
    }
}

struct Seen {
    int calls = 0, last_stage = -1, last_k = 0, last_sweep = 0;
    // Once false it stays false, so a single check after the run covers every call.
    bool ordered = true;
    volatile int* cancel_at_call = nullptr;
    int cancel_after = 0;
};

// Checks each report against the one before, so the last_ fields are updated only after the tests.
// Reports (stage 0, k 1, sweep 1), (0, 1, 2), (0, 2, 1) are in order; (0, 1, 1) followed by (0, 1,
// 3) is not. The direction in which k moves is not checked.
void record(int stage, int k, int sweep, double change, void* context) {
    Seen& s = *static_cast<Seen*>(context);
    ++s.calls;
    // Written as a negated >= so that a NaN change counts as out of order too.
    if (stage < s.last_stage || !(change >= 0.0)) s.ordered = false;
    if (stage == s.last_stage && k == s.last_k && sweep != s.last_sweep + 1) s.ordered = false;
    if (!(stage == s.last_stage && k == s.last_k) && sweep != 1) s.ordered = false;
    s.last_stage = stage;
    s.last_k = k;
    s.last_sweep = sweep;
    // calls is at least 1 here, so the default cancel_after of 0 never matches. Relaxed order is
    // enough because the flag publishes no other data.
    if (s.cancel_at_call != nullptr && s.calls == s.cancel_after)
        __atomic_store_n(s.cancel_at_call, 1, __ATOMIC_RELAXED);
}

TEST(FillGaps, ReportsEverySweepAndStopsWhenCancelled) {
    const Field f(200, 30, 0.05);
    Seen seen;
    const Outcome r = fill(f, GEOMODES_GAPS_SUBSPACE, 1, 1e-5, 300, record, &seen);
    ASSERT_EQ(r.status, GEOMODES_EOF_SUCCESS);
    // One report is expected per sweep: those of each tried mode count plus those of the final
    // fit, which must come last, as stage 1 with the chosen count.
    int total = r.last;
    for (int k = 0; k < r.tried; ++k)
        total += r.sweeps[k];
    EXPECT_EQ(seen.calls, total);
    EXPECT_TRUE(seen.ordered);
    EXPECT_EQ(seen.last_stage, 1);
    EXPECT_EQ(seen.last_k, r.kstar);

    volatile int flag = 0;
    Seen stop;
    stop.cancel_at_call = &flag;
    stop.cancel_after = 5;
    // The same flag is what record sets and what the solver polls. Exactly 5 calls means the
    // solver noticed it before reporting another sweep.
    const Outcome c = fill(f, GEOMODES_GAPS_SUBSPACE, 1, 1e-5, 300, record, &stop, &flag);
    EXPECT_EQ(c.status, GEOMODES_EOF_CANCELLED);
    EXPECT_EQ(stop.calls, 5);
}

TEST(FillGaps, NoGapNoFill) {
    Field f(50, 20);
    // Putting the truth back removes every gap the constructor made.
    f.data = f.truth;
    const Outcome r = fill(f, GEOMODES_GAPS_SUBSPACE, 2);
    ASSERT_EQ(r.status, GEOMODES_EOF_SUCCESS);
    EXPECT_EQ(r.kstar, 0);
    EXPECT_EQ(r.tried, 0);
    EXPECT_EQ(r.filled, f.truth);
}

void given(geomodes_gaps_options& o, const unsigned char* mask) {
    o.validation = GEOMODES_GAPS_GIVEN;
    o.holdout = mask;
    // Must match the 40 points of the field in Statuses, whose masks are laid out like its data.
    o.ldholdout = 40;
}

// Each argument fault with the status it gives, in the documented order.
TEST(FillGaps, Statuses) {
    const Field f(40, 20);
    std::vector<double> filled(f.data.size()), errors(50), inf = f.data;
    // Entry 7 lies in the first missing block, so this turns a gap into an infinity: NaN alone is
    // accepted as a missing value.
    inf[7] = INFINITY;
    std::vector<int> sweeps(50);
    std::vector<unsigned char> none(f.data.size(), 0), on_gap(f.data.size(), 0);
    for (std::size_t e = 0; e < f.data.size(); ++e)
        if (std::isnan(f.data[e])) {
            on_gap[e] = 1;
            break;
        }
    int k = 0, tried = 0;
    struct Case {
        const char* what;
        // A plain function pointer accepts only lambdas without captures, which is why the test's
        // vectors reach them through the static pointers below. Those point at locals and are set
        // again on each run.
        void (*change)(geomodes_eof_problem&, geomodes_gaps_options&);
        int status;
    };
    static const std::vector<double>* inf_data;
    static const unsigned char *no_marks, *gap_marks;
    inf_data = &inf;
    no_marks = none.data();
    gap_marks = on_gap.data();
    // Each case alters a valid base call, and the numbers sit next to a limit: 39 is one below the
    // 40 points, 21 one above the 20 samples, and a fraction of 0.5 passes where 0.6 does not.
    const Case cases[] = {
        {"no output", [](auto&, auto& o) { o.filled = nullptr; }, GEOMODES_EOF_ERR_NULL},
        {"given mask missing", [](auto&, auto& o) { o.validation = GEOMODES_GAPS_GIVEN; },
         GEOMODES_EOF_ERR_NULL},
        {"negative size", [](auto& p, auto&) { p.nt = -1; }, GEOMODES_EOF_ERR_SIZE},
        {"lddata", [](auto& p, auto&) { p.lddata = 39; }, GEOMODES_EOF_ERR_LDDATA},
        {"ldfilled", [](auto&, auto& o) { o.ldfilled = 39; }, GEOMODES_EOF_ERR_LDMATRIX},
        {"threads", [](auto& p, auto&) { p.nthreads = -1; }, GEOMODES_EOF_ERR_THREADS},
        {"method", [](auto&, auto& o) { o.method = 2; }, GEOMODES_EOF_ERR_OPTION},
        {"tol", [](auto&, auto& o) { o.tol = -1.0; }, GEOMODES_EOF_ERR_OPTION},
        {"max_modes", [](auto&, auto& o) { o.max_modes = -1; }, GEOMODES_EOF_ERR_NO_MODES},
        {"fraction", [](auto&, auto& o) { o.fraction = 0.6; }, GEOMODES_GAPS_ERR_VALIDATION},
        {"kind", [](auto&, auto& o) { o.validation = 3; }, GEOMODES_GAPS_ERR_VALIDATION},
        {"mask of nothing", [](auto&, auto& o) { given(o, no_marks); },
         GEOMODES_GAPS_ERR_VALIDATION},
        {"mask on a gap", [](auto&, auto& o) { given(o, gap_marks); },
         GEOMODES_GAPS_ERR_VALIDATION},
        {"infinity", [](auto& p, auto&) { p.data = inf_data->data(); },
         GEOMODES_EOF_ERR_NOT_FINITE},
        {"max_modes > steps", [](auto&, auto& o) { o.max_modes = 21; },
         GEOMODES_EOF_ERR_TOO_MANY_MODES},
        {"half held out", [](auto&, auto& o) { o.fraction = 0.5; }, GEOMODES_EOF_SUCCESS},
        {"too few valid",
         [](auto& p, auto& o) {
             // 39 valid entries: 30 of them cannot be held out.
             static double tiny[40] = {1, 2,  3, NAN, 5, 6,  7, 8, 9, 10, 1, 2, 3, 4,
                                       5, 6,  7, 8,   9, 10, 1, 2, 3, 4,  5, 6, 7, 8,
                                       9, 10, 1, 2,   3, 4,  5, 6, 7, 8,  9, 1};
             // The array is static because the solve reads it after this lambda has returned.
             // Sizes and leading dimension shrink with it to 5 * 8 = 40 entries; the larger output
             // buffers still fit.
             p.data = tiny;
             p.nx = 5;
             p.nt = 8;
             p.lddata = 5;
             o.max_modes = 1;
         },
         GEOMODES_GAPS_ERR_TOO_FEW_VALID},
    };
    for (const Case& c : cases) {
        // Both structs are rebuilt for each case so that no change carries over to the next, and
        // the change is applied last so that it overrides the base values.
        geomodes_eof_problem p{};
        p.nx = f.nx;
        p.nt = f.nt;
        p.data = f.data.data();
        p.lddata = f.nx;
        geomodes_gaps_options o{};
        o.max_modes = 3;
        o.filled = filled.data();
        o.ldfilled = f.nx;
        o.nmodes = &k;
        o.ntried = &tried;
        o.validation_error = errors.data();
        o.sweeps = sweeps.data();
        c.change(p, o);
        EXPECT_EQ(geomodes_eof_fill_gaps(&p, &o), c.status) << c.what;
    }
    EXPECT_EQ(geomodes_eof_fill_gaps(nullptr, nullptr), GEOMODES_EOF_ERR_NULL);
}

} // namespace
