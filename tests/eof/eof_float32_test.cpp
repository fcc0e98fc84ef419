// float32 data read in place: every output of the solver and of the stage
// entries has the bits of the same values given as doubles, on any thread
// count, at any alignment of the floats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eof/core_fixture.hpp"

namespace {

using namespace geomodes::testing;

// The field rounded to float, and the same values as doubles.
struct Field {
    // Values narrowed to float, which the float32 runs read through data32.
    std::vector<float> f;
    // The floats of f widened again. Widening a float to double is exact, so both vectors hold
    // equal values and a difference in the results can't come from the input.
    std::vector<double> d;
};

// Fills w as a second result. The weights are derived from the field before narrowing, and one w
// then serves both the double and the float runs of a case.
Field rounded(int nx, int nt, int ld, Weights kind, unsigned seed, std::vector<double>& w) {
    std::vector<double> x = planted_field(nx, nt, ld, seed);
    w = weights_for(kind, nx, x, ld, nt);
    Field out;
    out.f.assign(x.begin(), x.end());
    // Widened from out.f, not copied from x: x still has the digits that narrowing dropped, and
    // with them the bits would differ.
    out.d.assign(out.f.begin(), out.f.end());
    return out;
}

// The floats at `offset` floats past a 64-byte boundary; freed with std::free.
float* placed(const std::vector<float>& x, int offset) {
    // 16 floats fill 64 bytes. The size leaves 16 floats of room for the offset and is rounded up
    // to whole blocks of 16: 6 floats give (6 + 31) / 16 * 16 = 32 floats, or 128 bytes.
    void* p = std::aligned_alloc(64, (x.size() + 16 + 15) / 16 * 16 * sizeof(float));
    // The returned pointer is not the start of the allocation, so the caller has to subtract the
    // same offset before freeing it.
    float* d = static_cast<float*>(p) + offset;
    std::memcpy(d, x.data(), x.size() * sizeof(float));
    return d;
}

// Every output of geomodes_eof_solve, orient and variances on.
CoreResult solve(const double* x, const float* x32, int nx, int nt, int ld, int nmodes, int icovcor,
                 int center, const double* w, int scaling, int driver, int nthreads) {
    CoreResult r;
    geomodes_eof_problem p = problem_of(x, nx, nt, ld, nmodes, w, r);
    // Callers pass one of x and x32 and null for the other; BothDataOrNeither breaks that rule on
    // purpose to reach the error codes.
    p.data32 = x32;
    p.icovcor = icovcor;
    p.center = center;
    p.scaling = scaling;
    p.driver = driver;
    p.nthreads = nthreads;
    p.orient = 1;
    // Variances need more than one sample here, so they stay off for nt = 0, the empty problem
    // that BothDataOrNeither expects to succeed with no data.
    p.variances = nt > 1 ? 1 : 0;
    p.ddof = 1;
    r.status = geomodes_eof_solve(&p);
    return r;
}

// One problem for both tests over the table. The name only labels failures, and Weights::unit is
// turned into a null weight pointer by the tests.
struct Case {
    const char* name;
    int nx, nt, ld, nmodes, icovcor, center;
    Weights weights;
    int scaling, driver;
};

constexpr int DEOF = GEOMODES_EOF_SCALING_DEOF, PROJ = GEOMODES_EOF_SCALING_PROJECTION;
constexpr int AUTO = GEOMODES_EOF_DRIVER_AUTO, SPEVX = GEOMODES_EOF_DRIVER_DSPEVX,
              SYEVR = GEOMODES_EOF_DRIVER_DSYEVR;

// The shape classes of the solver's own tests: switched and not, raw,
// centred, weighted (zero weights over NaN data included), correlation,
// tiny and odd extents, leading dimensions past nx, panels in one or two
// segments, and passes large enough to split into shares.
const Case cases[] = {
    {"tiny_switched", 3, 2, 3, 1, 0, 0, Weights::unit, DEOF, SPEVX},
    {"tiny_unswitched", 2, 5, 2, 2, 0, 1, Weights::unit, PROJ, AUTO},
    {"odd_ld", 7, 5, 9, 3, 1, 1, Weights::varied, PROJ, SPEVX},
    {"switched_centred_weighted", 40, 12, 40, 4, 0, 1, Weights::varied, DEOF, SPEVX},
    {"switched_correlation_nan", 40, 12, 43, 3, 1, 1, Weights::zero_nan, PROJ, SPEVX},
    {"unswitched_raw_weighted", 9, 30, 9, 3, 0, 0, Weights::varied, DEOF, SYEVR},
    {"square_correlation", 20, 20, 20, 5, 1, 1, Weights::unit, DEOF, AUTO},
    {"switched_raw_panels", 1100, 24, 1100, 20, 0, 0, Weights::unit, PROJ, SPEVX},
    {"switched_two_segments", 3001, 151, 3001, 70, 0, 0, Weights::unit, DEOF, SYEVR},
    {"switched_nan_split", 7003, 67, 7008, 30, 1, 1, Weights::zero_nan, PROJ, AUTO},
    {"unswitched_many_samples", 24, 600, 24, 3, 0, 1, Weights::zero_nan, PROJ, SYEVR},
    {"unswitched_split", 301, 607, 305, 70, 0, 1, Weights::varied, DEOF, AUTO},
    {"unswitched_raw_split", 301, 607, 301, 70, 0, 0, Weights::unit, PROJ, SPEVX},
    {"many_points_centred", 100003, 31, 100003, 30, 0, 1, Weights::unit, PROJ, SPEVX},
};

TEST(CoreFloat32, SolverGivesTheBitsOfTheSameValuesAsDoubles) {
    // Each case gets a field of its own, from seed 70 upwards.
    unsigned seed = 70;
    for (const Case& c : cases) {
        std::vector<double> w;
        const Field x = rounded(c.nx, c.nt, c.ld, c.weights, seed++, w);
        const double* wp = c.weights == Weights::unit ? nullptr : w.data();
        // The reference is the double run on one thread; the float runs are all compared with it,
        // not with each other.
        const CoreResult want = solve(x.d.data(), nullptr, c.nx, c.nt, c.ld, c.nmodes, c.icovcor,
                                      c.center, wp, c.scaling, c.driver, 1);
        // A failed reference ends the test, since comparing further runs with it would show
        // nothing.
        ASSERT_EQ(want.status, 0) << c.name;
        for (int offset : {0, 1, 3})
            for (int threads : {1, 2, 3}) {
                // Offset 0 runs on 1, 2 and 3 threads, offsets 1 and 3 on 2 threads only. That
                // makes 5 float solves per case instead of 9, with each offset and each thread
                // count still covered.
                if (offset != 0 && threads != 2) continue;
                SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset) +
                             ", threads " + std::to_string(threads));
                float* f = placed(x.f, offset);
                const CoreResult got = solve(nullptr, f, c.nx, c.nt, c.ld, c.nmodes, c.icovcor,
                                             c.center, wp, c.scaling, c.driver, threads);
                // Stepping back by the offset restores the pointer that aligned_alloc returned,
                // the only one std::free accepts. The comparison below needs just the two results.
                std::free(f - offset);
                EXPECT_EQ(first_difference(want, got), "");
            }
    }
}

// The stage entries on a problem: statistics, products and projections in
// both forms, with and without a mean and weights.
TEST(CoreFloat32, StageEntriesGiveTheBitsOfTheSameValuesAsDoubles) {
    // The stages are called one by one, so unlike the solver test this one sets the form and the
    // mean itself.
    for (const Case& c : cases) {
        std::vector<double> w;
        const Field x = rounded(c.nx, c.nt, c.ld, c.weights, 5, w);
        // Both forms run whatever the shape. With nx = 40 and nt = 12 the matrix has order 12 when
        // switched and 40 when not.
        for (int sw : {0, 1})
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::string(c.name) + ", switched " + std::to_string(sw) +
                             ", threads " + std::to_string(threads));
                // n is the order of the matrix and the length of a vector in v; rows is the length
                // of a projected column. The two swap with the form.
                const int n = sw ? c.nt : c.nx, rows = sw ? c.nx : c.nt;
                // These are not eigenvectors of the matrix. Projection is a plain product, so any
                // n by nmodes numbers will do as long as both runs share them.
                const std::vector<double> v = planted_field(n, c.nmodes, n, 9);
                geomodes_eof_problem p{};
                p.nx = c.nx;
                p.nt = c.nt;
                p.nmodes = c.nmodes;
                p.lddata = c.ld;
                p.sqrootweights = c.weights == Weights::unit ? nullptr : w.data();
                p.switched = sw;
                p.nthreads = threads;
                p.ddof = 1;
                struct Out {
                    std::vector<double> mean, stdev, matrix, projected;
                };
                // Sets both pointers on each call because p is shared: one left over from the
                // previous run would make two data and fail with GEOMODES_EOF_ERR_TWO_DATA.
                auto run = [&](const double* d, const float* f) {
                    p.data = d;
                    p.data32 = f;
                    // The matrix starts from zeros in both runs, so elements that a call adds to
                    // or leaves alone have the same starting bits.
                    Out o{std::vector<double>(c.nx), std::vector<double>(c.nx),
                          std::vector<double>(std::size_t(n) * n, 0.0),
                          std::vector<double>(std::size_t(rows) * c.nmodes)};
                    // Has to come first: the mean it writes is the one handed to the next two
                    // calls when the case is centred.
                    EXPECT_EQ(geomodes_eof_problem_stats(&p, o.mean.data(), o.stdev.data()), 0);
                    const double* m = c.center ? o.mean.data() : nullptr;
                    EXPECT_EQ(geomodes_eof_problem_accumulate(&p, m, o.matrix.data(), n), 0);
                    EXPECT_EQ(
                        geomodes_eof_problem_project(&p, m, v.data(), n, o.projected.data(), rows),
                        0);
                    return o;
                };
                const Out want = run(x.d.data(), nullptr), got = run(nullptr, x.f.data());
                // Bits are compared rather than values because NaN is unequal to itself under ==,
                // and some cases put NaN in the data.
                EXPECT_TRUE(same_bits(want.mean, got.mean));
                EXPECT_TRUE(same_bits(want.stdev, got.stdev));
                EXPECT_TRUE(same_bits(want.matrix, got.matrix));
                EXPECT_TRUE(same_bits(want.projected, got.projected));
            }
        if (c.nx > 2000) break; // the large ones add no shape the stages lack
    }
}

TEST(CoreFloat32, BothDataOrNeither) {
    const int nx = 6, nt = 4;
    std::vector<double> w;
    const Field x = rounded(nx, nt, nx, Weights::unit, 3, w);
    // Both pointers are valid and hold equal values, yet the call must refuse them instead of
    // picking one.
    CoreResult both = solve(x.d.data(), x.f.data(), nx, nt, nx, 2, 0, 1, nullptr, 0, 0, 1);
    EXPECT_EQ(both.status, GEOMODES_EOF_ERR_TWO_DATA);
    EXPECT_TRUE(both.lines.empty());
    // Checked after the leading dimensions, before the null pointers.
    EXPECT_EQ(solve(x.d.data(), x.f.data(), nx, nt, nx - 1, 2, 0, 1, nullptr, 0, 0, 1).status,
              GEOMODES_EOF_ERR_LDDATA);
    // The leading dimension is valid here and there are no two data, so the missing pointer is
    // what gets reported.
    EXPECT_EQ(solve(nullptr, nullptr, nx, nt, nx, 2, 0, 1, nullptr, 0, 0, 1).status,
              GEOMODES_EOF_ERR_NULL);
    // An empty problem needs no data.
    EXPECT_EQ(solve(nullptr, nullptr, nx, 0, nx, 0, 0, 1, nullptr, 0, 0, 1).status, 0);

    // The stage entries are checked separately from the solver. switched stays 0 from the
    // initialisation, so the matrix order is nx = 6.
    geomodes_eof_problem p{};
    p.nx = nx;
    p.nt = nt;
    p.nmodes = 1;
    p.lddata = nx;
    p.data = x.d.data();
    p.data32 = x.f.data();
    p.ddof = 1;
    // 64 values cover the largest output asked for below, the 6 by 6 matrix with 36 elements; the
    // sevens reveal any write.
    std::vector<double> out(64, 7.0);
    const std::vector<double> before = out;
    EXPECT_EQ(geomodes_eof_problem_stats(&p, out.data(), nullptr), GEOMODES_EOF_ERR_TWO_DATA);
    EXPECT_EQ(geomodes_eof_problem_accumulate(&p, nullptr, out.data(), nx),
              GEOMODES_EOF_ERR_TWO_DATA);
    // out stands in for both the vectors and the result, which is possible only because the call
    // is expected to return before using either.
    EXPECT_EQ(geomodes_eof_problem_project(&p, nullptr, out.data(), nx, out.data(), nt),
              GEOMODES_EOF_ERR_TWO_DATA);
    // One check after the three refusals: none of them may have touched the output.
    EXPECT_EQ(out, before);
    p.data = nullptr;
    p.data32 = nullptr;
    EXPECT_EQ(geomodes_eof_problem_stats(&p, out.data(), nullptr), GEOMODES_EOF_ERR_NULL);
}

} // namespace
