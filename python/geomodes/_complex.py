"""Complex (Hilbert) EOFs: the EOFs of each point's analytic signal."""
import dataclasses
import math
from typing import Any, Dict, Optional

import numpy as np

from . import _api, _core
from ._api import _int, _values

# The core's codes for the ends of the series.
PADDINGS = {None: 0, "exp": 1}
DEFAULT_DECAY = 0.01

PHASE_RULE = ("the entry of largest magnitude of each pattern is real and positive (the "
              "first in flat C order among equal magnitudes); its PC series is turned with it")

_PADDING_TEXT = {
    None: "none: each series taken as periodic",
    "exp": "exp: each end continued by its end value damped by exp(-j / (decay n)) at j steps "
           "past it, over 20 e-folds",
}


def _check_padding(padding, decay):
    if isinstance(padding, str) and padding.lower() == "none":
        padding = None
    if padding not in PADDINGS:
        raise ValueError(f"padding must be 'exp' or None, not {padding!r}")
    decay = float(decay)
    if padding == "exp" and not (np.isfinite(decay) and decay > 0):
        raise ValueError(f"decay must be positive and finite, not {decay}")
    return padding, decay


def _on(values, function, what):
    """function of values, a DataArray (long_name ``what``) for a DataArray."""
    if hasattr(values, "dims"):
        out = values.copy(data=function(values.values))
        out.attrs = {"long_name": what}
        return out
    return function(values)


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class ComplexEOFResult:
    """Result of :func:`geomodes.complex_eof` and
    :func:`geomodes.xarray.complex_eof`.

    Numpy arrays from :func:`geomodes.complex_eof`; DataArrays, with the
    input's dimension names and coordinates, from the xarray function and
    :meth:`from_dataset`.

    Attributes
    ----------
    eofs : complex array (mode, *space)
        v / sqrt(w): v the unit eigenvectors of the complex covariance of
        the weighted analytic signal Z = A + i H(A) (A the weighted
        anomalies, H the Hilbert transform along time), the square-root
        weights divided out. NaN at points left out.
    pcs : complex array (time, mode)
        pc(t) = sum_i Z(t, i) v(i); mean + Re(sum_k pcs[:, k] * conj(eofs[k]))
        is the field.
    eigenvalues : array (mode,)
        sum_t |pc(t)|**2 / (n_time - ddof).
    variance_fraction : array (mode,)
        eigenvalues / total_variance.
    mean, sqrt_weights
        As in :class:`geomodes.EOFResult`.
    total_variance : float
        The trace of the complex covariance: the variance of the analytic
        signal, sum |Z|**2 / (n_time - ddof); about twice the variance of
        the data.
    padding : {'exp', None}
    decay : float
        The decay factor of ``padding="exp"``.
    ddof : int
    attrs : dict
        Attributes of the dataset :meth:`to_dataset` makes.
    threads : int, optional

    Notes
    -----
    The phase rule: the entry of largest magnitude of each pattern is real
    and positive (the first in flat C order among equal magnitudes); its PC
    is turned with it. A wave cos(k x - w t) gives one mode whose phase
    rises along x with slope +k, and whose PC's phase rises as w t.
    """

    eofs: Any
    pcs: Any
    eigenvalues: Any
    variance_fraction: Any
    mean: Any
    sqrt_weights: Any
    total_variance: float
    padding: Optional[str] = "exp"
    decay: float = DEFAULT_DECAY
    ddof: int = 1
    attrs: Dict[str, Any] = dataclasses.field(default_factory=dict)
    threads: Optional[int] = None

    phase_rule = PHASE_RULE

    @property
    def n_modes(self) -> int:
        return int(_values(self.eigenvalues).shape[0])

    @property
    def amplitude(self):
        """|eofs|, (mode, *space)."""
        return _on(self.eofs, np.abs, "amplitude of the complex EOF patterns")

    @property
    def phase(self):
        """The angle of eofs in radians, in (-pi, pi], (mode, *space)."""
        return _on(self.eofs, np.angle, "phase of the complex EOF patterns")

    @property
    def pcs_amplitude(self):
        """|pcs|, (time, mode)."""
        return _on(self.pcs, np.abs, "amplitude of the complex principal components")

    @property
    def pcs_phase(self):
        """The angle of pcs in radians, (time, mode)."""
        return _on(self.pcs, np.angle, "phase of the complex principal components")

    def __repr__(self):
        fractions = ", ".join(f"{f:.3g}" for f in _values(self.variance_fraction)[:5])
        more = ", ..." if self.n_modes > 5 else ""
        return (f"<geomodes.ComplexEOFResult: {self.n_modes} modes on space "
                f"{_values(self.eofs).shape[1:]}, variance fractions [{fractions}{more}]>")

    def reconstruct(self, n_modes=None):
        """The field from the n_modes leading modes (all when None): the mean
        (when centred) plus Re(sum_k pcs[:, k] * conj(eofs[k])), (time,
        *space) as numpy arrays."""
        k = self.n_modes if n_modes is None else _int(n_modes, "n_modes")
        if not 1 <= k <= self.n_modes:
            raise ValueError(f"n_modes must be between 1 and {self.n_modes}, not {k}")
        eofs = _values(self.eofs)[:k]
        space = eofs.shape[1:]
        field = (_values(self.pcs)[:, :k] @ np.conj(eofs.reshape(k, -1))).real
        if self.mean is not None:
            field += _values(self.mean).reshape(1, -1)
        return field.reshape((field.shape[0],) + space)

    def to_dataset(self):
        """The result as a CF-1.8 xarray.Dataset, ready for ``to_netcdf``.

        netCDF holds no complex numbers: the patterns and PCs are stored as
        their real and imaginary parts, ``eofs_real``, ``eofs_imag`` (mode,
        *space) and ``pcs_real``, ``pcs_imag`` (time, mode), from which
        :meth:`from_dataset` rebuilds them exactly; and, for reading with
        CDO or plotting, as ``amplitude`` and ``phase`` (radians) of the
        patterns and ``pcs_amplitude`` and ``pcs_phase``. Besides:
        ``eigenvalues``, ``variance_fraction`` (mode), ``mean`` (when
        centred) and ``sqrt_weights``.
        """
        return complex_dataset(self)

    @classmethod
    def from_dataset(cls, ds) -> "ComplexEOFResult":
        """The result stored in ds, from :meth:`to_dataset` or a file of
        ``geomodes ceof``."""
        return result_from_dataset(cls, ds)


def _result(eigenvalues, totvar, patterns, pcs, core_mean, *, nt, ddof, space, valid, sqw,
            padding, decay, threads):
    patterns[:, ~valid] = np.nan
    k = eigenvalues.shape[0]
    return ComplexEOFResult(
        eofs=patterns.reshape((k,) + tuple(space)), pcs=np.ascontiguousarray(pcs.T),
        eigenvalues=eigenvalues, variance_fraction=eigenvalues / totvar,
        mean=None if core_mean is None else np.where(valid, core_mean, np.nan).reshape(space),
        sqrt_weights=np.where(valid, 1.0 if sqw is None else sqw, np.nan).reshape(space),
        total_variance=float(totvar), padding=padding, decay=decay, ddof=ddof, threads=threads)


def _attrs(title, weighting, center, correlation, ddof, padding, decay, history):
    return {
        "Conventions": "CF-1.8",
        "title": title,
        "source": f"geomodes {_api.__version__}",
        "geomodes_version": _api.__version__,
        "history": history,
        "weighting": weighting,
        "centering": center if isinstance(center, str) else
        ("time mean removed at each point" if center else "none"),
        "matrix": "complex covariance of the analytic signal A + i H(A) of the weighted "
                  + ("and standardised " if correlation else "")
                  + "anomalies A, H the Hilbert transform along time through the FFT",
        "padding": _PADDING_TEXT[padding],
        "padding_decay": float(decay),
        "scaling": "the field is mean + Re(sum(pcs * conj(eofs))); eofs: unit eigenvectors "
                   "divided by the square root weights; pcs: the analytic signal projected on "
                   f"them; eigenvalues: sum |pcs|^2 / (n - {int(ddof)})",
        "phase_rule": PHASE_RULE,
        "storage": "complex eofs and pcs as their real and imaginary parts (*_real, *_imag), "
                   "and as amplitude and phase in radians",
    }


def complex_eof(data, n_modes: int, *, axis: int = 0, padding: Optional[str] = "exp",
                decay: float = DEFAULT_DECAY, weights=None, center: bool = True,
                correlation: bool = False, ddof: int = 1,
                threads: Optional[int] = None) -> ComplexEOFResult:
    """Complex (Hilbert) EOF analysis of a (time, *space) field.

    Each point's anomaly series a(t) is replaced by its analytic signal
    a(t) + i H(a)(t), H the Hilbert transform taken through the FFT, and
    the EOFs of these complex series found. A propagating feature, which
    plain EOFs split into a pair of modes in quadrature, is one complex
    mode: its amplitude map says where it is strong, its phase map how it
    moves.

    Parameters
    ----------
    data : array_like (time, *space)
        Real numbers, the samples (time) along ``axis``, read as by
        :func:`geomodes.eof`. Points NaN at every time step (land) are left
        out; a point NaN at some time steps only, or a time step with no
        value at any point, raises ValueError (the transform along time
        needs every step).
    n_modes : int
        1 <= n_modes <= min(time steps - 1 when centred, else time steps;
        points with data). The analytic signal has no negative frequencies,
        so the data support at most about time steps / 2 modes (exactly
        that many with ``padding=None``); asking for more raises ValueError.
    axis : int
        The time axis.
    padding : {'exp', None}
        The FFT takes each series as periodic, so unequal ends give a
        spurious phase near them. ``'exp'`` continues each end by its end
        value damped by exp(-j / (decay * n_time)) at j steps past it, over
        20 e-folds (at most n_time - 1 steps), before the transform. None
        transforms the series as it stands: exact for records of whole
        cycles (the rule of ``scipy.signal.hilbert``).
    decay : float
        The decay factor of ``padding='exp'``, > 0: the continuation falls
        by e every ``decay`` of the record (default 0.01, a hundredth).
        Larger values damp more slowly and keep more of the ends' jump.
    weights, center, correlation, ddof, threads
        As for :func:`geomodes.eof`: ``correlation`` standardises each
        point's anomalies before the transform.

    Returns
    -------
    ComplexEOFResult
        Complex ``eofs`` (mode, *space) and ``pcs`` (time, mode); their
        ``amplitude`` and ``phase`` (radians), ``pcs_amplitude`` and
        ``pcs_phase``; ``eigenvalues`` and ``variance_fraction``.

    Raises
    ------
    ValueError
        For the faults of the data above, options out of range, or data
        supporting fewer modes.
    TypeError
        For data that are not real numbers.

    Notes
    -----
    The eigenvalues are the variances of the complex PCs, dividing by
    n_time - ddof; the variance fraction is of the analytic signal's total
    variance. Phases: the entry of largest magnitude of each pattern is real
    and positive; a wave cos(k x - w t) gives a pattern phase of slope +k.
    The result does not depend on ``threads``.
    """
    n_modes = _int(n_modes, "n_modes")
    ddof = _int(ddof, "ddof")
    padding, decay = _check_padding(padding, decay)
    arr = _api._real_array(data, "data")
    if arr.ndim >= 2:
        arr = np.moveaxis(arr, _int(axis, "axis"), 0)
    x, space = _api._as_samples_points(arr, "data")
    nt, nx = x.shape
    empty = _api.empty_steps(x)
    if empty.size:
        raise ValueError(f"{empty.size} of the {nt} time steps hold no value at any point "
                         f"(steps {_api.step_ranges(empty)}); the transform along time needs "
                         "every step: select the time steps that hold values")
    _, nthreads = _api.check_eof_options(n_modes, ddof, None, threads, nt, space, center)
    valid = _api._valid_points(x, space)
    sqw = _api.point_sqrootweights(weights, valid, space, n_modes, nt, center)
    if correlation:
        _, stdev = _core.point_stats(x, ddof, nthreads)
        sqw = _api.standardised(sqw, valid, stdev, space)
    eigenvalues, patterns, pcs, totvar, mean = _core.complex_eof(
        x, n_modes, bool(center), sqw, nthreads, ddof, PADDINGS[padding], decay)
    result = _result(eigenvalues, totvar, patterns, pcs, mean, nt=nt, ddof=ddof, space=space,
                     valid=valid, sqw=sqw, padding=padding, decay=decay, threads=nthreads)
    weighting = "none" if weights is None else \
        "weights given; data multiplied by their square root"
    return dataclasses.replace(result, attrs=_attrs(
        "complex EOF analysis", weighting, center, correlation, ddof, padding, decay,
        f"geomodes.complex_eof(n_modes={n_modes}, padding={padding!r})"))


# ---- Dask -----------------------------------------------------------------------

def dask_complex_eof(arr, dim, n_modes, *, weights=None, center=True, correlation=False,
                     ddof=1, padding="exp", decay=DEFAULT_DECAY, threads=None):
    """Complex EOFs of the dask array arr (time, *space) in three passes over
    its chunks of points, as :func:`geomodes._dask.eof`: the points' means,
    the sum of the chunks' real products between samples over a fixed tree
    (the complex Gram matrix follows from it), each chunk's projections."""
    import dask

    from . import _dask

    n_modes = _int(n_modes, "n_modes")
    ddof = _int(ddof, "ddof")
    padding, decay = _check_padding(padding, decay)
    _dask._check_real(arr, "data")
    if arr.ndim < 2:
        raise ValueError(f"data must be (time, *space) with at least one space dimension; "
                         f"got {arr.ndim} dimension(s)")
    nt, space = arr.shape[0], tuple(arr.shape[1:])
    nthreads = _dask._threads(threads)
    _api.check_eof_options(n_modes, ddof, None, nthreads, nt, space, center)
    arr = _dask.one_chunk(arr, 0, dim)
    nx = math.prod(space)
    blocks = list(arr.to_delayed().ravel())
    wheres = [w[1:] for w in _dask._block_slices(arr.chunks)]
    flats = [_dask._flat_points(w, space) for w in wheres]

    valid, sqw, mean = _dask.point_pass(blocks, wheres, flats, space, nt, weights, center,
                                        correlation, ddof, n_modes)

    def part(a, flat):
        return None if a is None else a[flat]

    level = [dask.delayed(_dask._product_block)(b, part(mean, f), part(sqw, f), nthreads)
             for b, f in zip(blocks, flats)]
    width = _dask.tree_width(nt)
    while len(level) > 1:
        level = [dask.delayed(_dask._sum)(*level[i:i + width])
                 for i in range(0, len(level), width)]
    (matrix,) = _dask.compute(level, "ceof: products")
    eigenvalues, vectors, u, trace = _core.complex_eigen(matrix, n_modes, PADDINGS[padding],
                                                         decay, nthreads)
    projections = np.empty((2 * n_modes, nx))
    for i, p in _dask.in_turn([dask.delayed(_dask._projection_block)(
            b, part(mean, f), part(sqw, f), vectors, nthreads)
            for b, f in zip(blocks, flats)], "ceof: patterns"):
        projections[:, flats[i]] = p
    eigenvalues, patterns, pcs, totvar, mean = _core.complex_finish(
        projections, u, sqw, mean, eigenvalues, trace, ddof, nthreads)
    return _result(eigenvalues, totvar, patterns, pcs, mean, nt=nt, ddof=ddof, space=space,
                   valid=valid, sqw=sqw, padding=padding, decay=decay, threads=nthreads)


# ---- xarray ---------------------------------------------------------------------

def dataarray_complex_eof(da, n_modes, *, dim="time", weights="coslat", padding="exp",
                          decay=DEFAULT_DECAY, center=True, correlation=False, ddof=1,
                          threads=None):
    """The body of :func:`geomodes.xarray.complex_eof`."""
    import xarray as xr

    from . import xarray as gx

    gx._check_dataarray(da, dim)
    padding, decay = _check_padding(padding, decay)
    space = [d for d in da.dims if d != dim]
    if not space:
        raise ValueError(f"{da.name or 'the DataArray'!r} has no dimension besides {dim!r}")
    da = da.transpose(dim, *space)
    w, weighting = gx._weights(da, dim, weights)
    options = dict(weights=w, center=center, correlation=correlation, ddof=ddof,
                   padding=padding, decay=decay, threads=threads)
    if da.chunks is not None:
        result = dask_complex_eof(da.data, dim, n_modes, **options)
    else:
        result = complex_eof(np.asarray(da.values), n_modes, **options)

    name = str(da.name) if da.name is not None else "the field"
    title = da.attrs.get("long_name", name)
    units = gx._units(da)
    k = result.n_modes
    mode, time_coords, space_coords = gx.mode_and_coords(da, dim, space, k)
    variance = gx._with_units({}, gx._units_text(units, 2))

    def on_space(values, what, modes=False, **attrs):
        if values is None:
            return None
        dims, coords = tuple(space), dict(space_coords)
        if modes:
            dims, coords = ("mode",) + dims, {"mode": mode, **coords}
        return xr.DataArray(values, dims=dims, coords=coords, attrs={"long_name": what, **attrs})

    def on_modes(values, what, attrs):
        return xr.DataArray(values, dims=("mode",), coords={"mode": mode},
                            attrs={"long_name": what, **attrs})

    return dataclasses.replace(
        result,
        eofs=on_space(result.eofs, f"complex EOF patterns of {title}", modes=True),
        pcs=xr.DataArray(result.pcs, dims=(dim, "mode"), coords={"mode": mode, **time_coords},
                         attrs=gx._with_units({"long_name": f"complex principal components of "
                                                            f"{title}"}, units)),
        eigenvalues=on_modes(result.eigenvalues, "eigenvalue: variance of the complex "
                                                 "principal component", variance),
        variance_fraction=on_modes(result.variance_fraction, "fraction of the total variance "
                                   "of the analytic signal", {"units": "1"}),
        mean=on_space(result.mean, f"time mean of {title}", **gx._with_units({}, units)),
        sqrt_weights=on_space(result.sqrt_weights, "square root of the point weights",
                              units="1"),
        attrs=_attrs(f"complex EOF analysis of {name}", weighting,
                     f"mean over {dim} removed at each point" if center else "none",
                     correlation, ddof,
                     padding, decay,
                     gx._history(f"xarray.complex_eof(n_modes={k}, dim={dim!r}, "
                                 f"padding={padding!r})")))


def complex_dataset(result):
    """The CF-1.8 Dataset of a ComplexEOFResult (its :meth:`to_dataset`)."""
    import xarray as xr

    if not hasattr(result.pcs, "dims"):
        # A numpy result: the names a numpy EOF result's dataset gets.
        nspace = result.eofs.ndim - 1
        space = tuple(f"space_{i}" for i in range(nspace))
        mode = ("mode", np.arange(1, result.n_modes + 1, dtype=np.int32),
                {"long_name": "mode number, by decreasing eigenvalue"})
        result = dataclasses.replace(
            result,
            eofs=xr.DataArray(result.eofs, dims=("mode",) + space, coords={"mode": mode},
                              attrs={"long_name": "complex EOF patterns"}),
            pcs=xr.DataArray(result.pcs, dims=("time", "mode"), coords={"mode": mode},
                             attrs={"long_name": "complex principal components"}),
            eigenvalues=xr.DataArray(result.eigenvalues, dims=("mode",), coords={"mode": mode},
                                     attrs={"long_name": "eigenvalue"}),
            variance_fraction=xr.DataArray(result.variance_fraction, dims=("mode",),
                                           coords={"mode": mode},
                                           attrs={"long_name": "fraction of the total "
                                                  "variance", "units": "1"}),
            mean=None if result.mean is None else xr.DataArray(result.mean, dims=space),
            sqrt_weights=xr.DataArray(result.sqrt_weights, dims=space))
    out = {}
    for name in ("eofs", "pcs"):
        var = getattr(result, name)
        what = var.attrs.get("long_name", name)
        for part, function in (("real", np.real), ("imag", np.imag)):
            out[f"{name}_{part}"] = var.copy(data=function(var.values))
            out[f"{name}_{part}"].attrs = {**var.attrs,
                                           "long_name": f"{what}: {part} part"}
    out["amplitude"] = result.amplitude.assign_attrs(units=result.eofs.attrs.get("units", "1"))
    out["phase"] = result.phase.assign_attrs(units="radian")
    out["pcs_amplitude"] = result.pcs_amplitude
    if "units" in result.pcs.attrs:
        out["pcs_amplitude"].attrs["units"] = result.pcs.attrs["units"]
    out["pcs_phase"] = result.pcs_phase.assign_attrs(units="radian")
    out["eigenvalues"] = result.eigenvalues
    out["variance_fraction"] = result.variance_fraction
    if result.mean is not None:
        out["mean"] = result.mean
    out["sqrt_weights"] = result.sqrt_weights
    ds = xr.Dataset(out)
    ds.attrs = dict(result.attrs)
    ds.attrs.update({"ddof": int(result.ddof), "total_variance": float(result.total_variance),
                     "padding_kind": "none" if result.padding is None else result.padding,
                     "padding_decay": float(result.decay)})
    return ds


def is_complex_dataset(ds):
    return all(v in ds.data_vars for v in ("eofs_real", "eofs_imag", "pcs_real", "pcs_imag"))


def result_from_dataset(cls, ds):
    """The ComplexEOFResult held by ds."""
    if not is_complex_dataset(ds) or "total_variance" not in ds.attrs:
        raise ValueError("the dataset is not a complex EOF result written by geomodes: it "
                         "needs eofs_real, eofs_imag, pcs_real, pcs_imag and the attribute "
                         "total_variance")

    def joined(name):
        re, im = ds[f"{name}_real"].load(), ds[f"{name}_imag"].load()
        out = re.copy(data=re.values + 1j * im.values)
        out.attrs = {"long_name": str(re.attrs.get("long_name", name)).replace(": real part", "")}
        return out

    padding = str(ds.attrs.get("padding_kind", "exp"))
    return cls(eofs=joined("eofs"), pcs=joined("pcs"), eigenvalues=ds["eigenvalues"].load(),
               variance_fraction=ds["variance_fraction"].load(),
               mean=ds["mean"].load() if "mean" in ds.data_vars else None,
               sqrt_weights=ds["sqrt_weights"].load(),
               total_variance=float(ds.attrs["total_variance"]),
               padding=None if padding == "none" else padding,
               decay=float(ds.attrs.get("padding_decay", DEFAULT_DECAY)),
               ddof=int(ds.attrs.get("ddof", 1)),
               attrs={k: v for k, v in ds.attrs.items()
                      if k not in ("ddof", "total_variance", "padding_kind", "padding_decay")})
