// Print layouts L3 and L1, and the answers at the operator's prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "eof_test/report.hpp"

namespace {

// Checks the text side of the report: eight-character number fields, the lines built from them,
// and whether a typed answer lets the run go on. Fields and answers are tables of cases, each fed
// through one parameterized test; the line layout is printed into memory and read back.
struct FieldCase {
    double value;
    int decimals;
    const char* text;
};

class FormatField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FormatField, EightCharactersOrAsterisks) {
    const FieldCase c = GetParam();
    EXPECT_EQ(geomodes::format_field(c.value, c.decimals), c.text) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormatField,
    ::testing::Values(FieldCase{1.0, 3, "   1.000"}, FieldCase{0.25, 3, "   0.250"},
                      FieldCase{-0.0004, 3, "  -0.000"}, FieldCase{2.0005, 3, "   2.001"},
                      FieldCase{9999.9994, 3, "9999.999"}, FieldCase{9999.9996, 3, "********"},
                      FieldCase{10000.0, 3, "********"}, FieldCase{-999.9994, 3, "-999.999"},
                      FieldCase{-999.9996, 3, "********"}, FieldCase{-1000.0, 3, "********"},
                      FieldCase{999999.94, 1, "999999.9"}, FieldCase{999999.96, 1, "********"},
                      FieldCase{1.0e6, 1, "********"}, FieldCase{-99999.94, 1, "-99999.9"},
                      FieldCase{-99999.96, 1, "********"}, FieldCase{-1.0e5, 1, "********"},
                      FieldCase{2300.84, 1, "  2300.8"}, FieldCase{1.0e300, 1, "********"},
                      FieldCase{std::nan(""), 1, "     NaN"}));

TEST(PrintFields, FourteenFieldsOfEightALine) {
    double values[196];
    for (int n = 0; n < 196; ++n)
        values[n] = n % 2 ? -(n + 0.25) : 1.0e7;
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* mem = open_memstream(&buf, &size);
    geomodes::print_fields(mem, values, 196, 1);
    // Closing the stream brings buf and size up to date, so it must come before they are read; the
    // buffer is then ours to free.
    std::fclose(mem);
    std::istringstream in(std::string(buf, size));
    std::free(buf);
    std::string line;
    int lines = 0;
    // Line two starts at n = 14, so its second field is n = 15: -15.25, an exact tie that rounds
    // to the even digit, -15.2.
    const char* starts[2] = {"********    -1.2", "********   -15.2"};
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 112u) << lines;
        if (lines < 2) {
            EXPECT_EQ(line.substr(0, 16), starts[lines]);
        }
        ++lines;
    }
    EXPECT_EQ(lines, 14);
}

struct Answer {
    const char* text;
    bool goes_on;
};

class PromptAnswer : public ::testing::TestWithParam<Answer> {};

TEST_P(PromptAnswer, GoesOnOnlyForEmptyOrPrefixOfContinue) {
    const Answer a = GetParam();
    EXPECT_EQ(geomodes::answer_goes_on(a.text, int(std::string(a.text).size())), a.goes_on)
        << '"' << a.text << '"';
}

// Outer spaces and letter case don't matter, but a tab is no space, and an inner space or anything
// beyond the full word stops the run.
INSTANTIATE_TEST_SUITE_P(Answers, PromptAnswer,
                         ::testing::Values(Answer{"", true}, Answer{"   ", true}, Answer{"c", true},
                                           Answer{"cont", true}, Answer{"  Continue ", true},
                                           Answer{"CONTINUE", true}, Answer{"x", false},
                                           Answer{"continue now", false},
                                           Answer{"continues", false}, Answer{"cx", false},
                                           Answer{"c ont", false}, Answer{"\tc", false}));

} // namespace
