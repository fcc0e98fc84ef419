// eof_test: one fixed EOF analysis of the SST sample in
// "pacific_sst_test_data.txt", with a consistency report and two result files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/console.hpp"
#include "eof/eof.h"
#include "eof_test/reader.hpp"
#include "eof_test/report.hpp"
#include "eof_test/run_sizes.hpp"
#include "eof_test/stop.hpp"
#include "eof_test/write_eof_pca.hpp"

// Runs the whole test in one pass: it sizes and allocates the arrays, reads the grid and data from
// the text file, has deof_ decompose them, then reports and writes the results. The order matters,
// since read_field fills DATA, LON and LAT, deof_ takes DATA, and both the report and the writer
// take the eigenvectors and principal components deof_ leaves behind. The arrays are shared by
// plain pointer, so their extents must agree with the sizes passed alongside.
int main() {
    using namespace geomodes;

    const int nlon = run_sizes::nlon, nlat = run_sizes::nlat, nt = run_sizes::nt;
    const int nx = nlon * nlat;
    const int nmodes = run_sizes::nmodes;
    // The smaller extent sets the order of the packed matrix: nx = 6 and nt = 4 give 4, and so 4 *
    // 5 / 2 = 10 doubles in SPACKED.
    const int iminnxnt = nx < nt ? nx : nt;
    const int imaxnxnt = nx > nt ? nx : nt;
    const int icovcor = 0;
    // Widens each extent before the products below, so that they are formed in std::size_t; a zero
    // or negative extent counts as 0 rather than wrapping to a huge size.
    const auto n = [](int extent) { return extent < 1 ? std::size_t(0) : std::size_t(extent); };
    const char* const input_name = "pacific_sst_test_data.txt";

    // Program-wide storage: allocated once, never released.
    static double* DATA = allocate_array<double>(n(nx) * n(nt), "DATA");
    static double* EIGENVALUES = allocate_array<double>(n(nmodes), "EIGENVALUES");
    static double* EIGENVECTORS = allocate_array<double>(n(nx) * n(nmodes), "EIGENVECTORS");
    static double* PRINCOMP = allocate_array<double>(n(nt) * n(nmodes), "PRINCOMP");
    static double* VARIANCE = allocate_array<double>(n(nmodes), "VARIANCE");
    static double* CUMVARIANCE = allocate_array<double>(n(nmodes), "CUMVARIANCE");
    // 32-bit arithmetic, truncated, as the solver's callers have always sized it.
    static double* SPACKED = allocate_array<double>(n(iminnxnt * (iminnxnt + 1) / 2), "SPACKED");
    static double* EVALS = allocate_array<double>(n(iminnxnt), "EVALS");
    static double* EVECS = allocate_array<double>(n(iminnxnt) * n(nmodes), "EVECS");
    static double* RLAWORK = allocate_array<double>(n(8 * iminnxnt), "RLAWORK");
    static double* TENTPCS = allocate_array<double>(n(imaxnxnt) * n(nmodes), "TENTPCS");
    static double* SQROOTWEIGHTS = allocate_array<double>(n(nx), "SQROOTWEIGHTS");
    static double* LON = allocate_array<double>(n(nlon), "LON");
    static double* LAT = allocate_array<double>(n(nlat), "LAT");
    static int* ILAWORK = allocate_array<int>(n(5 * iminnxnt), "ILAWORK");
    static int* IFAIL = allocate_array<int>(n(iminnxnt), "IFAIL");
    // Grows with the square of the number of points: 1000 points already take 4,000,000 bytes.
    static float* SS = static_cast<float*>(allocate_large(n(nx) * n(nx) * sizeof(float), "SS"));

    free_line(stdout, "reading data");

    // Stays open until the program ends.
    const int input = ::open(input_name, O_RDONLY);
    if (input < 0)
        fail_run(std::string("cannot open input file ") + input_name + ": " + std::strerror(errno));

    static float* XTIME = allocate_array<float>(n(nt), "XTIME");
    // The time coordinate is just the sample number, counted from 1.
    for (int t = 1; t <= nt; ++t)
        XTIME[t - 1] = static_cast<float>(t);
    const ReadResult read = read_field(input, nlon, nlat, nt, DATA, LON, LAT);
    if (read.fault != ReadFault::none) fail_run(describe_read_fault(read, input_name));

    static float* XLON = allocate_array<float>(n(nlon), "XLON");
    static float* XLAT = allocate_array<float>(n(nlat), "XLAT");
    static float* XMEAN = allocate_array<float>(n(nlon) * n(nlat), "XMEAN");
    // The writer takes single precision coordinates, so these copies can only be made once
    // read_field has filled LON and LAT.
    for (int i = 0; i < nlon; ++i)
        XLON[i] = static_cast<float>(LON[i]);
    for (int j = 0; j < nlat; ++j)
        XLAT[j] = static_cast<float>(LAT[j]);
    // A constant field that goes to the writer alone; the analysis does not use it.
    for (int k = 0; k < nlon * nlat; ++k)
        XMEAN[k] = 1.0f;
    // Weights multiply the data, so 1 leaves every point as read.
    for (int k = 0; k < nx; ++k)
        SQROOTWEIGHTS[k] = 1.0;

    // Scalars go by address, which is why even the constant option and the derived extents are
    // named variables.
    deof_(DATA, &nx, &nt, &nmodes, &icovcor, EIGENVALUES, EIGENVECTORS, PRINCOMP, VARIANCE,
          CUMVARIANCE, &iminnxnt, &imaxnxnt, SPACKED, EVALS, EVECS, RLAWORK, ILAWORK, IFAIL,
          TENTPCS, SQROOTWEIGHTS);

    consistency_report({nx, nt, nmodes, EIGENVECTORS, PRINCOMP, DATA, SS});

    // Both names are padded with blanks to 100 characters, the first from 17; the netCDF
    // procedures drop trailing blanks to open a file but print the name at full length.
    std::string FNAME = "pca_eigen_test.nc", FNAME1 = "eof_timeseries_test.nc";
    FNAME.resize(100, ' ');
    FNAME1.resize(100, ' ');
    write_eof_pca(FNAME, FNAME1,
                  {nlon, nlat, nt, EIGENVECTORS, XLON, XLAT, XMEAN, EIGENVALUES, VARIANCE,
                   CUMVARIANCE, PRINCOMP, XTIME});
    return 0;
}
