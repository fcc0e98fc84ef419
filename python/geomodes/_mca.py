"""Maximum covariance analysis (Bretherton et al. 1992) of two fields on one
time axis."""
import dataclasses
import math
from typing import Any, ClassVar, Dict

import numpy as np

from . import _api, _core
from ._api import _int, _values

SIGN_RULE = ("the entry of largest magnitude of each left pattern is positive (the first in "
             "flat C order among equal magnitudes); the right pattern and both expansion "
             "coefficients are flipped with it")
KINDS = ("correlation", "regression")


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class MCAResult:
    """Result of :func:`geomodes.mca` and :func:`geomodes.xarray.mca`.

    C = X^T Y / (n_time - ddof) is the cross-covariance of the weighted
    anomalies X (left field) and Y (right field); C = U S V^T.

    Attributes
    ----------
    left_eofs, right_eofs : array (mode, *space)
        The singular vectors u_k and v_k (unit vectors in the weighted
        space) with the square-root weights divided out; NaN at points left
        out.
    left_pcs, right_pcs : array (time, mode)
        The expansion coefficients a_k = X u_k and b_k = Y v_k, in each
        field's units; cov(a_k, b_k) = singular_values[k].
    singular_values : array (mode,)
        s_k, covariances: left units times right units.
    squared_covariance_fraction : array (mode,)
        s_k**2 / |C|_F**2: the share of the total squared covariance.
    correlation : array (mode,)
        Pearson correlation of a_k with b_k.
    total_squared_covariance : float
        |C|_F**2.
    left_mean, right_mean : array (*space) or None
        The time means removed; None when not centred.
    left_sqrt_weights, right_sqrt_weights : array (*space)
    ddof : int
    attrs : dict
        Attributes of the dataset :meth:`to_dataset` makes.
    threads : int, optional
        Threads for the maps.
    """

    left_eofs: Any
    right_eofs: Any
    left_pcs: Any
    right_pcs: Any
    singular_values: Any
    squared_covariance_fraction: Any
    correlation: Any
    total_squared_covariance: float
    left_mean: Any
    right_mean: Any
    left_sqrt_weights: Any
    right_sqrt_weights: Any
    ddof: int = 1
    attrs: Dict[str, Any] = dataclasses.field(default_factory=dict)
    threads: Any = None

    sign_rule: ClassVar[str] = SIGN_RULE

    @property
    def n_modes(self) -> int:
        return int(_values(self.singular_values).shape[0])

    def __repr__(self):
        fractions = ", ".join(f"{f:.3g}" for f in _values(self.squared_covariance_fraction)[:5])
        more = ", ..." if self.n_modes > 5 else ""
        return (f"<geomodes.MCAResult: {self.n_modes} modes, squared covariance fractions "
                f"[{fractions}{more}]>")

    def to_dataset(self):
        """The result as a CF-1.8 xarray.Dataset: ``left_eofs``,
        ``right_eofs`` (each on its field's dimensions, renamed DIM_left /
        DIM_right where the two grids differ), ``left_pcs``, ``right_pcs``,
        ``singular_values``, ``squared_covariance_fraction``,
        ``correlation``, and the means and square-root weights."""
        return dataset(self)

    def _maps(self, field, side, pcs, kind, name):
        if kind not in KINDS:
            raise ValueError(f"kind must be 'correlation' or 'regression', not {kind!r}")
        eofs = getattr(self, f"{side}_eofs")
        template = _api.EOFResult(
            eofs=eofs, pcs=self.left_pcs, eigenvalues=self.singular_values,
            variance_fraction=None, north_error=None, mean=None, sqrt_weights=None,
            total_variance=np.nan, n_eff=np.nan, ddof=self.ddof, threads=self.threads)
        pcs_values = _values(pcs)
        x, _ = template._field(field, name, want_time=pcs_values.shape[0])
        # The steps left out of the analysis.
        kept = np.isfinite(pcs_values).all(axis=1)
        if not kept.all():
            x, pcs_values = x[kept], pcs_values[kept]
        maps = _api.series_maps(x, pcs_values, self.ddof, _api._threads(self.threads),
                                kind == "correlation")
        what = ("correlation with" if kind == "correlation" else
                "regression (per standard deviation) on") + " the expansion coefficients"
        return template._by_space(maps, what)

    def homogeneous_maps(self, left, right, kind="correlation"):
        """Each field against its own expansion coefficients.

        Parameters
        ----------
        left, right : array_like (time, *space), or DataArray
            The analysed fields (or others on the same grids and times), as
            given: not weighted.
        kind : {'correlation', 'regression'}
            Correlation maps (Bretherton et al. 1992), between -1 and 1; or
            regression maps: cov(field, a_k / std(a_k)), the change of the
            field per standard deviation of the coefficient, in its units.

        Returns
        -------
        (left_map, right_map) : arrays (mode, *space)
            left against a_k, right against b_k. NaN where a field holds NaN
            (and, for correlation, where it is constant).
        """
        return (self._maps(left, "left", self.left_pcs, kind, "left"),
                self._maps(right, "right", self.right_pcs, kind, "right"))

    def heterogeneous_maps(self, left, right, kind="correlation"):
        """Each field against the other's expansion coefficients: left
        against b_k, right against a_k. As :meth:`homogeneous_maps`
        otherwise."""
        return (self._maps(left, "left", self.right_pcs, kind, "left"),
                self._maps(right, "right", self.left_pcs, kind, "right"))


def _as_field(data, axis, name):
    arr = _api._real_array(data, name)
    if arr.ndim >= 2:
        arr = np.moveaxis(arr, _int(axis, "axis"), 0)
    x, space = _api._as_samples_points(arr, name)
    if math.prod(space) < 1:
        raise ValueError(f"{name} has no points: space shape {space}")
    return x, space


def _prepare(x, space, weights):
    valid = _api._valid_points(x, space)
    return valid, _api.weight_roots(weights, valid, space)


def _check(n_modes, nt, used_x, used_y, center, ddof):
    if not 0 <= ddof < max(nt, 1):
        raise ValueError(f"ddof must be at least 0 and less than the {nt} time steps, not {ddof}")
    _api._check_n_modes(n_modes, nt, min(used_x, used_y), center,
                        "points with data and weight in the smaller field")


def _used(valid, sqw):
    return valid.size if sqw is None else int(np.count_nonzero(sqw))


def mca(left, right, n_modes, *, axis=0, weights=None, center=True, ddof=1, threads=None):
    """Maximum covariance analysis of two fields sharing their time axis.

    The leading singular triplets of the cross-covariance
    C = X^T Y / (n_time - ddof) of the weighted anomalies X and Y
    (Bretherton et al. 1992). With fewer time steps than points, the
    analysis works on the two time-by-time Gram matrices and never forms C.

    Parameters
    ----------
    left, right : array_like (time, *space)
        The two fields, on grids of their own, with the same number of time
        steps. Time steps at which a field holds no value at any point are
        left out of both with a UserWarning, and their coefficients are
        NaN. Points NaN at every other step are left out; a point NaN at
        some of them, or an infinite value, raises ValueError.
    n_modes : int
        1 <= n_modes <= min(time steps - 1 when centred, else time steps;
        points with data in either field).
    axis : int
        The time axis of both fields.
    weights : pair (left weights, right weights), optional
        Each array_like (*space) or None, as the weights of
        :func:`geomodes.eof` (the anomalies are multiplied by their square
        roots). Default: unit weights.
    center : bool
        Remove each point's time mean.
    ddof : int
        Covariances divide by time steps - ddof.
    threads : int, optional
        As for :func:`geomodes.eof`; the result does not depend on it.

    Returns
    -------
    MCAResult

    Raises
    ------
    ValueError
        For fields whose time axes differ, and the faults
        :func:`geomodes.eof` reports.

    Notes
    -----
    Signs: the entry of largest magnitude of each left pattern is positive;
    the right pattern and both coefficient series flip with it.
    """
    n_modes = _int(n_modes, "n_modes")
    ddof = _int(ddof, "ddof")
    if weights is None:
        weights = (None, None)
    if not isinstance(weights, (list, tuple)) or len(weights) != 2:
        raise ValueError("weights must be a pair: (left weights, right weights), each None or "
                         "an array")
    from ._multivariate import drop_empty_steps
    x, xspace = _as_field(left, axis, "left")
    y, yspace = _as_field(right, axis, "right")
    full_nt = x.shape[0]
    if y.shape[0] != full_nt:
        raise ValueError(f"left has {full_nt} time steps and right {y.shape[0]}: the fields must "
                         "share their time axis")
    (x, y), empty = drop_empty_steps([x, y], "their expansion coefficients are NaN")
    xvalid, xsqw = _prepare(x, xspace, weights[0])
    yvalid, ysqw = _prepare(y, yspace, weights[1])
    nt = x.shape[0]
    _check(n_modes, nt, _used(xvalid, xsqw), _used(yvalid, ysqw), center, ddof)
    nthreads = _api._threads(threads)
    out = _core.mca(x, y, n_modes, bool(center), xsqw, ysqw, ddof, nthreads)
    result = result_of(*out, xspace=xspace, yspace=yspace, xvalid=xvalid, yvalid=yvalid,
                       xsqw=xsqw, ysqw=ysqw, ddof=ddof, center=center, threads=nthreads)
    if empty.size:
        result = dataclasses.replace(result,
                                     left_pcs=_api.with_steps(result.left_pcs, empty, full_nt),
                                     right_pcs=_api.with_steps(result.right_pcs, empty, full_nt))
    return result


def result_of(singular, lp, rp, lc, rc, frobenius, mx, my, *, xspace, yspace, xvalid, yvalid,
              xsqw, ysqw, ddof, center, threads):
    """The numpy result from the core's outputs."""
    k = singular.shape[0]
    lp[:, ~xvalid] = np.nan
    rp[:, ~yvalid] = np.nan
    a, b = np.ascontiguousarray(lc.T), np.ascontiguousarray(rc.T)
    correlation = np.diagonal(_api.series_maps(b, a, ddof, 1, True)).copy()

    def on(valid, values, space):
        return None if values is None else np.where(valid, values, np.nan).reshape(space)

    attrs = {
        "Conventions": "CF-1.8", "title": "maximum covariance analysis",
        "source": f"geomodes {_api.__version__}", "geomodes_version": _api.__version__,
        "geomodes_method": "mca",
        "matrix": "cross-covariance of the weighted anomalies, dividing by "
                  f"n - {int(ddof)}; its singular value decomposition",
        "scaling": "eofs: unit singular vectors divided by the square root weights; pcs: "
                   "weighted anomalies projected on the unit singular vectors, "
                   "cov(left_pcs, right_pcs) = singular_values",
        "centering": "time mean removed at each point" if center else "none",
        "sign_rule": SIGN_RULE,
    }
    return MCAResult(
        left_eofs=lp.reshape((k,) + tuple(xspace)), right_eofs=rp.reshape((k,) + tuple(yspace)),
        left_pcs=a, right_pcs=b, singular_values=singular,
        squared_covariance_fraction=singular ** 2 / frobenius, correlation=correlation,
        total_squared_covariance=float(frobenius),
        left_mean=on(xvalid, mx, xspace), right_mean=on(yvalid, my, yspace),
        left_sqrt_weights=on(xvalid, 1.0 if xsqw is None else xsqw, xspace),
        right_sqrt_weights=on(yvalid, 1.0 if ysqw is None else ysqw, yspace),
        ddof=ddof, attrs=attrs, threads=threads)


# ---- Dask ---------------------------------------------------------------------

def dask_mca(left, right, dim, n_modes, *, weights, center, ddof, threads):
    """As :func:`mca` on dask arrays (time, *space), through the core's
    stages: each field's products between time steps summed over its
    chunks of points, the small problem of order n_time, then each chunk
    projected. Returns the arguments of :func:`result_of`."""
    from . import _dask
    from ._multivariate import dask_fields, projections, summed_products
    n_modes = _int(n_modes, "n_modes")
    ddof = _int(ddof, "ddof")
    nthreads = _dask._threads(threads)
    nt = left.shape[0]
    sides = dask_fields((left, right), ("left", "right"), dim, ddof, weights, "mca: means")
    for f in sides:
        if not center:
            f["mean"] = None
    _check(n_modes, nt, _used(sides[0]["valid"], sides[0]["sqw"]),
           _used(sides[1]["valid"], sides[1]["sqw"]), center, ddof)
    gx, gy = _dask.compute([summed_products(f, f["mean"], f["sqw"], nthreads, nt)
                            for f in sides], "mca: products")
    singular, a, b, frobenius = _core.mca_cross(gx, gy, n_modes)
    patterns = []
    # Left patterns D_x b_k / s_k, right ones D_y a_k / s_k.
    for f, series in zip(sides, (b, a)):
        out = np.empty((n_modes, f["valid"].size))
        projections(f, f["mean"], f["sqw"], np.ascontiguousarray(series / singular[:, None]),
                    nthreads, out, 0, "mca: patterns")
        patterns.append(out)
    lp, rp = patterns
    _core.mca_finish(lp, rp, sides[0]["sqw"], sides[1]["sqw"], a, b)
    dof = float(nt - ddof)
    means = [None if f["mean"] is None else np.where(
        (f["sqw"] if f["sqw"] is not None else np.ones(f["valid"].size)) == 0, 0.0, f["mean"])
        for f in sides]
    return (singular / dof, lp, rp, a, b, frobenius / dof ** 2, means[0], means[1]), dict(
        xspace=sides[0]["space"], yspace=sides[1]["space"], xvalid=sides[0]["valid"],
        yvalid=sides[1]["valid"], xsqw=sides[0]["sqw"], ysqw=sides[1]["sqw"], ddof=ddof,
        center=center, threads=nthreads)


# ---- xarray -------------------------------------------------------------------

def xarray_mca(left, right, n_modes, *, dim="time", weights="coslat", center=True, ddof=1,
               threads=None):
    """Maximum covariance analysis of two DataArrays sharing ``dim``.

    Parameters
    ----------
    left, right : xarray.DataArray
        Each on its own space dimensions; ``dim`` of the same length and,
        where both have coordinates on it, the same values.
    n_modes : int
    dim : str
    weights : 'coslat', None, or a pair (left, right) of such entries
        Each as the ``weights`` of :func:`geomodes.xarray.eof`.
    center, ddof, threads
        As for :func:`geomodes.mca`.

    Returns
    -------
    MCAResult
        Of DataArrays on each field's dimensions and coordinates;
        coefficient series (dim, mode). Dask-backed fields go through the
        core's stages chunk by chunk.
    """
    import xarray as xr

    from . import xarray as gx
    from ._multivariate import check_time_axes, dask_drop_empty_steps, space_dataarray
    for da in (left, right):
        gx._check_dataarray(da, dim)
    check_time_axes((left, right), ("left", "right"), dim)
    pair = []
    for da, name in ((left, "left"), (right, "right")):
        space = [d for d in da.dims if d != dim]
        if not space:
            raise ValueError(f"{name} needs a dimension besides {dim!r}")
        pair.append(da.transpose(dim, *space))
    left, right = pair
    if weights is None or isinstance(weights, (str, xr.DataArray)):
        weights = (weights, weights)
    if len(weights) != 2:
        raise ValueError("weights must be 'coslat', None, or a pair (left, right)")
    ws = [gx._weights(da, dim, w) for da, w in zip(pair, weights)]
    if left.chunks is not None or right.chunks is not None:
        import dask.array
        arrs = [da.data if da.chunks is not None else dask.array.from_array(da.values)
                for da in pair]
        arrs, empty = dask_drop_empty_steps(arrs, "their expansion coefficients are NaN")
        outs, where = dask_mca(*arrs, dim, n_modes, weights=[w for w, _ in ws], center=center,
                               ddof=ddof, threads=threads)
        result = result_of(*outs, **where)
        nt = left.sizes[dim]
        result = dataclasses.replace(result,
                                     left_pcs=_api.with_steps(result.left_pcs, empty, nt),
                                     right_pcs=_api.with_steps(result.right_pcs, empty, nt))
    else:
        result = mca(np.asarray(left.values), np.asarray(right.values), n_modes,
                     weights=[w for w, _ in ws], center=center, ddof=ddof, threads=threads)
    k = result.n_modes
    mode = xr.Variable("mode", np.arange(1, k + 1, dtype=np.int32),
                       {"long_name": "mode number, by decreasing singular value"})
    time_coords = {c: v.variable for c, v in left.coords.items() if v.dims == (dim,)}
    names = [str(da.name) if da.name is not None else side
             for da, side in zip(pair, ("left", "right"))]

    def on_space(da, values, attrs, modes=False):
        return space_dataarray(da, dim, values, attrs, mode if modes else None)

    def units(da, power=1):
        u = da.attrs.get("units")
        return {} if u is None else {"units": gx._units_text(str(u), power)}

    def series(values, name, da):
        return xr.DataArray(values, dims=(dim, "mode"), coords={"mode": mode, **time_coords},
                            attrs={"long_name": f"expansion coefficients of {name}",
                                   **units(da)})

    def on_modes(values, long_name, extra=None):
        return xr.DataArray(values, dims=("mode",), coords={"mode": mode},
                            attrs={"long_name": long_name, **(extra or {})})

    lu, ru = left.attrs.get("units"), right.attrs.get("units")
    attrs = dict(result.attrs)
    attrs.update({"title": f"maximum covariance analysis of {names[0]} and {names[1]}",
                  "left_field": names[0], "right_field": names[1],
                  "weighting": f"{names[0]}: {ws[0][1]}; {names[1]}: {ws[1][1]}",
                  "history": gx._history(f"xarray.mca(n_modes={k}, dim={dim!r})")})
    return dataclasses.replace(
        result,
        left_eofs=on_space(left, result.left_eofs,
                           {"long_name": f"MCA patterns of {names[0]}"}, modes=True),
        right_eofs=on_space(right, result.right_eofs,
                            {"long_name": f"MCA patterns of {names[1]}"}, modes=True),
        left_pcs=series(result.left_pcs, names[0], left),
        right_pcs=series(result.right_pcs, names[1], right),
        singular_values=on_modes(result.singular_values,
                                 "singular value: covariance of the expansion coefficients",
                                 {"units": f"{lu} {ru}"} if lu and ru else None),
        squared_covariance_fraction=on_modes(result.squared_covariance_fraction,
                                             "squared covariance fraction", {"units": "1"}),
        correlation=on_modes(result.correlation,
                             "correlation of the left and right expansion coefficients",
                             {"units": "1"}),
        left_mean=on_space(left, result.left_mean,
                           {"long_name": f"time mean of {names[0]}", **units(left)}),
        right_mean=on_space(right, result.right_mean,
                            {"long_name": f"time mean of {names[1]}", **units(right)}),
        left_sqrt_weights=on_space(left, result.left_sqrt_weights,
                                   {"long_name": "square root of the point weights",
                                    "units": "1"}),
        right_sqrt_weights=on_space(right, result.right_sqrt_weights,
                                    {"long_name": "square root of the point weights",
                                     "units": "1"}),
        attrs=attrs)


def dataset(result):
    """The CF-1.8 Dataset of an MCAResult."""
    import xarray as xr
    names = ("left_eofs", "right_eofs", "left_pcs", "right_pcs", "singular_values",
             "squared_covariance_fraction", "correlation", "left_mean", "right_mean",
             "left_sqrt_weights", "right_sqrt_weights")
    variables = {}
    for side in ("left", "right"):
        eofs = getattr(result, f"{side}_eofs")
        group = {f"{side}_eofs": eofs, f"{side}_mean": getattr(result, f"{side}_mean"),
                 f"{side}_sqrt_weights": getattr(result, f"{side}_sqrt_weights")}
        if not isinstance(eofs, xr.DataArray):
            space = tuple(f"{side}_space_{i}" for i in range(eofs.ndim - 1))
            group = {k: None if v is None else
                     xr.DataArray(v, dims=(("mode",) if k.endswith("eofs") else ()) + space)
                     for k, v in group.items()}
        variables.update(group)
    # Both fields may use the same dimension names on different grids.
    ldims = set(variables["left_eofs"].dims[1:])
    shared = [d for d in variables["right_eofs"].dims[1:] if d in ldims and not (
        variables["left_eofs"].sizes[d] == variables["right_eofs"].sizes[d] and
        (d not in variables["left_eofs"].coords or d not in variables["right_eofs"].coords or
         variables["left_eofs"][d].equals(variables["right_eofs"][d])))]
    for side in ("left", "right"):
        for k in (f"{side}_eofs", f"{side}_mean", f"{side}_sqrt_weights"):
            if variables[k] is not None:
                variables[k] = variables[k].rename(
                    {d: f"{d}_{side}" for d in shared if d in variables[k].dims})
    for k in names[2:7]:
        v = getattr(result, k)
        if not isinstance(v, xr.DataArray):
            v = xr.DataArray(v, dims=("time", "mode") if k.endswith("pcs") else ("mode",))
        variables[k] = v
    ds = xr.Dataset({k: variables[k] for k in names if variables.get(k) is not None})
    if "mode" not in ds.coords:
        ds = ds.assign_coords(mode=np.arange(1, result.n_modes + 1, dtype=np.int32))
    ds.attrs = dict(result.attrs)
    ds.attrs.update({"ddof": int(result.ddof),
                     "total_squared_covariance": float(result.total_squared_covariance)})
    return ds


# ---- plot ---------------------------------------------------------------------

def figure(ds, n_modes=3):
    """Paired maps: each mode's left and right patterns side by side, with
    the two coefficient series beneath them."""
    from matplotlib.figure import Figure

    from . import plot
    n = min(n_modes, ds.sizes["mode"])
    fig = Figure(figsize=(11, 4.6 * n), layout="constrained")
    grid = fig.add_gridspec(2 * n, 2, height_ratios=[3.0, 1.6] * n)
    fractions = ds["squared_covariance_fraction"].values
    corr = ds["correlation"].values
    names = [ds.attrs.get("left_field", "left"), ds.attrs.get("right_field", "right")]
    for k in range(n):
        for col, side in enumerate(("left", "right")):
            eofs = ds[f"{side}_eofs"]
            space = [d for d in eofs.dims if d != "mode"]
            one = eofs.isel(mode=k)
            title = f"MCA {k + 1} {names[col]}: {100 * fractions[k]:.1f} % of squared cov."
            if len(space) >= 2:
                field = one.isel({d: 0 for d in space[:-2]}).transpose(*space[-2:])
                places, xlabel, ylabel = plot._space_places(field, space[-2:])
                plot._draw_maps(fig, grid[2 * k, col].subgridspec(1, 1), [field.values], places,
                                [title], xlabel, ylabel)
            else:
                ax = fig.add_subplot(grid[2 * k, col])
                ax.plot(one[space[0]].values if space[0] in one.coords else
                        np.arange(one.size), one.values)
                ax.set_title(title, fontsize=10)
        ax = fig.add_subplot(grid[2 * k + 1, :])
        for side, name in zip(("left", "right"), names):
            pcs = ds[f"{side}_pcs"].isel(mode=k)
            tdim = pcs.dims[0]
            t = pcs[tdim].values if tdim in pcs.coords else np.arange(pcs.size)
            values = pcs.values
            scale = np.nanstd(values)
            ax.plot(t, values / (scale if scale > 0 else 1.0), linewidth=1.1, label=name)
        ax.axhline(0, color="0.6", linewidth=0.6)
        ax.set_ylabel(f"coefficients {k + 1}\n(standardised)", fontsize=9)
        ax.set_title(f"correlation {corr[k]:.2f}", fontsize=9)
        ax.legend(fontsize=8, loc="upper right")
    return fig
