/* eof/eof.h and eof/eof_core.h are valid C: this program is compiled as
 * C99 with -pedantic -Werror, calls deof_ on a small field, then solves it
 * again through a geomodes_eof_problem, on doubles and on the same values as
 * floats. Exit status 0 when the results are sensible. */
#include <stdio.h>

#include "eof/eof.h"
#include "eof/eof_core.h"

/* Builds one 6 x 4 field and sends it through both interfaces, returning 1 at the first check that
   fails. deof_ runs first; the later solves share one problem struct, changed between calls from
   doubles to both inputs, then to floats alone, and last to a raised stop flag. Each step builds
   on the members left by the one before, so their order matters. */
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
    /* deof_ takes its scalars by address, so even constants need a variable. With 6 points and 4
       samples the smaller dimension is NT, which also sizes the packed triangle: 4 * 5 / 2 = 10
       entries. */
    const int nx = NX, nt = NT, nmodes = NM, icovcor = 0, iminnxnt = NT, imaxnxnt = NX;
    int i;
    for (i = 0; i < NX * NT; ++i)
        data[i] = (double)((i * 7) % 11) - 5.0;
    for (i = 0; i < NX; ++i)
        w[i] = 1.0;

    deof_(data, &nx, &nt, &nmodes, &icovcor, eigenvalues, eigenvectors, princomp, variance,
          cumvariance, &iminnxnt, &imaxnxnt, spacked, evals, evecs, rlawork, ilawork, ifail,
          tentpcs, w);

    /* Written as a negated "all good" so that a NaN, which fails every comparison here, also ends
       in the error branch. */
    if (!(eigenvalues[0] >= eigenvalues[1] && eigenvalues[1] > 0.0 && cumvariance[1] <= 100.0 &&
          cumvariance[1] == variance[0] + variance[1])) {
        fprintf(stderr, "unexpected result: %g %g %g\n", eigenvalues[0], eigenvalues[1],
                cumvariance[1]);
        return 1;
    }

    {
        double values[NM], patterns[NX * NM], pcs[NT * NM], total = 0.0;
        /* The solver gets this variable's address, so the write further down reaches it without
           touching the struct again. */
        volatile int stop = 0;
        /* Zeroing leaves data32 null, so the first solve sees a single source of data. */
        geomodes_eof_problem problem = {0};
        int status;
        problem.nx = NX;
        problem.nt = NT;
        problem.nmodes = NM;
        problem.data = data;
        problem.lddata = NX;
        problem.center = 1;
        problem.scaling = GEOMODES_EOF_SCALING_PROJECTION;
        problem.orient = 1;
        problem.variances = 1;
        problem.ddof = 1;
        problem.cancel = &stop;
        problem.eigenvalues = values;
        problem.eigenvectors = patterns;
        problem.ldvec = NX;
        problem.princomp = pcs;
        problem.ldpc = NT;
        problem.totvar = &total;
        status = geomodes_eof_solve(&problem);
        if (status != GEOMODES_EOF_SUCCESS || !(values[0] >= values[1] && total >= values[0])) {
            fprintf(stderr, "geomodes_eof_solve: status %d, %g %g %g\n", status, values[0],
                    values[1], total);
            return 1;
        }
        {
            float data32[NX * NT];
            double values32[NM];
            for (i = 0; i < NX * NT; ++i)
                data32[i] = (float)data[i];
            problem.data32 = data32;
            if (geomodes_eof_solve(&problem) != GEOMODES_EOF_ERR_TWO_DATA) {
                fprintf(stderr, "geomodes_eof_solve took both data and data32\n");
                return 1;
            }
            problem.data = NULL;
            /* A separate array keeps the double results in values for the exact comparison below. */
            problem.eigenvalues = values32;
            status = geomodes_eof_solve(&problem);
            if (status != GEOMODES_EOF_SUCCESS || values32[0] != values[0] ||
                values32[1] != values[1]) {
                fprintf(stderr, "geomodes_eof_solve on floats: status %d, %g %g\n", status,
                        values32[0], values32[1]);
                return 1;
            }
        }
        stop = 1;
        if (geomodes_eof_solve(&problem) != GEOMODES_EOF_CANCELLED) {
            fprintf(stderr, "geomodes_eof_solve did not stop\n");
            return 1;
        }
    }
    return 0;
}
