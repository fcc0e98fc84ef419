// The result writer: the pattern file and the time-series file.
#ifndef GEOMODES_EOF_TEST_WRITE_EOF_PCA_HPP
#define GEOMODES_EOF_TEST_WRITE_EOF_PCA_HPP

#include <string_view>

namespace geomodes {

// The main routine's sizes and arrays that the writer reads; none is changed.
// nmodes is run_sizes::nmodes.
struct EofRun {
    int nlon, nlat, nt;
    const double* eigenvectors; // (nlon * nlat, nmodes)
    const float* xlon;          // (nlon)
    const float* xlat;          // (nlat)
    const float* xmean;         // (nlon, nlat)
    const double* eigenvalues;  // (nmodes)
    const double* variance;     // (nmodes)
    const double* cumvariance;  // (nmodes)
    const double* princomp;     // (nt, nmodes)
    const float* xtime;         // (nt)
};

// Writes the run_sizes::nmodes modes of run: the pattern file fname ("pca",
// "mean", "eigen", "vari", "cumvar") and the time-series file fname1 ("eof").
// Both names are blank-padded texts, printed at their full length.
void write_eof_pca(std::string_view fname, std::string_view fname1, const EofRun& run);

} // namespace geomodes

#endif
