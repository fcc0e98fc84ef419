/* EOF (principal-component) analysis library.
 *
 * Link-level interface. Every argument is passed by address; integers are
 * 32-bit signed, reals are 64-bit IEEE doubles. Arrays are indexed from 1 in
 * the descriptions below and stored column by column (first index fastest).
 * A "logical" is a 32-bit integer of which only the lowest bit is tested;
 * -1 is true and 0 is false.
 *
 * These routines allocate nothing: every work array comes from the caller.
 * Errors are not returned: they are reported on standard error and the
 * program is stopped (see each routine). eof/eof_core.h has the same
 * analysis returning a status instead.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef GEOMODES_EOF_H
#define GEOMODES_EOF_H

#ifdef __cplusplus
extern "C" {
#endif

/* DEOF computes the NMODES leading empirical orthogonal functions of a data
 * matrix of NX points by NT samples, with a weight for each point.
 *
 * The order N of the eigenproblem is the smaller dimension: with NX > NT
 * ("switched" mode) the NT x NT matrix of products between samples is
 * decomposed, otherwise ("unswitched") the NX x NX matrix between points.
 * Only the NMODES largest eigenpairs are computed, by LAPACK DSPEVX.
 *
 *   data          [in,out] double (nx, nt). Point i, sample t. Multiplied in
 *                 place by sqrootweights(i) and left so on return, also when
 *                 the program is stopped.
 *   nx            [in]  number of points.
 *   nt            [in]  number of samples.
 *   nmodes        [in]  number of modes wanted, 1 <= nmodes <= N.
 *   icovcor       [in]  0: covariance matrix; 1: correlation matrix; any
 *                 other value stops (below).
 *   eigenvalues   [out] double (nmodes). Eigenvalues, largest first.
 *   eigenvectors  [out] double (nx, nmodes). Patterns, one unit-length
 *                 column per mode.
 *   princomp      [out] double (nt, nmodes). Principal-component series.
 *   variance      [out] double (nmodes). Percent of the total variance.
 *   cumvariance   [out] double (nmodes). Running sum of variance.
 *   iminnxnt      [in]  size of the eigenproblem workspace, >= N; leading
 *                 dimension of evecs.
 *   imaxnxnt      [in]  leading dimension of tentpcs, >= max(nx, nt)
 *                 (not tested).
 *   spacked       [work] double, >= N(N+1)/2. The matrix in packed lower
 *                 storage; destroyed by the eigensolver.
 *   evals         [work] double, >= N. Eigenvalues as DSPEVX returns them,
 *                 ascending; elements 1..nmodes used.
 *   evecs         [work] double (iminnxnt, nmodes). Eigenvectors, column m
 *                 belonging to evals(m).
 *   rlawork       [work] double, >= 8N.
 *   ilawork       [work] int, >= 5N.
 *   ifail         [work] int, >= N.
 *   tentpcs       [work] double (imaxnxnt, nmodes).
 *   sqrootweights [in]  double (nx). Square root of each point's weight;
 *                 a zero weight gives a zero row in eigenvectors.
 *
 * Progress lines go to standard output. Errors, each reported on standard
 * error followed by a stop line and exit status 1:
 *   N > iminnxnt               "eof near line 145"
 *   nmodes > N                 "eof near line 170"
 *   DSPEVX argument illegal    "eof near line 167"  (nmodes < 1 gives this)
 *   DSPEVX did not converge    "eof near line 172"
 *   an eigenvalue <= 0         "eof near line 197"
 * nx < 2 stops in deofcovcor_ with exit status 255. Once the checks above
 * up to DSPEVX's own pass, icovcor other than 0 or 1 is reported in
 * one line on standard error naming icovcor and the values it may take,
 * with no stop line, and stops with status 1.
 *
 * The arguments DSPEVX would reject are found before it is called, so
 * LAPACK's XERBLA is never reached; the library does not replace it.
 *
 * Speed: give data on a 64-byte boundary with nx a multiple of 8 and no
 * vector load of the product kernels straddles two cache lines (about 20 %
 * faster on large problems). Results never depend on the alignment.
 */
void deof_(double *data, const int *nx, const int *nt, const int *nmodes, const int *icovcor,
           double *eigenvalues, double *eigenvectors, double *princomp, double *variance,
           double *cumvariance, const int *iminnxnt, const int *imaxnxnt, double *spacked,
           double *evals, double *evecs, double *rlawork, int *ilawork, int *ifail,
           double *tentpcs, const double *sqrootweights);

/* DEOFCOVCOR forms the covariance or correlation matrix of DATA and stores
 * its lower triangle in packed storage, column after column: A(p, q), p >= q,
 * at position p + (q-1)(2N-q)/2.
 *
 *   data      [in]  double (nx, nt).
 *   nx, nt    [in]  extents of data; nx >= 2.
 *   icovcor   [in]  kind requested; equal to icov gives the covariance
 *             matrix, any other value the correlation matrix.
 *   icov      [in]  selector value of the covariance matrix.
 *   icor      [in]  selector value of the correlation matrix; not read.
 *   spacked   [out] double, N(N+1)/2, where N = nt if switched else nx.
 *   switched  [in]  logical. True: A(p, q) combines columns p and q of data
 *             over the L = nx rows; false: rows p and q over the L = nt
 *             columns.
 *   iminnxnt  [in]  caller's workspace size; not read.
 *
 * Raw products, no mean removed. Covariance A = f * S(p,q) with
 * f = 1/(L-1) computed in single precision; correlation
 * A = S(p,q) / (sqrt(S(p,p)) sqrt(S(q,q))). The caller keeps L >= 2.
 *
 * Stops the program (status 255) when nx < 2; spacked is then untouched.
 */
void deofcovcor_(const double *data, const int *nx, const int *nt, const int *icovcor,
                 const int *icov, const int *icor, double *spacked, const int *switched,
                 const int *iminnxnt);

/* DEOFPCS projects the data onto the eigenvectors.
 *
 *   data      [in]  double (nx, nt).
 *   nx, nt    [in]  extents of data.
 *   nmodes    [in]  number of eigenvectors.
 *   iminnxnt  [in]  leading dimension of evecs.
 *   imaxnxnt  [in]  leading dimension of tentpcs; >= nx when switched,
 *             >= nt otherwise (not tested).
 *   evecs     [in]  double (iminnxnt, nmodes). Column k holds nt values
 *             when switched, nx values otherwise.
 *   switched  [in]  logical.
 *   tentpcs   [out] double (imaxnxnt, nmodes). Switched: column k =
 *             data * evecs(., k), nx values; unswitched: column k =
 *             data^T * evecs(., k), nt values. Other rows are untouched.
 */
void deofpcs_(const double *data, const int *nx, const int *nt, const int *nmodes,
              const int *iminnxnt, const int *imaxnxnt, const double *evecs,
              const int *switched, double *tentpcs);

/* DEOFTOTVAR gives the total variance: the trace of the matrix that
 * DEOFCOVCOR forms.
 *
 *   data      [in]  double (nx, nt).
 *   nx, nt    [in]  extents of data.
 *   totvar    [out] double. Correlation (icovcor == icor): N as a single-
 *             precision value, data not read. Otherwise f times the sum of
 *             the squares of all data, f as in deofcovcor_.
 *   switched  [in]  logical; gives N and L as in deofcovcor_.
 *   icovcor   [in]  kind of matrix.
 *   icov      [in]  selector value of the covariance matrix; not read.
 *   icor      [in]  selector value of the correlation matrix.
 */
void deoftotvar_(const double *data, const int *nx, const int *nt, double *totvar,
                 const int *switched, const int *icovcor, const int *icov, const int *icor);

#ifdef __cplusplus
}
#endif

#endif /* GEOMODES_EOF_H */
