"""xarray interface: EOF and EEMD of DataArrays, results ready for netCDF (CF-1.8).

Every attribute set here is a string or a number, so ``to_netcdf`` of the
results works as it is.
"""
import dataclasses
import datetime
import math
import re
import sys
import warnings
from typing import Any, Callable, Optional

import numpy as np
import xarray as xr

from . import _api, _signals
from ._version import __version__

__all__ = ["eof", "eemd", "ceemdan", "extended_eof", "find_latitude"]

_LAT_UNITS = {"degrees_north", "degree_north", "degree_n", "degrees_n", "degreen", "degreesn"}
_LAT_NAMES = ("lat", "latitude", "nav_lat", "lats", "xlat")
# lat, latitude, nav_lat, then a suffix: lat2d, lat_rho, nav_lat_grid_T; not latent_heat.
_LAT_PATTERN = re.compile(r"(nav_)?lat(itude)?([_\d].*)?", re.IGNORECASE)
_LON_UNITS = {"degrees_east", "degree_east", "degree_e", "degrees_e", "degreee", "degreese"}
_LON_NAMES = ("lon", "longitude", "nav_lon", "lons", "xlon")
_LON_PATTERN = re.compile(r"(nav_)?lon(gitude)?([_\d].*)?", re.IGNORECASE)
_NOT_COORDINATE = re.compile(r"bnds|bounds|vert", re.IGNORECASE)


def _check_dataarray(da, dim):
    if not isinstance(da, xr.DataArray):
        raise TypeError(f"expected an xarray.DataArray, not {type(da).__name__}")
    if dim not in da.dims:
        raise ValueError(f"{da.name or 'the DataArray'!r} has no dimension {dim!r}; "
                         f"its dimensions are {', '.join(map(str, da.dims)) or 'none'}")


def _cf_latitude(var):
    units = str(var.attrs.get("units", "")).strip().lower()
    return units in _LAT_UNITS or var.attrs.get("standard_name") == "latitude"


def _latitude_name(var):
    name = str(var.name)
    return name.lower() in _LAT_NAMES or (_LAT_PATTERN.fullmatch(name) is not None
                                          and not _NOT_COORDINATE.search(name))


def is_latitude(var):
    """True when var looks like a latitude, by CF attributes or by name."""
    return _cf_latitude(var) or _latitude_name(var)


def _cf_longitude(var):
    units = str(var.attrs.get("units", "")).strip().lower()
    return units in _LON_UNITS or var.attrs.get("standard_name") == "longitude"


def _longitude_name(var):
    name = str(var.name)
    return name.lower() in _LON_NAMES or (_LON_PATTERN.fullmatch(name) is not None
                                          and not _NOT_COORDINATE.search(name))


def is_longitude(var):
    """True when var looks like a longitude, by CF attributes or by name."""
    return _cf_longitude(var) or _longitude_name(var)


def find_longitude(da, dims=None):
    """The longitude coordinate of ``da`` on ``dims`` (default all of its
    dimensions), or None: by CF attributes first, then by name."""
    dims = set(da.dims if dims is None else dims)
    coords = [c for c in da.coords.values() if c.dims and set(c.dims) <= dims]
    for test in (_cf_longitude, _longitude_name):
        for c in coords:
            if test(c):
                return c
    return None


def cell_measure_name(da):
    """The variable named by da's ``cell_measures = "area: NAME"``, or None."""
    text = da.attrs.get("cell_measures", da.encoding.get("cell_measures", ""))
    words = str(text).replace(":", ": ").split()
    for key, value in zip(words, words[1:]):
        if key == "area:":
            return value
    return None


def find_latitude(da, dims=None):
    """The latitude coordinate of ``da``, or None.

    Looked up among the coordinates of at most 2 dimensions on ``dims`` (default
    all of da's dimensions), in this order: by CF attributes (units
    degrees_north or standard_name latitude); among the variables named in
    da's ``coordinates`` attribute, by name or long_name; by name (lat,
    latitude, nav_lat, lats, xlat, or a name beginning with lat or nav_lat
    such as lat2d or nav_lat_grid_T).

    A latitude variable that is not on its own dimension (``lat(latitude)``)
    is a coordinate only when the DataArray is taken from a Dataset in which
    it is one: ``ds.set_coords(["lat"])["sst"]``.
    """
    dims = set(da.dims if dims is None else dims)
    coords = [c for c in da.coords.values() if c.ndim <= 2 and set(c.dims) <= dims]
    listed = str(da.attrs.get("coordinates", da.encoding.get("coordinates", ""))).split()
    for test in (_cf_latitude,
                 lambda c: str(c.name) in listed and (
                     _latitude_name(c) or "latitude" in str(c.attrs.get("long_name", "")).lower()),
                 _latitude_name):
        for c in coords:
            if test(c):
                return c
    return None


def find_cell_area(da, dims=None):
    """The coordinate named by da's ``cell_measures = "area: NAME"``, or None.

    Warns (UserWarning) when the attribute names a variable that is not a
    coordinate on ``dims``: take the DataArray from a Dataset in which it is
    one, ``ds.set_coords([NAME])[VAR]``.
    """
    name = cell_measure_name(da)
    if name is None:
        return None
    dims = set(da.dims if dims is None else dims)
    area = da.coords.get(name)
    if area is None or not area.dims or not set(area.dims) <= dims:
        warnings.warn(f"{da.name or 'the field'} names its cell areas {name!r} "
                      "(cell_measures), which is not a coordinate on its space dimensions; "
                      f"the weights come from the latitude. Take the field from a Dataset with "
                      f"ds.set_coords([{name!r}]) to weight by cell area", UserWarning,
                      stacklevel=4)
        return None
    return area


def _space_array(template, values, what):
    """values broadcast onto the (space) template, as a numpy array."""
    try:
        return xr.broadcast(values, template)[0].transpose(*template.dims).values
    except ValueError as err:
        raise ValueError(f"{what} does not fit the space dimensions {template.dims}: {err}") \
            from None


def _weights(da, dim, weights):
    """(numpy weights or None, weighting attribute text)."""
    template = xr.zeros_like(da.isel({dim: 0}, drop=True), dtype=np.float64)
    space = template.dims
    if weights is None or (isinstance(weights, str) and weights.lower() == "none"):
        return None, "none"
    if isinstance(weights, str):
        if weights.lower() != "coslat":
            raise ValueError(f"weights must be 'coslat', None or a DataArray, not {weights!r}")
        area = find_cell_area(da, space)
        if area is not None:
            return _space_array(template, area.astype(np.float64), "the cell areas"), \
                f"cell areas from {area.name} (cell_measures); data multiplied by their " \
                "square root"
        lat = find_latitude(da, space)
        if lat is None:
            raise ValueError(
                f"weights='coslat' needs a latitude coordinate on {space}, and none was found "
                "(units degrees_north, standard_name latitude, or a name such as 'lat'); "
                "a latitude variable that is not on its own dimension must be made a "
                "coordinate (ds.set_coords(['lat'])); "
                "pass weights=None (--weights none on the command line) for unweighted EOFs, "
                "or your own weights as a DataArray")
        return _coslat(template, lat)
    if isinstance(weights, xr.DataArray):
        extra = set(weights.dims) - set(space)
        if extra:
            raise ValueError(f"weights have dimensions {sorted(map(str, extra))} that are not "
                             f"space dimensions of the data {space}")
        name = weights.name or "a user DataArray"
        return _space_array(template, weights.astype(np.float64), "weights"), \
            f"weights from {name}; data multiplied by their square root"
    raise TypeError(f"weights must be 'coslat', None or a DataArray, not {type(weights).__name__}")


def _coslat(template, lat):
    """(cos(latitude) on the template, weighting text); ValueError for
    latitudes outside [-90, 90], which are not degrees of latitude."""
    values = np.asarray(lat.values, np.float64)
    finite = values[np.isfinite(values)]
    if finite.size and np.abs(finite).max() > 90.0 * (1 + 1e-6):
        raise ValueError(
            f"the latitude {lat.name} holds values from {finite.min():g} to {finite.max():g}, "
            "outside [-90, 90] degrees: fix its values or units, or give the weights "
            "(weights=None or a DataArray; --weights none on the command line)")
    w = np.clip(np.cos(np.deg2rad(lat.astype(np.float64))), 0.0, None)
    text = f"cos(latitude) from coordinate {lat.name}; data multiplied by its square root"
    if lat.ndim == 2:
        warnings.warn(f"weights are cos(latitude) per point from the 2-D latitude {lat.name}; "
                      "where the grid is not regular in latitude and longitude, cell areas "
                      "weight better (cell_measures = \"area: VAR\")", UserWarning, stacklevel=4)
        text = f"cos(latitude) per point from the 2-D coordinate {lat.name}; data multiplied " \
            "by its square root"
    return _space_array(template, w, "the latitude"), text


def _units(da):
    units = da.attrs.get("units")
    return str(units) if units is not None else None


def _with_units(attrs, units):
    if units is not None:
        attrs["units"] = units
    return attrs


def _clean_attrs(attrs):
    return {k: v for k, v in attrs.items() if v is not None}


def _history(call):
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return f"{stamp}: geomodes {__version__} {call}"


def _units_text(units, power):
    """units to a power as udunits writes it: K2, (m s-1)2, K-1."""
    if units is None:
        return None
    if power == 1:
        return units
    return f"({units}){power}" if " " in units else f"{units}{power}"


def _variable_attrs(title, units, correlation, pc_scaling):
    """long_name and units of each variable of an EOF result."""
    field = units if not correlation else "1"
    pc_units, eof_units = {
        "raw": (field, "1" if not correlation else units),
        "unit": ("1", units),
        "eigen": (_units_text(field, 2), _units_text(units, -1) if not correlation else units),
    }[pc_scaling]
    variance = None if correlation else _units_text(units, 2)
    return {
        "eofs": _with_units({"long_name": f"EOF patterns of {title}"}, eof_units),
        "pcs": _with_units({"long_name": f"principal components of {title}"}, pc_units),
        "eigenvalues": _with_units(
            {"long_name": "eigenvalue: variance of the principal component"}, variance),
        "variance_fraction": {"long_name": "fraction of the total variance", "units": "1"},
        "north_error": _with_units(
            {"long_name": "North et al. (1982) sampling error of the eigenvalue"}, variance),
        "mean": _with_units({"long_name": f"time mean of {title}"}, units),
        "sqrt_weights": {
            "long_name": "square root of the point weights, by which the anomalies are "
                         "multiplied before projection on the EOFs"
                         + (", divided by the standard deviation of each point"
                            if correlation else ""),
            "units": "1" if not correlation or units is None else _units_text(units, -1)},
    }


def mode_and_coords(da, dim, space, k):
    """The mode coordinate 1..k, and da's coordinates on ``dim`` and on the
    ``space`` dimensions (scalars on both)."""
    mode = xr.Variable("mode", np.arange(1, k + 1, dtype=np.int32),
                       {"long_name": "mode number, by decreasing eigenvalue"})
    time_coords, space_coords = {}, {}
    for cname, c in da.coords.items():
        if c.dims == (dim,) or not c.dims:
            time_coords[cname] = c.variable
        if (c.dims and set(c.dims) <= set(space)) or not c.dims:
            space_coords[cname] = c.variable
    return mode, time_coords, space_coords
def _prepared(da, dim, weights, pc_scaling):
    """(da with dim first, its space dimensions, numpy weights or None,
    weighting text), the arguments checked."""
    _check_dataarray(da, dim)
    _api.check_pc_scaling(pc_scaling)
    space = [d for d in da.dims if d != dim]
    if not space:
        raise ValueError(f"{da.name or 'the DataArray'!r} has no dimension besides {dim!r}")
    da = da.transpose(dim, *space)
    return (da, space) + _weights(da, dim, weights)


def eof(da, n_modes, *, dim="time", weights="coslat", center=True, correlation=False,
        ddof=1, n_eff=None, pc_scaling="raw", threads=None, gaps=None):
    """EOF analysis of a DataArray along ``dim``.

    Parameters
    ----------
    da : xarray.DataArray
        The field; every dimension other than ``dim`` is space. Time steps
        with no value at any point (the edges of a filtered record) are left
        out with a UserWarning: their PCs are NaN and the result's
        ``empty_steps`` (the dataset attribute ``empty_time_steps``) lists
        their indices. Points NaN at every other time step (land) get NaN
        EOFs; a point NaN at only some of them raises ValueError.
    n_modes : int
        Number of modes.
    dim : str
        The time (sample) dimension.
    weights : 'coslat', None or DataArray
        Point weights (not their square roots: the data are multiplied by
        sqrt(weights)). 'coslat' looks for the weights among da's
        coordinates on the space dimensions, in this order:

        1. the cell areas named by ``cell_measures = "area: VAR"``, the
           only right weights on curvilinear, rotated or projected grids;
        2. cos(latitude) of the latitude found by :func:`find_latitude`:
           units degrees_north or standard_name latitude, a variable named
           in the ``coordinates`` attribute, then a name such as lat,
           latitude, lat2d or nav_lat. A 2-D latitude gives cos(latitude)
           per point, with a UserWarning that cell areas are better where
           the grid is not regular.

        Descending latitudes are fine; latitudes outside [-90, 90] raise
        ValueError, as does finding neither. The ``weighting`` attribute of
        the result says which was used. Variables that xarray does not make
        coordinates, such as a 1-D ``lat(latitude)`` not on its own
        dimension or the cell area variable, must be made coordinates before
        the field is taken: ``ds.set_coords(["lat", "areacello"])["sst"]``.
        A DataArray is broadcast over the space dimensions. The default
        differs from :func:`geomodes.eof`'s None.
    center, correlation, ddof, n_eff, pc_scaling, threads
        As for :func:`geomodes.eof`.
    gaps : {None, 'fill'}
        ``'fill'``: the gaps are filled first by :func:`fill_gaps` with
        these weights (a Dask-backed field is loaded), and the filled field
        is analysed; the result's ``gap_fill`` is the Dataset of the fill's
        diagnostics. As for :func:`geomodes.eof`.

    Returns
    -------
    geomodes.EOFResult
        Of DataArrays: ``eofs`` (mode, *space), ``pcs`` (dim, mode),
        ``eigenvalues``, ``variance_fraction``, ``north_error`` (mode),
        ``mean`` (*space, None when not centred), ``sqrt_weights``
        (*space); coordinate ``mode`` = 1..n_modes and the input's time and
        space coordinates. ``result.to_dataset()`` gives the CF-1.8 Dataset,
        whose attributes record the weighting, centring, scaling, sign rule
        and version.
    """
    da, space, w, weighting = _prepared(da, dim, weights, pc_scaling)
    diagnostics = None
    if gaps is not None:
        if gaps != "fill":
            raise ValueError(f"gaps must be None or 'fill', not {gaps!r}")
        da, diagnostics = _filled(da, dim, w, dict(threads=threads))
    if da.chunks is not None:
        from . import _dask
        result = _dask.eof(da.data, dim, n_modes, weights=w, center=center,
                           correlation=correlation, ddof=ddof, n_eff=n_eff, threads=threads)
    else:
        result = _api.eof(np.asarray(da.values), n_modes, weights=w, center=center,
                          correlation=correlation, ddof=ddof, n_eff=n_eff, threads=threads)
    result = result._scaled(pc_scaling)

    name = str(da.name) if da.name is not None else "the field"
    title = da.attrs.get("long_name", name)
    k = result.n_modes
    mode, time_coords, space_coords = mode_and_coords(da, dim, space, k)
    attrs = _variable_attrs(title, _units(da), correlation, pc_scaling)

    def on_modes(values, what):
        return xr.DataArray(values, dims=("mode",), coords={"mode": mode}, attrs=attrs[what])

    def on_space(values, what, modes=False):
        if values is None:
            return None
        dims, coords = tuple(space), dict(space_coords)
        if modes:
            dims, coords = ("mode",) + dims, {"mode": mode, **coords}
        return xr.DataArray(values, dims=dims, coords=coords, attrs=attrs[what])

    return dataclasses.replace(
        result,
        eofs=on_space(result.eofs, "eofs", modes=True),
        pcs=xr.DataArray(result.pcs, dims=(dim, "mode"), coords={"mode": mode, **time_coords},
                         attrs=attrs["pcs"]),
        eigenvalues=on_modes(result.eigenvalues, "eigenvalues"),
        variance_fraction=on_modes(result.variance_fraction, "variance_fraction"),
        north_error=on_modes(result.north_error, "north_error"),
        mean=on_space(result.mean, "mean"),
        sqrt_weights=on_space(result.sqrt_weights, "sqrt_weights"),
        gap_fill=diagnostics,
        attrs=_api.eof_attrs(
            title=f"EOF analysis of {name}", weighting=weighting,
            center=f"mean over {dim} removed at each point" if center else "none",
            correlation=correlation, ddof=ddof, pc_scaling=pc_scaling,
            history=_history(f"xarray.eof(n_modes={k}, dim={dim!r})")))


def fill_gaps(da, *, dim="time", max_modes=None, weights=None, validation=0.01, tol=1e-5,
              max_iter=300, seed=1, threads=None):
    """Fill the gaps (NaN) of a DataArray with its leading EOFs along ``dim``.

    Parameters
    ----------
    da : xarray.DataArray
        The field; every dimension other than ``dim`` is space. A
        Dask-backed DataArray is loaded into memory first: a fill passes
        over the data thousands of times.
    dim : str
        The time (sample) dimension.
    weights : None, 'coslat' or DataArray
        Point weights, as for :func:`eof`; default None (unweighted).
    validation : float, 'clouds' or DataArray of bool
        As for :func:`geomodes.fill_gaps`; a mask is broadcast onto the
        data's dimensions.
    max_modes, tol, max_iter, seed, threads
        As for :func:`geomodes.fill_gaps`.

    Returns
    -------
    filled : xarray.DataArray
        The data where they hold a value, the reconstruction in the gaps;
        the input's dimensions, coordinates, name and attributes. Unchanged
        when it has no gap.
    diagnostics : xarray.Dataset or None
        ``validation_error`` and ``sweeps`` over ``k`` (1, 2, ... the
        values tried), ``gap_mask`` and ``validation_mask`` (1 where missing,
        where held out) on the data's dimensions; attributes ``n_modes``
        (k*) and ``final_sweeps``. None when the data had no gap.

    Notes
    -----
    Eigenvalues of the filled field beyond k* are biased low.
    """
    _check_dataarray(da, dim)
    space = [d for d in da.dims if d != dim]
    if not space:
        raise ValueError(f"{da.name or 'the DataArray'!r} has no dimension besides {dim!r}")
    order = da.dims
    da = da.transpose(dim, *space)
    w, _ = _weights(da, dim, weights)
    if isinstance(validation, xr.DataArray):
        validation = xr.broadcast(validation.astype(bool), da)[0].transpose(*da.dims).values
    filled, diagnostics = _filled(da, dim, w, dict(
        max_modes=max_modes, validation=validation, tol=tol, max_iter=max_iter, seed=seed,
        threads=threads))
    return filled.transpose(*order), diagnostics


def _filled(da, dim, w, options):
    """(filled DataArray, diagnostics Dataset or None) of da (dim first)."""
    from . import _gaps

    fill = _gaps.fill_gaps(np.asarray(da.values), weights=w, **options)
    if fill.n_modes is None:
        return da, None
    filled = da.copy(data=fill.filled)
    k = xr.Variable("k", np.arange(1, fill.validation_error.size + 1, dtype=np.int32),
                    {"long_name": "number of modes in the reconstruction"})
    units = _units(da)
    diagnostics = xr.Dataset(
        {"validation_error": xr.Variable("k", fill.validation_error, _with_units(
            {"long_name": "RMS error on the held-out entries"}, units)),
         "sweeps": xr.Variable("k", fill.sweeps.astype(np.int32),
                               {"long_name": "sweeps to convergence"}),
         "gap_mask": xr.Variable(da.dims, fill.gap_mask.astype(np.int8),
                                 {"long_name": "1 where the data were missing and are filled",
                                  "flag_values": np.array([0, 1], np.int8),
                                  "flag_meanings": "valid filled"}),
         "validation_mask": xr.Variable(da.dims, fill.validation_mask.astype(np.int8),
                                        {"long_name": "1 where held out to choose n_modes",
                                         "flag_values": np.array([0, 1], np.int8),
                                         "flag_meanings": "used held_out"})},
        coords={"k": k, **{c: v.variable for c, v in da.coords.items()}},
        attrs={"n_modes": np.int32(fill.n_modes), "final_sweeps": np.int32(fill.final_sweeps),
               "comment": "gaps filled with the n_modes leading EOFs, n_modes chosen as the "
                          "smallest k whose validation_error is within 1e-3 of the held-out "
                          "anomalies' RMS of the least; " + _gaps.BIAS_NOTE})
    return filled, diagnostics


_EOF_VARIABLES = ("eofs", "pcs", "eigenvalues", "variance_fraction", "north_error", "mean",
                  "sqrt_weights")


def eof_dataset(result):
    """The CF-1.8 Dataset of an EOFResult (its :meth:`~geomodes.EOFResult.to_dataset`)."""
    arrays = {v: getattr(result, v) for v in _EOF_VARIABLES if getattr(result, v) is not None}
    if not isinstance(result.pcs, xr.DataArray):
        # A numpy result: default dimension names and the attributes of a
        # field without name or units.
        space = tuple(f"space_{i}" for i in range(result.eofs.ndim - 1))
        correlation = result.attrs.get("matrix", "").startswith("correlation")
        attrs = _variable_attrs("the field", None, correlation, result.pc_scaling)
        mode = np.arange(1, result.n_modes + 1, dtype=np.int32)
        dims = {"eofs": ("mode",) + space, "pcs": ("time", "mode"), "mean": space,
                "sqrt_weights": space}
        arrays = {v: xr.DataArray(a, dims=dims.get(v, ("mode",)), attrs=attrs[v])
                  for v, a in arrays.items()}
        arrays["eofs"] = arrays["eofs"].assign_coords(mode=("mode", mode, {
            "long_name": "mode number, by decreasing eigenvalue"}))
    ds = xr.Dataset(arrays)
    ds.attrs = dict(result.attrs)
    ds.attrs.update({"ddof": int(result.ddof), "n_eff": float(result.n_eff),
                     "total_variance": float(result.total_variance),
                     "pc_scaling": result.pc_scaling})
    if result.empty_steps.size:
        ds.attrs["empty_time_steps"] = result.empty_steps.astype(np.int32)
    fill = result.gap_fill
    if fill is not None:
        # The fill before the analysis: its k* and validation errors.
        errors = fill["validation_error"] if isinstance(fill, xr.Dataset) else \
            xr.DataArray(fill.validation_error, dims=("k",),
                         attrs={"long_name": "RMS error on the held-out entries"})
        ds["gap_validation_error"] = errors.assign_coords(
            k=("k", np.arange(1, errors.size + 1, dtype=np.int32)))
        ds.attrs["gap_fill_n_modes"] = np.int32(
            fill.attrs["n_modes"] if isinstance(fill, xr.Dataset) else fill.n_modes)
    return ds


def eof_result_from_dataset(cls, ds):
    """The EOFResult held by ds (its :meth:`~geomodes.EOFResult.from_dataset`)."""
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"expected an xarray.Dataset, not {type(ds).__name__}")
    missing = [v for v in _EOF_VARIABLES if v != "mean" and v not in ds.data_vars]
    if missing:
        raise ValueError(f"the dataset is not an EOF result of geomodes 0.2 or later: it has "
                         f"no {', '.join(missing)}. Run the analysis again to write them")
    for a in ("total_variance", "n_eff"):
        if a not in ds.attrs:
            raise ValueError(f"the dataset has no attribute {a!r}: it is not an EOF result "
                             "written by geomodes")
    pc_scaling = _api.check_pc_scaling(str(ds.attrs.get("pc_scaling", "raw")))
    arrays = {v: ds[v].load() if v in ds.data_vars else None for v in _EOF_VARIABLES}
    return cls(**arrays, total_variance=float(ds.attrs["total_variance"]),
               n_eff=float(ds.attrs["n_eff"]), ddof=int(ds.attrs.get("ddof", 1)),
               pc_scaling=pc_scaling,
               empty_steps=np.asarray(ds.attrs.get("empty_time_steps", []), np.intp).ravel(),
               attrs={k: v for k, v in ds.attrs.items()
                      if k not in ("ddof", "n_eff", "total_variance", "pc_scaling",
                                   "empty_time_steps")})


def _progress(total, progress, desc="eemd"):
    from tqdm import tqdm
    return tqdm(total=total, disable=not _signals.show_progress(progress), unit="point",
                desc=desc, file=sys.stderr)


@dataclasses.dataclass(frozen=True)
class _Method:
    """A decomposition of the EMD family as the xarray layer drives it."""
    name: str          # the attribute prefix and progress label
    title: str         # its name in long names
    decompose: Any     # the numpy function
    dtype: Any
    first: str         # what component 0 is
    check: Optional[Callable] = None  # check(record length, n_modes) raises if too short


def _eemd_method():
    return _Method("eemd", "EEMD", _api.eemd, np.float32, "the averaged noisy input")


def eemd(da, n_modes, *, dim="time", ensemble_size=100, noise_ratio=0.2, seed=1,
         threads=None, progress=None):
    """EEMD of every series along ``dim``.

    Parameters
    ----------
    da : xarray.DataArray
        Converted to float32 as in :func:`geomodes.eemd`. Each grid point
        (every index of the other dimensions) is its own series; a series
        with any NaN (land, gaps) gives NaN for that point. Time steps with
        no value at any point at the start or the end of the record are left
        out with a UserWarning: the result is NaN there, and its attribute
        ``empty_time_steps`` lists their indices. Such steps inside the
        record raise ValueError.
    n_modes : int
        As for :func:`geomodes.eemd`.
    dim : str
        The dimension along which to decompose.
    ensemble_size, noise_ratio
        As for :func:`geomodes.eemd`.
    seed : int
        1 .. 2147483562. The point at flat position p (C order over the
        non-``dim`` dimensions in da's order) is decomposed exactly as
        ``geomodes.eemd(series, seed=s)`` with s = 1 + (seed - 1 + p) mod
        2147483562, i.e. RAN2_ seed -s. The points' seeds are distinct, so
        every point draws its own noise, and the result does not depend on
        how the field is split into calls or threads.
    threads : int, optional
        Points decomposed at once; default the cores this process may use
        (``os.sched_getaffinity``), or 1 inside a Dask worker.
    progress : bool, optional
        Show a progress bar; default only when standard error is a terminal
        (on the command line, as --progress/--no-progress say).

    Returns
    -------
    xarray.DataArray, float32
        Dimensions (dim, component, *other dimensions in da's order), the
        layout CDO reads (time first, the component as a level); component 0 is the averaged noisy
        input, 1..n_modes the modes, n_modes + 1 the residue (labels in the
        coordinate ``component_name``).
    """
    return _emd_family(_eemd_method(), da, n_modes, dim, ensemble_size, noise_ratio, seed,
                       threads, progress)


def ceemdan(da, n_modes, *, dim="time", ensemble_size=100, noise_ratio=0.2, seed=1,
            threads=None, progress=None):
    """CEEMDAN of every series along ``dim`` (see :func:`geomodes.ceemdan`).

    Parameters
    ----------
    da : xarray.DataArray
        Converted to float64. Grid points, points with NaN and time steps
        with no value at any point are handled as by :func:`eemd`.
    n_modes : int
        As for :func:`geomodes.ceemdan`: the record along ``dim`` needs at
        least 2**n_modes steps.
    dim : str
        The dimension along which to decompose.
    ensemble_size, noise_ratio
        As for :func:`geomodes.ceemdan` (noise_ratio is the epsilon of
        CEEMDAN, not EEMD's noise ratio).
    seed : int
        As for :func:`eemd`: the point at flat position p is decomposed as
        ``geomodes.ceemdan(series, seed=s)``, s = 1 + (seed - 1 + p) mod
        2147483562, whatever the chunks, scheduler or threads.
    threads : int, optional
        As for :func:`geomodes.ceemdan`; 1 inside a Dask worker.
    progress : bool, optional
        As for :func:`eemd`.

    Returns
    -------
    xarray.DataArray, float64
        Dimensions (dim, component, *other dimensions in da's order);
        component 0 is the input, 1..n_modes the modes, n_modes + 1 the
        residue; the components 1..n_modes + 1 add up to component 0.
    """
    from . import _ceemdan
    method = _Method("ceemdan", "CEEMDAN", _ceemdan.ceemdan, np.float64, "the input",
                     _ceemdan.check_length)
    return _emd_family(method, da, n_modes, dim, ensemble_size, noise_ratio, seed, threads,
                       progress)


def _emd_family(method, da, n_modes, dim, ensemble_size, noise_ratio, seed, threads, progress):
    """The decomposition ``method`` of every series of da along dim."""
    _check_dataarray(da, dim)
    n_modes, ensemble_size, noise_ratio, seed = _api.check_eemd_options(
        n_modes, ensemble_size, noise_ratio, seed)
    nthreads = _api._threads(threads)
    others = [d for d in da.dims if d != dim]
    n = da.sizes[dim]
    if n < 2:
        raise ValueError(f"dimension {dim!r} needs at least 2 samples, not {n}")
    if da.chunks is not None:
        from . import _dask
        arr = da.transpose(*others, dim).data
        empty = _dask.empty_steps(arr, arr.ndim - 1)
        first, last = _record_span(empty, n, dim)
        if method.check is not None:
            method.check(last - first, n_modes)
        out = _dask.eemd(arr[..., first:last], dim, n_modes, ensemble_size, noise_ratio, seed,
                         threads, method.decompose, method.dtype)
        if empty.size:
            out = _pad_steps(out, first, n - last)
        return _eemd_dataarray(da, dim, others, out, n_modes, ensemble_size, noise_ratio, seed,
                               empty, method)
    x = np.ascontiguousarray(_api._real_array(da.transpose(*others, dim).values,
                                              "the DataArray"), dtype=method.dtype)
    shape = x.shape[:-1]
    series = x.reshape(-1, n)
    empty = _api.empty_steps(series.T)
    first, last = _record_span(empty, n, dim)
    if method.check is not None:
        method.check(last - first, n_modes)
    points = series.shape[0]
    _api.check_point_count(points)
    out = np.empty((points, n_modes + 2, n), method.dtype)
    out[..., :first] = np.nan
    out[..., last:] = np.nan
    step = max(4 * nthreads, math.ceil(points / 200))
    with _progress(points, progress, method.name) as bar:
        for start in range(0, points, step):
            stop = min(points, start + step)
            out[start:stop, :, first:last] = np.moveaxis(method.decompose(
                series[start:stop, first:last], n_modes, ensemble_size=ensemble_size,
                noise_ratio=noise_ratio, seed=_api.shifted_seed(seed, start), threads=nthreads),
                0, 1)
            bar.update(stop - start)
    out = out.reshape(shape + (n_modes + 2, n))
    return _eemd_dataarray(da, dim, others, out, n_modes, ensemble_size, noise_ratio, seed,
                           empty, method)


def _record_span(empty, n, dim):
    """(first, last): the record within the time steps with no value at its
    start and end, which are left out with a warning. Empty steps inside the
    record are a gap that EEMD cannot bridge: ValueError."""
    first, k = 0, len(empty)
    while first < k and empty[first] == first:
        first += 1
    last = n
    while k > first and empty[k - 1] == last - 1:
        k -= 1
        last -= 1
    if first == n:
        raise ValueError(f"the field holds no value at any step of {dim!r}")
    if k > first:
        raise ValueError(
            f"steps {_api.step_ranges(empty[first:k])} of {dim!r} hold no value at any point, "
            "inside the record: EEMD cannot bridge such a gap. Decompose the parts of the "
            "record on either side of it (select them with isel, or --isel on the command "
            "line), or fill the gap first")
    if last - first < 2:
        raise ValueError(f"dimension {dim!r} needs at least 2 steps with values, "
                         f"not {last - first}")
    if empty.size:
        _api.warn_empty_steps(empty, n, "the decomposition is NaN there", stacklevel=4)
    return first, last


def _pad_steps(out, before, after):
    """The dask array out padded with NaN along its last axis."""
    import dask.array as dsa
    widths = [(0, 0)] * (out.ndim - 1) + [(before, after)]
    return dsa.pad(out, widths, mode="constant", constant_values=np.nan)


def _eemd_dataarray(da, dim, others, out, n_modes, ensemble_size, noise_ratio, seed, empty,
                    method):
    """The result of the decomposition ``method`` of da from out (*others, component, dim)."""
    component = "component"
    name, title = method.name, method.title
    labels = ["input"] + [f"mode {i}" for i in range(1, n_modes + 1)] + ["residue"]
    coords = {cname: c.variable for cname, c in da.coords.items()}
    coords[component] = (component, np.arange(n_modes + 2, dtype=np.int32), {
        "long_name": f"{title} component: 0 {method.first}, 1 to {n_modes} the modes, "
                     f"{n_modes + 1} the residue"})
    coords["component_name"] = (component, np.array(labels, dtype=object),
                                {"long_name": f"{title} component name"})
    attrs = _clean_attrs(dict(da.attrs))
    attrs.update({
        f"{name}_ensemble_size": ensemble_size,
        f"{name}_noise_ratio": noise_ratio,
        f"{name}_seed": seed,
        f"{name}_seed_rule": ("the point at flat C-order position p over the dimensions other "
                              f"than {dim} uses RAN2 seed -(1 + ({name}_seed - 1 + p) mod "
                              "2147483562)"),
        "geomodes_version": __version__,
    })
    if empty.size:
        attrs["empty_time_steps"] = empty.astype(np.int32)
    result = xr.DataArray(out,
                          dims=(*others, component, dim), coords=coords, attrs=attrs,
                          name=da.name)
    result.name = da.name  # not the name of a dask array's graph
    # Time first, then the component as a level: the layout CDO reads.
    return result.transpose(dim, component, *others)


_ROTATED_TEXT = {
    "eofs": "rotated EOF patterns",
    "pcs": "rotated principal components",
    "explained_variance": "variance of each rotated mode (squared length of its loading)",
    "variance_fraction": "fraction of the total variance of each rotated mode",
    "eigenvalues": "eigenvalues of the modes that were rotated",
    "rotation": "rotation matrix: rotated loadings = unrotated loadings times it",
    "correlation": "correlation of the rotated principal components",
}


def rotated_dataarrays(rot, result):
    """rot (a RotatedEOFResult of numpy arrays) laid out as the DataArrays
    of the EOF result it rotates."""
    m = rot.n_modes
    mode = ("mode", np.arange(1, m + 1, dtype=np.int32),
            {"long_name": "rotated mode number, by decreasing explained variance"})
    unrotated = ("unrotated_mode", np.arange(1, m + 1, dtype=np.int32),
                 {"long_name": "mode number of the EOF analysis"})

    def named(values, dims, what, like=None):
        if like is not None:
            out = like.copy(data=values).assign_coords(mode=mode)
            out.attrs = {**like.attrs, "long_name": _ROTATED_TEXT[what]}
            return out
        coords = {d: c for d, c in (("mode", mode), ("unrotated_mode", unrotated)) if d in dims}
        if "other_mode" in dims:
            coords["other_mode"] = ("other_mode", mode[1], mode[2])
        return xr.DataArray(values, dims=dims, coords=coords,
                            attrs={"long_name": _ROTATED_TEXT[what], "units": "1"}
                            if what in ("rotation", "correlation", "variance_fraction")
                            else {"long_name": _ROTATED_TEXT[what]})

    units = result.eigenvalues.attrs.get("units")
    variance = {"units": units} if units else {}
    return dataclasses.replace(
        rot,
        eofs=named(rot.eofs, None, "eofs", like=result.eofs[:m]),
        pcs=named(rot.pcs, None, "pcs", like=result.pcs[:, :m]),
        explained_variance=named(rot.explained_variance, ("mode",),
                                 "explained_variance").assign_attrs(variance),
        variance_fraction=named(rot.variance_fraction, ("mode",), "variance_fraction"),
        eigenvalues=named(rot.eigenvalues, ("unrotated_mode",), "eigenvalues")
        .assign_attrs(variance),
        rotation=named(rot.rotation, ("unrotated_mode", "mode"), "rotation"),
        correlation=None if rot.correlation is None else
        named(rot.correlation, ("mode", "other_mode"), "correlation"))


def rotated_dataset(rot):
    """The CF-1.8 Dataset of a RotatedEOFResult (its :meth:`to_dataset`)."""
    if not isinstance(rot.pcs, xr.DataArray):
        # A numpy result: the default names of a numpy EOF result's dataset.
        source = _api.EOFResult(
            eofs=rot.eofs, pcs=rot.pcs, eigenvalues=rot.explained_variance,
            variance_fraction=rot.variance_fraction, north_error=rot.explained_variance,
            mean=rot.mean, sqrt_weights=rot.sqrt_weights, total_variance=rot.total_variance,
            n_eff=np.nan, ddof=rot.ddof, pc_scaling=rot.pc_scaling, attrs=rot.attrs)
        like = eof_dataset(source)
        source = dataclasses.replace(source, eofs=like["eofs"], pcs=like["pcs"],
                                     eigenvalues=like["eigenvalues"])
        rot = dataclasses.replace(rotated_dataarrays(rot, source),
                                  mean=like["mean"] if "mean" in like else None,
                                  sqrt_weights=like["sqrt_weights"])
    arrays = {v: getattr(rot, v) for v in ("eofs", "pcs", "explained_variance",
                                           "variance_fraction", "eigenvalues", "rotation",
                                           "correlation", "mean", "sqrt_weights")}
    ds = xr.Dataset({k: v for k, v in arrays.items() if v is not None})
    ds.attrs = dict(rot.attrs)
    ds.attrs.update({"title": f"{rot.method} rotation of {rot.n_modes} EOF modes"
                     + (f" ({ds.attrs['title']})" if "title" in ds.attrs else ""),
                     "rotation_method": rot.method,
                     "rotation_kaiser_normalization": int(rot.normalize),
                     "rotation_iterations": int(rot.iterations),
                     "ddof": int(rot.ddof), "total_variance": float(rot.total_variance),
                     "pc_scaling": rot.pc_scaling})
    if rot.power is not None:
        ds.attrs["rotation_power"] = float(rot.power)
    if rot.empty_steps.size:
        ds.attrs["empty_time_steps"] = rot.empty_steps.astype(np.int32)
    return ds


# ---- Extended EOFs -------------------------------------------------------------

def _lag_coordinate(da, dim, lags, step):
    """The lag coordinate: l * step time steps, or, when da's time
    coordinate is regular, that many of its spacing, in its units."""
    steps = np.arange(lags, dtype=np.int32) * step
    attrs = {"long_name": "lag of the pattern after the time of its PC"}
    if dim in da.coords and da.sizes[dim] >= 2:
        time = da[dim]
        values = time.values
        if values.dtype.kind in "Mmif":
            spacing = np.diff(values)
            if spacing[0] != spacing[0] * 0 and (spacing == spacing[0]).all():
                lag = steps * spacing[0]
                units = str(time.attrs.get("units", ""))
                if values.dtype.kind in "if" and " since " in units:
                    attrs["units"] = units.split(" since ")[0].strip()
                return xr.Variable("lag", lag, attrs)
    attrs["units"] = "1"
    attrs["long_name"] += ", in time steps"
    return xr.Variable("lag", steps, attrs)


def extended_eof(da, n_modes, *, lags, step=1, dim="time", weights="coslat", center=True,
                 correlation=False, ddof=1, pc_scaling="raw", threads=None):
    """Extended EOFs (Weare and Nasstrom 1982) of a DataArray along ``dim``.

    Parameters
    ----------
    da : xarray.DataArray
        The field, numpy- or Dask-backed; every dimension other than
        ``dim`` is space. A Dask-backed field runs through the EOF stages
        chunk by chunk, as :func:`eof` does.
    n_modes, lags, step, center, correlation, ddof, pc_scaling, threads
        As for :func:`geomodes.extended_eof`.
    dim : str
        The time (sample) dimension.
    weights : 'coslat', None or DataArray
        As for :func:`eof`.

    Returns
    -------
    geomodes.ExtendedEOFResult
        Of DataArrays: ``eofs`` (mode, lag, *space), ``pcs`` (dim, mode) on
        the first n - (lags - 1) * step coordinates of ``dim``,
        ``eigenvalues`` and ``variance_fraction`` (mode), ``mean`` and
        ``sqrt_weights`` (*space). The ``lag`` coordinate is in the time
        coordinate's units (a timedelta for datetimes) when that coordinate
        is regular, else in time steps; ``lag_steps`` always counts time
        steps.
    """
    from . import _extended
    da, space, w, weighting = _prepared(da, dim, weights, pc_scaling)
    options = dict(lags=lags, step=step, weights=w, center=center, correlation=correlation,
                   ddof=ddof, threads=threads)
    if da.chunks is not None:
        result = _extended.dask_extended_eof(da.data, dim, n_modes, **options)
    else:
        result = _extended.extended_eof(np.asarray(da.values), n_modes, **options)
    result = result._scaled(pc_scaling)

    name = str(da.name) if da.name is not None else "the field"
    title = da.attrs.get("long_name", name)
    k, left = result.n_modes, result.pcs.shape[0]
    mode = xr.Variable("mode", np.arange(1, k + 1, dtype=np.int32),
                       {"long_name": "mode number, by decreasing eigenvalue"})
    lag = _lag_coordinate(da, dim, result.lags, result.step)
    lag_steps = xr.Variable("lag", np.arange(result.lags, dtype=np.int32) * result.step,
                            {"long_name": "lag in time steps", "units": "1"})
    head = da.isel({dim: slice(0, left)})
    time_coords = {c: v.variable for c, v in head.coords.items() if v.dims == (dim,)}
    space_coords = {c: v.variable for c, v in da.coords.items()
                    if (v.dims and set(v.dims) <= set(space)) or not v.dims}
    attrs = _variable_attrs(title, _units(da), correlation, pc_scaling)
    attrs["eofs"] = {**attrs["eofs"], "long_name": f"extended EOF patterns of {title}"}

    def on_modes(values, what):
        return xr.DataArray(values, dims=("mode",), coords={"mode": mode}, attrs=attrs[what])

    def on_space(values, what):
        if values is None:
            return None
        return xr.DataArray(values, dims=tuple(space), coords=space_coords, attrs=attrs[what])

    return dataclasses.replace(
        result,
        eofs=xr.DataArray(result.eofs, dims=("mode", "lag", *space),
                          coords={"mode": mode, "lag": lag, "lag_steps": lag_steps,
                                  **space_coords}, attrs=attrs["eofs"]),
        pcs=xr.DataArray(result.pcs, dims=(dim, "mode"), coords={"mode": mode, **time_coords},
                         attrs=attrs["pcs"]),
        eigenvalues=on_modes(result.eigenvalues, "eigenvalues"),
        variance_fraction=on_modes(result.variance_fraction, "variance_fraction"),
        mean=on_space(result.mean, "mean"),
        sqrt_weights=on_space(result.sqrt_weights, "sqrt_weights"),
        attrs=_extended.extended_attrs(
            result, title=f"extended EOF analysis of {name}", weighting=weighting,
            center=f"mean over {dim} removed at each point" if center else "none",
            correlation=correlation,
            history=_history(f"xarray.extended_eof(n_modes={k}, lags={result.lags}, "
                             f"step={result.step}, dim={dim!r})")))


def extended_dataset(result):
    """The CF-1.8 Dataset of an ExtendedEOFResult (its :meth:`to_dataset`)."""
    names = ("eofs", "pcs", "eigenvalues", "variance_fraction", "mean", "sqrt_weights")
    arrays = {v: getattr(result, v) for v in names if getattr(result, v) is not None}
    if not isinstance(result.pcs, xr.DataArray):
        space = tuple(f"space_{i}" for i in range(result.eofs.ndim - 2))
        correlation = result.attrs.get("matrix", "").startswith("correlation")
        attrs = _variable_attrs("the field", None, correlation, result.pc_scaling)
        dims = {"eofs": ("mode", "lag") + space, "pcs": ("time", "mode"), "mean": space,
                "sqrt_weights": space}
        arrays = {v: xr.DataArray(a, dims=dims.get(v, ("mode",)), attrs=attrs[v])
                  for v, a in arrays.items()}
        arrays["eofs"] = arrays["eofs"].assign_coords(
            mode=("mode", np.arange(1, result.n_modes + 1, dtype=np.int32),
                  {"long_name": "mode number, by decreasing eigenvalue"}),
            lag=("lag", np.arange(result.lags, dtype=np.int32) * result.step,
                 {"long_name": "lag in time steps", "units": "1"}))
    ds = xr.Dataset(arrays)
    ds.attrs = dict(result.attrs)
    ds.attrs.update({"ddof": int(result.ddof), "total_variance": float(result.total_variance),
                     "pc_scaling": result.pc_scaling, "lags": int(result.lags),
                     "lag_step": int(result.step)})
    return ds


from ._hht import hilbert_spectrum_dataarray as hilbert_spectrum  # noqa: E402
from ._hht import significance_dataarray as significance  # noqa: E402
__all__ += ["hilbert_spectrum", "significance"]
# Multivariate EOFs and MCA of DataArrays live beside their numpy forms.
from ._mca import xarray_mca as mca  # noqa: E402
from ._multivariate import xarray_multivariate_eof as multivariate_eof  # noqa: E402

__all__ += ["mca", "multivariate_eof"]
def complex_eof(da, n_modes, *, dim="time", weights="coslat", padding="exp", decay=0.01,
                center=True, correlation=False, ddof=1, threads=None):
    """Complex (Hilbert) EOF analysis of a DataArray along ``dim``.

    Parameters
    ----------
    da : xarray.DataArray
        The field; every other dimension is space. A Dask-backed field takes
        the Dask path, in passes over its chunks of points (the same result
        to rounding; the same bits for any workers and threads).
    n_modes : int
        Number of modes.
    dim : str
        The time dimension.
    weights : 'coslat', None or DataArray
        As for :func:`eof`.
    padding, decay, center, correlation, ddof, threads
        As for :func:`geomodes.complex_eof`.

    Returns
    -------
    geomodes.ComplexEOFResult
        Of DataArrays: complex ``eofs`` (mode, *space) and ``pcs`` (dim,
        mode), ``eigenvalues``, ``variance_fraction`` (mode), ``mean`` and
        ``sqrt_weights`` (*space); ``amplitude``, ``phase``,
        ``pcs_amplitude`` and ``pcs_phase`` from them. netCDF holds no
        complex numbers: ``result.to_dataset()`` stores the real and
        imaginary parts (``eofs_real``, ``eofs_imag``, ``pcs_real``,
        ``pcs_imag``), which give the result back exactly, and the amplitude
        and phase (radians), which CDO and plotting read as they are.
    """
    from ._complex import dataarray_complex_eof
    return dataarray_complex_eof(da, n_modes, dim=dim, weights=weights, padding=padding,
                                 decay=decay, center=center, correlation=correlation,
                                 ddof=ddof, threads=threads)
