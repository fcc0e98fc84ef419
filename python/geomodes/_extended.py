"""Extended EOFs (Weare and Nasstrom 1982): EOFs of a field embedded with
lagged copies of itself, through the EOF core without forming the copies."""
import dataclasses
import math
from typing import Any, Dict, Optional

import numpy as np

from . import _api, _core
from ._api import _int, _values

SIGN_RULE = ("the entry of largest magnitude of each pattern, over all its lags and points, is "
             "positive (the first in flat C order among equal magnitudes); its PC series is "
             "flipped with it")


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class ExtendedEOFResult:
    """Result of :func:`geomodes.extended_eof` and
    :func:`geomodes.xarray.extended_eof`.

    The arrays are numpy arrays from :func:`geomodes.extended_eof` and
    DataArrays, with the input's dimension names and coordinates and a
    ``lag`` dimension, from :func:`geomodes.xarray.extended_eof`.

    Attributes
    ----------
    eofs : array (mode, lag, *space)
        The patterns: ``eofs[k, l]`` is mode k at l * step time steps after
        the time of its PC. With ``pc_scaling="raw"``, the unit eigenvectors
        of the embedded, weighted field (unit length over all lags and
        points together) with the square-root weights divided out. NaN at
        points left out.
    pcs : array (time, mode)
        The PCs, on the first n_time - (lags - 1) * step time steps of the
        data: the weighted anomalies of steps t, t + step, ...,
        t + (lags - 1) * step projected on the pattern. Raw:
        var(pcs[:, k]) = eigenvalues[k].
    eigenvalues : array (mode,)
        Variance of each raw PC series, dividing by n_time - (lags - 1) *
        step - ddof.
    variance_fraction : array (mode,)
        eigenvalues / total_variance.
    mean : array (*space) or None
        The full-record mean removed at each point; None when not centred.
    sqrt_weights : array (*space)
        Square roots of the point weights (divided by each point's standard
        deviation for ``correlation=True``); NaN at points left out.
    total_variance : float
        The variance of the embedded field: the sum over the lags of each
        window's weighted variance, in the eigenvalues' units.
    lags, step : int
        The embedding: lags copies, step time steps apart.
    ddof : int
    pc_scaling : {'raw', 'unit', 'eigen'}
        As for :class:`geomodes.EOFResult`.
    attrs : dict
        Attributes of the dataset :meth:`to_dataset` makes.
    threads : int, optional
        Threads the analysis ran on; the results do not depend on it.

    Notes
    -----
    The sign of each mode: the entry of largest magnitude of its whole
    (lag, space) pattern is positive; its PC is flipped with it.
    """

    eofs: Any
    pcs: Any
    eigenvalues: Any
    variance_fraction: Any
    mean: Any
    sqrt_weights: Any
    total_variance: float
    lags: int
    step: int = 1
    ddof: int = 1
    pc_scaling: str = "raw"
    attrs: Dict[str, Any] = dataclasses.field(default_factory=dict)
    threads: Optional[int] = None

    sign_rule = SIGN_RULE

    @property
    def n_modes(self) -> int:
        return int(_values(self.eigenvalues).shape[0])

    def __repr__(self):
        fractions = ", ".join(f"{f:.3g}" for f in _values(self.variance_fraction)[:5])
        more = ", ..." if self.n_modes > 5 else ""
        return (f"<geomodes.ExtendedEOFResult: {self.n_modes} modes, {self.lags} lags at step "
                f"{self.step} on space {_values(self.eofs).shape[2:]}, variance fractions "
                f"[{fractions}{more}]>")

    def to_dataset(self):
        """The result as a CF-1.8 xarray.Dataset: ``eofs`` (mode, lag,
        *space), ``pcs`` (time, mode), ``eigenvalues``,
        ``variance_fraction`` (mode), ``mean`` (when centred) and
        ``sqrt_weights`` (*space). A numpy result gets the dimension names
        time, mode, lag and space_0, space_1, ..."""
        from .xarray import extended_dataset
        return extended_dataset(self)

    def _scaled(self, pc_scaling):
        _api.check_pc_scaling(pc_scaling)
        if pc_scaling == "raw":
            return self
        f = _api.pc_factors(self.eigenvalues, pc_scaling)
        return dataclasses.replace(
            self, pcs=self.pcs * f,
            eofs=self.eofs / f.reshape((-1,) + (1,) * (self.eofs.ndim - 1)),
            pc_scaling=pc_scaling)


def check_embedding(lags, step, nt):
    """(lags, step, nt'): the embedding checked against nt time steps."""
    lags, step = _int(lags, "lags"), _int(step, "step")
    if lags < 1:
        raise ValueError(f"lags must be at least 1, not {lags}")
    if step < 1:
        raise ValueError(f"step must be at least 1, not {step}")
    left = nt - (lags - 1) * step
    if left < 2:
        raise ValueError(f"{lags} lags at step {step} span {(lags - 1) * step + 1} time steps "
                         f"and leave {max(left, 0)} of the {nt} for the PCs; at least 2 are "
                         f"needed: use at most {(nt - 2) // step + 1} lags at this step")
    return lags, step, left


def check_options(n_modes, ddof, nt, nx, lags, step):
    """The options that need no pass over the data: (n_modes, ddof, lags,
    step, nt')."""
    n_modes, ddof = _int(n_modes, "n_modes"), _int(ddof, "ddof")
    if nt < 1 or nx < 1:
        raise ValueError(f"data has no values: {nt} time steps, {nx} points")
    lags, step, left = check_embedding(lags, step, nt)
    if not 0 <= ddof < left:
        raise ValueError(f"ddof must be at least 0 and less than the {left} time steps of the "
                         f"PCs, not {ddof}")
    return n_modes, ddof, lags, step, left


def check_n_modes(n_modes, left, lags, points):
    limit = min(left, lags * points)
    if not 1 <= n_modes <= limit:
        raise ValueError(f"n_modes must be between 1 and {limit} (the {left} time steps of the "
                         f"PCs and {lags} lags of the {points} points with data), not {n_modes}")


def _no_empty_steps(empty):
    if len(empty):
        raise ValueError(f"{len(empty)} time steps hold no value at any point (steps "
                         f"{_api.step_ranges(list(empty))}); extended EOFs need an unbroken "
                         "record: select a period without them")


def extended_result(eigenvalues, total_variance, patterns, pcs, core_mean, *, space, valid,
                    sqw, lags, step, ddof, threads):
    """ExtendedEOFResult from the core's finished outputs: patterns
    (k, lags * points), made NaN in place at the points left out, and pcs
    (k, nt')."""
    k = eigenvalues.shape[0]
    patterns = patterns.reshape(k, lags, -1)
    patterns[:, :, ~valid] = np.nan
    mean = None
    if core_mean is not None:
        # A point of zero weight has no mean removed.
        kept = np.where(sqw == 0, 0.0, core_mean) if sqw is not None else core_mean
        mean = np.where(valid, kept, np.nan).reshape(space)
    return ExtendedEOFResult(
        eofs=patterns.reshape((k, lags) + tuple(space)),
        pcs=np.ascontiguousarray(pcs.T),
        eigenvalues=eigenvalues,
        variance_fraction=eigenvalues / total_variance,
        mean=mean,
        sqrt_weights=np.where(valid, 1.0 if sqw is None else sqw, np.nan).reshape(space),
        total_variance=float(total_variance), lags=lags, step=step, ddof=ddof,
        threads=threads)


def extended_attrs(result, *, title, weighting, center, correlation, history):
    attrs = _api.eof_attrs(title=title, weighting=weighting, center=center,
                           correlation=correlation, ddof=result.ddof,
                           pc_scaling=result.pc_scaling, history=history)
    attrs["scaling"] = attrs["scaling"].replace(
        "the field is mean + sum(pcs * eofs)",
        "the field at time t + lag is mean + sum(pcs(t) * eofs(lag))")
    attrs["sign_rule"] = SIGN_RULE
    attrs["embedding"] = (f"{result.lags} lags, {result.step} time steps apart; the pcs are on "
                          "the first time steps of the record")
    return attrs


def extended_eof(data, n_modes, *, lags, step=1, axis=0, weights=None, center=True,
                 correlation=False, ddof=1, pc_scaling="raw", threads=None):
    """Extended EOFs (Weare and Nasstrom 1982) of a (time, *space) field.

    The field's anomalies about its full-record mean (weighted) are
    embedded with ``lags`` copies, each ``step`` time steps later than the
    one before: the embedded sample at t holds steps t, t + step, ...,
    t + (lags - 1) * step, and is not centred again. Its EOFs are the
    extended patterns (one map per lag) and their PCs. The embedded copy is
    never formed: the core sums shifted blocks of the plain products
    between time steps, and projects the data on the eigenvectors at each
    lag.

    Parameters
    ----------
    data : array_like (time, *space)
        As for :func:`geomodes.eof`. Points NaN at every time step (land)
        get NaN patterns; time steps with no value at any point raise
        ValueError (the lags need an unbroken record).
    n_modes : int
        1 <= n_modes <= min(time steps of the PCs, lags * points with data).
    lags : int
        Number of lagged copies, >= 1; lags = 1 is the plain EOF (without
        its "less one for centring" limit on n_modes).
    step : int
        Time steps between successive lags, >= 1. (lags - 1) * step must
        leave at least 2 time steps.
    axis, weights, center, correlation, pc_scaling, threads
        As for :func:`geomodes.eof`; the mean and the standard deviations
        are those of the full record.
    ddof : int
        The eigenvalues divide by n_time - (lags - 1) * step - ddof.

    Returns
    -------
    ExtendedEOFResult
        eofs (mode, lag, *space); pcs (time, mode) on the first
        n_time - (lags - 1) * step time steps.

    Raises
    ------
    ValueError
        For lags < 1, step < 1, lags that leave fewer than 2 time steps,
        and the faults :func:`geomodes.eof` reports.
    TypeError
        For data that are not real numbers or counts that are not integers.

    Notes
    -----
    The core takes the smaller of the two matrices. With at least as many
    lagged points (lags * points) as time steps of the PCs, the products
    between time steps of the plain field, an (n_time, n_time) matrix,
    summed over the lags, and one pass over the data projecting it on
    lags * n_modes vectors: the work of one plain EOF whatever lags. With
    fewer (a few points, a long record), the covariance between the lagged
    points: at step 1 on the data as they stand (read as the lagged points,
    overlapping in place), at other steps from the lagged cross-products of
    one copy of the series. A Dask-backed field always takes the first
    form.
    """
    arr = _api._real_array(data, "data")
    if arr.ndim >= 2:
        arr = np.moveaxis(arr, _int(axis, "axis"), 0)
    x, space = _api._as_samples_points(arr, "data")
    nt, nx = x.shape
    n_modes, ddof, lags, step, left = check_options(n_modes, ddof, nt, nx, lags, step)
    _no_empty_steps(_api.empty_steps(x))
    nthreads = _api._threads(threads)
    valid = _api._valid_points(x, space)
    sqw = _api.point_sqrootweights(weights, valid, space, 1, nt, center)
    check_n_modes(n_modes, left, lags, nx if sqw is None else int(np.count_nonzero(sqw)))
    if correlation:
        _, stdev = _core.point_stats(x, ddof, nthreads)
        sqw = _api.standardised(sqw, valid, stdev, space)
    eigenvalues, patterns, pcs, total, core_mean = _core.extended_eof(
        x, n_modes, lags, step, bool(center), sqw, nthreads, ddof)
    result = extended_result(eigenvalues, total, patterns, pcs, core_mean, space=space,
                             valid=valid, sqw=sqw, lags=lags, step=step, ddof=ddof,
                             threads=nthreads)
    weighting = "none" if weights is None else "weights given; data multiplied by their " \
        "square root"
    result = dataclasses.replace(result, attrs=extended_attrs(
        result, title="extended EOF analysis", weighting=weighting, center=center,
        correlation=correlation,
        history=f"geomodes.extended_eof(n_modes={n_modes}, lags={lags}, step={step})"))
    return result._scaled(pc_scaling)


def dask_extended_eof(arr, dim, n_modes, *, lags, step=1, weights=None, center=True,
                      correlation=False, ddof=1, threads=None):
    """Extended EOFs of the dask array arr (time, *space) through the stages,
    in three passes over its chunks of points: the points' statistics; the
    chunks' products between time steps, summed over a tree fixed by the
    chunking; each chunk projected on the eigenvectors at every lag."""
    from . import _dask
    _dask._check_real(arr, "data")
    if arr.ndim < 2:
        raise ValueError(f"data must be (time, *space) with at least one space dimension; "
                         f"got {arr.ndim} dimension(s)")
    nt, space = arr.shape[0], tuple(arr.shape[1:])
    nx = math.prod(space)
    n_modes, ddof, lags, step, left = check_options(n_modes, ddof, nt, nx, lags, step)
    _no_empty_steps(_dask.empty_steps(arr, 0))
    nthreads = _dask._threads(threads)
    arr = _dask.one_chunk(arr, 0, dim)
    blocks = list(arr.to_delayed().ravel())
    wheres = [w[1:] for w in _dask._block_slices(arr.chunks)]
    flats = [_dask._flat_points(w, space) for w in wheres]
    valid, sqw, mean = _dask.point_pass(blocks, wheres, flats, space, nt, weights, center,
                                        correlation, ddof, 1)
    check_n_modes(n_modes, left, lags, nx if sqw is None else int(np.count_nonzero(sqw)))
    gram = _dask.product_pass(blocks, flats, mean, sqw, nt, nthreads)
    eigenvalues, vectors, shifted, trace = _core.lagged_eigen(gram, n_modes, lags, step)
    projected = _dask.projection_pass(blocks, flats, mean, sqw, shifted, nx, nthreads)
    patterns = projected.reshape(n_modes, lags * nx)
    eigenvalues, pcs, total = _core.extended_finish(patterns, vectors, sqw, eigenvalues, trace,
                                                    ddof, lags, nthreads)
    return extended_result(eigenvalues, total, patterns, pcs, mean, space=space, valid=valid,
                           sqw=sqw, lags=lags, step=step, ddof=ddof, threads=nthreads)
