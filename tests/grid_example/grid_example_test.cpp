// grid_example run in a scratch directory; its file read back through the
// netCDF library.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace {

namespace fs = std::filesystem;
using geomodes::testing::Outcome;

// Compared as a whole with the captured output, so one extra line or a changed space fails a test.
// The first line is expected on a failed run too, followed there by the error text.
const char* const success = "NX = 65, NY = 65\n"
                            "*** SUCCESS writing example file simple_xy.nc!\n";

// Each test works in its own new directory. The program runs with that directory as its working
// folder, so the file it creates by relative name lands where file() looks, and TearDown removes
// everything together.
class GridExample : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "grid_example.XXXXXX").string();
        // mkdtemp replaces the X's inside pattern itself, so dir can be set only after the call
        // has succeeded.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    Outcome run() const { return geomodes::testing::run_program({GRID_EXAMPLE, dir}); }
    std::string file() const { return (dir / "simple_xy.nc").string(); }

    fs::path dir;
};

// The outline of the square (16,16)-(48,48): points 16 steps from the
// centre in the maximum norm.
float expected(int x, int y) {
    // For example, (16,30) gives max(16,2) = 16 and so 0, while (30,30) gives 2 and (10,32) gives
    // 22, both 255.
    return std::max(std::abs(x - 32), std::abs(y - 32)) == 16 ? 0.0f : 255.0f;
}

// The whole file: layout, no attributes, classic format, the pattern.
void check_file(const std::string& path) {
    int ncid = -1;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    // The start values differ from every expected answer, so an inquiry that stores nothing cannot
    // pass. unlimited starts at -2 because -1 is the answer for no unlimited dimension.
    int format = -1, ndims = -1, nvars = -1, ngatts = -1, unlimited = -2;
    EXPECT_EQ(nc_inq_format(ncid, &format), NC_NOERR);
    EXPECT_EQ(format, NC_FORMAT_CLASSIC);
    EXPECT_EQ(nc_inq(ncid, &ndims, &nvars, &ngatts, &unlimited), NC_NOERR);
    EXPECT_EQ(ndims, 2);
    EXPECT_EQ(nvars, 1);
    EXPECT_EQ(ngatts, 0);
    EXPECT_EQ(unlimited, -1);
    const char* names[] = {"x", "y"};
    for (int d = 0; d < 2; ++d) {
        char name[NC_MAX_NAME + 1] = {};
        size_t len = 0;
        EXPECT_EQ(nc_inq_dim(ncid, d, name, &len), NC_NOERR);
        EXPECT_STREQ(name, names[d]);
        EXPECT_EQ(len, 65u);
    }
    char name[NC_MAX_NAME + 1] = {};
    nc_type type = NC_NAT;
    int vdims[NC_MAX_VAR_DIMS] = {}, vndims = -1, natts = -1;
    EXPECT_EQ(nc_inq_var(ncid, 0, name, &type, &vndims, vdims, &natts), NC_NOERR);
    EXPECT_STREQ(name, "data");
    EXPECT_EQ(type, NC_FLOAT);
    ASSERT_EQ(vndims, 2);
    // The pattern is symmetric in x and y, so swapped axes would not show in the values; the order
    // of the dimension ids is what pins them.
    EXPECT_EQ(vdims[0], 0);
    EXPECT_EQ(vdims[1], 1);
    EXPECT_EQ(natts, 0);

    // values[x][y], y fastest as in the file.
    std::vector<float> values(65 * 65, -1.0f);
    ASSERT_EQ(nc_get_var_float(ncid, 0, values.data()), NC_NOERR);
    EXPECT_EQ(nc_close(ncid), NC_NOERR);
    auto v = [&](int x, int y) { return values[x * 65 + y]; };

    int zeros = 0;
    for (int x = 0; x < 65; ++x)
        for (int y = 0; y < 65; ++y) {
            EXPECT_EQ(v(x, y), expected(x, y)) << "x " << x << " y " << y;
            EXPECT_EQ(v(x, y), v(y, x));
            zeros += v(x, y) == 0.0f;
        }
    // Four sides of 33 points share four corners: 4 * 33 - 4 = 128.
    EXPECT_EQ(zeros, 128);
    for (int y = 0; y < 65; ++y) {
        EXPECT_EQ(v(0, y), 255.0f);
        // Row 16 runs along one side of the square, while row 30 only crosses two sides, at 16 and
        // 48.
        EXPECT_EQ(v(16, y), y >= 16 && y <= 48 ? 0.0f : 255.0f) << y;
        EXPECT_EQ(v(30, y), y == 16 || y == 48 ? 0.0f : 255.0f) << y;
    }
    EXPECT_EQ(v(32, 32), 255.0f);
}

TEST_F(GridExample, WritesThePatternAndReportsTwoLines) {
    const Outcome r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success);
    EXPECT_EQ(r.err, "");
    check_file(file());
}

TEST_F(GridExample, ReplacesAnExistingFile) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // program starts.
    std::ofstream(file()) << "not a netCDF file\n";
    Outcome r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, success);
    check_file(file());
    // This time the file being replaced is a valid netCDF file.
    r = run();
    EXPECT_EQ(r.status, 0);
    check_file(file());
}

// A directory in the file's place: creating fails even for root.
TEST_F(GridExample, CreateFailureReportsTheLibraryTextAndExits2) {
    fs::create_directory(file());
    int ncid = -1;
    // The test makes the same failing call itself, so the expected text follows whatever status
    // the library gives here.
    const int status = nc_create(file().c_str(), NC_CLOBBER, &ncid);
    ASSERT_NE(status, NC_NOERR) << "the directory did not block the file";

    const Outcome r = run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, std::string("NX = 65, NY = 65\nError: ") + nc_strerror(status) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_directory(file()));
}

} // namespace
