"""Multivariate EOFs: several fields on one time axis, each scaled, analysed
as one field."""
import dataclasses
import math
from typing import Any, ClassVar, Dict, List, Optional

import numpy as np

from . import _api, _core
from ._api import _int, _values

SIGN_RULE = ("the entry of largest magnitude over all fields' patterns is positive (the "
             "first, in the order of the fields and flat C order within each, among equal "
             "magnitudes); its PC series is flipped with it")


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class MultivariateEOFResult:
    """Result of :func:`geomodes.multivariate_eof` and
    :func:`geomodes.xarray.multivariate_eof`.

    Arrays are numpy arrays for numpy input and DataArrays, on each field's
    own dimensions and coordinates, for DataArrays.

    Attributes
    ----------
    eofs : list of arrays (mode, *space_f)
        One per field, on that field's grid, in its units: the unit
        eigenvector of the weighted, scaled problem with the field's square
        root weights and scale divided out, so that field f is its mean
        plus sum_k pcs[:, k] * eofs[f][k]. NaN at points left out.
    pcs : array (time, mode)
        The scaled, weighted anomalies of all fields projected on the unit
        eigenvectors (dimensionless when the scales are the default);
        var(pcs[:, k]) = eigenvalues[k].
    eigenvalues : array (mode,)
        Variance of each PC, dividing by n_time - ddof.
    variance_fraction : array (mode,)
        eigenvalues / total_variance.
    scales : ndarray (field,)
        What each field was multiplied by (after its weights): by default
        1 / sqrt(its total weighted variance), so that each scaled field's
        total variance is 1 and total_variance is the number of fields.
    means : list of arrays (*space_f) or None
        The time means removed; None when not centred.
    sqrt_weights : list of arrays (*space_f)
        Square roots of each field's point weights (NaN at points left out).
    total_variance : float
        Total variance of the scaled, weighted fields.
    names : list of str
        The fields' names (field_0, field_1, ... for numpy input).
    ddof : int
    attrs : dict
        Attributes of the dataset :meth:`to_dataset` makes.
    """

    eofs: List[Any]
    pcs: Any
    eigenvalues: Any
    variance_fraction: Any
    scales: np.ndarray
    means: Optional[List[Any]]
    sqrt_weights: List[Any]
    total_variance: float
    names: List[str]
    ddof: int = 1
    attrs: Dict[str, Any] = dataclasses.field(default_factory=dict)

    sign_rule: ClassVar[str] = SIGN_RULE

    @property
    def n_modes(self) -> int:
        return int(_values(self.eigenvalues).shape[0])

    def __repr__(self):
        fractions = ", ".join(f"{f:.3g}" for f in _values(self.variance_fraction)[:5])
        more = ", ..." if self.n_modes > 5 else ""
        return (f"<geomodes.MultivariateEOFResult: {self.n_modes} modes of {len(self.eofs)} "
                f"fields, variance fractions [{fractions}{more}]>")

    def to_dataset(self):
        """The result as a CF-1.8 xarray.Dataset: one pattern variable
        ``eofs_NAME`` (and ``mean_NAME``, ``sqrt_weights_NAME``) per field
        on that field's dimensions (renamed DIM_NAME where fields share a
        dimension name on different coordinates), ``pcs`` (time, mode),
        ``eigenvalues``, ``variance_fraction`` and ``scales`` (field)."""
        return dataset(self)


def _fields_as_samples_points(fields, axis):
    """[(x (time, points), space)] of the fields, which must share their
    number of time steps."""
    if isinstance(fields, np.ndarray) or not isinstance(fields, (list, tuple)):
        raise TypeError("fields must be a list of arrays, one per field")
    if len(fields) < 1:
        raise ValueError("give at least one field")
    out = []
    for i, data in enumerate(fields):
        arr = _api._real_array(data, f"field {i}")
        if arr.ndim >= 2:
            arr = np.moveaxis(arr, _int(axis, "axis"), 0)
        x, space = _api._as_samples_points(arr, f"field {i}")
        if out and x.shape[0] != out[0][0].shape[0]:
            raise ValueError(f"field {i} has {x.shape[0]} time steps and field 0 has "
                             f"{out[0][0].shape[0]}: the fields must share their time axis")
        out.append((x, space))
    return out


def check_scales(scales, n_fields):
    """The scales given, as float64 (n_fields,), or None."""
    if scales is None:
        return None
    s = np.asarray(_api._real_array(scales, "scales"), np.float64).reshape(-1)
    if s.size != n_fields:
        raise ValueError(f"give one scale per field: {n_fields} fields, {s.size} scales")
    if not (np.isfinite(s) & (s > 0)).all():
        raise ValueError(f"scales must be positive and finite, not {s.tolist()}")
    return s


def _per_field(weights, n_fields, what="weights"):
    if weights is None or isinstance(weights, str):
        return [weights] * n_fields
    if not isinstance(weights, (list, tuple)) or len(weights) != n_fields:
        raise ValueError(f"give {what} as a list with one entry per field ({n_fields})")
    return list(weights)


def _check_modes(n_modes, nt, used, center):
    _api._check_n_modes(n_modes, nt, used, center, "points with data and weight in all fields")


def multivariate_eof(fields, n_modes, *, axis=0, weights=None, scales=None, center=True,
                     ddof=1, threads=None):
    """EOFs of several fields on one time axis, analysed as one.

    Each field f is weighted by the square roots of its weights, then
    multiplied by a scale s_f, and the fields are analysed as if stacked
    point after point (no stacked copy is made when there are more points
    than time steps).

    Parameters
    ----------
    fields : list of array_like (time, *space_f)
        The fields, on grids of their own, sharing the time axis (the same
        number of steps). Time steps at which a field holds no value at any
        point (the edges of a filtered record) are left out of all fields
        with a UserWarning, and their PCs are NaN. Points NaN at every other
        step are left out; a point NaN at some of them, or an infinite
        value, raises ValueError.
    n_modes : int
        1 <= n_modes <= min(time steps - 1 when centred, else time steps;
        points with data in all fields).
    axis : int
        The time axis of every field.
    weights : list of array_like (*space_f) or None, optional
        One entry per field (None for unit weights), or None for all.
    scales : array_like (field,), optional
        What each weighted field is multiplied by; positive. Default
        1 / sqrt(each field's total weighted variance, dividing by
        time steps - ddof), so that each field counts alike.
    center : bool
        Remove each point's time mean.
    ddof : int
        Variances divide by time steps - ddof.
    threads : int, optional
        As for :func:`geomodes.eof`; the result does not depend on it.

    Returns
    -------
    MultivariateEOFResult

    Raises
    ------
    ValueError
        For fields whose time axes differ, scales of the wrong count or not
        positive, a field without variance (with the default scales), and
        the faults :func:`geomodes.eof` reports.

    Notes
    -----
    Signs: the entry of largest magnitude over all fields' patterns (in the
    order of the fields) is positive, its PC flipped with it.
    """
    n_modes = _int(n_modes, "n_modes")
    ddof = _int(ddof, "ddof")
    prepared = _fields_as_samples_points(fields, axis)
    scales = check_scales(scales, len(prepared))
    weights = _per_field(weights, len(prepared))
    full_nt = prepared[0][0].shape[0]
    kept_xs, empty = drop_empty_steps([x for x, _ in prepared], "their PCs are NaN")
    prepared = [(x, space) for x, (_, space) in zip(kept_xs, prepared)]
    nt = prepared[0][0].shape[0]
    if not 0 <= ddof < max(nt, 1):
        raise ValueError(f"ddof must be at least 0 and less than the {nt} time steps, not {ddof}")
    nthreads = _api._threads(threads)
    xs, valids, sqws, spaces = [], [], [], []
    for (x, space), w in zip(prepared, weights):
        if math.prod(space) < 1:
            raise ValueError(f"a field has no points: space shape {space}")
        valid = _api._valid_points(x, space)
        xs.append(x)
        spaces.append(space)
        valids.append(valid)
        sqws.append(_api.weight_roots(w, valid, space))
    used = sum(v.size if s is None else int(np.count_nonzero(s)) for v, s in zip(valids, sqws))
    _check_modes(n_modes, nt, used, center)
    eigenvalues, patterns, pcs, total, mean, used_scales = _core.multivariate_eof(
        xs, n_modes, bool(center), sqws, scales, ddof, nthreads)
    result = result_of(eigenvalues, patterns, pcs, total, mean, used_scales, spaces, valids,
                       sqws, ddof=ddof, names=[f"field_{i}" for i in range(len(xs))],
                       given=scales is not None, center=center)
    if empty.size:
        result = dataclasses.replace(result, pcs=_api.with_steps(result.pcs, empty, full_nt))
    return result


def dask_drop_empty_steps(arrs, consequence):
    """drop_empty_steps of dask arrays (time, *space)."""
    from . import _dask
    return drop_empty_steps(arrs, consequence, lambda a: _dask.empty_steps(a, 0))


def drop_empty_steps(xs, consequence, find=_api.empty_steps):
    """(fields, steps): the (time, points) fields without the time steps at
    which any of them holds no value at all (the edges of a filtered
    record), found by find(field), with a UserWarning, and those steps."""
    nt = xs[0].shape[0]
    steps = np.unique(np.concatenate([find(x) for x in xs]))
    if not steps.size:
        return xs, steps
    if steps.size == nt:
        raise ValueError("the fields hold no value at any common time step")
    _api.warn_empty_steps(steps, nt, consequence, stacklevel=4)
    kept = np.setdiff1d(np.arange(nt), steps)
    return [x[kept] for x in xs], steps


def result_of(eigenvalues, patterns, pcs, total, mean, scales, spaces, valids, sqws, *, ddof,
              names, given, center):
    """The numpy result from the core's outputs, patterns (k, all points)."""
    k = eigenvalues.shape[0]
    eofs, means, roots = [], [] if mean is not None else None, []
    off = 0
    for space, valid, sqw in zip(spaces, valids, sqws):
        n = valid.size
        p = patterns[:, off:off + n]
        p[:, ~valid] = np.nan
        eofs.append(p.reshape((k,) + tuple(space)))
        if mean is not None:
            means.append(np.where(valid, mean[off:off + n], np.nan).reshape(space))
        roots.append(np.where(valid, 1.0 if sqw is None else sqw, np.nan).reshape(space))
        off += n
    attrs = {
        "Conventions": "CF-1.8", "title": "multivariate EOF analysis",
        "source": f"geomodes {_api.__version__}", "geomodes_version": _api.__version__,
        "geomodes_method": "multivariate_eof",
        "fields": " ".join(names),
        "scaling": ("each field multiplied by the square root of its weights, then by its "
                    "scale; the fields analysed as one. Field f is mean_f + sum(pcs * eofs_f); "
                    "pcs: scaled, weighted anomalies projected on the unit eigenvectors, "
                    f"variance = eigenvalue, dividing by n - {int(ddof)}"),
        "scales": "given" if given else "1 / sqrt(total weighted variance of each field)",
        "centering": "time mean removed at each point" if center else "none",
        "sign_rule": SIGN_RULE,
    }
    return MultivariateEOFResult(
        eofs=eofs, pcs=np.ascontiguousarray(pcs.T), eigenvalues=eigenvalues,
        variance_fraction=eigenvalues / total, scales=np.asarray(scales, np.float64),
        means=means, sqrt_weights=roots, total_variance=float(total), names=list(names),
        ddof=ddof, attrs=attrs)


# ---- Dask ---------------------------------------------------------------------

def dask_fields(arrs, names, dim, ddof, weights, desc):
    """Each dask array (time, *space) as its chunks of points, with the
    first pass over them done: a dict of blocks, wheres, flats, space and
    the points' valid, mean, stdev and square-root weights sqw."""
    import dask

    from . import _dask
    fields = []
    for arr, name in zip(arrs, names):
        _dask._check_real(arr, name)
        arr = _dask.one_chunk(arr, 0, dim)
        wheres = [w[1:] for w in _dask._block_slices(arr.chunks)]
        space = tuple(arr.shape[1:])
        fields.append(dict(blocks=list(arr.to_delayed().ravel()), wheres=wheres, space=space,
                           flats=[_dask._flat_points(w, space) for w in wheres]))
    stats = _dask.compute([[dask.delayed(_dask._stats_block)(b, ddof, True, w)
                            for b, w in zip(f["blocks"], f["wheres"])] for f in fields], desc)
    for f, per_block, w in zip(fields, stats, weights):
        nx = math.prod(f["space"])
        f["valid"], f["mean"], f["stdev"] = np.empty(nx, bool), np.zeros(nx), np.zeros(nx)
        for flat, (v, m, sd) in zip(f["flats"], per_block):
            f["valid"][flat], f["mean"][flat], f["stdev"][flat] = v, m, sd
        f["sqw"] = _api.weight_roots(w, f["valid"], f["space"])
    return fields


def summed_products(field, mean, sqw, nthreads, nt):
    """The delayed sum, over a fixed tree, of the products between time
    steps of the field's chunks; mean and sqw cover its points (or None)."""
    import dask

    from . import _dask
    level = [dask.delayed(_dask._product_block)(b, None if mean is None else mean[fl],
                                                None if sqw is None else sqw[fl], nthreads)
             for b, fl in zip(field["blocks"], field["flats"])]
    width = _dask.tree_width(nt)
    while len(level) > 1:
        level = [dask.delayed(_dask._sum)(*level[i:i + width]) for i in range(0, len(level), width)]
    return level[0]


def projections(field, mean, sqw, vectors, nthreads, out, offset, desc):
    """out[:, offset + points] = the field's chunks projected on vectors
    (k, time), chunk by chunk."""
    import dask

    from . import _dask
    tasks = [dask.delayed(_dask._projection_block)(b, None if mean is None else mean[fl],
                                                   None if sqw is None else sqw[fl], vectors,
                                                   nthreads)
             for b, fl in zip(field["blocks"], field["flats"])]
    for i, p in _dask.in_turn(tasks, desc):
        out[:, offset + field["flats"][i]] = p


def dask_multivariate_eof(arrs, dim, n_modes, *, weights, scales, center, ddof, threads):
    """As :func:`multivariate_eof` on dask arrays (time, *space_f), through
    the core's stages: each field's products summed over its chunks of
    points, one eigenproblem, then each chunk projected."""
    from . import _dask
    n_modes = _int(n_modes, "n_modes")
    ddof = _int(ddof, "ddof")
    nt = arrs[0].shape[0]
    nthreads = _dask._threads(threads)
    fields = dask_fields(arrs, [f"field {i}" for i in range(len(arrs))], dim, ddof, weights,
                         "multivariate eof: means")
    used = sum(f["valid"].size if f["sqw"] is None else int(np.count_nonzero(f["sqw"]))
               for f in fields)
    _check_modes(n_modes, nt, used, center)
    if scales is None:
        scales = np.array([_core.field_scale(f["mean"], f["stdev"], f["sqw"], bool(center), nt,
                                             ddof) for f in fields])
        check_variance(scales)
    mean = np.concatenate([f["mean"] for f in fields]) if center else None
    sqw = np.concatenate([np.ones(f["valid"].size) if f["sqw"] is None else f["sqw"]
                          for f in fields])
    sqw *= np.repeat(scales, [f["valid"].size for f in fields])

    sizes = [f["valid"].size for f in fields]
    offsets = np.cumsum([0] + sizes)
    tops = [summed_products(f, None if mean is None else mean[a:b], sqw[a:b], nthreads, nt)
            for f, a, b in zip(fields, offsets[:-1], offsets[1:])]
    matrix = _sum_of(_dask.compute(tops, "multivariate eof: products"))
    eigenvalues, vectors, trace = _core.eigen(matrix, n_modes)
    patterns = np.empty((n_modes, int(offsets[-1])))
    for f, a, b in zip(fields, offsets[:-1], offsets[1:]):
        projections(f, None if mean is None else mean[a:b], sqw[a:b], vectors, nthreads,
                    patterns, a, "multivariate eof: patterns")
    eigenvalues, pcs, total, mean = _core.finish(patterns, vectors, sqw, mean, eigenvalues, trace,
                                                 ddof, nthreads)
    return eigenvalues, patterns, pcs, total, mean, scales, [f["space"] for f in fields], \
        [f["valid"] for f in fields], [f["sqw"] for f in fields]


def _sum_of(matrices):
    total = matrices[0].copy()
    for m in matrices[1:]:
        total += m
    return total


def check_variance(scales):
    """ValueError for a field whose scale is 0: it has no variance."""
    flat = np.flatnonzero(np.asarray(scales) == 0)
    if flat.size:
        raise ValueError(f"field {int(flat[0])} has no variance at its points of nonzero "
                         "weight; it cannot be scaled: leave it out, or give scales")


# ---- xarray -------------------------------------------------------------------

def xarray_multivariate_eof(fields, n_modes, *, dim="time", weights="coslat", scales=None,
                            center=True, ddof=1, threads=None):
    """Multivariate EOFs of DataArrays sharing the dimension ``dim``.

    Parameters
    ----------
    fields : list of xarray.DataArray
        Each on its own space dimensions; ``dim`` of the same length and,
        where the fields have coordinates on it, the same values.
    n_modes : int
    dim : str
    weights : 'coslat', None, or a list with one entry per field
        Each entry as the ``weights`` of :func:`geomodes.xarray.eof`.
    scales, center, ddof, threads
        As for :func:`geomodes.multivariate_eof`.

    Returns
    -------
    MultivariateEOFResult
        Of DataArrays: ``eofs[f]`` (mode, *space_f) with field f's
        coordinates, ``pcs`` (dim, mode) with the time coordinates.
        Dask-backed fields go through the core's stages chunk by chunk.
    """
    import xarray as xr

    from . import xarray as gx
    if not isinstance(fields, (list, tuple)) or not fields:
        raise TypeError("fields must be a non-empty list of DataArrays")
    for da in fields:
        gx._check_dataarray(da, dim)
    first = fields[0]
    check_time_axes(fields, [f"field {i} ({da.name})" for i, da in enumerate(fields)], dim)
    spaces = [[d for d in da.dims if d != dim] for da in fields]
    if not all(spaces):
        raise ValueError(f"each field needs a dimension besides {dim!r}")
    fields = [da.transpose(dim, *s) for da, s in zip(fields, spaces)]
    ws = [gx._weights(da, dim, w) for da, w in zip(fields, _per_field(weights, len(fields)))]
    names = _names(fields)
    scales_given = check_scales(scales, len(fields))
    if any(da.chunks is not None for da in fields):
        import dask.array
        arrs = [da.data if da.chunks is not None else dask.array.from_array(da.values)
                for da in fields]
        arrs, empty = dask_drop_empty_steps(arrs, "their PCs are NaN")
        outs = dask_multivariate_eof(arrs, dim, n_modes, weights=[w for w, _ in ws],
                                     scales=scales_given, center=center, ddof=ddof,
                                     threads=threads)
        result = result_of(*outs, ddof=ddof, names=names, given=scales_given is not None,
                           center=center)
        result = dataclasses.replace(result, pcs=_api.with_steps(result.pcs, empty,
                                                                 first.sizes[dim]))
    else:
        result = multivariate_eof([np.asarray(da.values) for da in fields], n_modes,
                                  weights=[w for w, _ in ws], scales=scales_given, center=center,
                                  ddof=ddof, threads=threads)
    k = result.n_modes
    mode = xr.Variable("mode", np.arange(1, k + 1, dtype=np.int32),
                       {"long_name": "mode number, by decreasing eigenvalue"})
    time_coords = {c: v.variable for c, v in first.coords.items() if v.dims == (dim,)}

    def on_space(da, values, attrs, modes=False):
        return space_dataarray(da, dim, values, attrs, mode if modes else None)

    def units(da):
        return {"units": da.attrs["units"]} if "units" in da.attrs else {}

    eofs = [on_space(da, e, {"long_name": f"multivariate EOF patterns of {n}", **units(da)},
                     modes=True) for da, e, n in zip(fields, result.eofs, names)]
    means = None if result.means is None else [
        on_space(da, m, {"long_name": f"time mean of {n}", **units(da)})
        for da, m, n in zip(fields, result.means, names)]
    roots = [on_space(da, r, {"long_name": f"square root of the point weights of {n}",
                              "units": "1"})
             for da, r, n in zip(fields, result.sqrt_weights, names)]
    attrs = dict(result.attrs)
    attrs["weighting"] = "; ".join(f"{n}: {text}" for n, (_, text) in zip(names, ws))
    attrs["history"] = gx._history(f"xarray.multivariate_eof(n_modes={k}, dim={dim!r})")
    attrs["fields"] = " ".join(names)
    return dataclasses.replace(
        result, eofs=eofs, means=means, sqrt_weights=roots, names=names,
        pcs=xr.DataArray(result.pcs, dims=(dim, "mode"), coords={"mode": mode, **time_coords},
                         attrs={"long_name": "multivariate principal components"}),
        eigenvalues=xr.DataArray(result.eigenvalues, dims=("mode",), coords={"mode": mode},
                                 attrs={"long_name": "eigenvalue: variance of the principal "
                                                     "component"}),
        variance_fraction=xr.DataArray(result.variance_fraction, dims=("mode",),
                                       coords={"mode": mode},
                                       attrs={"long_name": "fraction of the total variance",
                                              "units": "1"}),
        attrs=attrs)


def space_dataarray(da, dim, values, attrs, mode=None):
    """values on da's dimensions other than dim (after ``mode`` when
    given), with da's coordinates on them; None for None."""
    import xarray as xr
    if values is None:
        return None
    space = [d for d in da.dims if d != dim]
    coords = {c: v.variable for c, v in da.coords.items() if v.dims and set(v.dims) <= set(space)}
    dims = tuple(space)
    if mode is not None:
        dims, coords = ("mode",) + dims, {"mode": mode, **coords}
    return xr.DataArray(values, dims=dims, coords=coords, attrs=attrs)


def check_time_axes(fields, names, dim):
    """ValueError unless the DataArrays share the length of dim and, where
    they have coordinates on it, their values."""
    first = fields[0]
    for da, name in zip(fields[1:], names[1:]):
        if da.sizes[dim] != first.sizes[dim]:
            raise ValueError(f"{name} has {da.sizes[dim]} steps along {dim!r} and {names[0]} "
                             f"{first.sizes[dim]}: the fields must share their time axis")
        if dim in da.coords and dim in first.coords and \
                not np.array_equal(da[dim].values, first[dim].values):
            raise ValueError(f"{name} has other {dim!r} coordinates than {names[0]}: the fields "
                             "must share their time axis; select the common steps first "
                             "(xarray.align(..., join='inner'))")


def _names(fields):
    """Distinct variable-safe names of the fields."""
    names = []
    for i, da in enumerate(fields):
        name = str(da.name) if da.name is not None else f"field_{i}"
        names.append(name if name not in names else f"{name}_{i}")
    return names


def dataset(result):
    """The CF-1.8 Dataset of a MultivariateEOFResult."""
    import xarray as xr
    variables = {}
    taken = {}
    for f, name in enumerate(result.names):
        group = {"eofs": result.eofs[f], "sqrt_weights": result.sqrt_weights[f]}
        if result.means is not None:
            group["mean"] = result.means[f]
        first = group["eofs"]
        if not isinstance(first, xr.DataArray):
            space = [f"{name}_space_{i}" for i in range(first.ndim - 1)]
            group = {k: xr.DataArray(v, dims=(("mode",) if k == "eofs" else ()) + tuple(space))
                     for k, v in group.items()}
        # Fields on different grids may use the same dimension names.
        rename = {}
        for d in group["eofs"].dims[1:]:
            here = group["eofs"][d].values if d in group["eofs"].coords else \
                np.arange(group["eofs"].sizes[d])
            if d in taken and not (taken[d].shape == here.shape and
                                   np.array_equal(taken[d], here)):
                rename[d] = f"{d}_{name}"
            else:
                taken[d] = here
        for k, v in group.items():
            v = v.rename({d: n for d, n in rename.items() if d in v.dims})
            variables[f"{k}_{name}"] = v.drop_vars("mode", errors="ignore") if k != "eofs" \
                else v
    pcs = result.pcs if isinstance(result.pcs, xr.DataArray) else \
        xr.DataArray(result.pcs, dims=("time", "mode"))
    for k in ("eigenvalues", "variance_fraction"):
        v = getattr(result, k)
        variables[k] = v if isinstance(v, xr.DataArray) else xr.DataArray(v, dims=("mode",))
    variables["pcs"] = pcs
    # The names in an attribute: CDO cannot place a string coordinate.
    variables["scales"] = xr.DataArray(
        result.scales, dims=("field",),
        attrs={"long_name": "what each weighted field was multiplied by",
               "fields": " ".join(result.names)})
    ds = xr.Dataset(variables)
    if "mode" not in ds.coords:
        ds = ds.assign_coords(mode=np.arange(1, result.n_modes + 1, dtype=np.int32))
    ds.attrs = dict(result.attrs)
    ds.attrs.update({"ddof": int(result.ddof), "total_variance": float(result.total_variance)})
    return ds


# ---- plot ---------------------------------------------------------------------

def figure(ds, n_modes=3):
    """One map per field per mode (rows: modes; columns: fields), the PCs
    beneath."""
    from matplotlib.figure import Figure

    from . import plot
    names = str(ds.attrs.get("fields", "")).split()
    n = min(n_modes, ds.sizes["mode"])
    fig = Figure(figsize=(5.2 * len(names), 3.0 * n + 2.2), layout="constrained")
    grid = fig.add_gridspec(n + 1, len(names), height_ratios=[3.0] * n + [2.2])
    fractions = ds["variance_fraction"].values
    for f, name in enumerate(names):
        eofs = ds[f"eofs_{name}"]
        space = [d for d in eofs.dims if d != "mode"]
        for k in range(n):
            title = f"{name}, mode {k + 1}: {100 * fractions[k]:.1f} %"
            one = eofs.isel(mode=k)
            if len(space) >= 2:
                field = one.isel({d: 0 for d in space[:-2]}).transpose(*space[-2:])
                places, xlabel, ylabel = plot._space_places(field, space[-2:])
                plot._draw_maps(fig, grid[k, f].subgridspec(1, 1), [field.values], places, [title],
                                xlabel, ylabel)
            else:
                ax = fig.add_subplot(grid[k, f])
                ax.plot(one[space[0]].values if space[0] in one.coords else
                        np.arange(one.size), one.values)
                ax.set_title(title, fontsize=10)
    pcs = ds["pcs"]
    tdim = [d for d in pcs.dims if d != "mode"][0]
    t = pcs[tdim].values if tdim in pcs.coords else np.arange(pcs.sizes[tdim])
    series = pcs.isel(mode=slice(0, n)).transpose("mode", tdim).values
    plot._draw_series(fig, grid[n, :], t, series, [f"PC {k + 1}" for k in range(n)],
                      plot._axis_label(pcs.coords.get(tdim), tdim))
    return fig
