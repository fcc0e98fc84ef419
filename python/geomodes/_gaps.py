"""numpy interface of the gap filling: geomodes.fill_gaps."""
import dataclasses
import numbers
import warnings
from typing import Any, Optional

import numpy as np

from . import _core
from ._api import (_as_samples_points, _int, _real_array, _threads, eof, point_sqrootweights,
                   step_ranges)

# What the result says of the eigenvalues of a filled field.
BIAS_NOTE = ("eigenvalues of the filled field beyond n_modes are biased low: the gaps hold "
             "only the first n_modes modes")


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class GapFillResult:
    """Result of :func:`geomodes.fill_gaps`.

    Attributes
    ----------
    filled : ndarray (time, *space)
        The data where they hold a value, mean + reconstruction with
        ``n_modes`` modes in the gaps. NaN where nothing can be filled: at
        points with no value at any time step (or of zero weight) and at
        time steps with no value at any point.
    n_modes : int or None
        k*, the number of modes chosen on the held-out entries; None when
        the data had no gap to fill (``filled`` is then the data).
    validation_error : ndarray (k,)
        RMS error on the held-out entries for k = 1, 2, ..., in the data's
        units.
    sweeps : ndarray of int (k,)
        Sweeps each k took.
    final_sweeps : int
        Sweeps of the final iteration with k*, the held-out values put back.
    validation_mask : ndarray of bool (time, *space)
        The entries held out.
    gap_mask : ndarray of bool (time, *space)
        The entries that were missing (NaN) in the data and are filled.
    empty_steps : ndarray of int
        Time steps with no value at any point, left NaN.
    """

    filled: Any
    n_modes: Optional[int]
    validation_error: Any
    sweeps: Any
    final_sweeps: int
    validation_mask: Any
    gap_mask: Any
    empty_steps: np.ndarray

    def __repr__(self):
        return (f"GapFillResult(n_modes={self.n_modes}, shape={self.filled.shape}, "
                f"gaps={int(np.count_nonzero(self.gap_mask))}, "
                f"held_out={int(np.count_nonzero(self.validation_mask))})")


def _validation(validation, shape):
    """(kind, fraction, mask or None) for the core."""
    if isinstance(validation, str):
        if validation != "clouds":
            raise ValueError(f"validation must be a fraction, 'clouds' or a boolean mask, not "
                             f"{validation!r}")
        return _core.GAPS_CLOUDS, 0.01, None
    if isinstance(validation, numbers.Real) and not isinstance(validation, bool):
        fraction = float(validation)
        if not 0 < fraction <= 0.5:
            raise ValueError(f"the validation fraction must be in (0, 0.5], not {fraction}")
        return _core.GAPS_RANDOM, fraction, None
    mask = np.asarray(validation)
    if mask.dtype != bool or mask.shape != shape:
        raise ValueError(f"a validation mask must be a boolean array of the data's shape "
                         f"{shape}, not {mask.dtype} {mask.shape}")
    return _core.GAPS_RANDOM, 0.01, mask


def fill_gaps(data, *, max_modes: Optional[int] = None, weights=None, validation=0.01,
              tol: float = 1e-5, max_iter: int = 300, seed: int = 1,
              threads: Optional[int] = None) -> GapFillResult:
    """Fill the gaps of a (time, *space) field with its leading EOFs.

    Each point's anomalies about the mean of its valid values, weighted as
    for :func:`geomodes.eof`, have their gaps (NaN) and a held-out
    validation set set to 0; for k = 1, 2, ... sweeps replace them by the
    rank-k reconstruction until it settles, each k starting where the one
    before stopped, and the RMS error on the held-out entries is recorded.
    k* is the smallest k whose error is within 1e-3 of the held-out
    anomalies' RMS of the least; the held-out values are put back and k*
    swept to convergence.

    Parameters
    ----------
    data : array_like (time, *space)
        Real numbers, NaN marking the gaps. A Dask array is loaded into
        memory first: a fill passes over the data thousands of times.
    max_modes : int, optional
        The largest k tried; default min(time steps, points) / 2, at most
        50. k also stops rising once the validation error has not fallen
        below its least value (by more than the tie margin) for 3 values of
        k in a row.
    weights : array_like (*space), optional
        Weight of each point (not its square root), as for
        :func:`geomodes.eof`. Points of zero weight are not filled.
    validation : float, 'clouds' or array_like of bool (time, *space)
        The held-out entries: a fraction in (0, 0.5] of the valid entries
        (at least 30) chosen at random; ``'clouds'``, at each of a random
        choice of time steps the entries under another step's gap mask
        (fairer for blob-shaped gaps); or a mask of valid entries to hold
        out, such as real cloud masks, or one to share between runs. The
        random choices come from the core's generator, seeded with
        ``seed``: every interface holds out the same entries.
    tol : float
        Sweeps stop when the RMS change of the filled entries, relative to
        their RMS, is below tol; the fill then lies about
        tol * rho / (1 - rho) from its limit, rho the rate of the sweeps.
    max_iter : int
        The most sweeps for each k.
    seed : int
        Seed of the validation set and of the start of each new mode.
    threads : int, optional
        Threads for the core's passes; as for :func:`geomodes.eof`. The
        result does not depend on it.

    Returns
    -------
    GapFillResult
        ``filled``, ``n_modes`` (k*), ``validation_error`` and ``sweeps``
        for each k tried, and the masks.

    Raises
    ------
    ValueError
        For a validation fraction outside (0, 0.5], too few valid entries
        to hold any out, ``max_modes`` larger than the data allow (the
        points or the time steps with a value, or 50), infinite values and
        options out of range.

    Notes
    -----
    A field with no gaps is returned unchanged, with ``n_modes`` None.
    Time steps with no value at any point stay NaN, with a UserWarning.
    The eigenvalues of a filled field beyond k* are biased low: the gaps
    hold only k* modes. The GIL is released while the core runs.
    """
    arr = _real_array(data, "data")
    x, space = _as_samples_points(arr, "data")
    nt, nx = x.shape
    if nt < 1 or nx < 1:
        raise ValueError(f"data has no values: shape {arr.shape}")
    kind, fraction, mask = _validation(validation, arr.shape)
    most = 0 if max_modes is None else _int(max_modes, "max_modes")
    if max_modes is not None and most < 1:
        raise ValueError(f"max_modes must be at least 1, not {most}")
    tol = float(tol)
    if not (tol > 0 and np.isfinite(tol)):
        raise ValueError(f"tol must be positive and finite, not {tol}")
    max_iter = _int(max_iter, "max_iter")
    if max_iter < 1:
        raise ValueError(f"max_iter must be at least 1, not {max_iter}")
    seed = _int(seed, "seed")
    if not 0 <= seed < 2**64:
        raise ValueError(f"seed must be in [0, 2**64), not {seed}")
    gap = np.isnan(x)
    sqw = point_sqrootweights(weights, ~gap.all(axis=0), space, 1, nt, False)
    holdout = None
    if mask is not None:
        holdout = np.ascontiguousarray(mask.reshape(nt, nx), dtype=np.uint8)
        if np.isnan(x[mask.reshape(nt, nx)]).any():
            raise ValueError("the validation mask marks missing (NaN) entries; mark only "
                             "entries that hold a value")
    filled, held, k, errors, sweeps, last = _core.fill_gaps(
        x, sqw, kind, fraction, seed, holdout, most, tol, max_iter, _core.GAPS_SUBSPACE,
        _threads(threads))
    empty = np.flatnonzero(gap.all(axis=1))
    if k and empty.size:
        warnings.warn(f"{empty.size} of the {nt} time steps hold no value at any point and "
                      f"cannot be filled (steps {step_ranges(empty)}); they stay NaN",
                      UserWarning, stacklevel=2)
    shape = (nt,) + tuple(space)
    return GapFillResult(
        filled=filled.reshape(shape), n_modes=int(k) if k else None,
        validation_error=errors, sweeps=sweeps, final_sweeps=int(last),
        validation_mask=held.astype(bool).reshape(shape),
        gap_mask=(gap & ~np.isnan(filled)).reshape(shape),
        empty_steps=empty)


def eof_of_filled(data, n_modes, gaps, *, axis, weights, threads, **options):
    """geomodes.eof(..., gaps=gaps): the EOFs of the field fill_gaps fills,
    or of the data as they stand when they have no gap."""
    if gaps != "fill":
        raise ValueError(f"gaps must be None or 'fill', not {gaps!r}")
    arr = _real_array(data, "data")
    if arr.ndim >= 2:
        arr = np.moveaxis(arr, _int(axis, "axis"), 0)
    fill = fill_gaps(arr, weights=weights, threads=threads)
    if fill.n_modes is None:
        return eof(data, n_modes, axis=axis, weights=weights, threads=threads, **options)
    result = eof(fill.filled, n_modes, weights=weights, threads=threads, **options)
    attrs = dict(result.attrs)
    attrs["history"] = f"geomodes.eof(n_modes={_int(n_modes, 'n_modes')}, gaps='fill')"
    attrs["gap_fill"] = (f"gaps filled with {fill.n_modes} EOFs chosen on held-out entries; "
                         + BIAS_NOTE)
    return dataclasses.replace(result, gap_fill=fill, attrs=attrs)
