// The netCDF writing procedures, each run in a child process since every
// failure ends the process; files read back through the netCDF library.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "eof_test/ncdf.hpp"
#include "support/child.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;

using geomodes::testing::body_returned;
using geomodes::testing::Outcome;
using geomodes::testing::padded;
using geomodes::testing::run_captured;

// The length is asked for first because a netCDF text attribute is stored with a length and need
// not end in a zero byte. The string gets exactly that size, so blanks stored at the end of an
// attribute would make the comparison fail.
std::string text_att(int ncid, int varid, const char* name) {
    std::size_t len = 0;
    EXPECT_EQ(nc_inq_attlen(ncid, varid, name, &len), NC_NOERR) << name;
    std::string s(len, '\0');
    EXPECT_EQ(nc_get_att_text(ncid, varid, name, s.data()), NC_NOERR) << name;
    return s;
}

// Each test gets its own folder and makes it the current one, so the bare file names in the tests
// land there. Process id plus test name keep test processes running side by side apart.
class Writers : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("ncdf_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have left files behind, and a leftover
        // missing.nc would spoil the test that needs it absent.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Step out first: otherwise the process would be left standing in a removed folder.
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(dir_);
    }
    // A small 2-D file: coordinates "mode" (3) and "time" (2).
    static void write_small(const std::string& fname) {
        static const float mode[3] = {1, 2, 3}, time[2] = {10, 20};
        static const float field[6] = {1, 2, 3, 4, 5, 6};
        // The long name goes in padded, yet CreateReplacesAnExistingFile expects the bare
        // "Timeseries" back, so the writer has to drop the padding.
        geomodes::wr_ncdf_2d(fname, mode, time, 3, 2, field, "eof", padded("Timeseries", 255), "-",
                             "mode", "time", -99.0f);
    }
    fs::path dir_;
};

TEST_F(Writers, CreateReplacesAnExistingFile) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // child starts.
    std::ofstream("small.nc") << "not a netCDF file";
    const std::string fname = padded("small.nc");
    const Outcome run = run_captured([&] { write_small(fname); });
    // body_returned shows that the writer came back; a failure inside it would have ended the
    // child with status 1.
    ASSERT_EQ(run.status, body_returned);
    EXPECT_EQ(run.out, "    Writing netCDF file: " + fname + "...\n" +
                           "    Completed writing file " + fname + "\n");

    int ncid = 0, format = 0, ndims = 0, nvars = 0, varid = 0;
    // Opened by the bare name, although the writer was given the padded one.
    ASSERT_EQ(nc_open("small.nc", NC_NOWRITE, &ncid), NC_NOERR);
    nc_inq_format(ncid, &format);
    EXPECT_EQ(format, NC_FORMAT_CLASSIC);
    nc_inq(ncid, &ndims, &nvars, nullptr, nullptr);
    EXPECT_EQ(ndims, 2);
    // The two coordinate variables and "eof".
    EXPECT_EQ(nvars, 3);
    // Labels by position: the first coordinate is "Longitude" whatever its name.
    ASSERT_EQ(nc_inq_varid(ncid, "mode", &varid), NC_NOERR);
    EXPECT_EQ(text_att(ncid, varid, "long_name"), "Longitude");
    EXPECT_EQ(text_att(ncid, varid, "units"), "degree_east");
    ASSERT_EQ(nc_inq_varid(ncid, "eof", &varid), NC_NOERR);
    EXPECT_EQ(text_att(ncid, varid, "long_name"), "Timeseries");
    float values[6] = {};
    ASSERT_EQ(nc_get_var_float(ncid, varid, values), NC_NOERR);
    // The values come back in the order they had in memory, 1 to 6, with "mode" running fastest.
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(values[n], float(n + 1));
    nc_close(ncid);
}

TEST_F(Writers, AppendToMissingFileStopsWithTheLibraryText) {
    const std::string fname = padded("missing.nc");
    const Outcome run = run_captured([&] {
        const float v[3] = {1, 2, 3};
        geomodes::wr_ncdf_1d_apd(fname, v, "eigen", 3, "Eigen values", "-", "mode", -99.0f);
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "    Writing append to netCDF file: " + fname + "...\n No such file or directory\n");
    // An append must not create the file it fails to find.
    EXPECT_FALSE(fs::exists("missing.nc"));
}

TEST_F(Writers, AppendingTheSameNameTwiceStopsAtTheSecondDefinition) {
    const std::string fname = padded("twice.nc");
    // All three calls share one child. The last one ends it, so status 1 instead of body_returned
    // is the expected result.
    const Outcome run = run_captured([&] {
        write_small(fname);
        const float first[3] = {7, 8, 9}, second[3] = {0, 0, 0};
        geomodes::wr_ncdf_1d_apd(fname, first, "eigen", 3, "Eigen values", "-", "mode", -99.0f);
        geomodes::wr_ncdf_1d_apd(fname, second, "eigen", 3, "Eigen values", "-", "mode", -99.0f);
    });
    EXPECT_EQ(run.status, 1);
    const std::string start = "    Writing append to netCDF file: " + fname + "...\n";
    const std::string tail = start + " NetCDF: String match to name in use\n";
    // Without this check a shorter output would wrap the unsigned subtraction below, and substr
    // would throw.
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    // This line can only come from the first append: the output ends with the second one's error,
    // and write_small words its closing line differently.
    EXPECT_NE(run.out.find("    Completed writing append to file " + fname + "\n"),
              std::string::npos);

    int ncid = 0, varid = 0, nvars = 0;
    ASSERT_EQ(nc_open("twice.nc", NC_NOWRITE, &ncid), NC_NOERR);
    nc_inq_nvars(ncid, &nvars);
    // Three variables from write_small plus one "eigen".
    EXPECT_EQ(nvars, 4);
    ASSERT_EQ(nc_inq_varid(ncid, "eigen", &varid), NC_NOERR);
    float values[3] = {};
    ASSERT_EQ(nc_get_var_float(ncid, varid, values), NC_NOERR);
    // 7 and 9 are the first append's values; zeros here would mean that the second had overwritten
    // them.
    EXPECT_EQ(values[0], 7.0f);
    EXPECT_EQ(values[2], 9.0f);
    float missing = 0;
    ASSERT_EQ(nc_get_att_float(ncid, varid, "missing_value", &missing), NC_NOERR);
    EXPECT_EQ(missing, -99.0f);
    nc_close(ncid);
}

} // namespace
