/* eof/eof.h is valid C: this program is compiled as C99 with -pedantic
 * -Werror and calls deof_ on a small field. Exit status 0 when the result
 * is sensible. */
#include <stdio.h>

#include "eof/eof.h"

#define NX 6
#define NT 4
#define NM 2

int main(void) {
    double data[NX * NT];
    double w[NX];
    double eigenvalues[NM], eigenvectors[NX * NM], princomp[NT * NM];
    double variance[NM], cumvariance[NM];
    double spacked[NT * (NT + 1) / 2], evals[NT], evecs[NT * NM], rlawork[8 * NT];
    double tentpcs[NX * NM];
    int ilawork[5 * NT], ifail[NT];
    const int nx = NX, nt = NT, nmodes = NM, icovcor = 0, iminnxnt = NT, imaxnxnt = NX;
    int i;
    for (i = 0; i < NX * NT; ++i)
        data[i] = (double)((i * 7) % 11) - 5.0;
    for (i = 0; i < NX; ++i)
        w[i] = 1.0;

    deof_(data, &nx, &nt, &nmodes, &icovcor, eigenvalues, eigenvectors, princomp, variance,
          cumvariance, &iminnxnt, &imaxnxnt, spacked, evals, evecs, rlawork, ilawork, ifail,
          tentpcs, w);

    if (!(eigenvalues[0] >= eigenvalues[1] && eigenvalues[1] > 0.0 && cumvariance[1] <= 100.0 &&
          cumvariance[1] == variance[0] + variance[1])) {
        fprintf(stderr, "unexpected result: %g %g %g\n", eigenvalues[0], eigenvalues[1],
                cumvariance[1]);
        return 1;
    }
    return 0;
}
