// netCDF failures at each step of the writing procedures: the create, the
// definition of a dimension or variable whose name is taken, the look-up of
// a dimension an append needs. Each run happens in a child process, since a
// failure ends the process: exit status 1, the start line, the library's
// text as one console line, nothing after it, and the files left as the
// library left them.
//
// What the library (netCDF-C, classic format) leaves, as observed:
// - a create that fails on the name leaves whatever occupies it untouched;
// - a created file whose definitions fail is only the 32 zero bytes the
//   library reserves at create: the header is written when define mode is
//   left or the file closed, and the stop does neither. It is not a
//   readable netCDF file;
// - an append that fails in define mode leaves the file byte for byte as it
//   was: the header held in memory is never written back.
#include <grp.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "eof_test/ncdf.hpp"
#include "eof_test/run_sizes.hpp"
#include "eof_test/write_eof_pca.hpp"
#include "support/child.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int run_failure_status = 1;
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

using geomodes::testing::padded;

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Root ignores file permissions: the child gives them up first, so that a
// read-only file refuses it as it would any user.
void become_nobody() {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(125);
    // Changing identity clears the dumpable flag, which the leak checker of
    // the sanitizer build needs to inspect its own process at exit.
    prctl(PR_SET_DUMPABLE, 1);
}

// The writer runs in a child (its failures end the process), as nobody
// when asked.
template <class Body> geomodes::testing::Outcome in_child(bool drop_privileges, Body body) {
    return geomodes::testing::run_captured([&] {
        if (drop_privileges) become_nobody();
        body();
    });
}

// A fresh folder per test, open to every user (the child may run as nobody).
class FaultDir : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string("ncdf_faults_") + std::to_string(getpid()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = fs::temp_directory_path() / name;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::all);
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

// ---- The procedures' calls, on small fields -------------------------------

const float c1[3] = {100, 110, 120}, c2[2] = {-5, 5}, c3[2] = {1, 2};
const float field[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void create_3d(const std::string& f, const char* d1, const char* d2, const char* d3,
               const char* var) {
    geomodes::wr_ncdf_3d(f, c1, c2, c3, 3, 2, 2, field, var, "hours since 2010-08-01 ",
                         "Spatial distribution", "-", d1, d2, d3, -99.0f);
}

void create_2d(const std::string& f, const char* d1, const char* d2, const char* var) {
    geomodes::wr_ncdf_2d(f, c1, c2, 3, 2, field, var, "Timeseries", "-", d1, d2, -99.0f);
}

void append_1d(const std::string& f, const char* var, const char* dim) {
    geomodes::wr_ncdf_1d_apd(f, field, var, 3, "Eigen values", "-", dim, -99.0f);
}

void append_2d(const std::string& f, const char* var, const char* d1, const char* d2) {
    geomodes::wr_ncdf_2d_apd(f, field, var, 3, 2, "gpi mean", "-", d1, d2, -99.0f);
}

// ---- The file occupying the name before the call --------------------------

// An earlier file written straight through the library: dimensions "mode"
// (3) and "time" (2), their coordinates and "eof"(time, mode).
const float earlier_mode[3] = {1, 2, 3}, earlier_time[2] = {10, 20};
const float earlier_eof[6] = {0.5f, -1.5f, 2.5f, 3.5f, -4.5f, 5.5f};

void write_earlier_nc(const fs::path& file) {
    int ncid = 0, dims[2] = {}, vm = 0, vt = 0, ve = 0;
    ASSERT_EQ(nc_create(file.c_str(), NC_CLOBBER, &ncid), NC_NOERR);
    nc_def_dim(ncid, "mode", 3, &dims[1]);
    nc_def_dim(ncid, "time", 2, &dims[0]);
    nc_def_var(ncid, "mode", NC_FLOAT, 1, &dims[1], &vm);
    nc_def_var(ncid, "time", NC_FLOAT, 1, &dims[0], &vt);
    nc_def_var(ncid, "eof", NC_FLOAT, 2, dims, &ve);
    ASSERT_EQ(nc_enddef(ncid), NC_NOERR);
    nc_put_var_float(ncid, vm, earlier_mode);
    nc_put_var_float(ncid, vt, earlier_time);
    nc_put_var_float(ncid, ve, earlier_eof);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

template <std::size_t N> void expect_var(int ncid, const char* name, const float (&want)[N]) {
    int varid = 0;
    ASSERT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR) << name;
    float got[N] = {};
    ASSERT_EQ(nc_get_var_float(ncid, varid, got), NC_NOERR) << name;
    for (std::size_t n = 0; n < N; ++n)
        EXPECT_EQ(got[n], want[n]) << name << " " << n;
}

void expect_earlier_nc(const fs::path& file) {
    int ncid = 0, ndims = 0, nvars = 0;
    ASSERT_EQ(nc_open(file.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    nc_inq(ncid, &ndims, &nvars, nullptr, nullptr);
    EXPECT_EQ(ndims, 2);
    EXPECT_EQ(nvars, 3);
    expect_var(ncid, "mode", earlier_mode);
    expect_var(ncid, "time", earlier_time);
    expect_var(ncid, "eof", earlier_eof);
    nc_close(ncid);
}

enum class Before {
    nothing,
    directory,     // an empty folder
    readonly_text, // a read-only file that is no netCDF file
    earlier_nc,    // write_earlier_nc
    readonly_nc,   // write_earlier_nc, then made read-only
};

enum class Left {
    folder,       // the folder, still empty
    same_bytes,   // the earlier file byte for byte (and readable, if netCDF)
    header_never, // created, but never given its header: not a netCDF file
};

struct FaultCase {
    const char* name;
    Before before;
    bool append; // which start line
    void (*call)(const std::string& fname);
    int nc_status; // the status of the failing call
    const char* text;
    Left left;
};

const FaultCase fault_cases[] = {
    // nc_create
    {"Create3dOnFolder", Before::directory, false,
     [](const std::string& f) { create_3d(f, "lon", "lat", "mode", "pca"); }, EISDIR,
     "Is a directory", Left::folder},
    {"Create2dOnFolder", Before::directory, false,
     [](const std::string& f) { create_2d(f, "mode", "time", "eof"); }, EISDIR, "Is a directory",
     Left::folder},
    {"Create3dOnReadOnlyFile", Before::readonly_text, false,
     [](const std::string& f) { create_3d(f, "lon", "lat", "mode", "pca"); }, EACCES,
     "Permission denied", Left::same_bytes},
    {"Create2dOnReadOnlyFile", Before::readonly_text, false,
     [](const std::string& f) { create_2d(f, "mode", "time", "eof"); }, EACCES, "Permission denied",
     Left::same_bytes},
    // nc_def_dim: the third dimension's name is the first's
    {"Create3dSameDimensionNames", Before::nothing, false,
     [](const std::string& f) { create_3d(f, "lon", "lat", "lon", "pca"); }, NC_ENAMEINUSE,
     "NetCDF: String match to name in use", Left::header_never},
    {"Create2dSameDimensionNames", Before::nothing, false,
     [](const std::string& f) { create_2d(f, "mode", "mode", "eof"); }, NC_ENAMEINUSE,
     "NetCDF: String match to name in use", Left::header_never},
    // nc_def_var of the field: its name is a coordinate variable's
    {"Create3dFieldNamedLikeADimension", Before::nothing, false,
     [](const std::string& f) { create_3d(f, "lon", "lat", "mode", "lat"); }, NC_ENAMEINUSE,
     "NetCDF: String match to name in use", Left::header_never},
    {"Create2dFieldNamedLikeADimension", Before::nothing, false,
     [](const std::string& f) { create_2d(f, "mode", "time", "time"); }, NC_ENAMEINUSE,
     "NetCDF: String match to name in use", Left::header_never},
    // nc_open for writing
    {"Append2dToReadOnlyFile", Before::readonly_nc, true,
     [](const std::string& f) { append_2d(f, "mean", "mode", "time"); }, EACCES,
     "Permission denied", Left::same_bytes},
    // nc_def_var after nc_redef: the name is already in the file
    {"Append1dNameInFile", Before::earlier_nc, true,
     [](const std::string& f) { append_1d(f, "eof", "mode"); }, NC_ENAMEINUSE,
     "NetCDF: String match to name in use", Left::same_bytes},
    {"Append2dNameInFile", Before::earlier_nc, true,
     [](const std::string& f) { append_2d(f, "mode", "mode", "time"); }, NC_ENAMEINUSE,
     "NetCDF: String match to name in use", Left::same_bytes},
    // nc_inq_dimid
    {"Append1dUnknownDimension", Before::earlier_nc, true,
     [](const std::string& f) { append_1d(f, "eigen", "lev"); }, NC_EBADDIM,
     "NetCDF: Invalid dimension ID or name", Left::same_bytes},
    {"Append2dFirstDimensionUnknown", Before::earlier_nc, true,
     [](const std::string& f) { append_2d(f, "mean", "lev", "time"); }, NC_EBADDIM,
     "NetCDF: Invalid dimension ID or name", Left::same_bytes},
    {"Append2dSecondDimensionUnknown", Before::earlier_nc, true,
     [](const std::string& f) { append_2d(f, "mean", "mode", "lev"); }, NC_EBADDIM,
     "NetCDF: Invalid dimension ID or name", Left::same_bytes},
};

class WriterFault : public FaultDir, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WriterFault, StatusOneLibraryTextLastFilesAsLeft) {
    const FaultCase& c = GetParam();
    // The table's texts are the library's own, short and without trailing blanks.
    ASSERT_EQ(std::string(nc_strerror(c.nc_status)), c.text);

    const fs::path file = dir_ / "f.nc";
    switch (c.before) {
    case Before::nothing:
        break;
    case Before::directory:
        fs::create_directory(file);
        break;
    case Before::readonly_text:
        std::ofstream(file, std::ios::binary) << "earlier content\n";
        break;
    case Before::earlier_nc:
    case Before::readonly_nc:
        write_earlier_nc(file);
        break;
    }
    const bool read_only = c.before == Before::readonly_text || c.before == Before::readonly_nc;
    if (read_only)
        fs::permissions(file,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = fs::is_regular_file(file) ? bytes_of(file) : "";

    const std::string fname = padded("f.nc");
    const geomodes::testing::Outcome run = in_child(read_only, [&] { c.call(fname); });

    EXPECT_EQ(run.status, run_failure_status);
    const std::string start = c.append ? "    Writing append to netCDF file: " + fname + "...\n"
                                       : "    Writing netCDF file: " + fname + "...\n";
    EXPECT_EQ(run.out, start + " " + c.text + "\n");
    EXPECT_EQ(run.err, "");

    switch (c.left) {
    case Left::folder:
        EXPECT_TRUE(fs::is_directory(file));
        EXPECT_TRUE(fs::is_empty(file));
        break;
    case Left::same_bytes:
        EXPECT_EQ(bytes_of(file), before);
        if (c.before == Before::earlier_nc || c.before == Before::readonly_nc)
            expect_earlier_nc(file);
        break;
    case Left::header_never: {
        ASSERT_TRUE(fs::is_regular_file(file));
        int ncid = 0;
        EXPECT_EQ(nc_open(file.c_str(), NC_NOWRITE, &ncid), NC_ENOTNC);
        const std::string left = bytes_of(file);
        EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos) << "size " << left.size();
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, WriterFault, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The result writer, on a small run, when the time-series file cannot be
// created: the pattern file, written before, is complete and readable.
using ResultWriter = FaultDir;

TEST_F(ResultWriter, TimeSeriesNameTakenLeavesPatternFileComplete) {
    constexpr int nlon = 3, nlat = 2, nt = 4, nx = nlon * nlat;
    constexpr int nmodes = geomodes::run_sizes::nmodes; // the writer's fixed count
    std::vector<double> eigenvectors(nx * nmodes), princomp(nt * nmodes);
    for (std::size_t n = 0; n < eigenvectors.size(); ++n)
        eigenvectors[n] = 0.25 * double(n);
    double eigenvalues[nmodes], variance[nmodes], cumvariance[nmodes];
    float cumvar_want[nmodes], mean_want[nx];
    for (int k = 0; k < nmodes; ++k) {
        eigenvalues[k] = 100.0 - k;
        variance[k] = 5.0 + k;
        cumvariance[k] = 5.0 * (k + 1) + 0.125;
        cumvar_want[k] = float(5 * (k + 1)) + 0.125f;
    }
    for (int p = 0; p < nx; ++p)
        mean_want[p] = 0.5f * float(p) - 1.0f;
    const float xlon[nlon] = {100, 102, 104}, xlat[nlat] = {-1, 1}, xtime[nt] = {1, 2, 3, 4};
    const geomodes::EofRun eof_run{
        nlon,        nlat,     nt,          eigenvectors.data(), xlon, xlat, mean_want,
        eigenvalues, variance, cumvariance, princomp.data(),     xtime};

    fs::create_directory(dir_ / "ts.nc");
    const std::string f = padded("pattern.nc"), f1 = padded("ts.nc");
    const geomodes::testing::Outcome run =
        in_child(false, [&] { geomodes::write_eof_pca(f, f1, eof_run); });

    EXPECT_EQ(run.status, run_failure_status);
    const std::string tail = "    Completed writing append to file " + f + "\n" +
                             "    Writing netCDF file: " + f1 + "...\n Is a directory\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    EXPECT_TRUE(fs::is_empty(dir_ / "ts.nc"));

    int ncid = 0, nvars = 0;
    ASSERT_EQ(nc_open((dir_ / "pattern.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    nc_inq_nvars(ncid, &nvars);
    EXPECT_EQ(nvars, 8); // lon, lat, mode, pca, mean, eigen, vari, cumvar
    expect_var(ncid, "lon", xlon);
    expect_var(ncid, "mean", mean_want);
    expect_var(ncid, "cumvar", cumvar_want);
    nc_close(ncid);
}

} // namespace
