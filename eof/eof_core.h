/* EOF analysis core: the solver and its stages, returning a status.
 *
 * Unlike DEOF_ (eof/eof.h), nothing here prints, stops the program, or
 * modifies the caller's data. Arguments are passed by value; arrays are
 * stored column by column (first index fastest) and indexed from 1 in the
 * descriptions below. Reals are 64-bit IEEE doubles, except the data of a
 * problem, which may instead be 32-bit IEEE floats (DATA32).
 *
 * Every routine returns a status, GEOMODES_EOF_SUCCESS (0) or one of the
 * codes below, each with one meaning. Arguments are checked in the order the
 * codes are listed, before any work is done; on an argument error no output
 * is written.
 *
 * Safe to call from several threads at once on different arrays: no state
 * is kept between calls.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef GEOMODES_EOF_CORE_H
#define GEOMODES_EOF_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. Each routine checks its arguments in the order listed
 * here; the routine descriptions say which checks apply. */
enum geomodes_eof_status {
    GEOMODES_EOF_SUCCESS = 0,
    /* Argument errors, in the order they are checked. */
    GEOMODES_EOF_ERR_SIZE = -14,      /* stages: nx or nt < 0; nt < 1 in
                                         point_stats; n < 1 in eigen          */
    GEOMODES_EOF_ERR_WORKSPACE = -1,  /* N > iminnxnt (geomodes_deof_ws only)        */
    GEOMODES_EOF_ERR_TOO_MANY_MODES = -2, /* nmodes > N (k > n in eigen)            */
    GEOMODES_EOF_ERR_TOO_FEW_POINTS = -3, /* nx < 2                                 */
    GEOMODES_EOF_ERR_NEGATIVE_ORDER = -4, /* N < 0 (nt < 0 with nx > nt)            */
    GEOMODES_EOF_ERR_NO_MODES = -5,   /* nmodes < 1, except nmodes = 0 when N = 0;
                                         k < 1 in eigen, k < 0 in project       */
    GEOMODES_EOF_ERR_LDZ = -6,        /* iminnxnt < 1 (geomodes_deof_ws only)       */
    GEOMODES_EOF_ERR_ICOVCOR = -7,    /* icovcor neither 0 nor 1                    */
    GEOMODES_EOF_ERR_LDDATA = -8,     /* leading dimension of data < nx             */
    GEOMODES_EOF_ERR_LDMATRIX = -16,  /* leading dimension of the matrix too small  */
    GEOMODES_EOF_ERR_LDVEC = -9,      /* leading dimension of the patterns or
                                         eigenvectors too small                 */
    GEOMODES_EOF_ERR_LDPC = -10,      /* leading dimension of the PCs or of the
                                         projections too small                  */
    GEOMODES_EOF_ERR_TWO_DATA = -17,  /* a problem's data and data32 both set     */
    GEOMODES_EOF_ERR_DDOF = -15,      /* ddof < 0 or ddof >= nt (point_stats)       */
    GEOMODES_EOF_ERR_NULL = -11,      /* a required array is a null pointer         */
    GEOMODES_EOF_ERR_THREADS = -12,   /* nthreads < 0                               */
    GEOMODES_EOF_ERR_OPTION = -13,    /* center, scaling, switched or driver invalid */
    GEOMODES_EOF_ERR_NO_MEMORY = -20, /* work storage could not be allocated        */
    /* Failures of the decomposition. */
    GEOMODES_EOF_ERR_NO_CONVERGENCE = 1, /* LAPACK: eigenvectors failed to converge  */
    GEOMODES_EOF_ERR_NONPOSITIVE = 2,    /* an eigenvalue <= 0: the data support fewer
                                            modes than requested                     */
    GEOMODES_EOF_ERR_NOT_FINITE = 3,     /* the matrix to decompose holds a NaN or an
                                            infinity                                 */
    /* Not a failure: the caller asked the run to stop. */
    GEOMODES_EOF_CANCELLED = 4           /* the problem's cancel flag was set; the
                                            outputs are undefined                    */
};

/* Receives one progress line, without its line feed, as DEOF_ would print
 * it on standard output. May be NULL: nothing is reported. */
typedef void (*geomodes_progress_fn)(const char *line, void *context);

/* Eigen-solver drivers. */
enum geomodes_eof_driver {
    GEOMODES_EOF_DRIVER_AUTO = 0,   /* the core picks one for the order N     */
    GEOMODES_EOF_DRIVER_DSPEVX = 1, /* packed storage, as DEOF_               */
    GEOMODES_EOF_DRIVER_DSYEVR = 2  /* full storage, faster for large N       */
};

/* Scaling of the outputs. */
enum geomodes_eof_scaling {
    /* As DEOF_: patterns have unit length after the weights are divided out;
     * the PCs carry the length removed. */
    GEOMODES_EOF_SCALING_DEOF = 0,
    /* patterns(., j) = v_j / sqrootweights, v_j the unit eigenvector of the
     * weighted problem (points with a zero weight get 0); princomp(., j) =
     * D^T v_j, the weighted, centred data projected on v_j. Then the field
     * is the mean plus sum_j princomp(t, j) patterns(., j). */
    GEOMODES_EOF_SCALING_PROJECTION = 1
};

/* GEOMODES_EOF_PROBLEM is one analysis: its sizes, data, options and
 * outputs, each described under geomodes_eof below except where said here.
 * Set every field: a struct filled with zeros (and the pointers with NULL)
 * is the covariance of raw data with DEOF_'s scaling and the automatic
 * driver, on one thread, outputs as geomodes_eof gives them. */
typedef struct geomodes_eof_problem {
    /* Sizes and data. */
    int nx, nt, nmodes;
    const double *data;
    int lddata;
    const double *sqrootweights;
    /* Options. */
    int icovcor, center, scaling, driver, nthreads;
    /* 1: the sign rule of geomodes_eof_orient on the outputs. */
    int orient;
    /* 1: eigenvalues and totvar as variances dividing by nt - ddof
     * (geomodes_eof_variances); 0: of the decomposed matrix, ddof unused. */
    int variances, ddof;
    /* Set by another thread to stop the run: read between its stages (the
     * statistics, the products, the eigenproblem, the projections, the
     * finishing) and by each stage entry below as it starts, never inside
     * a pass; read atomically, so another thread sets it with an atomic
     * store (__atomic_store_n(&flag, 1, __ATOMIC_RELAXED) in GCC and
     * clang). NULL: never stops. */
    const volatile int *cancel;
    /* The stage entries' form: 1 products between samples, 0 between
     * points. The solver ignores it: switched when nx > nt. */
    int switched;
    geomodes_progress_fn progress;
    void *context;
    /* Outputs. */
    double *eigenvalues;
    double *eigenvectors;
    int ldvec;
    double *princomp;
    int ldpc;
    double *variance, *cumvariance, *totvar, *mean;
    /* DATA32 [in] float (lddata, nt), the data as 32-bit floats, or NULL.
     * Exactly one of DATA and DATA32 is set when nt > 0 (both may be NULL
     * when nt = 0); both set is GEOMODES_EOF_ERR_TWO_DATA. Each value is
     * converted exactly to double as it is read, so the results are those
     * of DATA holding the same values as doubles, bit for bit, whatever
     * nthreads; the data are read in place, never copied whole. */
    const float *data32;
} geomodes_eof_problem;

/* GEOMODES_EOF_SOLVE runs the analysis PROBLEM states (not modified), on
 * its DATA or its DATA32.
 *
 * Checks as geomodes_eof, NULL also for PROBLEM, TWO_DATA (data and data32
 * both set) just before NULL, NULL for data and data32 both NULL when
 * nt > 0, OPTION also for orient and variances, then DDOF when
 * variances = 1 (0 <= ddof < nt, nt >= 1); GEOMODES_EOF_CANCELLED when
 * *cancel was found nonzero.
 */
int geomodes_eof_solve(const geomodes_eof_problem *problem);

/* GEOMODES_EOF computes the NMODES leading EOFs of NX points by NT samples:
 * geomodes_eof_solve of the problem its arguments state, orient,
 * variances and cancel left 0.
 *
 * D is the data as analysed: D(i, t) = (data(i, t) - mean(i)) * w(i), with
 * mean(i) = 0 unless CENTER, and w = SQROOTWEIGHTS. Both are applied inside
 * the passes over the data; the data are neither copied nor modified. A
 * point whose square-root weight is 0 contributes exactly nothing, whatever
 * its values (NaN included), and its pattern rows are 0.
 *
 * With NX > NT ("switched") the NT x NT matrix f D^T D, f = 1/(NX-1), is
 * decomposed; otherwise the NX x NX matrix f D D^T, f = 1/(NT-1). f is
 * computed in single precision as in DEOFCOVCOR_. ICOVCOR = 1 decomposes the
 * correlation form of the same matrix instead (as DEOF_).
 *
 *   data          [in]  double (lddata, nt). Point i, sample t.
 *   nx            [in]  number of points; >= 2.
 *   nt            [in]  number of samples.
 *   lddata        [in]  leading dimension of data; >= nx.
 *   nmodes        [in]  number of modes; 1 <= nmodes <= N, or 0 when
 *                       N = 0.
 *   icovcor       [in]  0: covariance; 1: correlation.
 *   center        [in]  0: raw data; 1: subtract each point's mean.
 *   sqrootweights [in]  double (nx), square roots of the point weights, or
 *                       NULL for unit weights.
 *   scaling       [in]  a geomodes_eof_scaling.
 *   driver        [in]  a geomodes_eof_driver.
 *   nthreads      [in]  threads for the passes over the data (means,
 *                       products, projections);
 *                       0 means one. Results do not depend on it.
 *   eigenvalues   [out] double (nmodes), largest first, of the decomposed
 *                       matrix (factor f included).
 *   eigenvectors  [out] double (ldvec, nmodes), patterns; ldvec >= nx.
 *   ldvec         [in]  leading dimension of eigenvectors.
 *   princomp      [out] double (ldpc, nmodes), PC series; ldpc >= nt.
 *   ldpc          [in]  leading dimension of princomp.
 *   variance      [out] double (nmodes), percent of the total variance,
 *                       or NULL.
 *   cumvariance   [out] double (nmodes), running sum of variance, or NULL.
 *   totvar        [out] double, trace of the decomposed matrix, or NULL.
 *   mean          [out] double (nx), the means subtracted (0 for points of
 *                       zero weight), or NULL. Written only when CENTER.
 *   progress      [in]  callback for DEOF_'s progress lines, or NULL.
 *   context       [in]  handed to progress.
 *
 * Checks, in order: TOO_MANY_MODES, TOO_FEW_POINTS, NEGATIVE_ORDER, NO_MODES
 * (as DEOF_), ICOVCOR, LDDATA, LDVEC, LDPC, NULL (data when nt > 0;
 * eigenvalues, eigenvectors and princomp when nmodes > 0), THREADS, OPTION;
 * NO_MEMORY when work storage runs out (each GEOMODES_EOF_ERR_...). On GEOMODES_EOF_ERR_NONPOSITIVE
 * only eigenvalues are written. GEOMODES_EOF_ERR_NOT_FINITE, with no output
 * written but mean, when a diagonal element of the matrix is not finite:
 * the data hold a NaN or an infinity at a point of nonzero weight (or a
 * weight is not finite), or their squares overflow, or the correlation
 * divides by a sum of squares of 0. No eigenproblem is solved then.
 *
 * With CENTER = 0, SCALING_DEOF and DRIVER_DSPEVX (or AUTO with N < 200),
 * the results and progress lines are those of DEOF_ bit for bit, weights
 * included.
 *
 * In the correlation between points (ICOVCOR = 1, unswitched) a point of
 * zero weight has a row and column of 0 in place of 0/0, and totvar counts
 * only the other points. With SCALING_PROJECTION in the switched form, princomp(., j) = |D u_j| u_j, u_j the
 * unit eigenvector of the decomposed matrix: D^T v_j for the covariance.
 */
int geomodes_eof(const double *data, int nx, int nt, int lddata, int nmodes, int icovcor,
                 int center, const double *sqrootweights, int scaling, int driver, int nthreads,
                 double *eigenvalues, double *eigenvectors, int ldvec, double *princomp,
                 int ldpc, double *variance, double *cumvariance, double *totvar, double *mean,
                 geomodes_progress_fn progress, void *context);

/* GEOMODES_DEOF_WS is DEOF_ on the caller's workspace, returning a status:
 * arguments 1 to 19 as DEOF_ (eof/eof.h), except that DATA is only read and
 * is taken as already weighted (DEOF_ weights it in place, then calls this).
 * SQROOTWEIGHTS, DEOF_'s 20th argument, is only divided out of the patterns
 * before they are normalised; NULL for unit weights. Allocates nothing.
 * The projections go straight into EIGENVECTORS (switched) or PRINCOMP;
 * TENTPCS is scratch storage: in switched mode, when NX*NMODES is at least
 * B + 8, B = max(NX, 512*NT12) rounded up to a multiple of 8 and NT12 = NT
 * rounded up to a multiple of 12, and IMAXNXNT >= NX, it holds the blocks
 * of the faster product kernel; when moreover NX > 512 and NX*NMODES is at
 * least B + 8 + T, T = NT*(NT+1)/2 rounded up to a multiple of 8, also the
 * sums of the second half of the rows (geomodes_eof applies the same rules,
 * so both give the same bits). Its contents on return are undefined.
 *
 * Checks, in order: WORKSPACE, TOO_MANY_MODES, TOO_FEW_POINTS,
 * NEGATIVE_ORDER, NO_MODES, LDZ (the ones DSPEVX would make, in its order:
 * N, then IL = N - nmodes + 1, then LDZ = iminnxnt), ICOVCOR, THREADS.
 * Array arguments are not checked. Progress lines come only after the
 * checks pass; on an argument error DEOF_ prints the lines it printed
 * before the same error.
 *
 * On GEOMODES_EOF_ERR_NONPOSITIVE, evals(1..nmodes) hold the eigenvalues
 * found, ascending; *detail is the first index i with evals(i) <= 0. On
 * GEOMODES_EOF_ERR_NO_CONVERGENCE, *detail is LAPACK's INFO. DETAIL may be
 * NULL.
 */
int geomodes_deof_ws(const double *data, int nx, int nt, int nmodes, int icovcor,
                     double *eigenvalues, double *eigenvectors, double *princomp,
                     double *variance, double *cumvariance, int iminnxnt, int imaxnxnt,
                     double *spacked, double *evals, double *evecs, double *rlawork,
                     int *ilawork, int *ifail, double *tentpcs, const double *sqrootweights,
                     int nthreads, geomodes_progress_fn progress, void *context, int *detail);

/* ---- Stages, for data that arrive in blocks -------------------------------
 * The solver is: geomodes_eof_point_stats (when centring), then
 * geomodes_eof_accumulate over the blocks, geomodes_eof_eigen once,
 * geomodes_eof_project over the blocks, then, switched, geomodes_eof_finish
 * once and geomodes_eof_variances. For products between samples
 * (switched) a block is a set of points (rows) over all samples; for
 * products between points, a set of samples (columns) over all points. The
 * caller scales the sums by f (or forms the correlation) before
 * geomodes_eof_eigen. Summed in other blocks than geomodes_eof's, the
 * results agree with it to rounding, not bit for bit. */

/* GEOMODES_EOF_POINT_STATS gives each point's mean over the samples and,
 * optionally, its standard deviation about that mean.
 *
 *   data    [in]  double (lddata, nt).
 *   nx, nt  [in]  points and samples; nx >= 0, nt >= 1.
 *   lddata  [in]  >= max(1, nx).
 *   ddof    [in]  the standard deviation divides by nt - ddof; 0 <= ddof < nt.
 *   mean    [out] double (nx), or NULL.
 *   stdev   [out] double (nx), or NULL.
 *
 * Checks, in order: SIZE, LDDATA, DDOF, NULL (data when nx > 0); NO_MEMORY.
 */
int geomodes_eof_point_stats(const double *data, int nx, int nt, int lddata, int ddof,
                             double *mean, double *stdev);

/* GEOMODES_EOF_POINT_STATS_THREADS is geomodes_eof_point_stats on up to
 * NTHREADS threads (0 means one), each taking a range of points. A point's
 * sums are its own, in the same order whatever the range: the results do
 * not depend on NTHREADS.
 *
 * Checks as geomodes_eof_point_stats, then THREADS.
 */
int geomodes_eof_point_stats_threads(const double *data, int nx, int nt, int lddata, int ddof,
                                     double *mean, double *stdev, int nthreads);

/* GEOMODES_EOF_ACCUMULATE adds the raw products of one block to MATRIX: no
 * factor, no packing. D(i, t) = (data(i, t) - mean(i)) * w(i) as in
 * geomodes_eof. SWITCHED: matrix(p, q) += sum_i D(i, p) D(i, q), order nt;
 * otherwise matrix(p, q) += sum_t D(p, t) D(q, t), order nx. Only the lower
 * triangle (p >= q) is referenced.
 *
 *   data          [in]  double (lddata, nt).
 *   nx, nt        [in]  points and samples of the block; >= 0.
 *   lddata        [in]  >= max(1, nx).
 *   mean          [in]  double (nx), or NULL for none.
 *   sqrootweights [in]  double (nx), or NULL for unit weights.
 *   switched      [in]  1: products between samples; 0: between points.
 *   matrix        [in,out] double (ldm, N).
 *   ldm           [in]  >= max(1, N).
 *   nthreads      [in]  as for geomodes_eof.
 *
 * Checks, in order: SIZE, LDDATA, LDMATRIX (N taken as nx unless
 * switched = 1), NULL (data when nx nt > 0, matrix when N > 0), THREADS,
 * OPTION; NO_MEMORY.
 */
int geomodes_eof_accumulate(const double *data, int nx, int nt, int lddata, const double *mean,
                            const double *sqrootweights, int switched, double *matrix, int ldm,
                            int nthreads);

/* GEOMODES_EOF_EIGEN finds the K largest eigenpairs of the symmetric matrix
 * of order N whose lower triangle is in MATRIX (destroyed).
 *
 *   n             [in]  order; >= 1.
 *   matrix        [in,out] double (ldm, n).
 *   ldm           [in]  >= n.
 *   k             [in]  1 <= k <= n.
 *   driver        [in]  a geomodes_eof_driver.
 *   eigenvalues   [out] double (k), largest first.
 *   eigenvectors  [out] double (ldz, k), unit columns, in the same order.
 *   ldz           [in]  >= n.
 *
 * Checks, in order: SIZE, TOO_MANY_MODES, NO_MODES, LDMATRIX, LDVEC, NULL,
 * OPTION; NO_MEMORY. Returns
 * GEOMODES_EOF_ERR_NOT_FINITE, writing nothing, when an element of the lower
 * triangle is a NaN or an infinity; GEOMODES_EOF_ERR_NONPOSITIVE when an
 * eigenvalue is <= 0 (the outputs are still written).
 */
int geomodes_eof_eigen(int n, double *matrix, int ldm, int k, int driver, double *eigenvalues,
                       double *eigenvectors, int ldz);

/* GEOMODES_EOF_PROJECT projects one block on K given vectors, with D as in
 * geomodes_eof_accumulate. SWITCHED: out(i, j) = sum_t D(i, t) vectors(t, j)
 * for the nx points of the block; otherwise out(t, j) = sum_i D(i, t)
 * vectors(i, j), the block's share of the PCs (sum it over the blocks).
 * OUT is overwritten.
 *
 *   data          [in]  double (lddata, nt).
 *   nx, nt        [in]  >= 0.
 *   lddata        [in]  >= max(1, nx).
 *   mean          [in]  double (nx), or NULL.
 *   sqrootweights [in]  double (nx), or NULL.
 *   switched      [in]  1 or 0.
 *   vectors       [in]  double (ldv, k): nt rows when switched, nx otherwise.
 *   ldv           [in]  >= max(1, rows of vectors).
 *   k             [in]  >= 0.
 *   out           [out] double (ldo, k): nx rows when switched, nt otherwise.
 *   ldo           [in]  >= max(1, rows of out).
 *   nthreads      [in]  as for geomodes_eof.
 *
 * Checks, in order: SIZE, NO_MODES, LDDATA, LDVEC, LDPC (rows as for
 * switched = 0 unless switched = 1), NULL (each array that holds elements),
 * THREADS, OPTION; NO_MEMORY.
 */
int geomodes_eof_project(const double *data, int nx, int nt, int lddata, const double *mean,
                         const double *sqrootweights, int switched, const double *vectors,
                         int ldv, int k, double *out, int ldo, int nthreads);

/* GEOMODES_EOF_ORIENT applies the sign rule to K modes: the entry of
 * largest magnitude of each pattern positive (the first of equal ones, in
 * increasing index), its PC flipped with it. The same data then always give
 * the same signs, whatever the blocks they were analysed in.
 *
 *   nx, nt     [in]  points and samples; >= 0.
 *   k          [in]  modes; >= 0.
 *   patterns   [in,out] double (ldp, k); ldp >= max(1, nx).
 *   princomp   [in,out] double (ldpc, k); ldpc >= max(1, nt).
 *
 * Checks, in order: SIZE, NO_MODES, LDVEC, LDPC, NULL.
 */
int geomodes_eof_orient(int nx, int nt, int k, double *patterns, int ldp, double *princomp,
                        int ldpc);

/* GEOMODES_EOF_FINISH ends an analysis by stages in the switched form with
 * the projection scaling of geomodes_eof, after geomodes_eof_project has
 * given every point's projections:
 *   patterns(., j) = D u_j / |D u_j| / w, with |D u_j| its computed length
 *   and 0 at points of zero weight; princomp(., j) = |D u_j| u_j; then the
 *   sign rule of geomodes_eof_orient. MEAN, when given, gets 0 at points of
 *   zero weight: it is then the mean subtracted, as geomodes_eof reports it.
 *
 *   nx, nt        [in]  points and samples; >= 0.
 *   k             [in]  modes; >= 0.
 *   sqrootweights [in]  double (nx), or NULL for unit weights.
 *   patterns      [in,out] double (ldp, k): on entry D u_j of all points
 *                       (the blocks' outputs of geomodes_eof_project side
 *                       by side). ldp >= max(1, nx).
 *   vectors       [in]  double (ldv, k), the unit eigenvectors u_j of the
 *                       products between samples; ldv >= max(1, nt).
 *   princomp      [out] double (ldpc, k); ldpc >= max(1, nt).
 *   mean          [in,out] double (nx), or NULL.
 *   nthreads      [in]  as for geomodes_eof; results do not depend on it.
 *
 * Checks, in order: SIZE, NO_MODES, LDVEC (ldp, then ldv), LDPC, NULL,
 * THREADS.
 */
int geomodes_eof_finish(int nx, int nt, int k, const double *sqrootweights, double *patterns,
                        int ldp, const double *vectors, int ldv, double *princomp, int ldpc,
                        double *mean, int nthreads);

/* GEOMODES_EOF_VARIANCES rescales K eigenvalues, and TOTVAR when not NULL,
 * to variances dividing by nt - ddof.
 *
 *   nx, nt        [in]  points and samples of the problem; nt >= 1.
 *   ddof          [in]  0 <= ddof < nt.
 *   factor        [in]  1: of geomodes_eof's matrix, which carries its
 *                       factor f; 0: of the sums geomodes_eof_accumulate
 *                       leaves.
 *   k             [in]  >= 0.
 *   eigenvalues   [in,out] double (k).
 *   totvar        [in,out] double, or NULL.
 *
 * Checks, in order: SIZE, NO_MODES, DDOF, NULL, OPTION.
 */
int geomodes_eof_variances(int nx, int nt, int ddof, int factor, int k, double *eigenvalues,
                           double *totvar);

/* ---- Stage entries on a problem -------------------------------------------
 * The stages above with their sizes and options taken from a problem: its
 * data, nx, nt and lddata are the block's (nx points of a block of points,
 * or nt samples of a block of samples), sqrootweights the block's points';
 * nmodes, driver, nthreads, ddof, switched, orient and variances as
 * stated. Each returns GEOMODES_EOF_CANCELLED, doing nothing, when *cancel
 * is nonzero as it starts, and GEOMODES_EOF_ERR_NULL for a NULL problem;
 * the other checks are those of the stage it runs. The entries that read
 * the data (stats, accumulate, project) read DATA32 in place of DATA when
 * it is set, with the same bits as DATA holding its values as doubles;
 * they return GEOMODES_EOF_ERR_TWO_DATA, before the stage's own checks,
 * when both are set. */

/* geomodes_eof_point_stats_threads of the block; ddof as the problem's. */
int geomodes_eof_problem_stats(const geomodes_eof_problem *problem, double *mean, double *stdev);

/* geomodes_eof_accumulate of the block, MEAN its points' means or NULL. */
int geomodes_eof_problem_accumulate(const geomodes_eof_problem *problem, const double *mean,
                                    double *matrix, int ldm);

/* geomodes_eof_eigen of the summed products, of order nt when switched,
 * else nx (the whole problem's), for nmodes pairs: the eigenvalues into
 * the problem's eigenvalues and, when its totvar is not NULL, the trace of
 * the matrix into *totvar (on GEOMODES_EOF_SUCCESS and
 * GEOMODES_EOF_ERR_NONPOSITIVE only). */
int geomodes_eof_problem_eigen(const geomodes_eof_problem *problem, double *matrix, int ldm,
                               double *vectors, int ldz);

/* geomodes_eof_project of the block on nmodes vectors. */
int geomodes_eof_problem_project(const geomodes_eof_problem *problem, const double *mean,
                                 const double *vectors, int ldv, double *out, int ldo);

/* The switched form's end, for the whole problem (nx all points): the
 * problem's eigenvectors hold on entry every point's projections, its
 * eigenvalues those of geomodes_eof_problem_eigen and *totvar (when not
 * NULL) the trace of the summed products. geomodes_eof_finish, the sign
 * rule only when orient = 1, with the problem's mean (or NULL); then
 * geomodes_eof_variances of the sums when variances = 1. */
int geomodes_eof_problem_finish(const geomodes_eof_problem *problem, const double *vectors,
                                int ldv);

/* Rotation methods of geomodes_eof_rotate. */
enum geomodes_eof_rotation {
    GEOMODES_EOF_VARIMAX = 0, /* orthogonal (Kaiser 1958)                         */
    GEOMODES_EOF_PROMAX = 1   /* oblique, from varimax (Hendrickson and White 1964) */
};

/* GEOMODES_EOF_ROTATE rotates the M leading modes of an EOF analysis.
 *
 * On entry LOADINGS holds L = v_j sqrt(lambda_j), v_j the unit eigenvectors
 * of the weighted problem, and SCORES the matching unit-variance PCs F, so
 * that the weighted anomalies are F L^T. Varimax finds the orthogonal R
 * that maximises the varimax criterion of L R (of the rows of L scaled to
 * unit length when NORMALIZE, Kaiser's normalisation), by the iteration
 * R <- U V^T, U S V^T the SVD of its gradient, until max |dR| <= TOL or
 * MAXITER iterations. Rows of zero communality (all zero) are skipped and
 * not counted among the points. Promax then raises the (normalised)
 * varimax loadings V = L R to POWER, P = V |V|^(POWER-1), solves
 * V^T V U = V^T P, scales the columns of U by sqrt(diag((U^T U)^-1)) and
 * rotates by T = R U. Varimax's T is R.
 *
 * On exit LOADINGS holds L T and SCORES F (T^T)^-1, so that the product
 * SCORES LOADINGS^T is unchanged; the modes in decreasing order of their
 * explained variance, each mode's sign set by the rule of
 * geomodes_eof_orient on LOADINGS / SQROOTWEIGHTS (0 where a weight is 0).
 * The outputs are the same bits for any NTHREADS.
 *
 *   nx, nt        [in]  points and samples; >= 0.
 *   m             [in]  modes; 1 <= m <= nx.
 *   loadings      [in,out] double (ldl, m); ldl >= max(1, nx).
 *   scores        [in,out] double (lds, m); lds >= max(1, nt). May be NULL
 *                       when nt = 0.
 *   sqrootweights [in]  double (nx), or NULL for unit weights; only the
 *                       sign rule reads it.
 *   method        [in]  a geomodes_eof_rotation.
 *   power         [in]  promax's power, finite and >= 1; unused by varimax.
 *   normalize     [in]  1: Kaiser's row normalisation; 0: none.
 *   maxiter       [in]  most varimax iterations; >= 1.
 *   tol           [in]  varimax stops when max |dR| <= tol; >= 0.
 *   nthreads      [in]  threads; 0 means one.
 *   rotation      [out] double (ldr, m): T, its columns ordered and signed
 *                       as the modes; ldr >= m.
 *   correlation   [out] double (ldr, m), or NULL: the correlation of the
 *                       rotated scores, U^-1 U^-T (the identity for
 *                       varimax), ordered and signed as the modes.
 *   explained     [out] double (m): the squared length of each rotated
 *                       loading, largest first.
 *   iterations    [out] the varimax iterations taken; maxiter when it did
 *                       not reach tol.
 *
 * Checks, in order: SIZE, TOO_MANY_MODES, NO_MODES, LDVEC, LDPC, LDMATRIX,
 * NULL, THREADS, OPTION (method, normalize, maxiter, tol, power); NO_MEMORY.
 * GEOMODES_EOF_ERR_NO_CONVERGENCE when an SVD of the iteration fails,
 * GEOMODES_EOF_ERR_NONPOSITIVE when promax's systems are singular; the
 * outputs are undefined then.
 */
int geomodes_eof_rotate(int nx, int nt, int m, double *loadings, int ldl, double *scores,
                        int lds, const double *sqrootweights, int method, double power,
                        int normalize, int maxiter, double tol, int nthreads, double *rotation,
                        int ldr, double *correlation, double *explained, int *iterations);

/* ---- Gap filling -----------------------------------------------------------
 * EOF-based filling of missing entries with a cross-validated number of
 * modes: each point's anomalies about the mean of its valid values, the
 * point weights applied, missing entries set to 0 and, for k = 1, 2, ...,
 * swept to a fixed point of "replace the missing and held-out entries by
 * the rank-k reconstruction", each k starting from the state the one
 * before reached. */

/* Status codes of the gap filling, besides those above. */
enum geomodes_gaps_status {
    GEOMODES_GAPS_ERR_VALIDATION = -31, /* fraction outside (0, 0.5], an unknown
                                           validation kind, or a given hold-out
                                           mask that marks no entry or a
                                           missing one                          */
    GEOMODES_GAPS_ERR_TOO_FEW_VALID = -32 /* too few valid entries to hold out a
                                             validation set                     */
};

/* How the held-out (validation) entries are chosen. */
enum geomodes_gaps_validation {
    /* m = max(ceil(fraction * V), 30) of the V candidates (valid entries of
     * fillable points and samples), by the seeded generator: a partial
     * Fisher-Yates shuffle of the candidates in column-major order; at
     * draw j the candidate at j + floor(u (V - j) / 2^64), u the next
     * 64-bit output of splitmix64 seeded with SEED, is swapped to place j
     * and taken, unless it is the last valid entry left of its point or of
     * its sample (then passed over). Needs 2 m <= V. */
    GEOMODES_GAPS_RANDOM = 0,
    /* The same m; the samples shuffled whole by the same generator (draw j
     * swaps place j with j + floor(u (nt - j) / 2^64)); for each sample t in
     * that order, another sample s drawn next (s = floor(u (nt - 1) / 2^64),
     * plus 1 when s >= t) lends its gap mask: every candidate (i, t) with
     * (i, s) missing is held out, in increasing i, unless it is the last
     * valid entry left of its point or sample; until at least m are held
     * out, a sample finished whole. Cloud-shaped gaps give a fairer error
     * than scattered entries. At least 30 entries, else TOO_FEW_VALID. */
    GEOMODES_GAPS_CLOUDS = 1,
    /* The entries HOLDOUT marks. */
    GEOMODES_GAPS_GIVEN = 2
};

/* How each sweep finds the rank-k reconstruction. */
enum geomodes_gaps_method {
    /* Warm-started block subspace iteration on k + 5 vectors (fewer when
     * the data have fewer modes): one step a sweep from the last sweep's
     * basis Q, x Q and x^T x Q in one pass over the data (2 (k + 5)
     * products of the data with a vector), the reconstruction from the k
     * leading left singular vectors of x Q; a new mode starts from a
     * seeded random vector. */
    GEOMODES_GAPS_SUBSPACE = 0,
    /* The products of the whole matrix and its k leading eigenvectors
     * every sweep (geomodes_eof_accumulate, geomodes_eof_eigen). Slower;
     * the same fixed point. */
    GEOMODES_GAPS_FULL = 1
};

/* Receives the progress of a fill after every sweep: STAGE 0 while k is
 * chosen, 1 in the final iteration with k*; the mode count K, the SWEEP
 * (from 1 for each k) and the relative RMS CHANGE of the filled entries. */
typedef void (*geomodes_gaps_progress_fn)(int stage, int k, int sweep, double change,
                                          void *context);

/* GEOMODES_GAPS_OPTIONS states a fill's options and outputs. A struct
 * filled with zeros, tol and the outputs set, is the default fill. */
typedef struct geomodes_gaps_options {
    /* Options. */
    int validation;        /* a geomodes_gaps_validation                   */
    double fraction;       /* RANDOM, CLOUDS: 0 < fraction <= 0.5; 0 means
                              0.01                                          */
    unsigned long long seed; /* of the generator                           */
    const unsigned char *holdout; /* GIVEN: (ldholdout, nt), nonzero marks an
                              entry to hold out; it must be valid           */
    int ldholdout;         /* >= nx when holdout is read                    */
    int max_modes;         /* the largest k tried; 0: min(NX, NT) / 2, at
                              most 50 and at least 1, NX and NT the points
                              and samples that hold a valid entry           */
    double tol;            /* > 0; 0 means 1e-5                             */
    int max_iter;          /* sweeps for each k, >= 1; 0 means 300         */
    int method;            /* a geomodes_gaps_method                       */
    geomodes_gaps_progress_fn progress; /* or NULL                         */
    void *context;         /* handed to progress                            */
    /* Outputs. */
    double *filled;        /* (ldfilled, nt)                                */
    int ldfilled;          /* >= nx                                         */
    unsigned char *heldout; /* (ldheldout, nt): 1 where held out, else 0; or
                              NULL                                          */
    int ldheldout;         /* >= nx when heldout is written                 */
    int *nmodes;           /* k*; 0 when nothing was filled                 */
    int *ntried;           /* the values of k tried, 1 .. ntried            */
    double *validation_error; /* (max_modes, or 50 when max_modes = 0): the
                              RMS error on the held-out entries for each k
                              tried, in the data's units                    */
    int *sweeps;           /* (as validation_error): sweeps each k took     */
    int *final_sweeps;     /* sweeps of the final iteration, or NULL        */
} geomodes_gaps_options;

/* GEOMODES_EOF_FILL_GAPS fills the missing entries of PROBLEM's data. An
 * entry is missing where it is a NaN. Of PROBLEM it reads nx, nt, data or
 * data32, lddata, sqrootweights, nthreads and cancel only: the data can be
 * given as for geomodes_eof_solve (float32 converted exactly, so the
 * results are those of the same values as doubles), and are neither
 * copied whole in place nor modified (a working copy of the anomalies is
 * kept).
 *
 *   1. mean(i) = the mean of the valid values of point i; anomalies
 *      A(i, t) = (data(i, t) - mean(i)) w(i), w = sqrootweights.
 *   2. The held-out entries are chosen (OPTIONS->validation); they and the
 *      missing ones ("the gaps") are set to 0.
 *   3. For k = 1, 2, ..., max_modes: sweeps replace the gaps by the rank-k
 *      reconstruction until the RMS change of the gaps, relative to their
 *      RMS, is below tol, or max_iter sweeps; then validation_error(k) =
 *      the RMS of (reconstruction / w - data + mean) over the held-out
 *      entries. k stops rising once validation_error has stayed above its
 *      running minimum for 3 values of k in a row.
 *   4. k* is the smallest k whose error is at most the least one plus 1e-3
 *      times the RMS of the held-out anomalies. The held-out values are put
 *      back, and k* swept to convergence from the state k* had reached.
 *   5. filled(i, t) = data(i, t) where valid, mean(i) + reconstruction /
 *      w(i) in the gaps. A point or a sample with no valid entry, and a
 *      point of zero weight, cannot be filled: its missing entries stay NaN.
 *
 * Without a missing entry that can be filled, filled is the data, *nmodes
 * and *ntried 0, heldout 0, and nothing else is done or checked beyond the
 * arguments.
 *
 * Results depend on the data, the weights, the options and the seed only,
 * never on nthreads. They are those of a truncated decomposition at each
 * sweep; eigenvalues of a filled field beyond k* are biased low.
 *
 * Checks, in order: NULL (problem, options), TWO_DATA (data and data32
 * both set), NULL (data or data32 when nx nt > 0, filled,
 * nmodes, ntried, validation_error, sweeps; holdout for GIVEN), SIZE (nx or
 * nt < 0), LDDATA, LDMATRIX (ldfilled < nx; ldholdout or ldheldout < nx
 * where used), THREADS, OPTION (method, tol < 0, max_iter < 0), NO_MODES
 * (max_modes < 0), VALIDATION, NOT_FINITE (an infinite value, or a
 * square-root weight that is negative or not finite), TOO_MANY_MODES
 * (max_modes > min(NX, NT)), TOO_FEW_VALID; NO_MEMORY; then
 * GEOMODES_EOF_ERR_NO_CONVERGENCE from LAPACK (method FULL), and
 * GEOMODES_EOF_CANCELLED between sweeps. Outputs are undefined on an error.
 */
int geomodes_eof_fill_gaps(const geomodes_eof_problem *problem,
                           const geomodes_gaps_options *options);

/* ---- Multivariate EOFs and maximum covariance analysis --------------------- */

/* GEOMODES_EOF_MULTIVARIATE computes the NMODES leading EOFs of NFIELDS
 * fields on the same NT samples, analysed as one: field f, its points
 * weighted by its own square-root weights w_f and scaled by SCALES(f), so
 * that D = [s_1 W_1 D_1; ...; s_F W_F D_F], D_f the field's data (centred
 * when CENTER). The results are those of geomodes_eof_solve on the fields
 * stacked point after point, with square-root weights s_f w_f, SCALING_PROJECTION,
 * orient = 1 and variances = 1: patterns are the unit eigenvectors of the
 * weighted, scaled problem with s_f w_f divided out (so that field f is
 * its mean plus sum_j princomp(., j) patterns(rows of f, j), in its own
 * units), eigenvalues and totvar variances dividing by nt - ddof. The sign
 * rule looks at the stacked patterns: the first entry of largest magnitude
 * over all fields, in their order, is positive.
 *
 * With more points in all than samples, the products between samples are
 * summed field by field into one matrix of order NT (no copy of the data);
 * otherwise the fields are copied side by side, as doubles, and solved as
 * one field.
 *
 *   problem  [in]  the common sizes, options and outputs: nt, nmodes
 *                  (1 <= nmodes <= min(NX, nt), NX the points of all fields),
 *                  center, ddof (0 <= ddof < nt), driver, nthreads, cancel;
 *                  eigenvalues (nmodes), eigenvectors (ldvec, nmodes) with
 *                  ldvec >= NX, the fields' rows one after the other,
 *                  princomp (ldpc, nmodes) with ldpc >= nt, totvar (or
 *                  NULL) and mean (NX, or NULL; written only when center).
 *                  Its nx, data, data32, lddata, sqrootweights, icovcor,
 *                  scaling, orient, variances, switched and progress are
 *                  not read.
 *   nfields  [in]  number of fields; >= 1.
 *   fields   [in]  geomodes_eof_problem (nfields): of each, nx, nt (equal to
 *                  problem's), data or data32, lddata and sqrootweights (or
 *                  NULL for unit weights) are read; the rest is not.
 *   scales   [in,out] double (nfields). GIVEN = 1: read, each finite and
 *                  > 0. GIVEN = 0: written, s_f = 1 / sqrt(V_f), V_f field
 *                  f's total weighted variance dividing by nt - ddof (about
 *                  its means when CENTER, else of the raw values), so that
 *                  the scaled fields' total variance is nfields; 0 where
 *                  V_f is 0.
 *   given    [in]  1: scales given; 0: computed.
 *
 * Checks, in order: NULL (problem), SIZE (nfields < 1, nt < 0, a field's
 * nx < 0 or its nt not problem's, NX > INT_MAX), NULL (fields, scales),
 * TOO_MANY_MODES, TOO_FEW_POINTS (NX < 2), NO_MODES, LDDATA, LDVEC, LDPC,
 * TWO_DATA, NULL (data, outputs), THREADS, OPTION (center, given, driver,
 * a given scale), DDOF; GEOMODES_EOF_CANCELLED; NO_MEMORY. With GIVEN = 0,
 * GEOMODES_EOF_ERR_NOT_FINITE when a field's variance is not finite and
 * GEOMODES_EOF_ERR_NONPOSITIVE when it is 0 (scales written, nothing else).
 * Then the statuses of geomodes_eof_solve. The outputs are the same bits
 * for any nthreads.
 */
int geomodes_eof_multivariate(const geomodes_eof_problem *problem, int nfields,
                              const geomodes_eof_problem *fields, double *scales, int given);

/* GEOMODES_EOF_FIELD_SCALE gives the scale geomodes_eof_multivariate
 * gives a field from its point statistics (geomodes_eof_point_stats):
 * 1 / sqrt(V), V = sum_i w(i)^2 v(i) over the points of nonzero weight,
 * v(i) = stdev(i)^2 when CENTER, else stdev(i)^2 + nt mean(i)^2 / (nt - ddof)
 * (the mean square).
 *
 *   nx, nt         [in]  points and samples; nx >= 0, nt >= 1.
 *   ddof           [in]  0 <= ddof < nt, the statistics' own.
 *   center         [in]  1 or 0.
 *   mean           [in]  double (nx), read only when CENTER = 0 (may be
 *                        NULL when CENTER = 1).
 *   stdev          [in]  double (nx), dividing by nt - ddof.
 *   sqrootweights  [in]  double (nx), or NULL for unit weights.
 *   scale          [out] 1 / sqrt(V); 0 when V = 0.
 *
 * Checks, in order: SIZE, DDOF, NULL, OPTION. Returns
 * GEOMODES_EOF_ERR_NONPOSITIVE when V = 0, GEOMODES_EOF_ERR_NOT_FINITE when
 * V is not finite (scale written either way).
 */
int geomodes_eof_field_scale(int nx, int nt, int ddof, int center, const double *mean,
                             const double *stdev, const double *sqrootweights, double *scale);

/* GEOMODES_MCA is the maximum covariance analysis (Bretherton et al. 1992)
 * of a left field X (LEFT's data, NX points) and a right field Y (RIGHT's,
 * NY points) on the same NT samples: the NMODES leading singular triplets
 * of C = D_x D_y^T / (nt - ddof), D the weighted anomalies of each field as
 * in geomodes_eof (each with its own square-root weights and, when
 * CENTER, its means). C = U S V^T:
 *   singular values s_k; left patterns u_k / w_x and right ones v_k / w_y
 *   (0 where a weight is 0), u_k, v_k unit vectors; left coefficients
 *   a_k = D_x^T u_k and right ones b_k = D_y^T v_k, so that
 *   s_k = a_k . b_k / (nt - ddof); and |C|_F^2.
 * Sign rule: the first entry of largest magnitude of each left pattern is
 * positive; the pair (both patterns, both coefficients) flips together.
 *
 * When nt (NX + NY) < 2 NX NY, the products between samples
 * Gx = D_x^T D_x and Gy = D_y^T D_y (order NT, geomodes_eof_accumulate)
 * give everything (geomodes_mca_cross), the patterns u_k = D_x b_k / (n s_k)
 * and v_k = D_y a_k / (n s_k), n = nt - ddof, then geomodes_mca_finish.
 * Otherwise C is formed from copies of the anomalies (NX NT + NY NT
 * doubles) and its SVD taken.
 *
 *   left   [in]  X and the outputs: nx, nt, data or data32, lddata
 *                (>= max(1, nx)), sqrootweights (NULL: unit weights);
 *                nmodes (1 <= nmodes <= min(NX, NY, NT)), center, ddof
 *                (0 <= ddof < nt), nthreads, cancel; eigenvalues (nmodes):
 *                the singular values of C, largest first; eigenvectors
 *                (ldvec, nmodes), ldvec >= NX: the left patterns; princomp
 *                (ldpc, nmodes), ldpc >= max(1, nt): the left
 *                coefficients; totvar (or NULL): |C|_F^2; mean (NX, or
 *                NULL; written when center, 0 where a weight is 0).
 *   right  [in]  Y: nx, nt (= left's), data or data32, lddata,
 *                sqrootweights; eigenvectors (ldvec >= NY, nmodes): the
 *                right patterns; princomp (ldpc = left's ldpc, nmodes): the
 *                right coefficients; mean as left's. Its other fields are
 *                not read.
 *
 * Checks, in order: NULL (left, right), SIZE (nx, nt < 0, nt differing),
 * TOO_MANY_MODES, NO_MODES, LDDATA, LDVEC, LDPC (also right's ldpc not
 * left's), TWO_DATA, NULL, THREADS, OPTION (center), DDOF;
 * GEOMODES_EOF_CANCELLED; NO_MEMORY; NOT_FINITE when the products are not
 * finite (NaN or infinity at a point of nonzero weight), NO_CONVERGENCE
 * from LAPACK, NONPOSITIVE when a requested singular value is 0 (the
 * outputs are undefined then). The outputs are the same bits for any
 * nthreads.
 */
int geomodes_mca(const geomodes_eof_problem *left, const geomodes_eof_problem *right);

/* GEOMODES_MCA_CROSS is the part of geomodes_mca between the products and
 * the patterns, for data that arrive in blocks of points: from the sums
 * Gx = D_x^T D_x and Gy = D_y^T D_y (geomodes_eof_accumulate, switched,
 * summed over the blocks, no factor), the K leading singular values of
 * D_x D_y^T and the coefficients. Gx = Fx Fx^T and Gy = Fy Fy^T from their
 * eigendecompositions (eigenvalues below NT eps times the largest taken as
 * 0); K = Fx^T Fy = W S Z^T; then left(., k) = Fx w_k = D_x^T u_k and
 * right(., k) = Fy z_k = D_y^T v_k. No eigenvalue is inverted.
 *
 *   nt        [in]  order; >= 1.
 *   k         [in]  1 <= k <= nt.
 *   gx, gy    [in,out] double (ldgx, nt), (ldgy, nt): lower triangles
 *                   read; destroyed. ldgx, ldgy >= nt.
 *   singular  [out] double (k): s_k, of the sums (divide by nt - ddof for
 *                   the covariance's).
 *   left      [out] double (ldc, k): a_k.
 *   right     [out] double (ldc, k): b_k; ldc >= nt.
 *   frobenius [out] double, or NULL: tr(Gx Gy) = |D_x D_y^T|_F^2.
 *
 * Checks, in order: SIZE, TOO_MANY_MODES, NO_MODES, LDMATRIX, LDPC, NULL;
 * NOT_FINITE (writing nothing) when the lower triangles hold a NaN or an
 * infinity; NO_MEMORY; NO_CONVERGENCE from LAPACK; NONPOSITIVE when
 * s_k = 0 for a k asked for (outputs written).
 */
int geomodes_mca_cross(int nt, int k, double *gx, int ldgx, double *gy, int ldgy,
                       double *singular, double *left, double *right, int ldc,
                       double *frobenius);

/* GEOMODES_MCA_FINISH ends an MCA: the patterns divided by the square-root
 * weights (0 where a weight is 0), then the sign rule of geomodes_mca.
 *
 *   nx, ny, nt      [in]  points of each field, samples; >= 0.
 *   k               [in]  modes; >= 0.
 *   wx              [in]  double (nx), or NULL for unit weights.
 *   left_patterns   [in,out] double (ldl, k); ldl >= max(1, nx).
 *   wy              [in]  double (ny), or NULL.
 *   right_patterns  [in,out] double (ldr, k); ldr >= max(1, ny).
 *   left, right     [in,out] double (ldc, k), the coefficients, flipped
 *                   with their patterns; ldc >= max(1, nt).
 *
 * Checks, in order: SIZE, NO_MODES, LDVEC (ldl, ldr), LDPC, NULL.
 */
int geomodes_mca_finish(int nx, int ny, int nt, int k, const double *wx,
                        double *left_patterns, int ldl, const double *wy,
                        double *right_patterns, int ldr, double *left, double *right,
                        int ldc);
/* ---- Complex (Hilbert) EOFs ---------------------------------------------
 * The EOFs of the analytic signal Z = D + i H(D): D the weighted anomalies
 * of geomodes_eof (point i, sample t), H the Hilbert transform of each
 * point's series along the samples, taken through the FFT. C is the
 * complex covariance C(i, j) = sum_t conj(Z(i, t)) Z(j, t) / (nt - ddof),
 * Hermitian; the patterns are its unit eigenvectors v_k with the
 * square-root weights divided out (0 at a point of weight 0) and the PCs
 * pc_k(t) = sum_i Z(i, t) v_k(i). A wave cos(k x - w t), w > 0, gives
 * Z = exp(i (w t - k x)) and a pattern whose phase rises as k x. Each
 * pattern's entry of largest magnitude (the first of equal ones) is real
 * and positive; its PC turns with it.
 *
 * Complex arrays are stored as C99 double complex (and C++
 * std::complex<double>): the real part, then the imaginary part, of each
 * element; leading dimensions count complex elements. */

/* Ends of the series before the transform. */
enum geomodes_eof_padding {
    GEOMODES_EOF_PADDING_NONE = 0, /* the series taken as periodic           */
    /* Each end continued by its end value damped by exp(-j / (decay nt)) at
     * j samples past it, over 20 e-folds (at most nt - 1 samples), then
     * zeros up to a length whose prime factors are 2, 3 and 5. */
    GEOMODES_EOF_PADDING_EXP = 1
};

/* GEOMODES_EOF_COMPLEX computes the NMODES leading complex EOFs of
 * PROBLEM's data (DATA or DATA32). Of PROBLEM it reads nx, nt, nmodes,
 * data or data32, lddata, sqrootweights, center, ddof, nthreads, cancel
 * and the outputs below; the rest is ignored (orient and variances are
 * always on, the scaling is the projection's).
 *
 * With NX > NT the real products between samples P = D^T D are formed
 * (geomodes_eof_accumulate), and the complex Gram matrix of the samples
 * Z^T conj(Z) = P + H P H^T + i (H P - P H^T) follows from P by
 * transforms of its columns: no point's series is transformed. Otherwise
 * the 2 NX series [D; H(D)] are formed and their products between points
 * give C. Projections, eigenvalues and the variances as geomodes_eof_solve.
 *
 *   problem   [in]  the analysis; its outputs:
 *     eigenvalues  double (nmodes): variances of the PCs, sum_t |pc|^2 /
 *                  (nt - ddof), largest first.
 *     eigenvectors double complex (ldvec, nmodes): the patterns;
 *                  ldvec >= nx.
 *     princomp     double complex (ldpc, nmodes): the PCs; ldpc >= nt.
 *     totvar       double, or NULL: the trace of C, sum |Z|^2 / (nt - ddof).
 *     variance     double (nmodes), or NULL: percent of totvar.
 *     mean         double (nx), or NULL: the means removed (CENTER).
 *   padding   [in]  a geomodes_eof_padding.
 *   decay     [in]  PADDING_EXP's decay: > 0 and finite (0.01: the
 *                   continuation falls by e every hundredth of the record).
 *                   Unused with PADDING_NONE.
 *
 * Checks, in order: NULL (problem), TWO_DATA, then as geomodes_eof_solve
 * (TOO_MANY_MODES, TOO_FEW_POINTS, NEGATIVE_ORDER, NO_MODES, LDDATA, LDVEC,
 * LDPC, NULL, THREADS, OPTION for center), DDOF (0 <= ddof < nt), OPTION
 * (padding, decay); NO_MEMORY; NOT_FINITE when the data hold a NaN or an
 * infinity at a point of nonzero weight, or their products overflow;
 * NO_CONVERGENCE from LAPACK's ZHEEVR; NONPOSITIVE when the data support
 * fewer modes; CANCELLED. The outputs are undefined on an error. The
 * results are the same bits for any NTHREADS.
 */
int geomodes_eof_complex(const geomodes_eof_problem *problem, int padding, double decay);

/* GEOMODES_EOF_COMPLEX_EIGEN is the eigen stage of complex EOFs in the
 * switched form, for products between samples summed over blocks of
 * points (geomodes_eof_problem_accumulate with switched = 1).
 *
 *   problem  [in]  reads nt, nmodes (1 <= nmodes <= nt), cancel and the
 *                  outputs: eigenvalues (nmodes), the eigenvalues of
 *                  Z^T conj(Z), largest first (not divided by nt - ddof);
 *                  princomp (ldpc, nmodes) complex, its unit eigenvectors
 *                  u_k; totvar (or NULL), its trace.
 *   padding, decay [in] as geomodes_eof_complex.
 *   matrix   [in,out] double (ldm, nt): P = D^T D, its lower triangle
 *                  read; destroyed. ldm >= nt.
 *   vectors  [out] double (ldv, 2 nmodes): columns 2k - 1 and 2k are
 *                  a_k = Re u_k + H^T Im u_k and b_k = Im u_k - H^T Re u_k,
 *                  whose projections D a_k + i D b_k are conj(Z) u_k;
 *                  ldv >= nt.
 *
 * Checks, in order: NULL (problem), CANCELLED, SIZE (nt < 1),
 * TOO_MANY_MODES, NO_MODES, LDMATRIX, LDVEC (ldv), LDPC, NULL, OPTION
 * (padding, decay); NO_MEMORY; NOT_FINITE (the matrix holds a NaN or an
 * infinity); NO_CONVERGENCE; NONPOSITIVE.
 */
int geomodes_eof_complex_eigen(const geomodes_eof_problem *problem, int padding, double decay,
                               double *matrix, int ldm, double *vectors, int ldv);

/* GEOMODES_EOF_COMPLEX_FINISH finishes complex EOFs in the switched form
 * from every point's projections on the vectors of
 * geomodes_eof_complex_eigen (geomodes_eof_problem_project with
 * switched = 1 and 2 nmodes vectors).
 *
 *   problem  [in]  reads nx, nt, nmodes, sqrootweights, ddof, nthreads,
 *                  cancel and the outputs: eigenvalues and totvar (or
 *                  NULL) as geomodes_eof_complex_eigen left them, divided
 *                  by nt - ddof; princomp holding the u_k, scaled into
 *                  the PCs; eigenvectors (ldvec, nmodes) complex, the
 *                  patterns; mean (or NULL), 0 at points of weight 0.
 *   projections [in] double (ldp, 2 nmodes): the projections; ldp >= nx.
 *
 * Checks, in order: NULL (problem), CANCELLED, SIZE, NO_MODES (nmodes < 0),
 * LDVEC, LDPC, LDMATRIX (ldp), DDOF, NULL, THREADS.
 */
int geomodes_eof_complex_finish(const geomodes_eof_problem *problem, const double *projections,
                                int ldp);
/* ---- Extended EOFs ---------------------------------------------------------
 * Extended EOFs (Weare and Nasstrom 1982) of the field embedded with LAGS
 * lags at a STEP: Y(t, (l, i)) = D(i, t + l step), t = 1 .. nt',
 * nt' = nt - (lags - 1) step, l = 0 .. lags - 1, D the data about their
 * full-record mean (when centring), weighted, and not centred again after
 * the embedding. Y is never formed: its products between samples are sums
 * of shifted diagonal blocks of the plain nt x nt products
 * (geomodes_eof_lagged_sum), and its patterns projections of the data on
 * the eigenvectors shifted by l step (geomodes_eof_lag_vectors). */

/* Status code of the extended EOFs, besides those above. */
enum geomodes_extended_status {
    GEOMODES_EXTENDED_ERR_LAGS = -41 /* lags < 1, step < 1, or lags and step
                                        that leave fewer than 2 samples    */
};

/* GEOMODES_EOF_LAGGED_SUM sums the shifted diagonal blocks of the products
 * between samples: for p >= q,
 *   matrix(p, q) = sum_{l = 0}^{lags - 1} gram(p + l step, q + l step),
 * the terms added in increasing l, p, q = 1 .. nt - (lags - 1) step. Only
 * the lower triangles are read and written.
 *
 *   nt      [in]  order of gram; >= 0.
 *   lags    [in]  >= 1.
 *   step    [in]  >= 1; nt - (lags - 1) step >= 2.
 *   gram    [in]  double (ldg, nt), e.g. from geomodes_eof_accumulate
 *                 (switched) summed over the blocks.
 *   ldg     [in]  >= max(1, nt).
 *   matrix  [out] double (ldm, nt - (lags - 1) step).
 *   ldm     [in]  >= nt - (lags - 1) step.
 *
 * Checks, in order: SIZE, GEOMODES_EXTENDED_ERR_LAGS, LDMATRIX (ldg, then
 * ldm), NULL.
 */
int geomodes_eof_lagged_sum(int nt, int lags, int step, const double *gram, int ldg,
                            double *matrix, int ldm);

/* GEOMODES_EOF_LAG_VECTORS spreads K vectors of nt' = nt - (lags - 1) step
 * samples over the NT samples at each lag: column (j - 1) lags + l + 1 of
 * OUT is vectors(., j) at rows l step + 1 .. l step + nt', 0 elsewhere.
 * Projected on these (geomodes_eof_project, switched), the data give
 * out(i, (j - 1) lags + l + 1) = sum_t D(i, t + l step) vectors(t, j), the
 * extended pattern of mode j at lag l; with ldo = nx the patterns lie as
 * (lags nx, k), lag by lag.
 *
 *   nt, lags, step [in] as for geomodes_eof_lagged_sum.
 *   k       [in]  >= 0.
 *   vectors [in]  double (ldv, k); ldv >= nt'.
 *   out     [out] double (ldo, lags k); ldo >= max(1, nt).
 *
 * Checks, in order: SIZE, GEOMODES_EXTENDED_ERR_LAGS, NO_MODES, LDVEC,
 * LDPC, NULL.
 */
int geomodes_eof_lag_vectors(int nt, int lags, int step, int k, const double *vectors, int ldv,
                             double *out, int ldo);

/* GEOMODES_EOF_EXTENDED_FINISH is geomodes_eof_finish of extended
 * patterns: PATTERNS (ldp, k) holds on entry, for each mode, the
 * projections of every lag, lag by lag (LAGS NX rows, see
 * geomodes_eof_lag_vectors); VECTORS (ldv, k) the unit eigenvectors of the
 * lagged sum, of NT' = nt - (lags - 1) step samples. Each pattern is
 * normalised over all its lags and points, the square-root weights divided
 * out at every lag, and the sign rule applied to the whole (lag, point)
 * pattern; princomp (ldpc, k) gets nt' samples.
 *
 * Checks, in order: SIZE (nx or ntlag < 0, lags nx past INT_MAX),
 * GEOMODES_EXTENDED_ERR_LAGS (lags < 1), then those of geomodes_eof_finish
 * with lags nx points; NO_MEMORY.
 */
int geomodes_eof_extended_finish(int nx, int ntlag, int lags, int k, const double *sqrootweights,
                                 double *patterns, int ldp, const double *vectors, int ldv,
                                 double *princomp, int ldpc, int nthreads);

/* GEOMODES_EOF_EXTENDED_SOLVE computes the NMODES leading extended EOFs of
 * PROBLEM's data (data or data32, nx, nt, lddata), with LAGS lags at STEP,
 * nt' = nt - (lags - 1) step samples of the embedded field Y. When
 * lags nx >= nt', between samples:
 *   1. mean = each point's mean over all nt samples (when center = 1);
 *   2. G = D^T D, nt x nt (geomodes_eof_problem_accumulate, switched);
 *   3. M = geomodes_eof_lagged_sum of G, order nt', and its trace;
 *      M = Y Y^T;
 *   4. its nmodes leading eigenpairs (geomodes_eof_eigen, problem's driver);
 *   5. one projection pass of the data on the lags nmodes shifted
 *      eigenvectors (geomodes_eof_lag_vectors, geomodes_eof_project);
 *   6. geomodes_eof_extended_finish.
 * When lags nx < nt' (few points, a long record), between the lagged
 * points: 1 as above; Y^T Y, of order lags nx, and its trace; its nmodes
 * leading eigenpairs; the PCs Y v; the weights divided out of v at every
 * lag and the sign rule. At step 1 with lddata = nx, Y^T is the data read
 * as lags nx points of nt' samples with leading dimension nx, its columns
 * overlapping in place, and the EOF passes between points
 * (geomodes_eof_accumulate, geomodes_eof_project) take it as it stands;
 * otherwise D is copied once as series (nx nt doubles) and each element
 * of Y^T Y is a sum of lagged cross-products over nt' samples in
 * increasing order. The forms agree to rounding.
 *
 * Outputs: patterns in EIGENVECTORS (ldvec, nmodes), ldvec >= lags nx, row
 * l nx + i the lag l of point i (l from 0), unit length over their lags
 * and points before the weights are divided out (0 at points of zero
 * weight); PCs in PRINCOMP (ldpc, nmodes), ldpc >= nt', princomp(., j) =
 * Y pattern (weighted), on the first nt' samples; the sign rule of
 * geomodes_eof_orient on the whole pattern, whatever ORIENT. variances =
 * 1: eigenvalues and *totvar divided by nt' - ddof (0 <= ddof < nt');
 * else those of Y Y^T. VARIANCE and CUMVARIANCE, when not NULL, get
 * percent of the total. MEAN, when not NULL and center = 1, gets the means
 * subtracted (0 at points of zero weight). Read also: sqrootweights,
 * nthreads (the results are the same bits for any), driver, cancel;
 * scaling, switched, progress are ignored. The correlation form is not
 * offered here: divide the square-root weights by each point's standard
 * deviation instead.
 *
 * Work and storage: between samples, that of the switched EOF of nt
 * samples (G: nt^2 nx / 2 multiply-adds, 8 nt^2 bytes) plus lags nt'^2 / 2
 * additions and a projection pass on lags nmodes vectors, the data read in
 * place; between points, (lags nx)^2 nt' / 2 multiply-adds and
 * 8 (lags nx)^2 bytes (and the copy, at steps above 1). The embedded
 * field is never formed.
 *
 * Checks, in order: NULL (problem), SIZE (nx or nt < 0, lags nx past
 * INT_MAX), GEOMODES_EXTENDED_ERR_LAGS, NO_MODES (nmodes < 1),
 * TOO_MANY_MODES (nmodes > min(nt', lags nx)), ICOVCOR (icovcor not 0),
 * LDDATA, LDVEC, LDPC, TWO_DATA, NULL (data or data32, eigenvalues,
 * eigenvectors, princomp), THREADS, OPTION (center, variances), DDOF (when
 * variances = 1); NO_MEMORY; then NOT_FINITE, NO_CONVERGENCE,
 * NONPOSITIVE of the eigenproblem, and GEOMODES_EOF_CANCELLED between
 * stages. Outputs are undefined on an error.
 */
int geomodes_eof_extended_solve(const geomodes_eof_problem *problem, int lags, int step);

#ifdef __cplusplus
}
#endif

#endif /* GEOMODES_EOF_CORE_H */
