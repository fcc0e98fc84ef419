// The reader on its own: a table of inputs, each read with several chunk
// sizes so that lines and numbers also fall across chunk boundaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "eof_test/reader.hpp"

namespace {

using geomodes::ReadFault;
using geomodes::ReadResult;

// 2 longitudes x 1 latitude x 2 time steps: four records.
constexpr int nlon = 2, nlat = 1, nt = 2;

// The arrays read_field fills, sized for the small grid. No good case expects -1, so an element
// the reader never stored shows up as a mismatch.
struct Field {
    std::vector<double> data = std::vector<double>(nlon * nlat * nt, -1.0);
    std::vector<double> lon = std::vector<double>(nlon, -1.0);
    std::vector<double> lat = std::vector<double>(nlat, -1.0);
};

// Reads text through a pipe, as the program reads its file descriptor.
ReadResult read_text(const std::string& text, Field& f, std::size_t chunk) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Small inputs fit the pipe buffer whole.
    EXPECT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    // The write end must be closed before reading. Otherwise the reader would never see the end of
    // the file, and an input that stops too early would block the test.
    close(fds[1]);
    const ReadResult r = geomodes::read_field(fds[0], nlon, nlat, nt, f.data.data(), f.lon.data(),
                                              f.lat.data(), chunk);
    close(fds[0]);
    return r;
}

// A record is longitude, latitude, a third number that is not checked, and the value. The
// coordinates are those expected after all four records are read.
struct GoodCase {
    const char* name;
    std::string text;
    std::vector<double> data; // data(k, t), k fastest
    double lon1, lon2, lat1;
};

// NaN compares unequal even to itself, so the test looks for it with isnan.
const double nan = std::nan("");

// In record_split_over_lines, record 1 gathers 1 2 3 4 over several lines. Record 2 takes 5 6 7
// and then 8 from the next line, whose 9 10 11 are dropped because a new record starts on a new
// line. Records 3 and 4 give values 4 and 5, and their longitudes 1 and 7 replace the earlier
// ones. In threshold_is_strict, -100.0 stays while -100.5 becomes 0; -inf becomes 0 by the same
// rule.
const GoodCase good_cases[] = {
    {"blanks",
     "10 20 0 1.5\n12 20 0 2.5\n10 20 1 3.5\n12 20 1 4.5\n",
     {1.5, 2.5, 3.5, 4.5},
     10,
     12,
     20},
    {"commas_and_blanks_mixed",
     "10,20,0,1\n12 , 20,0 ,2\n\t10  20\t1,3\r\n12,20,1,   4",
     {1, 2, 3, 4},
     10,
     12,
     20},
    {"threshold_is_strict",
     "1 2 3 -100.0\n1 2 3 -100.5\n1 2 3 -1e3\n1 2 3 -99.99\n",
     {-100.0, 0.0, 0.0, -99.99},
     1,
     1,
     2},
    {"fifth_number_lost", "1 2 3 4 5\n6 7 8 9 junk ,,\n1 2 3 5\n7 2 3 6\n", {4, 9, 5, 6}, 1, 7, 2},
    {"record_split_over_lines",
     "1\n2 3\n\n4\n5 6 7\n8 9 10 11\n1 2 3 4\n7 2\n3 5\n",
     {4, 8, 4, 5},
     1,
     7,
     2},
    {"exponents_and_signs",
     "1.5E+01 -2.5e-1 3 +4.0\n+1. .5 3 1e-2\n1 2 3 -1.25E2\n1 2 3 7\n",
     {4.0, 0.01, 0.0, 7.0},
     1,
     1,
     2},
    {"records_beyond_count_ignored",
     "1 2 3 4\n1 2 3 4\n1 2 3 4\n1 2 3 4\nnot numbers at all\n",
     {4, 4, 4, 4},
     1,
     1,
     2},
    {"nan_kept",
     "1 2 3 nan\n1 2 3 NaN\n1 2 3 inf\n1 2 3 -inf\n",
     {nan, nan, INFINITY, 0.0},
     1,
     1,
     2},
    {"last_time_step_coordinates_kept",
     "1 5 0 1\n2 5 0 2\n3 6 0 3\n4 6 0 4\n",
     {1, 2, 3, 4},
     3,
     4,
     6},
};

class ReaderReads : public ::testing::TestWithParam<std::tuple<GoodCase, std::size_t>> {};

TEST_P(ReaderReads, StoresValuesAndCoordinates) {
    const auto& [c, chunk] = GetParam();
    Field f;
    const ReadResult r = read_text(c.text, f, chunk);
    // Stops here on a fault, since the arrays would then be only partly filled.
    ASSERT_EQ(r.fault, ReadFault::none) << geomodes::describe_read_fault(r, "in");
    for (int k = 0; k < 4; ++k) {
        if (std::isnan(c.data[k]))
            EXPECT_TRUE(std::isnan(f.data[k])) << k;
        else
            EXPECT_EQ(f.data[k], c.data[k]) << k;
    }
    EXPECT_EQ(f.lon[0], c.lon1);
    EXPECT_EQ(f.lon[1], c.lon2);
    EXPECT_EQ(f.lat[0], c.lat1);
}

// One byte at a time cuts every longer number, 5 cuts at shifting places, and 4096 takes each text
// whole. The results must be the same for all three.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderReads,
                         ::testing::Combine(::testing::ValuesIn(good_cases),
                                            ::testing::Values(std::size_t(1), std::size_t(5),
                                                              std::size_t(4096))),
                         [](const auto& info) {
                             // Gives names such as blanks_chunk1; googletest wants them unique and
                             // made of letters, digits and underscores.
                             return std::string(std::get<0>(info.param).name) + "_chunk" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Records count from 1. For a file that ends early, line is the number of lines read, hence 0 for
// empty input; for a bad number it is the line holding it.
struct BadCase {
    const char* name;
    std::string text;
    ReadFault fault;
    long record, line;
    const char* message;
};

const BadCase bad_cases[] = {
    {"empty", "", ReadFault::end_of_file, 1, 0,
     "in: the file ends after line 0, before record 1 is complete"},
    {"short_in_record", "1 2 3 4\n1 2 3 4\n1 2 3 4\n1 2\n", ReadFault::end_of_file, 4, 4,
     "in: the file ends after line 4, before record 4 is complete"},
    {"field_not_a_number", "1 2 3 4\n\n1 2 x3 4\n", ReadFault::not_a_number, 2, 3,
     "in: record 2, line 3: \"x3\" is not a number"},
    {"fortran_exponent", "1 2 3 4\n1 2 3 1.0D+00\n", ReadFault::not_a_number, 2, 2,
     "in: record 2, line 2: \"1.0D+00\" is not a number"},
};

class ReaderFails : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReaderFails, NamesRecordAndLine) {
    const BadCase& c = GetParam();
    // Record and line must not depend on how the input was cut into reads.
    for (std::size_t chunk : {std::size_t(1), std::size_t(4096)}) {
        Field f;
        const ReadResult r = read_text(c.text, f, chunk);
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_EQ(r.record, c.record);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(geomodes::describe_read_fault(r, "in"), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderFails, ::testing::ValuesIn(bad_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Values of many digit counts and forms, against the C library's strtod.
TEST(ReaderNumbers, SameDoublesAsStrtod) {
    constexpr int count = 3000;
    std::string text;
    std::vector<std::string> fields;
    // A fixed seed; the unsigned arithmetic wraps modulo 2^64, which the generator relies on.
    std::uint64_t s = 7;
    auto next = [&s] { return s = s * 6364136223846793005ull + 1442695040888963407ull; };
    const char* forms[] = {"%.*f", "%.*e", "%.*E", "%.*g"};
    for (int n = 0; n < count; ++n) {
        // The shift leaves 53 bits, as many as a double holds, so the quotient lies in [0, 1) and
        // the difference in [-0.5, 0.5). The power runs from 10^-4 to 10^7, which keeps v within 5
        // million either way.
        const double v = (double(next() >> 11) / 9007199254740992.0 - 0.5) *
                         std::pow(10.0, int(next() % 12) - 4);
        char buf[64];
        // Up to 18 decimals: the longest text, a negative seven-digit number in %f form, takes 27
        // characters and fits the buffer.
        std::snprintf(buf, sizeof buf, forms[next() % 4], int(next() % 19), v);
        fields.push_back(buf);
        text += "0 0 0 " + fields.back() + "\n";
    }
    // A file instead of a pipe: this much text could fill a pipe, and the write would then wait
    // for a reader that only starts afterwards.
    std::FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    // read_field works on the descriptor, past the stdio buffer, so the text must be flushed and
    // the file position set back to the start.
    std::fflush(f);
    std::rewind(f);
    std::vector<double> data(count), lon(count), lat(1);
    // With count longitudes, one latitude and one time step, record n lands in data[n].
    const ReadResult r =
        geomodes::read_field(fileno(f), count, 1, 1, data.data(), lon.data(), lat.data());
    std::fclose(f);
    ASSERT_EQ(r.fault, ReadFault::none) << geomodes::describe_read_fault(r, "in");
    for (int n = 0; n < count; ++n) {
        const double want = std::strtod(fields[n].c_str(), nullptr);
        // The reader stores 0 for values below -100, so these cannot be compared.
        if (want < -100.0) continue;
        // Comparing the bytes also tells -0.0 from 0.0, which == would not.
        EXPECT_EQ(std::memcmp(&data[n], &want, sizeof want), 0) << fields[n];
    }
}

} // namespace
