// Caller::call through a host program, and printData's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "caller/cppcall.h"
#include "support/child.hpp"
#include "support/text.hpp"

namespace {

using geomodes::testing::lines_of;

TEST(Caller, CallPrintsTheCosineSignal) {
    const geomodes::testing::Outcome run = geomodes::testing::run_program({CALLER_HOST});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    const std::vector<std::string> lines = lines_of(run.out);
    // One header line plus 40 elements. The assertion is fatal because the checks below index up
    // to lines[40].
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_EQ(lines[0], "len = 40");
    EXPECT_EQ(lines[1], "elem[0] = 1.000000");
    EXPECT_EQ(lines[2], "elem[1] = 0.977155");
    EXPECT_EQ(lines[3], "elem[2] = 0.909665");
    EXPECT_EQ(lines[40], "elem[39] = -0.477886");
    // About 1.36 periods of a cosine with step 0.2141597 (pi taken as 2.141597).
    for (int i = 0; i < 40; ++i) {
        // Start values that no correct line can yield: indices run from 0 and a cosine stays
        // within [-1, 1].
        int index = -1;
        double value = 99;
        ASSERT_EQ(std::sscanf(lines[i + 1].c_str(), "elem[%d] = %lf", &index, &value), 2);
        EXPECT_EQ(index, i);
        // Six printed decimals alone can be off by 5e-7, so the bound sits a little above that.
        // For i = 39 the angle is 8.352228, whose cosine is about -0.477886.
        EXPECT_NEAR(value, std::cos(i * 0.2141597), 2e-6) << i;
    }
}

TEST(Caller, PrintDataLines) {
    // length is passed apart from values, so it can be shorter than the vector or negative.
    struct Case {
        std::vector<float> values;
        int length;
        const char* expect;
    };
    // 1e-7 rounds to 0.000000 at six decimals; length 1 leaves 2.0 unprinted; -4 is echoed in the
    // header with no elements after it.
    const std::vector<Case> cases{
        {{-0.5f, 2.25f, 1e-7f},
         3,
         "len = 3\nelem[0] = -0.500000\nelem[1] = 2.250000\nelem[2] = 0.000000\n"},
        {{1.0f, 2.0f}, 1, "len = 1\nelem[0] = 1.000000\n"},
        {{}, 0, "len = 0\n"},
        {{}, -4, "len = -4\n"}};
    for (const Case& c : cases) {
        // c is const, so the copy supplies a writable buffer. For the empty cases data() may be
        // null.
        std::vector<float> values = c.values;
        const auto outcome =
            geomodes::testing::run_captured([&] { Caller().printData(values.data(), c.length); });
        EXPECT_EQ(outcome.out, c.expect);
        EXPECT_EQ(outcome.err, "");
    }
}

} // namespace
