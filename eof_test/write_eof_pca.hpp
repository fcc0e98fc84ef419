// The result writer: the pattern file and the time-series file.
#ifndef GEOMODES_EOF_TEST_WRITE_EOF_PCA_HPP
#define GEOMODES_EOF_TEST_WRITE_EOF_PCA_HPP

#include <string_view>

namespace geomodes {

// The main routine's sizes and arrays that the writer reads; none is changed.
struct EofRun {
    int nlon, nlat, nt;
    const double* eigenvectors; // (nlon * nlat, 14)
    const float* xlon;          // (nlon)
    const float* xlat;          // (nlat)
    const float* xmean;         // (nlon, nlat)
    const double* eigenvalues;  // (14)
    const double* variance;     // (14)
    const double* cumvariance;  // (14)
    const double* princomp;     // (nt, 14)
    const float* xtime;         // (nt)
};

// Writes the 14 modes of run: the pattern file fname ("pca", "mean",
// "eigen", "vari", "cumvar") and the time-series file fname1 ("eof").
// Both names are blank-padded texts, printed at their full length.
void write_eof_pca(std::string_view fname, std::string_view fname1, const EofRun& run);

} // namespace geomodes

#endif
