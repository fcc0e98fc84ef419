// Projections of the data onto the eigenvectors.
#include "eof/eof.h"

#include "eof/projections.hpp"

extern "C" void deofpcs_(const double* data, const int* nx, const int* nt, const int* nmodes,
                         const int* iminnxnt, const int* imaxnxnt, const double* evecs,
                         const int* switched, double* tentpcs) {
    using namespace geomodes;
    const int n_x = *nx;
    DirectSource src{data, std::size_t(n_x > 0 ? n_x : 0)};
    // One block of all rows: the data stay where they are.
    project(detect_isa(), src, n_x, *nt, (*switched & 1) != 0, n_x, rows_to_line(data, src.ld),
            *nmodes, evecs, *iminnxnt, Columns{tentpcs, *imaxnxnt, *nmodes, false});
}
