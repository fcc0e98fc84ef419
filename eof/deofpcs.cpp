// Projections of the data onto the eigenvectors.
#include "eof/eof.h"

#include "eof/index.hpp"

extern "C" void deofpcs_(const double* data, const int* nx, const int* nt, const int* nmodes,
                         const int* iminnxnt, const int* imaxnxnt, const double* evecs,
                         const int* switched, double* tentpcs) {
    using geomodes::at;
    const int n_x = *nx, n_t = *nt, ldv = *iminnxnt, ldt = *imaxnxnt;
    if ((*switched & 1) != 0) {
        // Column k = data * evecs(., k): the sample index runs in the middle
        // loop so that the inner loop walks down data and tentpcs together.
        for (int k = 1; k <= *nmodes; ++k) {
            double* out = tentpcs + at(1, k, ldt);
            for (int i = 0; i < n_x; ++i) out[i] = 0.0;
            for (int t = 1; t <= n_t; ++t) {
                const double e = evecs[at(t, k, ldv)];
                const double* x = data + at(1, t, n_x);
                for (int i = 0; i < n_x; ++i) out[i] = x[i] * e + out[i];
            }
        }
        return;
    }
    // Column k = data^T * evecs(., k): dot products down two columns.
    for (int t = 1; t <= n_t; ++t) {
        const double* x = data + at(1, t, n_x);
        for (int k = 1; k <= *nmodes; ++k) {
            const double* v = evecs + at(1, k, ldv);
            double s = 0.0;
            for (int i = 0; i < n_x; ++i) s += x[i] * v[i];
            tentpcs[at(t, k, ldt)] = s;
        }
    }
}
