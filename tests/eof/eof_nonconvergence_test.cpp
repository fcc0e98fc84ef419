// E4 (eigenvectors failed to converge) cannot be provoked with honest data,
// so this executable supplies its own dspevx_ that reports INFO = 2; the
// linker takes it before LAPACK's. deof_'s reporting path is the real one.
#include <gtest/gtest.h>

#include <cstddef>

#include "eof/deof_runner.hpp"

extern "C" void dspevx_(const char*, const char*, const char*, const int*, double*, const double*,
                        const double*, const int*, const int*, const double*, int* m, double*,
                        double*, const int*, double*, int*, int*, int* info, std::size_t,
                        std::size_t, std::size_t) {
    *m = 0;
    *info = 2;
}

namespace {

double ramp(int i, int t) {
    return 1.0 + i + 0.25 * t * t;
}

TEST(DeofE4, ReportsNonConvergenceAndStops) {
    const geomodes::testing::Outcome r = geomodes::testing::run_deof({3, 7, 2, 3, ramp});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, " LAPACK error: 2 eigenvectors failed to converge!\n"
                     " Consult the LAPACK docs!\n"
                     "eof near line 172\n");
    const auto out = geomodes::testing::lines_of(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[2].rfind(" about to call dspevx, spacked=", 0), 0u);
}

} // namespace
