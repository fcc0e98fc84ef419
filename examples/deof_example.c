/* EOFs of a small field: 6 points, 5 samples, 2 modes, covariance matrix.
 * The field is two fixed patterns times two series; the two modes carry all
 * of its variance. */
#include <stdio.h>

#include <eof/eof.h>

enum { NX = 6, NT = 5, NMODES = 2 };

int main(void) {
    static const double pattern1[NX] = {1, 1, 1, -1, -1, -1};
    static const double pattern2[NX] = {1, -1, 0, 1, -1, 0};
    static const double series1[NT] = {2, -1, 0.5, -2, 0.5};
    static const double series2[NT] = {0.3, 0.2, -0.6, 0.1, 0};

    int nx = NX, nt = NT, nmodes = NMODES, icovcor = 0;
    int iminnxnt = NT, imaxnxnt = NX; /* min and max of nx, nt */
    double data[NX * NT], weights[NX];
    double eigenvalues[NMODES], eigenvectors[NX * NMODES], princomp[NT * NMODES];
    double variance[NMODES], cumvariance[NMODES];
    double spacked[NT * (NT + 1) / 2], evals[NT], evecs[NT * NMODES], rlawork[8 * NT];
    double tentpcs[NX * NMODES];
    int ilawork[5 * NT], ifail[NT];

    for (int t = 0; t < NT; ++t)
        for (int i = 0; i < NX; ++i) /* column-major: point fastest */
            data[i + t * NX] = pattern1[i] * series1[t] + pattern2[i] * series2[t];
    for (int i = 0; i < NX; ++i) weights[i] = 1.0;

    deof_(data, &nx, &nt, &nmodes, &icovcor, eigenvalues, eigenvectors, princomp, variance,
          cumvariance, &iminnxnt, &imaxnxnt, spacked, evals, evecs, rlawork, ilawork, ifail,
          tentpcs, weights);

    for (int j = 0; j < NMODES; ++j)
        printf("mode %d: eigenvalue %.6f, variance %.3f%%, cumulative %.3f%%\n", j + 1,
               eigenvalues[j], variance[j], cumvariance[j]);
    return cumvariance[NMODES - 1] > 99.999 ? 0 : 1;
}
