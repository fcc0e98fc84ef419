// Several threads running the core at once, each on its own data, give
// the same bits and lines as the same calls one after another; and the core
// split over threads, or given the data at another alignment, gives the bits
// of one thread on aligned data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "eof/core_fixture.hpp"

namespace {

using namespace geomodes::testing;

struct Job {
    int nx, nt, nmodes, icovcor, center;
    Weights weights;
    int scaling, driver, nthreads;
    std::vector<double> x, w;
    CoreResult result;

    void run() {
        result = run_core(x, nx, nt, nx, nmodes, icovcor, center,
                          weights == Weights::unit ? nullptr : w.data(), scaling, driver, nthreads);
    }
};

std::vector<Job> jobs() {
    std::vector<Job> all = {
        {900, 40, 4, 0, 1, Weights::zero_nan, 1, 1, 1, {}, {}, {}},
        {900, 40, 4, 1, 0, Weights::varied, 0, 2, 2, {}, {}, {}},
        {40, 700, 3, 0, 1, Weights::unit, 1, 0, 1, {}, {}, {}},
        {250, 300, 5, 0, 0, Weights::zero_nan, 0, 0, 3, {}, {}, {}},
        {60, 60, 6, 1, 1, Weights::varied, 1, 1, 2, {}, {}, {}},
        {2000, 30, 3, 0, 1, Weights::unit, 0, 1, 1, {}, {}, {}},
    };
    unsigned seed = 1;
    for (Job& j : all) {
        j.x = planted_field(j.nx, j.nt, j.nx, seed++);
        j.w = weights_for(j.weights, j.nx, j.x, j.nx, j.nt);
    }
    return all;
}

TEST(CoreThreads, ConcurrentCallsGiveTheBitsOfSequentialOnes) {
    std::vector<Job> one_by_one = jobs(), together = jobs();
    for (Job& j : one_by_one)
        j.run();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (Job& j : together)
            threads.emplace_back([&j] { j.run(); });
        for (std::thread& t : threads)
            t.join();
        for (std::size_t k = 0; k < together.size(); ++k) {
            SCOPED_TRACE("job " + std::to_string(k) + ", round " + std::to_string(round));
            const CoreResult& a = one_by_one[k].result;
            const CoreResult& b = together[k].result;
            ASSERT_EQ(a.status, 0);
            EXPECT_EQ(first_difference(a, b), "");
        }
    }
}

// The data at `offset` doubles past a 64-byte boundary, leading dimension
// ld; freed with std::free.
double* placed(const std::vector<double>& x, int offset) {
    // aligned_alloc takes whole multiples of the alignment.
    void* p = std::aligned_alloc(64, (x.size() + 8 + 7) / 8 * 8 * sizeof(double));
    double* d = static_cast<double*>(p) + offset;
    std::memcpy(d, x.data(), x.size() * sizeof(double));
    return d;
}

// Large enough that every pass splits into three shares, with odd extents so
// that the shares differ in size and tiles run past the last row or column.
struct SplitCase {
    int nx, nt, ld, nmodes, icovcor, center;
    Weights weights;
    int scaling, driver;
};
const SplitCase split_cases[] = {
    {7001, 67, 7001, 30, 0, 0, Weights::unit, 0, 1},     // deof_'s path; copies when misaligned
    {7001, 67, 7008, 30, 0, 0, Weights::unit, 1, 2},     // ld a multiple of 8
    {3001, 151, 3001, 70, 0, 0, Weights::unit, 0, 2},    // many panel groups and modes
    {3001, 151, 3001, 28, 0, 0, Weights::unit, 0, 1},    // panels, rows in one segment
    {7003, 67, 7003, 30, 1, 1, Weights::zero_nan, 1, 0}, // packed, one buffer per share
    {301, 607, 305, 70, 0, 1, Weights::varied, 0, 0},    // products between points
    {301, 607, 301, 70, 0, 0, Weights::unit, 1, 1},
    {100003, 31, 100003, 30, 0, 0, Weights::varied, 0, 1}, // outputs finished in shares
    {100003, 31, 100003, 30, 0, 1, Weights::varied, 1, 1}, // means in shares
};

TEST(CoreThreads, SplitOrMisalignedGivesTheBitsOfOneThread) {
    unsigned seed = 40;
    for (const SplitCase& c : split_cases) {
        std::vector<double> x = planted_field(c.nx, c.nt, c.ld, seed++);
        const std::vector<double> w = weights_for(c.weights, c.nx, x, c.ld, c.nt);
        const double* wp = c.weights == Weights::unit ? nullptr : w.data();
        CoreResult one;
        for (int offset : {0, 1, 2}) {
            double* d = placed(x, offset);
            for (int threads : {1, 2, 3}) {
                SCOPED_TRACE("nx " + std::to_string(c.nx) + ", offset " + std::to_string(offset) +
                             ", threads " + std::to_string(threads));
                const CoreResult r = run_core(d, c.nx, c.nt, c.ld, c.nmodes, c.icovcor, c.center,
                                              wp, c.scaling, c.driver, threads);
                ASSERT_EQ(r.status, 0);
                if (offset == 0 && threads == 1) {
                    one = r;
                    continue;
                }
                EXPECT_EQ(first_difference(one, r), "");
            }
            std::free(d - offset);
        }
    }
}

// The stages split the same way.
TEST(CoreThreads, StagesSplitGiveTheBitsOfOneThread) {
    for (const SplitCase& c : split_cases) {
        std::vector<double> x = planted_field(c.nx, c.nt, c.ld, 7);
        const std::vector<double> w = weights_for(c.weights, c.nx, x, c.ld, c.nt);
        const double* wp = c.weights == Weights::unit ? nullptr : w.data();
        std::vector<double> mean(std::size_t(c.nx), 0.5);
        const double* mp = c.center ? mean.data() : nullptr;
        const int sw = c.nx > c.nt ? 1 : 0;
        const int n = sw ? c.nt : c.nx, rows = sw ? c.nx : c.nt;
        const std::vector<double> v = planted_field(n, c.nmodes, n, 9);
        std::vector<double> matrix1, out1;
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE("nx " + std::to_string(c.nx) + ", threads " + std::to_string(threads));
            std::vector<double> matrix(std::size_t(n) * n, 0.0), out(std::size_t(rows) * c.nmodes);
            ASSERT_EQ(geomodes_eof_accumulate(x.data(), c.nx, c.nt, c.ld, mp, wp, sw, matrix.data(),
                                              n, threads),
                      0);
            ASSERT_EQ(geomodes_eof_project(x.data(), c.nx, c.nt, c.ld, mp, wp, sw, v.data(), n,
                                           c.nmodes, out.data(), rows, threads),
                      0);
            if (threads == 1) {
                matrix1 = matrix, out1 = out;
                continue;
            }
            EXPECT_TRUE(same_bits(matrix1, matrix));
            EXPECT_TRUE(same_bits(out1, out));
        }
    }
}

} // namespace
