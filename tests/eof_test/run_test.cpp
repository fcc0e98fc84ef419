// eof_test run as a program on the generated sample, each run in a fresh
// temporary folder: the whole run with the pauses answered by signal 15,
// the pause on a pseudo-terminal, and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "eof/eof.h"
#include "eof_test/run_sizes.hpp"
#include "support/child.hpp"
#include "support/terminal.hpp"
#include "support/text.hpp"
#include "tools/sst_sample.hpp"

namespace {

namespace fs = std::filesystem;
namespace sample = geomodes::sample;

using geomodes::run_sizes::nlat, geomodes::run_sizes::nlon, geomodes::run_sizes::nmodes,
    geomodes::run_sizes::nt, geomodes::run_sizes::nx;
const char* const sample_name = "pacific_sst_test_data.txt";
const char* const kill_text = "To continue from background, execute 'kill -15 ";

using geomodes::testing::count_of;
using geomodes::testing::lines_of;
using geomodes::testing::Outcome;
using geomodes::testing::padded;
using geomodes::testing::Program;

// A fresh folder under the system's temporary folder, removed at the end.
struct RunDir {
    fs::path path;
    explicit RunDir(const std::string& name) {
        path =
            fs::temp_directory_path() / ("eof_test_run_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~RunDir() { fs::remove_all(path); }
    bool has(const char* file) const { return fs::exists(path / file); }
};

// The folder of the LAPACK library mapped into process pid; empty if none.
fs::path lapack_folder(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("/liblapack.so", at) != std::string::npos)
            return fs::path(line.substr(at)).parent_path();
    }
    return {};
}

// Runs eof_test in dir with standard input from /dev/null (so the pauses
// wait for signal 15) and answers each instruction line by signal 15.
// address_limit, when not 0, caps the program's address space. lapack, when
// given, receives the folder of the LAPACK library the program uses.
Outcome run_with_signals(const fs::path& dir, rlim_t address_limit = 0,
                         fs::path* lapack = nullptr) {
    int signalled = 0;
    const auto answer = [&](const std::string& out, pid_t pid) {
        // The signal follows the line's arrival at once: nothing in between.
        for (const int seen = count_of(out, kill_text); signalled < seen; ++signalled)
            kill(pid, SIGTERM);
        // Still alive after the first signal: it waits at the next pause.
        if (lapack != nullptr && signalled == 1 && lapack->empty()) *lapack = lapack_folder(pid);
    };
    const Outcome run = geomodes::testing::run_program({EOF_TEST_BIN, dir, address_limit}, answer);
    EXPECT_FALSE(run.timed_out) << "eof_test did not finish in time";
    return run;
}

// Runs eof_test in dir on a pseudo-terminal and types answers[n] at the
// (n+1)-th prompt.
Outcome run_on_terminal(const fs::path& dir, const std::vector<std::string>& answers) {
    return geomodes::testing::run_on_terminal({EOF_TEST_BIN, dir}, "PAUSE prompt> ", answers);
}

// The sample, made once by the generator, and its values read here with a
// reader of the test's own (one record a line, as the generator writes).
struct Sample {
    fs::path dir, file;
    std::vector<double> data = std::vector<double>(std::size_t(nx) * nt);
    std::vector<std::string> lines;
};

const Sample& the_sample() {
    static const Sample s = [] {
        Sample s;
        s.dir = fs::temp_directory_path() / ("eof_test_sample_" + std::to_string(getpid()));
        fs::create_directories(s.dir);
        s.file = s.dir / sample_name;
        const std::string cmd = std::string(MAKE_SST_SAMPLE_BIN) + " " + s.file.string();
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::ifstream in(s.file);
        for (std::string line; std::getline(in, line);)
            s.lines.push_back(line);
        for (std::size_t r = 0; r < s.lines.size() && r < s.data.size(); ++r) {
            std::string line = s.lines[r];
            for (char& c : line)
                if (c == ',') c = ' ';
            double lon, lat, third, v;
            std::istringstream(line) >> lon >> lat >> third >> v;
            s.data[r] = v < -100.0 ? 0.0 : v;
        }
        return s;
    }();
    return s;
}

// Removes the sample's folder when the tests of this process are done.
class SampleCleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        fs::remove_all(fs::temp_directory_path() / ("eof_test_sample_" + std::to_string(getpid())));
    }
};
[[maybe_unused]] ::testing::Environment* const sample_cleanup =
    ::testing::AddGlobalTestEnvironment(new SampleCleanup);

void put_sample(const RunDir& dir) {
    fs::create_hard_link(the_sample().file, dir.path / sample_name);
}

// ---------------------------------------------------------------------------
// The whole run, once, with standard input not a terminal.

struct Solver {
    std::vector<double> eigenvalues = std::vector<double>(nmodes),
                        eigenvectors = std::vector<double>(std::size_t(nx) * nmodes),
                        princomp = std::vector<double>(nt * nmodes),
                        variance = std::vector<double>(nmodes),
                        cumvariance = std::vector<double>(nmodes);
};

class WholeRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new RunDir("whole");
        put_sample(*dir_);
        run_ = new Outcome(run_with_signals(dir_->path));

        // The solver's arrays for the same data, to check what the writer stored.
        solver_ = new Solver;
        std::vector<double> data = the_sample().data;
        std::vector<double> spacked(435), evals(29), evecs(29 * 14), rlawork(232),
            tentpcs(std::size_t(nx) * nmodes), weights(nx, 1.0);
        std::vector<int> ilawork(145), ifail(29);
        const int n_x = nx, n_t = nt, nm = nmodes, icovcor = 0, imin = 29, imax = nx;
        deof_(data.data(), &n_x, &n_t, &nm, &icovcor, solver_->eigenvalues.data(),
              solver_->eigenvectors.data(), solver_->princomp.data(), solver_->variance.data(),
              solver_->cumvariance.data(), &imin, &imax, spacked.data(), evals.data(), evecs.data(),
              rlawork.data(), ilawork.data(), ifail.data(), tentpcs.data(), weights.data());
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete run_;
        delete solver_;
    }
    static RunDir* dir_;
    static Outcome* run_;
    static Solver* solver_;
};
RunDir* WholeRun::dir_ = nullptr;
Outcome* WholeRun::run_ = nullptr;
Solver* WholeRun::solver_ = nullptr;

// Index of the first line equal to text at or after from; fails if none.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& text,
                      std::size_t from = 0) {
    for (std::size_t n = from; n < lines.size(); ++n)
        if (lines[n] == text) return n;
    ADD_FAILURE() << "no line \"" << text << "\"";
    return lines.size();
}

TEST_F(WholeRun, EndsNormallyWithTheReportAndWriterLines) {
    ASSERT_EQ(run_->status, 0) << run_->err;
    EXPECT_EQ(run_->err, "");
    const auto lines = lines_of(run_->out);
    ASSERT_GT(lines.size(), 60u);
    EXPECT_EQ(lines[0], " reading data");

    // Each pause: banner ending in PAUSE, then the prompt with the
    // instruction right after it on the same line.
    const std::string pause_line =
        "PAUSE prompt> " + std::string(kill_text) + std::to_string(run_->pid) + "'";
    const std::size_t g = find_line(lines, "  FT x F =");
    const std::size_t h = find_line(lines, "  AT x A = L ??", g);
    const std::size_t s = find_line(lines, "  FT x XT x X x F = L - Diag - hope:", h);
    ASSERT_EQ(lines.size(), s + 30);            // SS block, pause, twelve writer lines
    EXPECT_EQ(lines[s + 1], " XT x X = SS ??"); // no matrix between them
    for (std::size_t first : {g + 1, h + 1, s + 2}) {
        for (std::size_t n = first; n < first + 14; ++n)
            EXPECT_EQ(lines[n].size(), 112u) << n;
        const std::string& banner = lines[first + 14];
        EXPECT_EQ(banner.substr(banner.size() - 5), "PAUSE");
        EXPECT_EQ(lines[first + 15], pause_line);
    }
    EXPECT_EQ(h, g + 17);

    // G: orthonormal patterns.
    for (int c = 0; c < 14; ++c)
        for (int r = 0; r < 14; ++r) {
            const std::string field = lines[g + 1 + c].substr(8 * r, 8);
            if (r == c)
                EXPECT_EQ(field, "   1.000");
            else
                EXPECT_TRUE(field == "   0.000" || field == "  -0.000") << field;
        }
    // H row by row, and the SS block, against sums formed here in long double.
    const auto& data = the_sample().data;
    for (int r = 0; r < 14; ++r)
        for (int c = 0; c < 14; ++c) {
            long double hh = 0, ss = 0;
            for (int t = 0; t < nt; ++t) {
                hh += (long double)solver_->princomp[t + nt * r] * solver_->princomp[t + nt * c];
                ss += (long double)data[r + std::size_t(nx) * t] * data[c + std::size_t(nx) * t];
            }
            const std::string hf = lines[h + 1 + r].substr(8 * c, 8);
            if (std::fabs((double)hh) >= 999999.95)
                EXPECT_EQ(hf, "********");
            else
                EXPECT_NEAR(std::stod(hf), (double)hh, 0.051) << r << "," << c;
            // Line c of the block holds column c of SS.
            const std::string sf = lines[s + 2 + c].substr(8 * r, 8);
            EXPECT_NEAR(std::stod(sf), (double)ss, 0.051) << r << "," << c;
        }

    // The writer's twelve lines end the output.
    const std::string f = padded("pca_eigen_test.nc"), f1 = padded("eof_timeseries_test.nc");
    std::vector<std::string> tail = {"    Writing netCDF file: " + f + "...",
                                     "    Completed writing file " + f};
    for (int n = 0; n < 4; ++n) {
        tail.push_back("    Writing append to netCDF file: " + f + "...");
        tail.push_back("    Completed writing append to file " + f);
    }
    tail.push_back("    Writing netCDF file: " + f1 + "...");
    tail.push_back("    Completed writing file " + f1);
    const std::vector<std::string> last(lines.begin() + std::ptrdiff_t(s) + 18, lines.end());
    EXPECT_EQ(last, tail);
}

// Every attribute of a variable, in order, as name=value texts.
std::vector<std::string> attributes(int ncid, int varid) {
    int natts = 0;
    nc_inq_varnatts(ncid, varid, &natts);
    std::vector<std::string> out;
    for (int a = 0; a < natts; ++a) {
        char name[NC_MAX_NAME + 1] = {};
        nc_inq_attname(ncid, varid, a, name);
        nc_type type;
        std::size_t len = 0;
        nc_inq_att(ncid, varid, name, &type, &len);
        std::string value;
        if (type == NC_CHAR) {
            value.resize(len);
            nc_get_att_text(ncid, varid, name, value.data());
            value = "\"" + value + "\"";
        } else if (type == NC_FLOAT && len == 1) {
            float v = 0;
            nc_get_att_float(ncid, varid, name, &v);
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08X", bits);
            value = std::string("float:") + hex;
        } else {
            value = "type " + std::to_string(type) + " len " + std::to_string(len);
        }
        out.push_back(std::string(name) + "=" + value);
    }
    return out;
}

struct VarLayout {
    std::string name;
    std::vector<std::string> dims;
    std::vector<std::string> atts;
};

// Checks the file's format, dimensions, variables and attributes; returns its id.
int check_layout(const fs::path& file, const std::vector<std::pair<std::string, int>>& dims,
                 const std::vector<VarLayout>& vars) {
    int ncid = -1, format = 0, ndims = 0, nvars = 0, ngatts = 0, unlimited = 0;
    EXPECT_EQ(nc_open(file.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << file;
    if (ncid < 0) return ncid;
    nc_inq_format(ncid, &format);
    EXPECT_EQ(format, NC_FORMAT_CLASSIC);
    nc_inq(ncid, &ndims, &nvars, &ngatts, &unlimited);
    EXPECT_EQ(ngatts, 0);
    EXPECT_EQ(unlimited, -1);
    EXPECT_EQ(ndims, int(dims.size()));
    for (int d = 0; d < ndims && d < int(dims.size()); ++d) {
        char name[NC_MAX_NAME + 1] = {};
        std::size_t len = 0;
        nc_inq_dim(ncid, d, name, &len);
        EXPECT_EQ(name, dims[d].first);
        EXPECT_EQ(len, std::size_t(dims[d].second));
    }
    EXPECT_EQ(nvars, int(vars.size()));
    for (int v = 0; v < nvars && v < int(vars.size()); ++v) {
        char name[NC_MAX_NAME + 1] = {};
        nc_type type;
        int vdims = 0, dimids[NC_MAX_VAR_DIMS], natts = 0;
        nc_inq_var(ncid, v, name, &type, &vdims, dimids, &natts);
        EXPECT_EQ(name, vars[v].name);
        EXPECT_EQ(type, NC_FLOAT) << name;
        std::vector<std::string> dnames;
        for (int d = 0; d < vdims; ++d) {
            char dn[NC_MAX_NAME + 1] = {};
            nc_inq_dimname(ncid, dimids[d], dn);
            dnames.push_back(dn);
        }
        EXPECT_EQ(dnames, vars[v].dims) << name;
        EXPECT_EQ(attributes(ncid, v), vars[v].atts) << name;
    }
    return ncid;
}

std::vector<float> get_var(int ncid, const char* name, std::size_t count) {
    std::vector<float> v(count);
    int varid = -1;
    EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR) << name;
    EXPECT_EQ(nc_get_var_float(ncid, varid, v.data()), NC_NOERR) << name;
    return v;
}

const std::string missing = "missing_value=float:C2C60000";

TEST_F(WholeRun, PatternFileLayoutAndValues) {
    ASSERT_EQ(run_->status, 0);
    const int ncid = check_layout(
        dir_->path / "pca_eigen_test.nc", {{"lon", 180}, {"lat", 60}, {"mode", nmodes}},
        {{"lon", {"lon"}, {"long_name=\"Longitude\"", "units=\"degree_east\""}},
         {"lat", {"lat"}, {"long_name=\"Latitude\"", "units=\"degree_north\""}},
         {"mode",
          {"mode"},
          {"long_name=\"Time\"", "units=\"hours since 2010-08-01 00:00:00\"",
           "calendar=\"proleptic_gregorian\""}},
         {"pca",
          {"mode", "lat", "lon"},
          {"long_name=\"Spatial distribution of PCAs of GPI\"", "units=\"-\"", missing}},
         {"mean", {"lat", "lon"}, {"long_name=\"gpi mean\"", "units=\"-\"", missing}},
         {"eigen", {"mode"}, {"long_name=\"Eigen values\"", "units=\"-\"", missing}},
         {"vari", {"mode"}, {"long_name=\"Variances\"", "units=\"-\"", missing}},
         {"cumvar", {"mode"}, {"long_name=\"Cumuluted variances\"", "units=\"-\"", missing}}});
    ASSERT_GE(ncid, 0);

    const auto lon = get_var(ncid, "lon", nlon), lat = get_var(ncid, "lat", nlat);
    for (int i = 1; i <= nlon; ++i)
        EXPECT_EQ(lon[i - 1], float(sample::lon(i)));
    for (int j = 1; j <= nlat; ++j)
        EXPECT_EQ(lat[j - 1], float(sample::lat(j)));
    const auto mode = get_var(ncid, "mode", nmodes);
    for (int k = 0; k < nmodes; ++k)
        EXPECT_EQ(mode[k], float(k + 1));
    // File order (mode, lat, lon): lon fastest, so memory order of EIGENVECTORS.
    const auto pca = get_var(ncid, "pca", std::size_t(nx) * nmodes);
    long wrong = 0;
    for (std::size_t n = 0; n < pca.size(); ++n)
        wrong += pca[n] != float(solver_->eigenvectors[n]);
    EXPECT_EQ(wrong, 0);
    for (float m : get_var(ncid, "mean", nx))
        ASSERT_EQ(m, 1.0f);
    const auto eigen = get_var(ncid, "eigen", nmodes), vari = get_var(ncid, "vari", nmodes),
               cumvar = get_var(ncid, "cumvar", nmodes);
    for (int k = 0; k < nmodes; ++k) {
        EXPECT_EQ(eigen[k], float(solver_->eigenvalues[k]));
        EXPECT_EQ(vari[k], float(solver_->variance[k]));
        EXPECT_EQ(cumvar[k], float(solver_->cumvariance[k]));
    }
    nc_close(ncid);
}

TEST_F(WholeRun, TimeSeriesFileLayoutAndValues) {
    ASSERT_EQ(run_->status, 0);
    const int ncid = check_layout(
        dir_->path / "eof_timeseries_test.nc", {{"mode", nmodes}, {"time", 29}},
        {{"mode", {"mode"}, {"long_name=\"Longitude\"", "units=\"degree_east\""}},
         {"time", {"time"}, {"long_name=\"Latitude\"", "units=\"degree_north\""}},
         {"eof", {"time", "mode"}, {"long_name=\"Timeseries of eofs\"", "units=\"-\"", missing}}});
    ASSERT_GE(ncid, 0);
    const auto time = get_var(ncid, "time", nt);
    for (int t = 0; t < nt; ++t)
        EXPECT_EQ(time[t], float(t + 1));
    // Each record of 14 values is one time step.
    const auto eof = get_var(ncid, "eof", std::size_t(nt) * nmodes);
    for (int t = 0; t < nt; ++t)
        for (int k = 0; k < nmodes; ++k)
            EXPECT_EQ(eof[std::size_t(t) * nmodes + k], float(solver_->princomp[t + nt * k]));
    nc_close(ncid);
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = double(a.size());
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sa += a[i];
        sb += b[i];
        saa += a[i] * a[i];
        sbb += b[i] * b[i];
        sab += a[i] * b[i];
    }
    return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

// Read from the files: mode 1 is the climatology (no mean is removed), modes
// 2 to 4 the planted patterns and series, in order.
TEST_F(WholeRun, PlantedModesRecovered) {
    ASSERT_EQ(run_->status, 0);
    int pid = -1, tid = -1;
    ASSERT_EQ(nc_open((dir_->path / "pca_eigen_test.nc").c_str(), NC_NOWRITE, &pid), NC_NOERR);
    ASSERT_EQ(nc_open((dir_->path / "eof_timeseries_test.nc").c_str(), NC_NOWRITE, &tid), NC_NOERR);
    const auto pca = get_var(pid, "pca", std::size_t(nx) * nmodes);
    const auto eof = get_var(tid, "eof", std::size_t(nt) * nmodes);
    nc_close(pid);
    nc_close(tid);

    const sample::Model model = sample::make_model();
    auto ocean_values = [&](int k, const std::function<double(int, int)>& truth) {
        std::vector<double> got, want;
        for (int j = 1; j <= nlat; ++j)
            for (int i = 1; i <= nlon; ++i)
                if (!sample::is_land(i, j)) {
                    const int p = sample::point(i, j) - 1;
                    got.push_back(pca[std::size_t(k - 1) * nx + p]);
                    want.push_back(truth(i, j));
                }
        return correlation(got, want);
    };
    EXPECT_GT(std::fabs(ocean_values(1, [](int, int j) { return sample::climatology(j); })), 0.99);
    for (int k = 1; k <= sample::planted; ++k) {
        const double space = ocean_values(
            k + 1, [&](int i, int j) { return model.pattern[k - 1][sample::point(i, j) - 1]; });
        std::vector<double> pc, series;
        for (int t = 1; t <= nt; ++t) {
            pc.push_back(eof[std::size_t(t - 1) * nmodes + k]);
            series.push_back(sample::series(k, t));
        }
        EXPECT_GT(std::fabs(space), 0.99) << "pattern " << k;
        EXPECT_GT(std::fabs(correlation(pc, series)), 0.99) << "series " << k;
    }
}

// ---------------------------------------------------------------------------
// Each pause answered the instant its instruction line arrives, run after
// run: the window between the program's flush and its wait. Threads that a
// library starts before main (OpenBLAS does) must not take the signal.

// The folder a row of the library table puts first in LD_LIBRARY_PATH;
// empty outside the table.
fs::path library_row() {
    const char* const list = std::getenv("LD_LIBRARY_PATH");
    if (list == nullptr) return {};
    const std::string text = list;
    return text.substr(0, text.find(':'));
}

TEST(PauseRace, SignalAtEachInstructionNeverEndsTheRun) {
    constexpr int runs = 10;
    RunDir dir("race");
    put_sample(dir);
    const std::string tail =
        "    Completed writing file " + padded("eof_timeseries_test.nc") + "\n";
    int failures = 0;
    for (int n = 0; n < runs && failures < 3; ++n) {
        fs::remove(dir.path / "pca_eigen_test.nc");
        fs::remove(dir.path / "eof_timeseries_test.nc");
        fs::path lapack;
        const Outcome run = run_with_signals(dir.path, 0, &lapack);
        const std::string line = kill_text + std::to_string(run.pid) + "'\n";
        const bool ok = run.status == 0 && run.err.empty() && count_of(run.out, line) == 3 &&
                        run.out.size() >= tail.size() &&
                        run.out.compare(run.out.size() - tail.size(), tail.size(), tail) == 0 &&
                        dir.has("pca_eigen_test.nc") && dir.has("eof_timeseries_test.nc");
        if (n == 0 && !library_row().empty()) {
            ASSERT_FALSE(lapack.empty()) << "no LAPACK library mapped";
            EXPECT_EQ(fs::canonical(lapack), fs::canonical(library_row()));
        }
        if (ok) continue;
        ++failures;
        ADD_FAILURE() << "run " << n << ": status " << run.status << " (143: ended by signal 15)"
                      << ", standard error:\n"
                      << run.err << "standard output:\n"
                      << run.out;
    }
}

// Signal 15 while the program forms SS, between the second and the third
// pause: the run ends by the signal's default action, as if no pause had
// ever taken the signal.
TEST(PauseRace, SignalBetweenPausesEndsTheRun) {
    RunDir dir("between");
    put_sample(dir);
    int signalled = 0;
    const auto answer = [&](const std::string& out, pid_t pid) {
        const int seen = count_of(out, kill_text);
        // The first two pauses are answered; then a quiet spell without the
        // third instruction line means the program is past the second pause.
        if (signalled < seen || (signalled == 2 && seen == 2)) {
            kill(pid, SIGTERM);
            ++signalled;
        }
        // Gone on to the third pause: the signal was lost, and nothing would end the wait.
        if (seen == 3) kill(pid, SIGKILL);
    };
    Program program{EOF_TEST_BIN, dir.path};
    program.quiet = std::chrono::milliseconds(20);
    const Outcome run = geomodes::testing::run_program(program, answer);
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.out;
    EXPECT_EQ(count_of(run.out, kill_text), 2);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(dir.has("pca_eigen_test.nc"));
    EXPECT_FALSE(dir.has("eof_timeseries_test.nc"));
}

// ---------------------------------------------------------------------------
// The pause on a terminal: answers at the first pause.

struct PauseCase {
    const char* name;
    std::string answer; // typed at the first prompt
    bool goes_on;
};

void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalPause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(TerminalPause, AnswerDecidesAndStopIsQuiet) {
    const PauseCase& c = GetParam();
    RunDir dir(c.name);
    put_sample(dir);
    // A run that goes on is stopped with "x" at the second pause.
    std::vector<std::string> answers = {c.answer};
    if (c.goes_on) answers.push_back("x\n");
    const Outcome run = run_on_terminal(dir.path, answers);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(count_of(run.out, "PAUSE prompt> "), c.goes_on ? 2 : 1) << run.out;
    EXPECT_EQ(count_of(run.out, "AT x A = L ??"), c.goes_on ? 1 : 0);
    // After the stopping answer only the terminal's echo of it may follow.
    const std::string after = run.out.substr(run.out.rfind("PAUSE prompt> ") + 14);
    if (c.goes_on)
        EXPECT_EQ(after, "x\r\n");
    else if (c.answer == "\x04")
        EXPECT_EQ(after.find_first_not_of("^D\r\n"), std::string::npos) << after;
    else
        EXPECT_EQ(after, c.answer.substr(0, c.answer.size() - 1) + "\r\n");
    EXPECT_FALSE(dir.has("pca_eigen_test.nc"));
    EXPECT_FALSE(dir.has("eof_timeseries_test.nc"));
}

INSTANTIATE_TEST_SUITE_P(Answers, TerminalPause,
                         ::testing::Values(PauseCase{"empty", "\n", true},
                                           PauseCase{"c", "c\n", true},
                                           PauseCase{"cont", "cont\n", true},
                                           PauseCase{"blanks_Continue", "  Continue \n", true},
                                           PauseCase{"x", "x\n", false},
                                           PauseCase{"continue_now", "continue now\n", false},
                                           PauseCase{"end_of_input", "\x04", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Bad input and a result file that cannot be created.

struct BadCase {
    const char* name;
    std::function<void(const RunDir&)> prepare;
    std::string err; // standard error, exactly
    std::string out = " reading data\n";
    rlim_t address_limit = 0;
};

void write_lines(const RunDir& dir, std::size_t count, std::size_t bad_line = 0) {
    std::ofstream out(dir.path / sample_name);
    const auto& lines = the_sample().lines;
    for (std::size_t n = 0; n < count && n < lines.size(); ++n)
        out << (n + 1 == bad_line ? std::string("8.0 -49.0 1 2x.5") : lines[n]) << '\n';
}

const BadCase bad_cases[] = {
    {"missing_file", [](const RunDir&) {},
     "eof_test: cannot open input file pacific_sst_test_data.txt: No such file or directory\n"},
    {"short_file", [](const RunDir& d) { write_lines(d, 1000); },
     "eof_test: pacific_sst_test_data.txt: the file ends after line 1000, before record 1001 "
     "is complete\n"},
    {"not_a_number", [](const RunDir& d) { write_lines(d, 313200, 5000); },
     "eof_test: pacific_sst_test_data.txt: record 5000, line 5000: \"2x.5\" is not a number\n"},
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's shadow memory needs an unlimited address space
    {"no_memory_for_ss", put_sample, "eof_test: cannot allocate array SS\n", "", rlim_t(400) << 20},
#endif
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, MessageStatusOneNoResultFiles) {
    const BadCase& c = GetParam();
    RunDir dir(c.name);
    c.prepare(dir);
    const Outcome run = run_with_signals(dir.path, c.address_limit);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    EXPECT_FALSE(dir.has("pca_eigen_test.nc"));
    EXPECT_FALSE(dir.has("eof_timeseries_test.nc"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(bad_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultFile, NameTakenByAFolderStopsWithTheLibraryText) {
    RunDir dir("result_folder");
    put_sample(dir);
    fs::create_directory(dir.path / "pca_eigen_test.nc");
    std::ofstream(dir.path / "eof_timeseries_test.nc") << "earlier";
    const Outcome run = run_with_signals(dir.path);
    EXPECT_EQ(run.status, 1);
    const std::string f = padded("pca_eigen_test.nc");
    const std::string tail = "    Writing netCDF file: " + f + "...\n Is a directory\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    EXPECT_TRUE(fs::is_directory(dir.path / "pca_eigen_test.nc"));
    std::ifstream in(dir.path / "eof_timeseries_test.nc");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "earlier");
}

} // namespace
