/* Ensemble empirical mode decomposition (EEMD) library.
 *
 * Link-level interface. Every argument is passed by address; integers are
 * 32-bit signed, reals are 32-bit IEEE singles. Arrays are indexed from 1 in
 * the descriptions below and stored column by column (first index fastest).
 * All arithmetic is single precision in a fixed order, so results are
 * reproducible bit for bit.
 *
 * Marked extrema array: one real per sample of a series. A knot holds its
 * value (below 1.0e30); every other entry holds the marker 1.0e31. Any
 * entry at or above 1.0e30, and any NaN, is read as "no knot here".
 *
 * No routine validates its arguments or reports anything. Arguments outside
 * the stated domain give the results documented under "Outside the domain";
 * in no case does a routine read or write outside the extents given here.
 * Each routine allocates its own temporaries with malloc and frees them
 * before it returns; when malloc fails the program is stopped with exit
 * status 1 and a line on standard error.
 *
 * The noise generator behind ran2_ keeps one process-wide state: draws must
 * not run concurrently. For threads, and for a status in place of a stop,
 * use the EEMD core (eemd/eemd_core.h): the same bits, with the generator's
 * state in an object of the caller.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef GEOMODES_EEMD_H
#define GEOMODES_EEMD_H

#ifdef __cplusplus
extern "C" {
#endif

/* EEMD decomposes a series into MODE_COUNT intrinsic mode functions and a
 * residue, averaged over ENSEMBLE_SIZE trials. Each trial decomposes the
 * series plus Gaussian white noise of standard deviation
 * noise_ratio * spread, where spread is STANDEV_ of the series; every mode
 * takes exactly 10 sifting steps. ENSEMBLE_SIZE = 1 adds no noise (plain
 * empirical mode decomposition).
 *
 *   length         [in]  n, number of samples; n >= 2.
 *   series         [in]  real (n). Not modified.
 *   noise_ratio    [in]  noise amplitude as a fraction of the spread.
 *   ensemble_size  [in]  number of trials; >= 1.
 *   mode_count     [in]  m, number of modes; m >= 0.
 *   seed           [in,out] noise seed handed to GASDEV_ for every draw
 *                  (n draws per trial when ensemble_size != 1; a value <= 0
 *                  reseeds the generator). Unchanged when ensemble_size = 1.
 *   modes          [out] real (n, m+2), averages over the trials of:
 *                  column 1 the noisy series, columns 2..m+1 the modes in
 *                  order of extraction, column m+2 the residue. In every row
 *                  columns 2..m+2 add up to column 1 up to rounding.
 *
 * Outside the domain:
 *   n <= 0                 nothing is read or written; seed unchanged.
 *   n = 1                  the modes are 0 and the residue equals column 1;
 *                          with ensemble_size > 1 the spread of one sample
 *                          is NaN, so every entry is NaN.
 *   m = -1                 modes has one column, the averaged noisy series.
 *   m <= -2                modes has no entries: nothing is read or written,
 *                          seed unchanged.
 *   ensemble_size <= 0     all n(m+2) entries are 0; seed unchanged.
 *   a sample of series or of a noisy series that is NaN or >= 1.0e30
 *                          (samples the extrema routines would take for
 *                          markers): all n(m+2) entries are NaN. The trials
 *                          up to the first such one have drawn their noise.
 */
void eemd_(const int* length, const float* series, const float* noise_ratio,
           const int* ensemble_size, const int* mode_count, int* seed, float* modes);

/* MIN_MAX marks the local maxima and minima of a series, end points
 * included, and extrapolates the end knots (ENDMAX_, ENDMIN_).
 *
 *   length       [in]  n; n >= 2.
 *   series       [in]  real (n), x; every sample below 1.0e30, x(1) and x(n)
 *                not NaN.
 *   upper        [out] real (n). Marked extrema array of the maxima: knots
 *                at 1, n and every i with x(i) > x(i-1), x(i) >= x(i+1).
 *   lower        [out] real (n). Marked extrema array of the minima: knots
 *                at 1, n and every i with x(i) < x(i-1), x(i) <= x(i+1).
 *   upper_count  [out] number of knots in upper.
 *   lower_count  [out] number of knots in lower.
 *
 * Outside the domain:
 *   n <= 0        nothing is written but both counts, which are 0.
 *   n = 1         both arrays hold x(1); both counts are 1.
 *   samples NaN or >= 1.0e30: the comparisons run as above (NaN compares
 *                 false); such a sample at an end is copied and counted, but
 *                 reads as no knot. The counts then exceed the knots present.
 */
void min_max_(const int* length, const float* series, float* upper, float* lower, int* upper_count,
              int* lower_count);

/* ENDMAX raises the end knots of a marked array of maxima to the straight
 * line through the two nearest interior knots, where that line lies above
 * the end knot. ENDMIN lowers the end knots of an array of minima likewise.
 * Nothing changes unless the array holds at least 4 knots.
 *
 *   length   [in]  n, extent of extrema; n >= 2.
 *   extrema  [in,out] real (n). Marked extrema array with knots at 1 and n.
 *            Only entries 1 and n may change.
 *   count    [in]  number of knots in extrema; not read. The routines go by
 *            the knots actually present, which is the same in the domain.
 *
 * Outside the domain: n <= 0 reads and writes nothing. When positions 1 or
 * n hold no knot, the first and the last knot present take their part: the
 * line is evaluated at their positions and may replace their values.
 */
void endmax_(const int* length, float* extrema, const int* count);
void endmin_(const int* length, float* extrema, const int* count);

/* NATURAL_SPLINE turns a marked extrema array into the natural cubic spline
 * through its knots, evaluated at every position between the first and the
 * last knot. Knot entries keep their values.
 *
 *   envelope    [in,out] real (n). Marked extrema array on entry, the
 *               envelope on return.
 *   length      [in]  n, extent of envelope.
 *   knot_count  [in]  k, number of entries of envelope below 1.0e30; k >= 2.
 *
 * Outside the domain: the knots used are the first min(k, present) entries
 * below 1.0e30 (none when k <= 0 or n <= 0); entries before the first and
 * after the last knot used are left as they are. With fewer than 2 knots
 * used, nothing is written.
 */
void natural_spline_(float* envelope, const int* length, const int* knot_count);

/* SPLINE computes the second derivatives of the natural cubic spline through
 * K knots (second derivative 0 at both ends).
 *
 *   knot_pos      [in]  int (k), positions, strictly increasing.
 *   knot_val      [in]  real (k), values.
 *   knot_count    [in]  k; k >= 2.
 *   slope_first   [in]  accepted and not read (the ends are always natural).
 *   slope_last    [in]  accepted and not read.
 *   second_deriv  [out] real (k).
 *
 * Outside the domain: k <= 0 writes nothing; k = 1 writes 0. Positions not
 * strictly increasing give infinite or NaN values, never a stop.
 */
void spline_(const int* knot_pos, const float* knot_val, const int* knot_count,
             const float* slope_first, const float* slope_last, float* second_deriv);

/* RAN2 returns a uniform deviate in [4.6566134e-10, 0.99999988]: two
 * combined multiplicative congruential generators (moduli 2147483563 and
 * 2147483399) with a 32-entry shuffle table, state process-wide.
 *
 *   seed  [in,out] a value <= 0 reseeds the generator (0, -1 and
 *         -2147483648 all seed with 1) and leaves a positive value; between
 *         draws it holds the state of the first generator. One exception:
 *         -2147483563 seeds with the first modulus itself, whose first step
 *         is 0, so the draw leaves 0 and the next draw reseeds with 1.
 */
float ran2_(int* seed);

/* GASDEV returns a standard normal deviate from two RAN2_ draws (Box-Muller,
 * trigonometric form, single-precision logf, sqrtf and cosf). Its magnitude
 * never exceeds about 6.5555.
 *
 *   seed  [in,out] handed on to RAN2_.
 */
float gasdev_(int* seed);

/* STANDEV measures the root-mean-square deviation of a series from its
 * least-squares straight line against the sample index. Sums are taken in
 * single precision in index order.
 *
 *   length  [in]  n; n >= 2.
 *   series  [in]  real (n).
 *   trend   [out] real (n), the least-squares line at i = 1..n.
 *   spread  [out] real, sqrt(sum (x(i) - trend(i))^2 / n).
 *
 * Outside the domain: n = 1 gives a NaN trend and spread; n <= 0 writes
 * nothing to trend and a NaN spread.
 */
void standev_(const int* length, const float* series, float* trend, float* spread);

#ifdef __cplusplus
}
#endif

#endif /* GEOMODES_EEMD_H */
