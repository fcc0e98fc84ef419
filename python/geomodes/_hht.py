"""Hilbert spectra of EMD modes and their significance against noise."""
import dataclasses
import importlib
import math
import re
import threading
import types
from typing import Any, Callable, Dict, Tuple

import numpy as np

from . import _api, _core
from ._api import _int

# The decompositions a significance test can run on its noise trials, by the
# name of their function in the geomodes package: resolved when used, so a
# method whose core is not built gives a clear error and nothing else fails.
DECOMPOSITIONS = {"eemd": "eemd", "ceemdan": "ceemdan"}
NULLS = ("white", "red")
# The lag-1 coefficient of a red null is kept within this of 1.
MAX_LAG1 = 0.99
# Noise trials decomposed per call: bounds the memory of the trials' modes.
TRIAL_BYTES = 64 * 2**20
_trials_cache: Dict[Tuple, Tuple[np.ndarray, np.ndarray]] = {}
# Dask's threads test blocks at once: the cache changes under this lock.
_trials_lock = threading.Lock()
TRIALS_CACHED = 16


def decomposition(method) -> Callable:
    """The decomposition function of ``method`` (see DECOMPOSITIONS)."""
    if method not in DECOMPOSITIONS:
        raise ValueError(f"method must be one of {', '.join(map(repr, DECOMPOSITIONS))}, "
                         f"not {method!r}")
    return getattr(importlib.import_module("geomodes"), DECOMPOSITIONS[method])


def check_dt(dt):
    dt = float(dt)
    if not (math.isfinite(dt) and dt > 0):
        raise ValueError(f"dt must be a positive finite time step, not {dt}")
    return dt


def _check_bins(n_bins):
    n_bins = _int(n_bins, "n_bins")
    if n_bins < 1:
        raise ValueError(f"n_bins must be at least 1, not {n_bins}")
    return n_bins


def _mode_rows(modes):
    """modes (component, ..., n) as float32 (points, component, n), the
    space shape and the mode count K (components less the input and the
    residue)."""
    x = _api.as_float32_series(modes, "modes")
    if x.ndim < 2:
        raise ValueError("modes must be what geomodes.eemd returns: the component axis first "
                         f"(input, modes, residue), time last; not shape {x.shape}")
    if x.shape[0] < 2:
        raise ValueError(f"modes must hold the input row, the modes and the residue: at least "
                         f"2 components, not {x.shape[0]}")
    if x.shape[-1] < 2:
        raise ValueError(f"the modes need at least 2 samples, not {x.shape[-1]}")
    space = x.shape[1:-1]
    rows = np.ascontiguousarray(np.moveaxis(x.reshape(x.shape[0], -1, x.shape[-1]), 1, 0))
    return rows, space, x.shape[0] - 2


def _whole(rows):
    """Per point: True where the point holds no NaN (land, a gap)."""
    return ~np.isnan(rows).any(axis=(1, 2))


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class MeanPeriod:
    """Mean periods of the modes, in the unit of ``dt``.

    Attributes
    ----------
    by_extrema : ndarray (mode, *space)
        The record length n dt over the mode's interior maxima; inf for a
        mode with none.
    by_energy : ndarray (mode, *space)
        1 over the mode's instantaneous frequency averaged with its squared
        amplitude as weight.
    """
    by_extrema: Any
    by_energy: Any


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class HilbertSpectrum:
    """Result of :func:`hilbert_spectrum`.

    Attributes
    ----------
    amplitude, frequency : ndarray (mode, *space, time)
        Instantaneous amplitude and frequency (cycles per unit of ``dt``)
        of modes 1..K.
    frequencies : ndarray (bin,)
        The bin centres, over [0, 1/(2 dt)].
    spectrum : ndarray (*space, time, bin)
        The Hilbert spectrum: at each time, the squared amplitude of the
        modes whose frequency lies in each bin.
    marginal : ndarray (*space, bin)
        The marginal spectrum: the spectrum summed over time, times dt.
    mean_period : MeanPeriod
    dt : float
    """
    amplitude: Any
    frequency: Any
    frequencies: Any
    spectrum: Any
    marginal: Any
    mean_period: MeanPeriod
    dt: float

    def __repr__(self):
        k = self.amplitude.shape[0]
        return (f"<HilbertSpectrum: {k} modes, {self.amplitude.shape[-1]} steps, "
                f"{self.frequencies.size} frequency bins, dt={self.dt}>")

    def to_dataset(self):
        """The result as an xarray Dataset (dimensions mode, time,
        frequency and dim_0, dim_1, ... for the space axes)."""
        import xarray as xr
        space = [f"dim_{i}" for i in range(self.amplitude.ndim - 2)]
        k = self.amplitude.shape[0]
        ds = xr.Dataset(
            hilbert_variables(self, ("mode", *space, "time"), ("mode", *space),
                              (*space, "time", "frequency"), (*space, "frequency")),
            coords=hilbert_coords(self.frequencies, self.dt, k))
        ds.attrs["dt"] = self.dt
        return ds


def hilbert_coords(frequencies, dt, k):
    """The mode and frequency (bin centre) coordinates."""
    return {"mode": ("mode", np.arange(1, k + 1, dtype=np.int32), {"long_name": "mode"}),
            "frequency": ("frequency", frequencies, {
                "long_name": "frequency bin centre",
                "units": "cycles per unit of dt",
                "bin_width": 0.5 / dt / frequencies.size})}


HILBERT_TEXT = {
    "instantaneous_amplitude": "instantaneous amplitude (product of the spline envelopes of "
                               "the absolute maxima)",
    "instantaneous_frequency": "instantaneous frequency (centred difference of the unwrapped "
                               "phase of the normalised mode)",
    "hilbert_spectrum": "Hilbert spectrum: squared amplitude of the modes in each frequency bin",
    "marginal_spectrum": "marginal Hilbert spectrum: the Hilbert spectrum summed over time "
                         "times dt",
    "mean_period_extrema": "mean period: record length over the number of maxima",
    "mean_period_energy": "mean period: 1 over the squared-amplitude-weighted mean frequency",
}


def hilbert_variables(result, by_mode_time, by_mode, by_time_bin, by_bin):
    """The result's arrays as (dims, values, attrs) under their dataset names."""
    values = {"instantaneous_amplitude": (by_mode_time, result.amplitude),
              "instantaneous_frequency": (by_mode_time, result.frequency),
              "hilbert_spectrum": (by_time_bin, result.spectrum),
              "marginal_spectrum": (by_bin, result.marginal),
              "mean_period_extrema": (by_mode, result.mean_period.by_extrema),
              "mean_period_energy": (by_mode, result.mean_period.by_energy)}
    return {name: (dims, v, {"long_name": HILBERT_TEXT[name]})
            for name, (dims, v) in values.items()}


def hilbert_spectrum(modes, *, dt=1.0, n_bins=100):
    """Hilbert–Huang spectrum of EMD modes by the normalised Hilbert transform.

    Each mode is divided by the natural cubic spline through its absolute
    maxima, again until it nowhere exceeds 1 in magnitude (at most 10
    times, then clipped); the product of the splines is its instantaneous
    amplitude (Huang et al. 2009, Adv. Adapt. Data Anal. 1, 177-229). The
    instantaneous frequency is the centred difference of the unwrapped
    phase of the analytic signal of the normalised mode. The analytic signal
    takes the record as periodic (no padding): exact for whole cycles; where
    the ends do not join, the frequency errs near them, the error falling as
    the inverse of the distance from the end.

    Parameters
    ----------
    modes : array_like (component, ..., time)
        What :func:`geomodes.eemd` (or ``ceemdan``) returns with the time
        axis last: component 0 the input, 1..K the modes, K + 1 the residue.
        Converted to float32. Of several series, one holding NaN gives NaN
        in its place.
    dt : float
        The time step; the frequencies are in cycles per unit of dt and the
        periods in units of dt.
    n_bins : int
        Frequency bins over [0, 1/(2 dt)], the last one closed; frequencies
        outside are left out of the spectrum.

    Returns
    -------
    HilbertSpectrum
        amplitude, frequency (mode, ..., time), frequencies (bin),
        spectrum (..., time, bin), marginal (..., bin), mean_period
        (by_extrema and by_energy, (mode, ...)).

    Examples
    --------
    >>> import numpy as np, geomodes
    >>> t = np.arange(2000)
    >>> modes = geomodes.eemd(np.sin(2 * np.pi * t / 50), 3, ensemble_size=1)
    >>> hs = geomodes.hilbert_spectrum(modes, n_bins=50)
    >>> hs.spectrum.shape
    (2000, 50)
    >>> round(float(hs.mean_period.by_extrema[0]), 1)
    50.0
    """
    dt = check_dt(dt)
    n_bins = _check_bins(n_bins)
    rows, space, k = _mode_rows(modes)
    n = rows.shape[-1]
    points = rows.shape[0]
    whole = _whole(rows)
    if not space and not whole[0]:
        raise ValueError("the modes hold NaN; decompose a series without gaps")
    if points == 1 and whole[0]:
        # The core's arrays as they are: no copy of the spectrum.
        amplitude, frequency, spectrum, marginal, by_extrema, by_energy = (
            a[None] for a in _core.hilbert_spectrum(np.ascontiguousarray(rows[0, 1:k + 1]), dt,
                                                    n_bins))
    else:
        amplitude = np.full((points, k, n), np.nan)
        frequency = np.full((points, k, n), np.nan)
        spectrum = np.full((points, n, n_bins), np.nan)
        marginal = np.full((points, n_bins), np.nan)
        by_extrema = np.full((points, k), np.nan)
        by_energy = np.full((points, k), np.nan)
        for p in np.flatnonzero(whole):
            (amplitude[p], frequency[p], spectrum[p], marginal[p], by_extrema[p],
             by_energy[p]) = _core.hilbert_spectrum(np.ascontiguousarray(rows[p, 1:k + 1]), dt,
                                                    n_bins)
    width = 0.5 / dt / n_bins
    frequencies = (np.arange(n_bins) + 0.5) * width

    def by_mode(a):
        return np.moveaxis(a, 0, -1).reshape((k,) + space) if a.ndim == 2 else \
            np.moveaxis(a, 0, 1).reshape((k,) + space + (n,))
    return HilbertSpectrum(
        amplitude=by_mode(amplitude), frequency=by_mode(frequency), frequencies=frequencies,
        spectrum=spectrum.reshape(space + (n, n_bins)),
        marginal=marginal.reshape(space + (n_bins,)),
        mean_period=MeanPeriod(by_extrema=by_mode(by_extrema), by_energy=by_mode(by_energy)),
        dt=dt)


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class Significance:
    """Result of :func:`significance` (Wu and Huang 2004).

    Energies are calibrated on mode 1, taken as noise: mode k is given the
    energy E_k / E_1 times the mean energy of mode 1 over the noise trials
    (unit-variance noise), for the series and for every trial alike.

    Attributes
    ----------
    energy : ndarray (mode, *space)
        The calibrated energy (mean square) of each mode.
    mean_period : ndarray (mode, *space)
        Record length n dt over the mode's maxima.
    p_value : ndarray (mode, *space)
        One-sided: (1 + c) / (1 + n_series), c the trials whose calibrated
        energy of the same mode is at least the series'. NaN for mode 1,
        the calibration.
    null_log_period : ndarray (mode, *space)
        The noise line's abscissae: the mean over the trials of ln(period)
        of each mode.
    null_log_energy : ndarray (mode, *space)
        The noise line: the mean over the trials of ln(calibrated energy).
    lower_99, lower_95, upper_95, upper_99 : ndarray (mode, *space)
        The spreads about it: the 0.01, 0.05, 0.95 and 0.99 quantiles over
        the trials of ln(calibrated energy) of each mode.
    lag1 : ndarray (*space)
        The lag-1 coefficient of the null: 0 for white noise, the input's
        own (within +-0.99) for red noise.
    method, null : str
    n_series, seed, ensemble_size : int
    noise_ratio, dt : float
    """
    energy: Any
    mean_period: Any
    p_value: Any
    null_log_period: Any
    null_log_energy: Any
    lower_99: Any
    lower_95: Any
    upper_95: Any
    upper_99: Any
    lag1: Any
    method: str
    null: str
    n_series: int
    seed: int
    ensemble_size: int
    noise_ratio: float
    dt: float

    def __repr__(self):
        return (f"<Significance: {self.energy.shape[0]} modes against {self.n_series} "
                f"{self.null}-noise trials of {self.method}>")

    def to_dataset(self):
        """The result as an xarray Dataset (dimensions mode and dim_0,
        dim_1, ... for the space axes)."""
        import xarray as xr
        space = tuple(f"dim_{i}" for i in range(self.energy.ndim - 1))
        k = self.energy.shape[0]
        return xr.Dataset(significance_variables(self, ("mode",) + space, space),
                          coords={"mode": ("mode", np.arange(1, k + 1, dtype=np.int32))},
                          attrs=significance_attrs(self))


SIGNIFICANCE_TEXT = {
    "mode_energy": "energy (mean square) of the mode, calibrated on mode 1 taken as noise",
    "mode_mean_period": "mean period: record length over the number of maxima",
    "p_value": "one-sided p-value of the mode's energy against the noise trials",
    "noise_log_period": "noise line: mean ln(mean period) of the mode over the noise trials",
    "noise_log_energy": "noise line: mean ln(calibrated energy) of the mode over the trials",
    "noise_lower_99": "0.01 quantile of ln(calibrated energy) over the noise trials",
    "noise_lower_95": "0.05 quantile of ln(calibrated energy) over the noise trials",
    "noise_upper_95": "0.95 quantile of ln(calibrated energy) over the noise trials",
    "noise_upper_99": "0.99 quantile of ln(calibrated energy) over the noise trials",
}
_SIGNIFICANCE_FIELDS = ("energy", "mean_period", "p_value", "null_log_period", "null_log_energy",
                        "lower_99", "lower_95", "upper_95", "upper_99")


def significance_variables(result, by_mode, by_point):
    """The result's arrays as (dims, values, attrs) under their dataset names."""
    out = {name: (by_mode, getattr(result, field), {"long_name": SIGNIFICANCE_TEXT[name]})
           for name, field in zip(SIGNIFICANCE_TEXT, _SIGNIFICANCE_FIELDS)}
    out["noise_lag1"] = (by_point, result.lag1, {"long_name": "lag-1 coefficient of the null"})
    return out


def significance_attrs(result):
    return {f"significance_{name}": getattr(result, name)
            for name in ("method", "null", "n_series", "seed", "ensemble_size", "noise_ratio",
                         "dt")}


def check_significance_options(method, null, n_series, seed, ensemble_size, noise_ratio):
    """(decomposition function, n_series, seed, ensemble_size, noise_ratio), checked."""
    function = decomposition(method)
    if null not in NULLS:
        raise ValueError(f"null must be 'white' or 'red', not {null!r}")
    n_series = _int(n_series, "n_series")
    if n_series < 1:
        raise ValueError(f"n_series must be at least 1, not {n_series}")
    _, ensemble_size, noise_ratio, seed = _api.check_eemd_options(
        0, ensemble_size, noise_ratio, seed)
    _api.check_point_count(2 * n_series)
    return function, n_series, seed, ensemble_size, noise_ratio


def noise_trials(function, method, n, k, ensemble_size, noise_ratio, lag1, n_series, seed,
                 threads):
    """(energies, maxima), each (n_series, k): modes 1..k of n_series noise
    series of n samples decomposed by ``function``, cached in the process.

    Trial j is noise drawn from RAN2_ seed -(1 + (seed - 1 + n_series + j)
    mod 2147483562), decomposed as point j of a call with ``seed``: the
    trials do not depend on how they are batched or on the thread count.
    """
    key = (n, method, k, ensemble_size, noise_ratio, float(lag1), n_series, seed)
    with _trials_lock:
        if key in _trials_cache:
            return _trials_cache[key]
    energy = np.empty((n_series, k))
    maxima = np.empty((n_series, k), np.int32)
    nthreads = _api._threads(threads)
    batch = max(4 * nthreads, TRIAL_BYTES // (4 * n * (k + 2)))
    for start in range(0, n_series, batch):
        stop = min(n_series, start + batch)
        noise = _core.noise_series(n, _api.ran2_seeds_at(
            seed, np.arange(n_series + start, n_series + stop, dtype=np.int64)), lag1)
        modes = function(noise, k, ensemble_size=ensemble_size, noise_ratio=noise_ratio,
                         seed=_api.shifted_seed(seed, start), threads=nthreads)
        # As the series' own modes: float32 (CEEMDAN's come in float64).
        e, c = _core.mode_energy(np.ascontiguousarray(
            np.moveaxis(modes[1:k + 1], 0, 1), np.float32).reshape(-1, n))
        energy[start:stop] = e.reshape(stop - start, k)
        maxima[start:stop] = c.reshape(stop - start, k)
    with _trials_lock:
        if len(_trials_cache) >= TRIALS_CACHED:
            _trials_cache.pop(next(iter(_trials_cache)))
        _trials_cache[key] = (energy, maxima)
    return energy, maxima


def significance(modes, *, method="eemd", ensemble_size=100, noise_ratio=0.2, null="white",
                 n_series=500, seed=1, threads=None, dt=1.0):
    """Significance of EMD modes against noise (Wu and Huang 2004,
    Proc. R. Soc. Lond. A 460, 1597-1611).

    n_series series of noise of the series' length are decomposed with the
    same method and parameters (a seeded Monte Carlo, cached in the process
    per length, method, parameters, null and seed). Each mode's energy is
    compared with those of the same mode of the trials, both calibrated on
    mode 1 taken as noise.

    Parameters
    ----------
    modes : array_like (component, ..., time)
        What :func:`geomodes.eemd` (or ``ceemdan``) returns with the time
        axis last: component 0 the input, 1..K the modes, K + 1 the residue.
        Converted to float32. Of several series, one holding NaN gives NaN.
    method : {'eemd', 'ceemdan'}
        The decomposition that gave ``modes``; the trials are decomposed by
        it.
    ensemble_size, noise_ratio : int, float
        The parameters that gave ``modes`` (as for :func:`geomodes.eemd`).
    null : {'white', 'red'}
        White noise, or AR(1) noise with the lag-1 autocorrelation of the
        input (component 0) of each series (kept within +-0.99); the trials
        then depend on the series.
    n_series : int
        Noise trials, >= 1. p-values are multiples of 1/(n_series + 1): 99
        trials or more are needed for p < 0.01.
    seed : int
        1 .. 2147483562: the trials' noise and their decomposition. The same
        trials serve every series of ``modes``.
    threads : int, optional
        Trials decomposed at once; default as for :func:`geomodes.eemd`. The
        result does not depend on it.
    dt : float
        The time step, the unit of the periods.

    Returns
    -------
    Significance
        energy, mean_period, p_value per mode and the noise line with its
        spreads over log period.

    Examples
    --------
    >>> import numpy as np, geomodes
    >>> x = np.random.default_rng(0).standard_normal(512)
    >>> modes = geomodes.eemd(x, 5, ensemble_size=1)
    >>> sig = geomodes.significance(modes, ensemble_size=1, n_series=50)
    >>> sig.p_value.shape
    (5,)
    """
    function, n_series, seed, ensemble_size, noise_ratio = check_significance_options(
        method, null, n_series, seed, ensemble_size, noise_ratio)
    dt = check_dt(dt)
    rows, space, k = _mode_rows(modes)
    points, n = rows.shape[0], rows.shape[-1]
    out = {name: np.full((points, k), np.nan) for name in _SIGNIFICANCE_FIELDS}
    lag1 = np.full(points, np.nan)
    whole = _whole(rows)
    if not space and not whole[0]:
        raise ValueError("the modes hold NaN; decompose a series without gaps")
    for p in np.flatnonzero(whole):
        lag1[p] = 0.0
        if null == "red":
            lag1[p] = min(MAX_LAG1, max(-MAX_LAG1, _core.lag1(rows[p, 0])))
        if k == 0:
            continue
        trial_energy, trial_maxima = noise_trials(function, method, n, k, ensemble_size,
                                                  noise_ratio, lag1[p], n_series, seed, threads)
        energy, maxima = _core.mode_energy(np.ascontiguousarray(rows[p, 1:k + 1]))
        values = _core.significance(n, dt, energy, maxima, trial_energy, trial_maxima)
        for name, v in zip(_SIGNIFICANCE_FIELDS[:5], values[:5]):
            out[name][p] = v
        for q, name in enumerate(_SIGNIFICANCE_FIELDS[5:]):
            out[name][p] = values[5][:, q]

    def by_mode(a):
        return np.moveaxis(a, 0, -1).reshape((k,) + space)
    return Significance(**{name: by_mode(v) for name, v in out.items()},
                        lag1=lag1.reshape(space), method=method, null=null, n_series=n_series,
                        seed=seed, ensemble_size=ensemble_size, noise_ratio=noise_ratio, dt=dt)


# xarray: the same per point of a geomodes.xarray.eemd result.

def _time_step(da, dim, dt):
    """(dt, unit): the mean step of da's coordinate along dim (in days for
    dates; 1 sample without one), or dt as given in the coordinate's unit
    ("" when it has none)."""
    step, unit = 1.0, "samples"
    if dim in da.coords and da.sizes[dim] >= 2:
        t = da.coords[dim].values
        if np.issubdtype(t.dtype, np.datetime64):
            step, unit = (t[-1] - t[0]) / np.timedelta64(1, "D") / (t.size - 1), "days"
        elif np.issubdtype(t.dtype, np.number):
            units = str(da.coords[dim].attrs.get("units", "")).strip()
            step, unit = float(t[-1] - t[0]) / (t.size - 1), re.split(
                r"\s+since\s", units, flags=re.I)[0]
        if not (np.isfinite(step) and step > 0):
            step, unit = 1.0, "samples"
    if dt is not None:
        return check_dt(dt), "" if unit == "samples" else unit
    return float(step), unit


def _period_unit(var, unit):
    """Records the unit of the periods of var. Not as ``units``: xarray
    would read periods in days as timedeltas, and the infinite period of a
    mode with no maximum as NaT."""
    if unit:
        var.attrs["period_units"] = unit


def _per_point(da, dim, func, outputs):
    """func over the points of da (dim, component, *others), laid out as
    apply_ufunc gives them: (*others, component, dim) blocks, the core
    dimensions whole. outputs: {name: (core dims, size of new dims)}."""
    import xarray as xr
    if dim not in da.dims or "component" not in da.dims:
        raise ValueError(f"expected a geomodes.xarray.eemd result with dimensions {dim!r} and "
                         f"'component', not {da.dims}")
    if da.chunks is not None:
        da = da.chunk({dim: -1, "component": -1})
    sizes = {}
    for _, new in outputs.values():
        sizes.update(new)
    results = xr.apply_ufunc(
        func, da, input_core_dims=[["component", dim]],
        output_core_dims=[core for core, _ in outputs.values()],
        dask="parallelized", output_dtypes=[np.float64] * len(outputs),
        dask_gufunc_kwargs={"output_sizes": sizes, "allow_rechunk": False},
        keep_attrs=False)
    if len(outputs) == 1:
        results = (results,)
    return dict(zip(outputs, results))


def _record(da, dim):
    """(first, last): the steps with values, without those empty at every
    point at the record's ends (listed by geomodes.xarray.eemd)."""
    n = da.sizes[dim]
    empty = set(int(i) for i in np.atleast_1d(da.attrs.get("empty_time_steps", [])))
    first, last = 0, n
    while first < n and first in empty:
        first += 1
    while last > first and last - 1 in empty:
        last -= 1
    return first, last


def hilbert_spectrum_dataarray(da, *, dim="time", dt=None, n_bins=100):
    """Hilbert–Huang spectrum of every point of a :func:`geomodes.xarray.eemd`
    result, as :func:`geomodes.hilbert_spectrum`.

    Parameters
    ----------
    da : xarray.DataArray (dim, component, ...)
        The decomposition; numpy- or Dask-backed. Steps left empty at the
        record's ends (attribute ``empty_time_steps``) stay NaN; a point
        holding NaN gives NaN.
    dim : str
        The time dimension.
    dt : float, optional
        The time step; default the mean step of the ``dim`` coordinate (in
        days for dates), or 1 without one.
    n_bins : int
        Frequency bins over [0, 1/(2 dt)].

    Returns
    -------
    xarray.Dataset
        instantaneous_amplitude, instantaneous_frequency (dim, mode, ...),
        hilbert_spectrum (dim, frequency, ...), marginal_spectrum
        (frequency, ...), mean_period_extrema and mean_period_energy (mode,
        ...). The same bits for any chunking and scheduler: every point is
        analysed alone.
    """
    import xarray as xr
    dt, unit = _time_step(da, dim, dt)
    n_bins = _check_bins(n_bins)
    k = da.sizes["component"] - 2
    first, last = _record(da, dim)
    part = da.isel({dim: slice(first, last)})

    def block(x):
        hs = hilbert_spectrum(np.moveaxis(x, -2, 0), dt=dt, n_bins=n_bins)
        return (np.moveaxis(hs.amplitude, 0, -2), np.moveaxis(hs.frequency, 0, -2), hs.spectrum,
                hs.marginal, np.moveaxis(hs.mean_period.by_extrema, 0, -1),
                np.moveaxis(hs.mean_period.by_energy, 0, -1))
    names = list(HILBERT_TEXT)
    cores = [(["mode", dim], {"mode": k}), (["mode", dim], {"mode": k}),
             ([dim, "frequency"], {"frequency": n_bins}), (["frequency"], {"frequency": n_bins}),
             (["mode"], {"mode": k}), (["mode"], {"mode": k})]
    out = _per_point(part, dim, block, dict(zip(names, cores)))
    others = [d for d in da.dims if d not in (dim, "component")]
    frequencies = (np.arange(n_bins) + 0.5) * (0.5 / dt / n_bins)
    ds = xr.Dataset(coords=hilbert_coords(frequencies, dt, k))
    for name, v in out.items():
        if dim in v.dims and (first, last) != (0, da.sizes[dim]):
            # pad would give the coordinates NaN there too.
            v = v.pad({dim: (first, da.sizes[dim] - last)}).assign_coords(
                {c: da.coords[c] for c in da.coords if dim in da.coords[c].dims})
        lead = [d for d in (dim, "mode", "frequency") if d in v.dims]
        ds[name] = v.transpose(*lead, *others).assign_attrs(long_name=HILBERT_TEXT[name])
    # "cycles per day" from "days", "per sample" from "samples".
    per = f"cycles per {unit[:-1] if unit.endswith('s') else unit or 'time unit'}"
    ds["frequency"].attrs["units"] = per
    ds["instantaneous_frequency"].attrs["units"] = per
    for name in ("mean_period_extrema", "mean_period_energy"):
        _period_unit(ds[name], unit)
    ds.attrs.update({"hilbert_dt": dt, "hilbert_n_bins": n_bins})
    return ds


def significance_dataarray(da, *, dim="time", method="eemd", ensemble_size=None,
                           noise_ratio=None, null="white", n_series=500, seed=1, threads=None,
                           dt=None):
    """Significance of the modes of every point of a
    :func:`geomodes.xarray.eemd` result, as :func:`geomodes.significance`.

    Parameters
    ----------
    da : xarray.DataArray (dim, component, ...)
        The decomposition; numpy- or Dask-backed.
    dim : str
        The time dimension.
    method, null, n_series, seed, threads
        As for :func:`geomodes.significance`. Every point is tested against
        the same trials (a white null: decomposed once per process and
        cached) or trials of its own lag-1 coefficient (a red null), all
        from ``seed``: the result does not depend on chunking or scheduler.
    ensemble_size, noise_ratio : optional
        Default the decomposition's own (attributes eemd_ensemble_size and
        eemd_noise_ratio).
    dt : float, optional
        As for :func:`hilbert_spectrum_dataarray`.

    Returns
    -------
    xarray.Dataset
        mode_energy, mode_mean_period, p_value and the noise line
        noise_log_period, noise_log_energy with its spreads noise_lower_99,
        noise_lower_95, noise_upper_95, noise_upper_99 (mode, ...), and
        noise_lag1 (...).
    """
    import xarray as xr
    if ensemble_size is None:
        ensemble_size = da.attrs.get(f"{method}_ensemble_size", da.attrs.get(
            "eemd_ensemble_size", 100))
    if noise_ratio is None:
        noise_ratio = da.attrs.get(f"{method}_noise_ratio", da.attrs.get("eemd_noise_ratio",
                                                                          0.2))
    function, n_series, seed, ensemble_size, noise_ratio = check_significance_options(
        method, null, n_series, seed, ensemble_size, noise_ratio)
    dt, unit = _time_step(da, dim, dt)
    k = da.sizes["component"] - 2
    first, last = _record(da, dim)
    part = da.isel({dim: slice(first, last)})
    if null == "white" and k > 0:
        # Once here, before the blocks ask for them at once.
        noise_trials(function, method, last - first, k, ensemble_size, noise_ratio, 0.0,
                     n_series, seed, threads)

    def block(x):
        sig = significance(np.moveaxis(x, -2, 0), method=method, ensemble_size=ensemble_size,
                           noise_ratio=noise_ratio, null=null, n_series=n_series, seed=seed,
                           threads=threads, dt=dt)
        return tuple(np.moveaxis(getattr(sig, f), 0, -1) for f in _SIGNIFICANCE_FIELDS) + \
            (sig.lag1,)
    names = list(SIGNIFICANCE_TEXT) + ["noise_lag1"]
    cores = [(["mode"], {"mode": k})] * len(SIGNIFICANCE_TEXT) + [([], {})]
    out = _per_point(part, dim, block, dict(zip(names, cores)))
    others = [d for d in da.dims if d not in (dim, "component")]
    ds = xr.Dataset(coords={"mode": ("mode", np.arange(1, k + 1, dtype=np.int32))})
    for name, v in out.items():
        text = SIGNIFICANCE_TEXT.get(name, "lag-1 coefficient of the null")
        ds[name] = v.transpose(*[d for d in ("mode",) if d in v.dims], *others).assign_attrs(
            long_name=text)
    _period_unit(ds["mode_mean_period"], unit)
    ds.attrs.update(significance_attrs(types.SimpleNamespace(
        method=method, null=null, n_series=n_series, seed=seed, ensemble_size=ensemble_size,
        noise_ratio=noise_ratio, dt=dt)))
    return ds
