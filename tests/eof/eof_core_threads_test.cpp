// Several threads running the core at once, each on its own data, give
// the same bits and lines as the same calls one after another.
#include <gtest/gtest.h>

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
                          weights == Weights::unit ? nullptr : w.data(), scaling, driver,
                          nthreads);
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

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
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
            EXPECT_EQ(b.status, 0);
            EXPECT_TRUE(same_bits(a.values, b.values));
            EXPECT_TRUE(same_bits(a.patterns, b.patterns));
            EXPECT_TRUE(same_bits(a.pcs, b.pcs));
            EXPECT_TRUE(same_bits(a.variance, b.variance));
            EXPECT_TRUE(same_bits(a.mean, b.mean));
            EXPECT_EQ(a.lines, b.lines);
        }
    }
}

} // namespace
