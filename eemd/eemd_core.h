/* EEMD core: a reentrant ensemble empirical mode decomposition that returns
 * a status.
 *
 * The noise generator's state lives in a caller-owned geomodes_noise object
 * instead of the process, so threads may decompose different series at
 * once, each with its own object. Nothing here prints or stops the program.
 * Arguments are passed by value; arrays are stored column by column and
 * indexed from 1 below; reals are 32-bit IEEE singles, with the arithmetic
 * of EEMD_ (eemd/eemd.h) bit for bit.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef GEOMODES_EEMD_CORE_H
#define GEOMODES_EEMD_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes, each with one meaning; arguments are checked in this order
 * and nothing is written on an argument error. */
enum geomodes_eemd_status {
    GEOMODES_EEMD_SUCCESS = 0,
    GEOMODES_EEMD_ERR_LENGTH = -1,      /* n < 2                                   */
    GEOMODES_EEMD_ERR_NULL = -2,        /* series or modes NULL, or noise NULL with
                                           ensemble_size > 1                       */
    GEOMODES_EEMD_ERR_NOISE_RATIO = -3, /* noise_ratio negative, infinite or NaN   */
    GEOMODES_EEMD_ERR_ENSEMBLE = -4,    /* ensemble_size < 1                       */
    GEOMODES_EEMD_ERR_MODE_COUNT = -5,  /* mode_count < 0                          */
    GEOMODES_EEMD_ERR_SERIES_COUNT = -7, /* series_count < 0 (count_maxima)       */
    GEOMODES_EEMD_ERR_THREADS = -8,     /* nthreads < 1 (eemd_series)              */
    GEOMODES_EEMD_ERR_SHORT = -9,       /* n < 2**mode_count: too short a series for
                                           the modes asked (ceemdan)               */
    GEOMODES_EEMD_ERR_SAMPLE = -6,      /* a sample of the series is NaN, infinite
                                           or >= 1.0e30                            */
    GEOMODES_EEMD_ERR_NOISY_SAMPLE = 1, /* a noisy sample reached 1.0e30: every
                                           entry of modes is NaN                   */
    GEOMODES_EEMD_ERR_NO_MEMORY = -20,  /* work storage could not be allocated;
                                           modes is left undefined                 */
    GEOMODES_EEMD_ERR_TIME_STEP = -31,  /* dt <= 0, infinite or NaN (hilbert)      */
    GEOMODES_EEMD_ERR_BINS = -32,       /* nbins < 1 (hilbert)                     */
    GEOMODES_EEMD_ERR_LAG1 = -33        /* lag-1 coefficient not in (-1, 1)        */
};

/* State of the noise generator (RAN2_ and GASDEV_ of eemd/eemd.h). The
 * fields are the generator's own; set them only through
 * geomodes_noise_init. */
typedef struct geomodes_noise {
    int seed; /* as the SEED argument of EEMD_: <= 0 reseeds on the next draw */
    int idum2;
    int iy;
    int iv[32];
} geomodes_noise;

/* GEOMODES_NOISE_INIT puts NOISE in the state the process-wide generator has
 * at program start, with the given seed. So the core started from seed s
 * draws the same deviates as RAN2_ with seed s in a fresh process. */
void geomodes_noise_init(geomodes_noise *noise, int seed);

/* RAN2_ and GASDEV_ on a caller-owned state. */
float geomodes_ran2(geomodes_noise *noise);
float geomodes_gasdev(geomodes_noise *noise);

/* GEOMODES_EEMD is EEMD_ with a caller-owned generator.
 *
 *   series         [in]  real (n). Not modified.
 *   n              [in]  number of samples; >= 2.
 *   noise_ratio    [in]  noise amplitude as a fraction of the spread; >= 0.
 *   ensemble_size  [in]  number of trials; >= 1 (1: no noise, NOISE unused).
 *   mode_count     [in]  m, number of modes; >= 0.
 *   noise          [in,out] the generator; advanced by n draws per trial.
 *   modes          [out] real (n, m+2), as EEMD_.
 *
 * Returns a geomodes_eemd_status.
 */
int geomodes_eemd(const float *series, int n, float noise_ratio, int ensemble_size,
                  int mode_count, geomodes_noise *noise, float *modes);

/* GEOMODES_EEMD_SERIES is GEOMODES_EEMD on each of several series, each
 * with a generator of its own, on up to nthreads threads. Series j gives
 * the bits of geomodes_noise_init(&noise, seeds(j)) then GEOMODES_EEMD on
 * it, for any nthreads. Threads take whole series when series_count is at
 * least nthreads or (ensemble_size + 1) / 2; else they share the trials of
 * each series in turn, the noise still drawn and the trials still summed in
 * trial order. Trials sifted but not yet added wait in work storage of at
 * most 512 MiB (2 (m+2) n reals for each thread, and two more): beyond it,
 * fewer threads share a series.
 *
 *   series         [in]  real (n, series_count). Not modified.
 *   n              [in]  number of samples of each series; >= 2.
 *   series_count   [in]  number of series; >= 0.
 *   noise_ratio    [in]  as for GEOMODES_EEMD.
 *   ensemble_size  [in]  as for GEOMODES_EEMD.
 *   mode_count     [in]  m, as for GEOMODES_EEMD.
 *   seeds          [in]  integer (series_count): the RAN2_ seed of each
 *                        series. May be NULL when ensemble_size is 1.
 *   nthreads       [in]  the most threads to run on; >= 1.
 *   modes          [out] real (n, m+2, series_count): modes(:, :, j) as
 *                        GEOMODES_EEMD gives for series j, or NaN where
 *                        series j is refused (status _SAMPLE or
 *                        _NOISY_SAMPLE); the other series go on.
 *   statuses       [out] integer (series_count), or NULL: the status of
 *                        each series, GEOMODES_EEMD_SUCCESS, _SAMPLE or
 *                        _NOISY_SAMPLE.
 *
 * Returns a geomodes_eemd_status: GEOMODES_EEMD_ERR_LENGTH, _NULL (series,
 * modes, or seeds with ensemble_size > 1), _NOISE_RATIO, _ENSEMBLE,
 * _MODE_COUNT, _SERIES_COUNT or _THREADS, checked in that order with
 * nothing written; _NO_MEMORY, modes and statuses left undefined; else
 * GEOMODES_EEMD_SUCCESS, also when series were refused.
 */
int geomodes_eemd_series(const float *series, int n, int series_count, float noise_ratio,
                         int ensemble_size, int mode_count, const int *seeds, int nthreads,
                         float *modes, int *statuses);

/* GEOMODES_COUNT_MAXIMA counts the interior local maxima of each of several
 * series, by the rule the sifting takes its upper knots with: sample i,
 * 1 < i < n, is a maximum when it is greater than sample i-1 and not less
 * than sample i+1. So a flat top counts once, at its first sample, and so
 * does a ledge on a rise (1 2 2 3); the end samples never count. The mean
 * period of a mode is its record length divided by its count.
 *
 *   series         [in]  real (n, series_count). Not modified.
 *   n              [in]  number of samples of each series; >= 2.
 *   series_count   [in]  number of series; >= 0.
 *   counts         [out] integer (series_count): the maxima of series j in
 *                        counts(j), 0 .. (n-1)/2.
 *
 * Returns a geomodes_eemd_status: GEOMODES_EEMD_ERR_LENGTH, _NULL (series
 * or counts NULL), _SERIES_COUNT, _SAMPLE (any sample of any series), or
 * _NO_MEMORY, checked in that order, counts not written; else
 * GEOMODES_EEMD_SUCCESS.
 */
int geomodes_count_maxima(const float *series, int n, int series_count, int *counts);

/* GEOMODES_HILBERT_SPECTRUM is the Hilbert spectral analysis of modes by
 * the normalised Hilbert transform (Huang et al. 2009), in double precision.
 * Each mode is divided by the natural cubic spline through its absolute
 * maxima (the interior samples whose magnitude is greater than the one
 * before and not less than the one after, and both ends, each end taking
 * the larger of its own magnitude and that of the nearest maximum; where
 * the spline is not positive, the sample's own magnitude), then again
 * until no sample exceeds 1 in magnitude, at most 10 divisions in all, and
 * clipped to [-1, 1]: the product of the splines is the amplitude, the
 * quotient the frequency-modulated part. Its analytic signal is taken over
 * exactly the n samples, as a periodic series (common/analytic.hpp,
 * Padding::none): exact for whole cycles; ends that do not join give a
 * phase error that decays as the inverse of the distance from them
 * (damping the ends to zero would cut the unit-amplitude part short and
 * leave an error of the same kind however the ends join). The frequency is
 * the centred difference of the unwrapped phase, the mean of the two
 * increments about the sample, each in (-pi, pi], over 2 pi dt (one-sided
 * at the ends). A mode that is zero throughout has amplitude 0 and
 * frequency NaN.
 *
 *   modes          [in]  real (n, mode_count), 32-bit: the modes, one per
 *                        column. Not modified.
 *   n              [in]  number of samples; >= 2.
 *   mode_count     [in]  m, number of modes; >= 0.
 *   dt             [in]  the time step; > 0 and finite. Frequencies are in
 *                        cycles per unit of dt.
 *   nbins          [in]  number of frequency bins over [0, 1/(2 dt)]; >= 1.
 *   amplitude      [out] double (n, m): instantaneous amplitude.
 *   frequency      [out] double (n, m): instantaneous frequency.
 *   spectrum       [out] double (nbins, n): spectrum(b, t) sums the squared
 *                        amplitude of the modes whose frequency at t lies in
 *                        bin b, [(b-1) w, b w) with w = 1/(2 dt nbins), the
 *                        last bin closed; frequencies outside [0, 1/(2 dt)]
 *                        are left out.
 *   marginal       [out] double (nbins): the sum over t of spectrum(b, t)
 *                        times dt.
 *   period_extrema [out] double (m): n dt over the mode's interior maxima
 *                        (as GEOMODES_COUNT_MAXIMA counts them); +inf with
 *                        none.
 *   period_energy  [out] double (m): 1 over the mode's mean frequency
 *                        weighted by the squared amplitude; NaN for a zero
 *                        mode.
 *
 * Returns a geomodes_eemd_status: GEOMODES_EEMD_ERR_LENGTH, _NULL (any
 * array NULL), _MODE_COUNT, _TIME_STEP, _BINS, _SAMPLE (a sample NaN,
 * infinite or >= 1.0e30), checked in that order with nothing written;
 * _NO_MEMORY, outputs undefined; else GEOMODES_EEMD_SUCCESS.
 */
int geomodes_hilbert_spectrum(const float *modes, int n, int mode_count, double dt, int nbins,
                              double *amplitude, double *frequency, double *spectrum,
                              double *marginal, double *period_extrema, double *period_energy);

/* GEOMODES_NOISE_SERIES draws unit-variance noise series for the
 * significance test of modes: series j is AR(1) noise x(1) = g(1),
 * x(t) = lag1 x(t-1) + sqrt(1 - lag1^2) g(t), the g the deviates of
 * GEOMODES_GASDEV from geomodes_noise_init(&noise, seeds(j)), computed in
 * double and rounded to real. lag1 = 0 gives white noise.
 *
 *   n              [in]  number of samples of each series; >= 2.
 *   series_count   [in]  number of series; >= 0.
 *   lag1           [in]  the lag-1 coefficient; -1 < lag1 < 1.
 *   seeds          [in]  integer (series_count): the RAN2_ seed of each.
 *   series         [out] real (n, series_count).
 *
 * Returns a geomodes_eemd_status: GEOMODES_EEMD_ERR_LENGTH, _NULL,
 * _SERIES_COUNT, _LAG1, checked in that order with nothing written; else
 * GEOMODES_EEMD_SUCCESS.
 */
int geomodes_noise_series(int n, int series_count, double lag1, const int *seeds, float *series);

/* GEOMODES_LAG1 estimates the lag-1 autocorrelation of a series about its
 * mean: sum (x(t) - mean)(x(t+1) - mean) over sum (x(t) - mean)^2, in
 * double; 0 for a constant series.
 *
 *   series         [in]  real (n). Not modified.
 *   n              [in]  number of samples; >= 2.
 *   lag1           [out] the estimate, in [-1, 1].
 *
 * Returns GEOMODES_EEMD_ERR_LENGTH, _NULL, _SAMPLE (a sample NaN or
 * infinite), checked in that order with nothing written; else
 * GEOMODES_EEMD_SUCCESS.
 */
int geomodes_lag1(const float *series, int n, double *lag1);

/* GEOMODES_MODE_ENERGY gives, per series, its energy (mean square, in
 * double) and its interior maxima as GEOMODES_COUNT_MAXIMA counts them.
 *
 *   series         [in]  real (n, series_count). Not modified.
 *   n              [in]  number of samples of each series; >= 2.
 *   series_count   [in]  number of series; >= 0.
 *   energy         [out] double (series_count).
 *   maxima         [out] integer (series_count).
 *
 * Returns a status as GEOMODES_COUNT_MAXIMA does (energy NULL is _NULL).
 */
int geomodes_mode_energy(const float *series, int n, int series_count, double *energy,
                         int *maxima);

/* GEOMODES_SIGNIFICANCE compares the energies of m modes of a series with
 * those of the same modes of trials of noise decomposed alike (Wu and
 * Huang 2004). Energies are calibrated on mode 1, taken as noise: mode k
 * of a series or trial is given the energy E(k)/E(1) times Ebar, Ebar the
 * mean energy of mode 1 over the trials. Periods are n dt over the maxima.
 *
 *   mode_count     [in]  m; >= 0.
 *   trial_count    [in]  number of trials; >= 1.
 *   n              [in]  number of samples of the series; >= 2.
 *   dt             [in]  the time step; > 0 and finite.
 *   energy         [in]  double (m): the series' mode energies.
 *   maxima         [in]  integer (m): the series' mode maxima.
 *   trial_energy   [in]  double (m, trial_count): the trials' energies.
 *   trial_maxima   [in]  integer (m, trial_count): the trials' maxima.
 *   calibrated     [out] double (m): the series' calibrated energies (NaN
 *                        all when its mode 1 has energy 0).
 *   period         [out] double (m): the series' mean periods (+inf with
 *                        no maximum).
 *   p_value        [out] double (m): NaN for mode 1; for mode k > 1,
 *                        (1 + c)/(1 + trial_count), c the trials whose
 *                        calibrated energy of mode k is at least the
 *                        series'. One-sided: small when the mode holds
 *                        more energy than noise.
 *   null_period    [out] double (m): mean over the trials of the log (base
 *                        e) period of mode k, over trials with a maximum.
 *   null_energy    [out] double (m): mean over the trials of the log of
 *                        the calibrated energy of mode k.
 *   quantiles      [out] double (4, m): the 0.01, 0.05, 0.95 and 0.99
 *                        quantiles over the trials of the log calibrated
 *                        energy of mode k, interpolated linearly between
 *                        order statistics at (trial_count - 1) q.
 *
 * Returns GEOMODES_EEMD_ERR_MODE_COUNT, _SERIES_COUNT (trial_count < 1),
 * _LENGTH, _TIME_STEP, _NULL, checked in that order with nothing written;
 * _NO_MEMORY, outputs undefined; else GEOMODES_EEMD_SUCCESS.
 */
int geomodes_significance(int mode_count, int trial_count, int n, double dt,
                          const double *energy, const int *maxima, const double *trial_energy,
                          const int *trial_maxima, double *calibrated, double *period,
                          double *p_value, double *null_period, double *null_energy,
                          double *quantiles);
/* GEOMODES_CEEMDAN is the complete ensemble EMD with adaptive noise, in its
 * improved form (Colominas, Schlotthauer and Torres 2014). With M(y) the
 * residue y - E1(y) after the sifting of one mode of y by the rule and
 * step count of EEMD_ (M(y) = y for a monotone y: no mode), Ek(w) the k-th
 * mode of w, w(i) the noise of trial i and <.> the mean over the trials:
 *   r(1) = < M(x + b(0) E1(w(i))) >,        d(1) = x - r(1),
 *   r(k) = < M(r(k-1) + b(k-1) Ek(w(i))) >, d(k) = r(k-1) - r(k),
 * with b(0) = noise_ratio std(x) / std(E1(w(i))) for each trial and
 * b(k) = noise_ratio std(r(k)); std divides by n. A trial whose noise has
 * no k-th mode left (a monotone remainder) adds none. Once r(k) is
 * monotone, the modes after it are 0. The sifting runs in single precision
 * on the samples rounded to real; the residues, means and modes are kept in
 * double precision, so the modes and the residue add up to the series to
 * rounding. The noise of trial i is n GEOMODES_GASDEV draws, those of
 * trials 1 .. i-1 before them; each trial's noise residue is advanced one
 * mode at a time. The result does not depend on nthreads.
 *
 *   series         [in]  double precision (n). Not modified.
 *   n              [in]  number of samples; >= 2 and >= 2**mode_count.
 *   noise_ratio    [in]  the noise ratio of the recursion above (not the
 *                        noise amplitude of GEOMODES_EEMD); >= 0. With 0
 *                        no noise is drawn and one trial is sifted: EMD.
 *   ensemble_size  [in]  number of trials; >= 1.
 *   mode_count     [in]  m, number of modes; >= 0.
 *   noise          [in,out] the generator; advanced by n draws per trial
 *                        when noise_ratio > 0, else unused (may be NULL).
 *   nthreads       [in]  the most threads sharing the trials; >= 1.
 *   modes          [out] double precision (n, m+2): the series, the modes
 *                        d(1) .. d(m), and the residue r(m).
 *
 * Returns a geomodes_eemd_status: GEOMODES_EEMD_ERR_LENGTH, _NULL,
 * _NOISE_RATIO, _ENSEMBLE, _MODE_COUNT, _SHORT, _THREADS or _SAMPLE,
 * checked in that order with nothing written; _NO_MEMORY, modes left
 * undefined; _NOISY_SAMPLE when a noisy sample reached 1.0e30 (every entry
 * of modes NaN); else GEOMODES_EEMD_SUCCESS.
 */
int geomodes_ceemdan(const double *series, int n, double noise_ratio, int ensemble_size,
                     int mode_count, geomodes_noise *noise, int nthreads, double *modes);

/* GEOMODES_CEEMDAN_SERIES is GEOMODES_CEEMDAN on each of several series,
 * series j with a generator started by geomodes_noise_init(&noise,
 * seeds(j)), on up to nthreads threads shared out as by
 * GEOMODES_EEMD_SERIES. The bits do not depend on nthreads.
 *
 *   series         [in]  double precision (n, series_count). Not modified.
 *   n              [in]  as for GEOMODES_CEEMDAN.
 *   series_count   [in]  number of series; >= 0.
 *   noise_ratio    [in]  as for GEOMODES_CEEMDAN.
 *   ensemble_size  [in]  as for GEOMODES_CEEMDAN.
 *   mode_count     [in]  m, as for GEOMODES_CEEMDAN.
 *   seeds          [in]  integer (series_count): the RAN2_ seed of each
 *                        series. May be NULL when noise_ratio is 0.
 *   nthreads       [in]  the most threads to run on; >= 1.
 *   modes          [out] double precision (n, m+2, series_count): as
 *                        GEOMODES_CEEMDAN gives for series j, or NaN where
 *                        series j is refused (status _SAMPLE or
 *                        _NOISY_SAMPLE); the other series go on.
 *   statuses       [out] integer (series_count), or NULL: the status of
 *                        each series, GEOMODES_EEMD_SUCCESS, _SAMPLE or
 *                        _NOISY_SAMPLE.
 *
 * Returns a geomodes_eemd_status: GEOMODES_EEMD_ERR_LENGTH, _NULL,
 * _NOISE_RATIO, _ENSEMBLE, _MODE_COUNT, _SHORT, _SERIES_COUNT or _THREADS,
 * checked in that order with nothing written; _NO_MEMORY, modes and
 * statuses left undefined; else GEOMODES_EEMD_SUCCESS, also when series
 * were refused.
 */
int geomodes_ceemdan_series(const double *series, int n, int series_count, double noise_ratio,
                            int ensemble_size, int mode_count, const int *seeds, int nthreads,
                            double *modes, int *statuses);

#ifdef __cplusplus
}
#endif

#endif /* GEOMODES_EEMD_CORE_H */
