/*
 * Narrows the double-precision results to float and hands them to the netCDF writers as two
 * outputs. The one named fname gets the spatial modes first, then the mean and three per-mode
 * series through the _apd calls; fname1 gets the time series. Each temporary array lives only
 * until its last writer call has returned.
 */
#include "eof_test/write_eof_pca.hpp"

#include <cstdlib>
#include <string>

#include "common/index.hpp"
#include "eof_test/ncdf.hpp"
#include "eof_test/run_sizes.hpp"
#include "eof_test/stop.hpp"

namespace geomodes {

void write_eof_pca(std::string_view fname, std::string_view fname1, const EofRun& run) {
    // Fixed at compile time, unlike the grid sizes taken from run, so the arrays in run must hold
    // at least this many modes.
    constexpr int nmodes = run_sizes::nmodes;
    constexpr float missing_value = -99.0f;
    const int nlon = run.nlon, nlat = run.nlat, nt = run.nt, nx = nlon * nlat;

    auto* xpca = allocate_array<float>(std::size_t(nx) * nmodes, "XPCA");
    auto* xmode = allocate_array<float>(nmodes, "XMODE");
    for (int j = 1; j <= nlat; ++j)
        for (int i = 1; i <= nlon; ++i) {
            // The same flattening as in read_field, longitude fastest: with nlon = 180, i = 3 and
            // j = 2 give p = 183.
            const int p = (j - 1) * nlon + i;
            for (int k = 1; k <= nmodes; ++k)
                xpca[at(p, k, nx)] = static_cast<float>(run.eigenvectors[at(p, k, nx)]);
        }
    for (int k = 1; k <= nmodes; ++k)
        xmode[k - 1] = static_cast<float>(k);

    std::string var_ln = "Spatial distribution of PCAs of GPI";
    var_ln.resize(255, ' ');

    wr_ncdf_3d(fname, run.xlon, run.xlat, xmode, nlon, nlat, nmodes, xpca, "pca",
               "hours since 2010-08-01 ", var_ln, "-", "lon", "lat", "mode", missing_value);
    wr_ncdf_2d_apd(fname, run.xmean, "mean", nlon, nlat, "gpi mean", "-", "lon", "lat",
                   missing_value);
    std::free(xpca);

    auto* xval = allocate_array<float>(nmodes, "XVAL");
    const struct {
        const double* values;
        const char* name;
        const char* long_name;
    } per_mode[3] = {{run.eigenvalues, "eigen", "Eigen values"},
                     {run.variance, "vari", "Variances"},
                     {run.cumvariance, "cumvar", "Cumuluted variances"}};
    for (const auto& v : per_mode) {
        // One buffer serves all three series and is overwritten on each pass.
        for (int k = 0; k < nmodes; ++k)
            xval[k] = static_cast<float>(v.values[k]);
        wr_ncdf_1d_apd(fname, xval, v.name, nmodes, v.long_name, "-", "mode", missing_value);
    }
    std::free(xval);

    auto* xeof = allocate_array<float>(std::size_t(nmodes) * std::size_t(nt), "XEOF");
    // Transposes while narrowing, so that mode varies fastest in xeof. With nt = 29 and 14 modes,
    // t = 3, k = 2 moves from offset 31 to offset 29.
    for (int t = 1; t <= nt; ++t)
        for (int k = 1; k <= nmodes; ++k)
            xeof[at(k, t, nmodes)] = static_cast<float>(run.princomp[at(t, k, nt)]);
    wr_ncdf_2d(fname1, xmode, run.xtime, nmodes, nt, xeof, "eof", "Timeseries of eofs", "-", "mode",
               "time", missing_value);
    std::free(xeof);
    // Freed last because both outputs use it as their mode axis.
    std::free(xmode);
}

} // namespace geomodes
