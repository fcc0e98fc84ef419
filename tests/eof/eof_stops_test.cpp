// The error stops of deof_ and deofcovcor_: exact lines on each stream,
// stop text and exit status, observed from a child process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "eof/deof_runner.hpp"

namespace {

using geomodes::testing::Call;
using geomodes::testing::lines_of;
using geomodes::testing::Outcome;
using geomodes::testing::run_captured;
using geomodes::testing::run_deof;

double varied(int i, int t) {
    return std::sin(1.3 * i + 0.4 * t * t) + 0.1 * i;
}
double same_samples(int i, int /*t*/) {
    return 1.0 + 0.5 * i;
}

struct Stop {
    const char* name;
    Call call;
    const char* out; // whole standard output, or only its first lines when partial
    bool partial_out;
    const char* err;
    int status;
};

std::ostream& operator<<(std::ostream& os, const Stop& s) {
    return os << s.name;
}

class DeofStops : public ::testing::TestWithParam<Stop> {};

TEST_P(DeofStops, LinesStopTextAndStatus) {
    const Stop& s = GetParam();
    const Outcome r = run_deof(s.call);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.err, s.err);
    if (s.partial_out)
        EXPECT_EQ(r.out.substr(0, std::string(s.out).size()), s.out) << r.out;
    else
        EXPECT_EQ(r.out, s.out);
}

INSTANTIATE_TEST_SUITE_P(Errors, DeofStops,
                         ::testing::Values(
                             // N = 3 (switched) with room for 2.
                             Stop{"E1_workspace",
                                  {5, 3, 1, 2, varied},
                                  " sqrootweights: 1 1 1\n"
                                  " deof: Working in switched mode\n",
                                  false,
                                  " Error!  EOF routine must be supplied \n"
                                  " with enough workspace; passed parameter\n"
                                  " iminnxnt must be at least 3\n"
                                  " Passed value was iminnxnt= 2\n"
                                  "eof near line 145\n",
                                  1},
                             // N = nx = 4 (nx == nt is unswitched); one mode too many.
                             Stop{"E2_modes",
                                  {4, 4, 5, 4, varied},
                                  " sqrootweights: 1 1 1\n"
                                  " deof: Working in unswitched mode\n",
                                  false,
                                  " Error! EOF routine called requesting more\n"
                                  " modes than exist!  Request= 5 exist= 4\n"
                                  "eof near line 170\n",
                                  1},
                             // nmodes = 0 passes both tests; IL = N + 1 is DSPEVX's 8th argument.
                             Stop{"E3_illegal_argument",
                                  {2, 6, 0, 2, varied},
                                  " sqrootweights: 1 1\n"
                                  " deof: Working in unswitched mode\n"
                                  " about to call dspevx, spacked=",
                                  true,
                                  " LAPACK error: argument 8 had illegal value\n"
                                  "eof near line 167\n",
                                  1},
                             // nx < 2 passes the solver's tests and stops in deofcovcor.
                             Stop{"nx1_in_deofcovcor",
                                  {1, 4, 1, 1, varied},
                                  " sqrootweights: 1\n"
                                  " deof: Working in unswitched mode\n",
                                  false,
                                  " deofcovcor: error: nx too small!! nx= 1\n",
                                  255}),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                             return std::string(info.param.name);
                         });

// E5: identical samples have rank 1, so of three modes at least one
// eigenvalue is zero or rounding-sized. Which one is not fixed, so the
// error line must name the first non-positive one of the listing on
// standard output.
TEST(DeofE5, NamesTheFirstNonPositiveEigenvalueAndListsAllOnStdout) {
    const Outcome r = run_deof({6, 3, 3, 3, same_samples});
    EXPECT_EQ(r.status, 1);

    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_EQ(out[1], " deof: Working in switched mode");
    EXPECT_EQ(out[2].rfind(" about to call dspevx, spacked=", 0), 0u);
    int first = 0;
    std::string first_value;
    double previous = -1e300;
    for (int m = 1; m <= 3; ++m) {
        const std::string& line = out[2 + m];
        const std::string prefix = std::string(" ").append(std::to_string(m)).append(" ");
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const std::string text = line.substr(prefix.size());
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        EXPECT_EQ(*end, '\0') << line;
        EXPECT_GE(value, previous) << "ascending, as the solver returns them";
        previous = value;
        if (first == 0 && value <= 0.0) {
            first = m;
            first_value = text;
        }
    }
    ASSERT_NE(first, 0) << "no eigenvalue <= 0 listed:\n" << r.out;
    // The rank-1 eigenvalue: 3 equal samples times f times the sum of squares.
    EXPECT_NEAR(previous, 3 * (1 + 2.25 + 4 + 6.25 + 9 + 12.25) * double(1.0f / 5.0f), 1e-12);

    EXPECT_EQ(r.err, " Error! LAPACK routine returned\n"
                     " eigenvalue <= 0!! " +
                         std::to_string(first) + " " + first_value +
                         "\n"
                         " Note: This often means you are asking\n"
                         " for more modes than the data supports.\n"
                         " Try reducing the number of requested\n"
                         " modes.\n"
                         "eof near line 197\n");
}

TEST(DeofcovcorStop, NxBelowTwoWritesOneLineAndExits255) {
    for (const int nx : {1, 0, -3}) {
        const Outcome r = run_captured([&] {
            const double data[4] = {1, 2, 3, 4};
            double spacked[3];
            const int nt = 2, icovcor = 0, icov = 0, icor = 1, sw = 0, ld = 2;
            deofcovcor_(data, &nx, &nt, &icovcor, &icov, &icor, spacked, &sw, &ld);
        });
        EXPECT_EQ(r.status, 255) << "nx " << nx;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, " deofcovcor: error: nx too small!! nx= " + std::to_string(nx) + "\n");
    }
}

} // namespace
