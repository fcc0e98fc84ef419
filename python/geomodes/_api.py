"""numpy interface: geomodes.eof and geomodes.eemd."""
import dataclasses
import math
import operator
import os
import sys
import warnings
from typing import Any, ClassVar, Dict, Optional

import numpy as np

from . import _core
from ._version import __version__

# RAN2_'s first modulus is 2147483563: its seeds -1 .. -2147483562 start
# distinct generators; -2147483563 and below do not.
RAN2_SEED_MAX = 2147483562

SIGN_RULE = ("the entry of largest magnitude of each pattern is positive "
             "(the first in flat C order among equal magnitudes); "
             "its PC series is flipped with it")


def _int(value, name):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _real_array(data, name):
    arr = np.asarray(data)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not {arr.dtype}")
    return arr


def _in_dask_worker():
    """True inside a Dask worker, whose cores the worker's other tasks use."""
    # A worker has imported distributed: a plain process need not pay for it.
    if "distributed" not in sys.modules:
        return False
    try:
        from distributed import get_worker
        get_worker()
    except (ImportError, ValueError):
        return False
    return True


def usable_cores():
    """The cores this process may run on: its affinity mask, which
    taskset, Slurm and container CPU sets narrow."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _threads(threads):
    if threads is None:
        return 1 if _in_dask_worker() else usable_cores()
    threads = _int(threads, "threads")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return min(threads, 1024)


def _where(space_shape, flat):
    return tuple(int(i) for i in np.unravel_index(flat, space_shape))


def _valid_points(x, space_shape, weighted=None, sums=None, steps=None):
    """Points (columns of x) holding data: False where NaN at every sample.

    Raises ValueError for a point NaN at only some samples, and for infinite
    values. With ``weighted``, only those points are checked and the others
    count as not valid. ``sums``, arrays of a value per point that are
    finite unless the point holds NaN or infinity (or overflows), such as
    its mean, stand in for the pass over the data. ``steps`` numbers the
    rows of x in the user's data when some steps were left out.
    """
    # One pass over the data: a column sum is finite unless the column holds
    # NaN or infinity (or overflows, which the closer look below tells). As a
    # product with ones it streams through BLAS, where x.sum(axis=0) would
    # sweep a row of partial sums once per sample.
    if sums is None:
        with np.errstate(all="ignore"):
            # Ones of x's own type: float64 ones would make numpy convert
            # float32 data to a float64 copy first. A float32 sum that
            # overflows is only looked at more closely.
            sums = [np.ones(x.shape[0], x.dtype if x.dtype == np.float32 else np.float64) @ x]
    suspect = np.zeros(x.shape[1], bool)
    for s in sums:
        suspect |= ~np.isfinite(s)
    if weighted is not None:
        suspect &= weighted
    valid = np.ones(x.shape[1], bool) if weighted is None else weighted.copy()
    if not suspect.any():
        return valid
    cols = np.flatnonzero(suspect)
    sub = x[:, cols]
    nan = np.isnan(sub)
    all_nan = nan.all(axis=0)
    partial = nan.any(axis=0) & ~all_nan
    if partial.any():
        first = cols[np.argmax(partial)]
        t = int(np.argmax(np.isnan(x[:, first])))
        if steps is not None:
            t = int(steps[t])
        raise ValueError(
            f"{int(partial.sum())} points are NaN at some time steps but not all; "
            f"the first is at space index {_where(space_shape, first)} (time step {t}). "
            "Fill the gaps first (gaps='fill', geomodes.fill_gaps, or geomodes eof --gaps "
            "fill), or leave such points out: select a region or a period without them, or "
            "set them to NaN at every time step")
    infinite = np.isinf(sub).any(axis=0)
    if infinite.any():
        first = cols[np.argmax(infinite)]
        raise ValueError(f"{int(infinite.sum())} points hold infinite values; the first is "
                         f"at space index {_where(space_shape, first)}")
    valid[cols[all_nan]] = False
    return valid


def empty_steps(x):
    """Time steps (rows of the (time, points) array x) with no value at any
    point, as an index array.

    Whole rows are looked at only where one point holding data is NaN, so a
    field without gaps costs a row and a column.
    """
    nt = x.shape[0]
    if x.dtype.kind != "f" or x.size == 0:
        return np.zeros(0, np.intp)
    first = 0
    while first < nt:
        row_nan = np.isnan(x[first])
        if not row_nan.all():
            break
        first += 1
    if first == nt:
        return np.arange(nt)
    j = int(np.argmin(row_nan))
    candidates = np.flatnonzero(np.isnan(x[:, j]))
    return np.array([t for t in candidates if t < first or np.isnan(x[t]).all()], np.intp)


def step_ranges(steps):
    """Index ranges as text: [0, 1, 2, 7] gives '0-2, 7'."""
    parts, start = [], None
    for i, t in enumerate(steps):
        if start is None:
            start = t
        if i + 1 == len(steps) or steps[i + 1] != t + 1:
            parts.append(f"{start}" if start == t else f"{start}-{t}")
            start = None
    return ", ".join(parts)


def warn_empty_steps(steps, nt, consequence, stacklevel=3):
    """The one warning that time steps without any value are left out;
    stacklevel 3 points at the caller of the function that calls this."""
    warnings.warn(f"{len(steps)} of the {nt} time steps hold no value at any point and are "
                  f"left out (steps {step_ranges(steps)}); {consequence}",
                  UserWarning, stacklevel=stacklevel)


def with_steps(values, steps, nt):
    """(kept steps, ...) values spread over all nt steps, NaN at ``steps``."""
    out = np.full((nt,) + values.shape[1:], np.nan, values.dtype)
    out[np.setdiff1d(np.arange(nt), steps)] = values
    return out


def samples_points(arr):
    """arr (time, ...) as a C-ordered (time, points) array the core reads:
    C-ordered float32 or float64 in place; float32 in another order as a
    float32 copy, which gives the same bits in half the memory; anything
    else as a float64 copy."""
    kind = arr.dtype if arr.dtype in (np.float32, np.float64) else np.float64
    return np.ascontiguousarray(arr, dtype=kind).reshape(arr.shape[0], -1)


def _as_samples_points(data, name):
    """(time, *space) data as a C-ordered float32 or float64 (time, points)
    array (see :func:`samples_points`)."""
    arr = _real_array(data, name)
    if arr.ndim < 2:
        raise ValueError(f"{name} must be (time, *space) with at least one space dimension; "
                         f"got {arr.ndim} dimension(s)")
    return samples_points(arr), arr.shape[1:]


PC_SCALINGS = ("raw", "unit", "eigen")

_PC_SCALING_TEXT = {
    "raw": "pcs: weighted anomalies projected on the unit eigenvectors, in data units, "
           "variance = eigenvalue; eofs: unit eigenvectors divided by the square root weights",
    "unit": "pcs: raw pcs divided by sqrt(eigenvalue), unit variance; eofs: raw eofs "
            "multiplied by sqrt(eigenvalue)",
    "eigen": "pcs: raw pcs multiplied by sqrt(eigenvalue); eofs: raw eofs divided by "
             "sqrt(eigenvalue)",
}


def check_pc_scaling(pc_scaling):
    """pc_scaling, checked against the names it may take."""
    if pc_scaling not in PC_SCALINGS:
        raise ValueError(f"pc_scaling must be one of {', '.join(map(repr, PC_SCALINGS))}, "
                         f"not {pc_scaling!r}")
    return pc_scaling


def pc_factors(eigenvalues, pc_scaling):
    """What the raw PCs are multiplied by (and the raw EOFs divided by) for
    pc_scaling: 1, 1 / sqrt(eigenvalue) or sqrt(eigenvalue) per mode."""
    root = np.sqrt(np.asarray(eigenvalues, np.float64))
    return {"raw": np.ones_like(root), "unit": 1.0 / root, "eigen": root}[pc_scaling]


def eof_attrs(*, title, weighting, center, correlation, ddof, pc_scaling, history):
    """The text attributes of an EOF result file (CF-1.8)."""
    return {
        "Conventions": "CF-1.8",
        "title": title,
        "source": f"geomodes {__version__}",
        "geomodes_version": __version__,
        "history": history,
        "weighting": weighting,
        "centering": center if isinstance(center, str) else
        ("time mean removed at each point" if center else "none"),
        "matrix": "correlation (each point standardised)" if correlation else "covariance",
        "scaling": ("the field is mean + sum(pcs * eofs); " + _PC_SCALING_TEXT[pc_scaling]
                    + f"; eigenvalues: variances of the raw pcs, dividing by n - {int(ddof)}"),
        "sign_rule": SIGN_RULE,
    }


def _values(a):
    """The numbers of a numpy array or a DataArray, as a numpy array."""
    return None if a is None else np.asarray(getattr(a, "values", a))


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class EOFResult:
    """Result of :func:`geomodes.eof` and :func:`geomodes.xarray.eof`.

    The arrays are numpy arrays from :func:`geomodes.eof` and DataArrays,
    with the input's dimension names and coordinates, from
    :func:`geomodes.xarray.eof` and :meth:`from_dataset`.

    Attributes
    ----------
    eofs : array (mode, *space)
        The patterns. With ``pc_scaling="raw"``, the unit eigenvectors v of
        the weighted problem with the square-root weights divided out,
        v / sqrt(w) (for ``correlation=True``, w includes the 1 / stdev**2
        of each point); divided by the PC factor otherwise. NaN at points
        left out.
    pcs : array (time, mode)
        The principal components. Raw: the weighted anomalies projected on
        v, in data units, var(pcs[:, k]) = eigenvalues[k] with the same
        ddof; ``"unit"`` divides them by sqrt(eigenvalues) (unit variance),
        ``"eigen"`` multiplies them by it. NaN at the time steps left out.
    eigenvalues : array (mode,)
        Variance of each raw PC series: s**2 / (n_time - ddof), s the
        singular values of the centred, weighted data.
    variance_fraction : array (mode,)
        eigenvalues / total_variance, between 0 and 1.
    north_error : array (mode,)
        North et al. (1982) sampling error of the eigenvalues,
        eigenvalues * sqrt(2 / n_eff).
    mean : array (*space) or None
        Mean removed at each point (NaN at points left out); None when not
        centred.
    sqrt_weights : array (*space)
        Square roots of the point weights the anomalies were multiplied by
        (divided by each point's standard deviation for
        ``correlation=True``); NaN at points left out.
    total_variance : float
        Trace of the weighted covariance (or correlation) matrix, same units
        as the eigenvalues.
    n_eff : float
        Number of independent samples used for north_error.
    ddof : int
        The eigenvalues divide by n_time - ddof.
    pc_scaling : {'raw', 'unit', 'eigen'}
        How pcs and eofs are scaled; mean + sum_k pcs[:, k] * eofs[k] is the
        field in every case.
    empty_steps : ndarray of int
        Time steps that held no value at any point and were left out of the
        analysis; their PCs are NaN. Empty when there were none.
    attrs : dict
        Attributes of the dataset :meth:`to_dataset` makes (weighting,
        centring, history, ...).
    threads : int, optional
        Threads for :meth:`project` and the maps; default as for
        :func:`geomodes.eof`. The results do not depend on it.
    gap_fill : GapFillResult or None
        With ``gaps="fill"``, the fill analysed: its ``n_modes`` (k*) and
        ``validation_error``; None otherwise, and when there was no gap.

    Notes
    -----
    The sign of each mode: the entry of largest magnitude of each pattern is
    positive (the first in flat C order among equal magnitudes); its PC is
    flipped with it.
    """

    eofs: Any
    pcs: Any
    eigenvalues: Any
    variance_fraction: Any
    north_error: Any
    mean: Any
    sqrt_weights: Any
    total_variance: float
    n_eff: float
    ddof: int = 1
    pc_scaling: str = "raw"
    empty_steps: np.ndarray = dataclasses.field(
        default_factory=lambda: np.zeros(0, np.intp))
    attrs: Dict[str, Any] = dataclasses.field(default_factory=dict)
    threads: Optional[int] = None
    gap_fill: Any = None

    sign_rule: ClassVar[str] = SIGN_RULE

    @property
    def n_modes(self) -> int:
        return int(_values(self.eigenvalues).shape[0])

    @property
    def north_error_fraction(self):
        """The North error as a fraction of the total variance, beside
        :attr:`variance_fraction`."""
        out = self.north_error / self.total_variance
        if hasattr(out, "attrs"):
            out.attrs = {"long_name": "North et al. (1982) sampling error of the variance "
                                      "fraction", "units": "1"}
        return out

    def __repr__(self):
        fractions = ", ".join(f"{f:.3g}" for f in _values(self.variance_fraction)[:5])
        more = ", ..." if self.n_modes > 5 else ""
        return (f"<geomodes.EOFResult: {self.n_modes} modes on space "
                f"{_values(self.eofs).shape[1:]}, variance fractions [{fractions}{more}]>")

    # -- conversions ----------------------------------------------------------

    def to_dataset(self):
        """The result as a CF-1.8 xarray.Dataset, ready for ``to_netcdf``.

        Variables ``eofs`` (mode, *space), ``pcs`` (time, mode),
        ``eigenvalues``, ``variance_fraction``, ``north_error`` (mode),
        ``mean`` (*space, when centred) and ``sqrt_weights`` (*space), which
        :meth:`from_dataset` needs to :meth:`project` new data. A numpy
        result gets the dimension names time, mode and space_0, space_1, ...
        """
        from .xarray import eof_dataset
        return eof_dataset(self)

    @classmethod
    def from_dataset(cls, ds) -> "EOFResult":
        """The result stored in ds, a Dataset from :meth:`to_dataset` or a
        file written by ``geomodes eof`` (``xarray.open_dataset(path)``)."""
        from .xarray import eof_result_from_dataset
        return eof_result_from_dataset(cls, ds)

    # -- what the patterns give ------------------------------------------------

    def _modes(self, n_modes):
        n_modes = self.n_modes if n_modes is None else _int(n_modes, "n_modes")
        if not 1 <= n_modes <= self.n_modes:
            raise ValueError(f"n_modes must be between 1 and {self.n_modes}, not {n_modes}")
        return n_modes

    def _space_shape(self):
        return _values(self.eofs).shape[1:]

    def _dims(self):
        """(time dimension, space dimensions) of a DataArray result, else None."""
        dims = getattr(self.pcs, "dims", None)
        if dims is None:
            return None
        return dims[0], tuple(self.eofs.dims[1:])

    def reconstruct(self, n_modes=None):
        """The field rebuilt from the n_modes leading modes (all when None).

        Returns an array shaped like the analysed data, (time, *space): the
        mean (when centred) plus the sum over the modes of pcs * eofs; NaN at
        points and time steps left out. A DataArray for a DataArray result.
        """
        k = self._modes(n_modes)
        space = self._space_shape()
        pcs = _values(self.pcs)
        field = pcs[:, :k] @ _values(self.eofs)[:k].reshape(k, -1)
        if self.mean is not None:
            field += _values(self.mean).reshape(1, -1)
        field = field.reshape((pcs.shape[0],) + space)
        dims = self._dims()
        if dims is None:
            return field
        import xarray as xr
        coords = {**self.pcs.drop_vars("mode", errors="ignore").coords,
                  **self.eofs.drop_vars("mode", errors="ignore").coords}
        return xr.DataArray(field, dims=(dims[0], *dims[1]), coords=coords,
                            name=self.attrs.get("source_variable"))

    def _field(self, data, name, want_time=None):
        """data as (time, points) float64 and the time dimension's
        coordinates (a DataArray result) or None."""
        dims = self._dims()
        coords = None
        if dims is not None and hasattr(data, "dims"):
            missing = [d for d in dims[1] if d not in data.dims]
            extra = [d for d in data.dims if d not in dims[1]]
            if missing or len(extra) != 1:
                raise ValueError(f"{name} must have the space dimensions {dims[1]} and one "
                                 f"time dimension; it has {data.dims}")
            data = data.transpose(extra[0], *dims[1])
            coords = (extra[0], {c: v.variable for c, v in data.coords.items()
                                 if v.dims == (extra[0],)})
        x, space = _as_samples_points(_values(data), name)
        if space != self._space_shape():
            raise ValueError(f"{name} has space shape {space}; the eofs have "
                             f"{self._space_shape()}")
        if x.shape[0] < 1:
            raise ValueError(f"{name} has no time steps")
        if want_time is not None and x.shape[0] != want_time:
            raise ValueError(f"{name} has {x.shape[0]} time steps; the pcs have {want_time}: "
                             "give the field that was analysed")
        return x, coords

    def _by_time(self, values, coords, what):
        """values (time, mode) as a DataArray when the result is one."""
        dims = self._dims()
        if dims is None:
            return values
        import xarray as xr
        tdim, tcoords = coords if coords is not None else (dims[0], {})
        return xr.DataArray(values, dims=(tdim, "mode"),
                            coords={"mode": self.pcs["mode"].variable, **tcoords},
                            attrs={"long_name": what})

    def _by_space(self, values, what):
        """values (mode, points) reshaped to (mode, *space), a DataArray
        when the result is one."""
        values = values.reshape((values.shape[0],) + self._space_shape())
        if self._dims() is None:
            return values
        out = self.eofs.copy(data=values)
        out.attrs = {"long_name": what}
        return out

    def _unit_vectors(self, k):
        """The unit eigenvectors (k, points), 0 at points left out, and the
        PC factors (k,)."""
        factors = pc_factors(_values(self.eigenvalues)[:k], self.pc_scaling)
        sqw = _values(self.sqrt_weights).reshape(-1)
        valid = np.isfinite(sqw)
        raw = _values(self.eofs)[:k].reshape(k, -1) * factors[:, None]
        return np.where(valid, raw * np.where(valid, sqw, 0.0), 0.0), factors, valid

    def project(self, new_data, n_modes=None):
        """PC series of another field on the same grid.

        Parameters
        ----------
        new_data : array_like (time, *space), or DataArray
            The analysed field's space shape (a DataArray: its space
            dimensions and one other). It is treated as the analysed data
            were: the same mean removed, the same weights (and
            standardisation) applied, then projected on the unit
            eigenvectors.
        n_modes : int, optional
            The leading modes to project on; default all.

        Returns
        -------
        array (time, mode)
            In the scaling of :attr:`pcs`: projecting the analysed data gives
            :attr:`pcs` back. A DataArray for a DataArray result.
        """
        k = self._modes(n_modes)
        x, coords = self._field(new_data, "new_data")
        vectors, factors, valid = self._unit_vectors(k)
        space = self._space_shape()
        present = _valid_points(x, space, weighted=valid)
        missing = valid & ~present
        if missing.any():
            raise ValueError(f"{int(missing.sum())} points with data in the analysed field are "
                             "NaN in new_data; the first is at space index "
                             f"{_where(space, np.argmax(missing))}")
        sqw = np.where(valid, _values(self.sqrt_weights).reshape(-1), 0.0)
        mean = None if self.mean is None else \
            np.where(valid, _values(self.mean).reshape(-1), 0.0)
        out = _core.project(x, mean, sqw, vectors, _threads(self.threads))
        pcs = np.ascontiguousarray(out.T) * factors
        return self._by_time(pcs, coords, "principal components of new data")

    def _maps(self, data, correlation):
        pcs = _values(self.pcs)
        x, _ = self._field(data, "data", want_time=pcs.shape[0])
        kept = np.flatnonzero(np.isfinite(pcs).all(axis=1))
        if kept.size <= self.ddof:
            raise ValueError(f"the pcs hold only {kept.size} time steps with values")
        if kept.size < x.shape[0]:
            x = x[kept]
        return series_maps(x, pcs[kept], self.ddof, _threads(self.threads), correlation)

    def covariance_maps(self, data):
        """The field regressed on each PC at unit variance.

        Parameters
        ----------
        data : array_like (time, *space), or DataArray
            A field on the analysed time steps and grid, as given (not
            weighted), e.g. the analysed field itself or another variable.

        Returns
        -------
        array (mode, *space)
            cov(data, pc_k / std(pc_k)): the change of data per standard
            deviation of the PC, in data units, with the result's ddof. Time
            steps where the PCs are NaN are left out; NaN at points where
            data hold NaN.
        """
        return self._by_space(self._maps(data, False),
                              "covariance with the principal component at unit variance")

    def correlation_maps(self, data):
        """The correlation of the field with each PC.

        Parameters
        ----------
        data : array_like (time, *space), or DataArray
            As for :meth:`covariance_maps`.

        Returns
        -------
        array (mode, *space)
            Pearson correlation of data with pc_k, between -1 and 1; NaN at
            points where data hold NaN or are constant.
        """
        return self._by_space(self._maps(data, True),
                              "correlation with the principal component")

    def spread_over_steps(self, steps, nt):
        """self with its PCs over all nt time steps, NaN at ``steps``, the
        time steps left out."""
        if not len(steps):
            return self
        return dataclasses.replace(self, pcs=with_steps(self.pcs, steps, nt),
                                   empty_steps=np.asarray(steps, np.intp))

    def _scaled(self, pc_scaling):
        """self with pcs and eofs in pc_scaling (from raw)."""
        check_pc_scaling(pc_scaling)
        if pc_scaling == "raw":
            return self
        f = pc_factors(self.eigenvalues, pc_scaling)
        return dataclasses.replace(
            self, pcs=self.pcs * f,
            eofs=self.eofs / f.reshape((-1,) + (1,) * (self.eofs.ndim - 1)),
            pc_scaling=pc_scaling)


def series_maps(x, series, ddof, nthreads, correlation):
    """(mode, points): the covariance of each column of x (time, points)
    with each series (time, mode) at unit variance, or their correlation;
    NaN at points holding NaN or infinity (and, for the correlation, at
    constant ones)."""
    nt = x.shape[0]
    series = np.ascontiguousarray(series, np.float64)
    s_mean, s_stdev = _core.point_stats(series, ddof, 1)
    u = ((series - s_mean) / s_stdev).T
    # A point with any NaN (land) or infinity gives NaN.
    whole = np.isfinite(x).all(axis=0)
    out = np.full((u.shape[0], x.shape[1]), np.nan)
    if whole.any():
        xw = x if whole.all() else np.ascontiguousarray(x[:, whole])
        mean, stdev = _core.point_stats(xw, ddof, nthreads)
        cov = _core.project_points(xw, mean, None, np.ascontiguousarray(u), nthreads)
        cov /= nt - ddof
        if correlation:
            with np.errstate(all="ignore"):
                cov = np.where(stdev > 0, cov / stdev, np.nan)
        out[:, whole] = cov
    return out


def _check_n_modes(n_modes, nt, points, center, which="points"):
    limit = min(nt - 1 if center else nt, points)
    if not 1 <= n_modes <= limit:
        raise ValueError(
            f"n_modes must be between 1 and {limit} (the {nt} time steps"
            f"{' less one for centring' if center else ''} and the {points} {which}), "
            f"not {n_modes}")


def eof(data, n_modes: int, *, axis: int = 0, weights=None, center: bool = True,
        correlation: bool = False, ddof: int = 1, n_eff: Optional[float] = None,
        pc_scaling: str = "raw", threads: Optional[int] = None,
        gaps: Optional[str] = None) -> "EOFResult":
    """EOF (principal component) analysis of a (time, *space) field.

    Parameters
    ----------
    data : array_like (time, *space)
        Real numbers of any dtype and memory order, the samples (time) along
        ``axis``. C-ordered float32 or float64 data with the samples first
        are analysed in place, float32 with the bits of its float64 copy.
        float32 in another order is first copied to C order, still float32;
        anything else is first converted to a C-ordered float64 copy. Time
        steps with no value at any point (the
        edges of a filtered record) are left out with a UserWarning, and their
        PCs are NaN. Points that are NaN at every remaining time step (land)
        are left out and get NaN patterns; a point NaN at only some time
        steps raises ValueError, as do infinite values and values whose
        squares overflow.
    n_modes : int
        Number of modes, 1 <= n_modes <= min(time steps - 1 when centred,
        else time steps; points with data).
    axis : int
        The sample (time) axis; the other axes are space, in their order.
    weights : array_like (*space), optional
        Weight of each point (cos latitude, cell area), not its square root:
        the data are multiplied by sqrt(weights) before the decomposition.
        Non-negative; default 1 everywhere.
    center : bool
        Remove each point's time mean (inside the core's passes; the data
        are not copied for it).
    correlation : bool
        Standardise each point by its standard deviation (with ``ddof``)
        first, then proceed as for the covariance matrix.
    ddof : int
        The eigenvalues are variances dividing by (time steps - ddof).
    n_eff : float, optional
        Number of independent samples for the North error; default the number
        of time steps analysed.
    pc_scaling : {'raw', 'unit', 'eigen'}
        The PCs as projected (variance = eigenvalue), at unit variance
        (divided by sqrt(eigenvalue)), or multiplied by sqrt(eigenvalue); the
        eofs are scaled the other way, so that the field is still
        mean + sum_k pcs[:, k] * eofs[k].
    threads : int, optional
        Threads for the core's kernels; default the cores this process may
        use (``os.sched_getaffinity``), or 1 inside a Dask worker. The
        result does not depend on it.
    gaps : {None, 'fill'}
        None: points with gaps raise ValueError, as above. ``'fill'``: the
        gaps are first filled by :func:`geomodes.fill_gaps` (its defaults,
        these weights and threads), and the filled field is analysed; the
        result's ``gap_fill`` holds the fill's k* and validation errors.
        Eigenvalues beyond k* are then biased low. Without a gap the result
        is that of ``gaps=None``, bit for bit.

    Returns
    -------
    EOFResult
        Of numpy arrays: eofs (mode, *space), pcs (time, mode).

    Raises
    ------
    ValueError
        For the faults above and options out of range;
        :class:`geomodes.NotFiniteError` (a ValueError) when the products of
        the data overflow.
    TypeError
        For data that are not real numbers or a count that is not an integer.

    Notes
    -----
    Signs: the entry of largest magnitude of each pattern is positive (the
    first in flat C order among equal magnitudes), its PC flipped with it; so
    the same data always give the same signs.

    The GIL is released while the core runs.
    """
    if gaps is not None:
        from ._gaps import eof_of_filled
        return eof_of_filled(data, n_modes, gaps, axis=axis, weights=weights, center=center,
                             correlation=correlation, ddof=ddof, n_eff=n_eff,
                             pc_scaling=pc_scaling, threads=threads)
    n_modes = _int(n_modes, "n_modes")
    ddof = _int(ddof, "ddof")
    check_pc_scaling(pc_scaling)
    arr = _real_array(data, "data")
    if arr.ndim >= 2:
        arr = np.moveaxis(arr, _int(axis, "axis"), 0)
    x, space = _as_samples_points(arr, "data")
    full_nt = x.shape[0]
    empty = empty_steps(x)
    kept = None
    if empty.size:
        if empty.size == full_nt:
            raise ValueError("data hold no value at any time step")
        warn_empty_steps(empty, full_nt, "their PCs are NaN")
        kept = np.setdiff1d(np.arange(full_nt), empty)
        x = x[kept]
    nt, nx = x.shape
    n_eff, nthreads = check_eof_options(n_modes, ddof, n_eff, threads, nt, space, center)

    def look_through():
        return _valid_points(x, space, steps=kept)

    # A point left out is NaN at every time step, the first included. With
    # none there, the data go to the core as they stand: it stops on a NaN
    # or an infinity anywhere else, and only then are they looked through,
    # which would otherwise cost a pass over the data. The data's own faults
    # are reported first either way.
    trusted = bool(np.isfinite(x[0]).all())
    valid = np.ones(nx, bool) if trusted else look_through()
    try:
        sqw = point_sqrootweights(weights, valid, space, n_modes, nt, center)
    except ValueError:
        if trusted:
            look_through()
        raise
    # A point of zero weight hides its values from the core.
    if trusted and sqw is not None and not sqw.all():
        look_through()
    if correlation:
        _, stdev = _core.point_stats(x, ddof, nthreads)
        if trusted and not np.isfinite(stdev).all():
            look_through()
        sqw = standardised(sqw, valid, stdev, space)

    try:
        eigenvalues, vectors, pcs, total_variance, core_mean = _core.eof(
            x, n_modes, bool(center), sqw, nthreads, ddof)
    except _core.NotFiniteError:
        if trusted:
            look_through()
        raise
    result = eof_result(eigenvalues, total_variance, vectors, pcs, core_mean if center else None,
                        nt=nt, ddof=ddof, n_eff=n_eff, space=space, valid=valid, sqw=sqw,
                        threads=nthreads)
    weighting = "none" if weights is None else "weights given; data multiplied by their " \
        "square root"
    result = dataclasses.replace(result, attrs=eof_attrs(
        title="EOF analysis", weighting=weighting, center=center, correlation=correlation,
        ddof=ddof, pc_scaling=pc_scaling, history=f"geomodes.eof(n_modes={n_modes})"))
    return result.spread_over_steps(empty, full_nt)._scaled(pc_scaling)


def check_eof_options(n_modes, ddof, n_eff, threads, nt, space, center):
    """Checks what needs no pass over the data: (n_eff or None, threads)."""
    nx = math.prod(space)
    if nt < 1 or nx < 1:
        raise ValueError(f"data has no values: shape {(nt,) + tuple(space)}")
    if not 0 <= ddof < nt:
        raise ValueError(f"ddof must be at least 0 and less than the {nt} time steps, not {ddof}")
    if n_eff is not None:
        n_eff = float(n_eff)
        if not n_eff > 0 or not np.isfinite(n_eff):
            raise ValueError(f"n_eff must be positive and finite, not {n_eff}")
    nthreads = _threads(threads)
    _check_n_modes(n_modes, nt, nx, center)
    return n_eff, nthreads


def point_sqrootweights(weights, valid, space, n_modes, nt, center):
    """Square roots of the point weights, 0 where not valid; None for all 1."""
    sqw = weight_roots(weights, valid, space)
    used = valid.size if sqw is None else int(np.count_nonzero(sqw))
    _check_n_modes(n_modes, nt, used, center, "points with data and weight")
    if valid.size < 2:
        raise ValueError("data must have at least 2 points")
    return sqw


def weight_roots(weights, valid, space):
    """Square roots of the point weights, 0 where not valid; None for all
    1. ValueError for weights that do not fit or are negative."""
    if weights is None:
        sqw = None if valid.all() else valid.astype(np.float64)
    else:
        w = _real_array(weights, "weights")
        try:
            w = np.broadcast_to(w, space).reshape(-1).astype(np.float64)
        except ValueError:
            raise ValueError(f"weights of shape {w.shape} do not fit the space shape "
                             f"{space}") from None
        bad = valid & ~(np.isfinite(w) & (w >= 0))
        if bad.any():
            raise ValueError(f"{int(bad.sum())} weights are negative or not finite; the first "
                             f"is at space index {_where(space, np.argmax(bad))}")
        sqw = np.where(valid, np.sqrt(np.where(valid, w, 0)), 0.0)
    return sqw


def standardised(sqw, valid, stdev, space):
    """The square-root weights divided by each point's standard deviation."""
    used = valid if sqw is None else sqw > 0
    constant = used & (stdev == 0)
    if constant.any():
        raise ValueError(f"{int(constant.sum())} points are constant in time and cannot be "
                         "standardised; the first is at space index "
                         f"{_where(space, np.argmax(constant))}")
    base = np.ones(valid.size) if sqw is None else sqw
    with np.errstate(all="ignore"):
        return np.where(used, base / stdev, 0.0)


def eof_result(eigenvalues, total_variance, vectors, pcs, core_mean, *, nt, ddof, n_eff, space,
               valid, sqw, threads):
    """EOFResult from the core's finished outputs with the projection scaling.

    eigenvalues and total_variance are variances dividing by nt - ddof;
    vectors (n_modes, points) are the patterns, signs set, pcs (n_modes, nt).
    vectors become the eofs in place, NaN at the points not valid.
    """
    n_modes = eigenvalues.shape[0]
    patterns = vectors
    patterns[:, ~valid] = np.nan
    sqrt_weights = np.where(valid, 1.0 if sqw is None else sqw, np.nan).reshape(space)
    mean = None
    if core_mean is not None:
        mean = np.where(valid, core_mean, np.nan).reshape(space)
    n = float(nt) if n_eff is None else n_eff
    return EOFResult(
        eofs=patterns.reshape((n_modes,) + tuple(space)),
        pcs=np.ascontiguousarray(pcs.T),
        eigenvalues=eigenvalues,
        variance_fraction=eigenvalues / total_variance,
        north_error=eigenvalues * np.sqrt(2.0 / n),
        mean=mean,
        sqrt_weights=sqrt_weights,
        total_variance=float(total_variance),
        n_eff=n,
        ddof=ddof,
        threads=threads)


def as_float32_series(series, name="series"):
    """series as a C-ordered float32 array (round to nearest, as numpy's
    astype); TypeError for complex or non-numeric input."""
    arr = _real_array(series, name)
    return np.ascontiguousarray(arr, dtype=np.float32)


def check_eemd_options(n_modes, ensemble_size, noise_ratio, seed):
    """The EEMD options, checked: (n_modes, ensemble_size, noise_ratio, seed)."""
    n_modes = _int(n_modes, "n_modes")
    ensemble_size = _int(ensemble_size, "ensemble_size")
    seed = _int(seed, "seed")
    noise_ratio = float(noise_ratio)
    if n_modes < 0 or n_modes > 10000:
        raise ValueError(f"n_modes must be between 0 and 10000, not {n_modes}")
    if not 1 <= ensemble_size <= 2**31 - 1:
        raise ValueError(f"ensemble_size must be at least 1, not {ensemble_size}")
    if not (np.isfinite(noise_ratio) and noise_ratio >= 0):
        raise ValueError(f"noise_ratio must be finite and not negative, not {noise_ratio}")
    if not 1 <= seed <= RAN2_SEED_MAX:
        raise ValueError(f"seed must be between 1 and {RAN2_SEED_MAX}, not {seed}")
    return n_modes, ensemble_size, noise_ratio, seed


def point_ran2_seeds(seed, count):
    """The RAN2_ seeds of points 0 .. count-1 for the Python seed ``seed``.

    Point p is decomposed as :func:`eemd` with seed s + p would do, s + p
    wrapped into 1 .. 2147483562: its RAN2_ seed is
    -(1 + (seed - 1 + p) mod 2147483562). Distinct for up to 2147483562
    points, negative, never -2147483563 nor INT_MIN.
    """
    check_point_count(count)
    return ran2_seeds_at(seed, np.arange(count, dtype=np.int64))


def check_point_count(count):
    """ValueError for more points than have seeds of their own."""
    if count > RAN2_SEED_MAX:
        raise ValueError(f"at most {RAN2_SEED_MAX} points can have their own seed")


def ran2_seeds_at(seed, points):
    """The RAN2_ seeds of the points at the int64 flat positions ``points``."""
    return (-(1 + (seed - 1 + points) % RAN2_SEED_MAX)).astype(np.int32)


def shifted_seed(seed, start):
    """The seed whose points 0, 1, ... have the RAN2_ seeds of points
    start, start + 1, ... under ``seed`` (see :func:`point_ran2_seeds`)."""
    return 1 + (seed - 1 + start) % RAN2_SEED_MAX


def eemd(data, n_modes, *, axis=-1, ensemble_size=100, noise_ratio=0.2, seed=1, threads=None):
    """Ensemble empirical mode decomposition of every series of ``data``.

    Parameters
    ----------
    data : array_like
        Real numbers; each series runs along ``axis`` and holds n >= 2
        samples. Converted to float32 (rounded to nearest, as
        ``numpy.asarray(data, numpy.float32)``): the decomposition runs in
        single precision. Of several series, one with a NaN, an infinite
        value or a value of 1e30 or more gives NaN in its place; one series
        alone must hold none (ValueError).
    n_modes : int
        Number of modes, >= 0.
    axis : int
        The axis along which the series run.
    ensemble_size : int
        Number of noisy trials; 1 adds no noise (plain EMD).
    noise_ratio : float
        Noise standard deviation as a fraction of the series' spread about
        its straight-line trend.
    seed : int
        1 .. 2147483562. The series at flat position p (C order over the
        axes other than ``axis``) starts the noise generator as RAN2_ does
        with -s in a fresh process, s = 1 + (seed - 1 + p) mod 2147483562:
        each series draws its own noise, and is bit-identical to eemd_
        called on it alone with seed -s.
    threads : int, optional
        Threads; default the cores this process may use
        (``os.sched_getaffinity``), or 1 inside a Dask worker. With at least
        as many series as threads, threads take whole series; else they
        share the trials of each series. The result does not depend on it.

    Returns
    -------
    ndarray, float32, (n_modes + 2,) + data.shape
        The component axis first, each series' components in its place:
        component 0 the averaged noisy input, 1..n_modes the modes in order
        of extraction, n_modes + 1 the residue.

    Examples
    --------
    >>> import numpy as np, geomodes
    >>> field = np.random.default_rng(0).standard_normal((3, 4, 200))
    >>> geomodes.eemd(field, 4, ensemble_size=10).shape
    (6, 3, 4, 200)
    >>> geomodes.eemd(field[0, 0], 4, ensemble_size=10).shape
    (6, 200)
    """
    n_modes, ensemble_size, noise_ratio, seed = check_eemd_options(
        n_modes, ensemble_size, noise_ratio, seed)
    nthreads = _threads(threads)
    return each_series(data, axis, np.float32, lambda series, strict: _core.eemd_points(
        series, point_ran2_seeds(seed, series.shape[0]), n_modes, ensemble_size, noise_ratio,
        strict, nthreads))


def each_series(data, axis, dtype, decompose):
    """The components of every series of ``data`` along ``axis``.

    ``decompose(series, strict)`` takes the series as C-ordered ``dtype``
    rows (points, n), strict when data is one series, and returns their
    components (points, components, n). Returns (component, *data.shape).
    """
    if np.ndim(data) == 0:
        raise ValueError("data must have at least 1 dimension, not 0")
    x = np.ascontiguousarray(_real_array(data, "data"), dtype=dtype)
    axis = _int(axis, "axis")
    if not -x.ndim <= axis < x.ndim:
        raise ValueError(f"axis {axis} is out of range for data of {x.ndim} dimensions")
    n = x.shape[axis]
    if n < 2:
        raise ValueError(f"the series need at least 2 samples along axis {axis}, not {n}")
    if x.ndim == 1:
        nan = np.isnan(x)
        if nan.any():
            raise ValueError(f"the series has {int(nan.sum())} NaN samples; the first is at "
                             f"index {int(np.argmax(nan))}")
    moved = np.moveaxis(x, axis, -1)
    series = np.ascontiguousarray(moved).reshape(-1, n)
    out = decompose(series, x.ndim == 1)
    out = out.reshape(moved.shape[:-1] + (out.shape[1], n))
    # (*others, component, n) -> (component, *data.shape)
    return np.moveaxis(np.moveaxis(out, -1, axis % x.ndim), -1, 0)


def mean_period(modes, record_length):
    """Mean period of each series: the record length over its maxima.

    Parameters
    ----------
    modes : array_like (..., n)
        Series along the last axis, n >= 2, converted to float32. The
        maxima are the interior ones the sifting takes for knots (a flat
        top counts once).
    record_length : float
        Length of the record in the unit wanted for the periods, e.g.
        n samples, or n times the time step.

    Returns
    -------
    ndarray, float64, (...)
        record_length / count: inf for a series with no maximum, NaN for a
        series holding NaN.
    """
    x = as_float32_series(modes, "modes")
    if x.ndim < 1 or x.shape[-1] < 2:
        raise ValueError(f"modes needs at least 2 samples along its last axis, not shape "
                         f"{x.shape}")
    rows = x.reshape(-1, x.shape[-1])
    whole = ~np.isnan(rows).any(axis=1)
    counts = np.full(rows.shape[0], np.nan)
    counts[whole] = _core.count_maxima(np.ascontiguousarray(rows[whole]))
    with np.errstate(divide="ignore"):
        return (float(record_length) / counts).reshape(x.shape[:-1])
