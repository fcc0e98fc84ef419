"""Reading netCDF fields as users have them (CF conventions).

Time is never decoded: an analysis needs no dates, and the time coordinate
goes to the results with its raw values, units and calendar. Missing values
and packing are applied as CF 1.8 section 8.1 says, on the raw values.
Several files are joined along the time dimension in time order.
"""
import glob
import os

import numpy as np
import xarray as xr

from .xarray import cell_measure_name, is_latitude, is_longitude

_PACKING = ("_FillValue", "missing_value", "valid_range", "valid_min", "valid_max",
            "scale_factor", "add_offset")
# The netCDF library's fill values, in force where a variable sets none.
_DEFAULT_FILL = {np.dtype("float32"): np.float32(9.9692099683868690e+36),
                 np.dtype("float64"): 9.9692099683868690e+36}
_CALENDAR_ALIASES = {"gregorian": "standard", "": "standard"}


def decode_variable(var):
    """var (an xarray.Variable of raw values) with missing values as NaN and
    packed values unpacked; var itself when there is nothing to do.

    Masked are _FillValue (or the netCDF default for floats), every
    missing_value and values outside valid_range / valid_min / valid_max,
    all compared in the packed units. Unpacked values take the type of
    scale_factor / add_offset; float data keep their type.
    """
    attrs = dict(var.attrs)
    found = {k: attrs.pop(k) for k in _PACKING if k in attrs}
    data = var.data
    raw = np.dtype(var.dtype)
    if "_FillValue" not in found and raw in _DEFAULT_FILL:
        found["_FillValue"] = _DEFAULT_FILL[raw]
    if not found or raw.kind not in "biuf":
        return var
    bad = None
    for value in np.atleast_1d(found.get("_FillValue", [])).tolist() + \
            np.atleast_1d(found.get("missing_value", [])).tolist():
        hit = np.isnan(data) if raw.kind == "f" and np.isnan(value) else data == value
        bad = hit if bad is None else bad | hit
    low, high = found.get("valid_min"), found.get("valid_max")
    if "valid_range" in found:
        low, high = np.atleast_1d(found["valid_range"])[:2]
    for limit, outside in ((low, np.less), (high, np.greater)):
        if limit is not None:
            hit = outside(data, limit)
            bad = hit if bad is None else bad | hit
    scale, offset = found.get("scale_factor"), found.get("add_offset")
    dtype = _unpacked_type(raw, [a for a in (scale, offset) if a is not None], bad is not None)
    out = data.astype(dtype) if dtype != raw else data
    if scale is not None:
        out = out * np.asarray(scale, dtype)
    if offset is not None:
        out = out + np.asarray(offset, dtype)
    if isinstance(bad, np.ndarray) and not bad.any():
        bad = None
    if bad is not None:
        out = np.where(bad, np.array(np.nan, dtype), out)
    return xr.Variable(var.dims, out, attrs)


def _unpacked_type(raw, packing, masked):
    if packing:
        kinds = np.result_type(*[np.asarray(a).dtype for a in packing])
        dtype = kinds if kinds.kind == "f" else np.dtype(np.float64)
        return np.result_type(dtype, raw) if raw.kind == "f" else dtype
    if raw.kind == "f" or not masked:
        return raw
    return np.dtype(np.float32) if raw.itemsize <= 2 else np.dtype(np.float64)


def decode(ds):
    """ds with every variable decoded by :func:`decode_variable`."""
    changed = {}
    for name, var in ds.variables.items():
        new = decode_variable(var)
        if new is not var:
            changed[name] = new
    coords = {k: v for k, v in changed.items() if k in ds.coords}
    data = {k: v for k, v in changed.items() if k not in ds.coords}
    return ds.assign_coords(coords).assign(data)


def open_file(path, lazy=False):
    """One netCDF file, raw values decoded by :func:`decode`, times left as
    numbers; loaded, or dask-backed when lazy: in the chunks lazy(dataset)
    gives when it is a function, else one chunk a variable."""
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such file")
    if os.path.isdir(path):
        raise IsADirectoryError(f"{path} is a folder, not a netCDF file")
    options = dict(decode_times=False, decode_timedelta=False, mask_and_scale=False)
    try:
        if lazy:
            ds = xr.open_dataset(path, **options)
            # Each block reads only its own part of the file.
            ds = ds.chunk(lazy(ds) if callable(lazy) else {})
        else:
            with xr.open_dataset(path, **options) as ds:
                ds = ds.load()
    except (OSError, ValueError, RuntimeError) as err:
        raise ValueError(f"{path} is not a netCDF file that can be read "
                         f"({' '.join(str(err).split()) or type(err).__name__})") from None
    return decode(ds)


def expand(pattern):
    """The files of pattern: the path itself, or the sorted matches of a glob."""
    if os.path.exists(pattern) or not glob.has_magic(pattern):
        return [pattern]
    paths = sorted(glob.glob(pattern))
    if not paths:
        raise FileNotFoundError(f"no file matches {pattern} (quote a pattern so that "
                                "geomodes, not the shell, expands it)")
    return paths


def open_input(pattern, dim="time", lazy=False):
    """The dataset of a path or glob; several files joined along dim."""
    paths = expand(pattern)
    datasets = [open_file(p, lazy) for p in paths]
    if len(datasets) == 1:
        return datasets[0]
    return join(datasets, paths, dim)


def _calendar(var):
    calendar = str(var.attrs.get("calendar", "standard")).strip().lower()
    return _CALENDAR_ALIASES.get(calendar, calendar)


def join(datasets, paths, dim="time"):
    """datasets joined along dim in time order.

    Times in other units than the earliest file's are decoded with cftime
    (to order and check them) and re-encoded in its units. Mixed calendars
    and overlapping or repeated times raise ValueError.
    """
    for ds, path in zip(datasets, paths):
        if dim not in ds.dims:
            raise ValueError(f"{path} has no dimension {dim!r} to join the files along")
    if not all(dim in ds.variables for ds in datasets):
        # No times to order by: the files' order it is.
        return _concat(datasets, paths, dim)
    times = [ds[dim] for ds in datasets]
    calendars = [_calendar(t) for t in times]
    if len(set(calendars)) > 1:
        which = ", ".join(f"{os.path.basename(p)}: {c}" for p, c in zip(paths, calendars))
        raise ValueError(f"the files' calendars differ ({which}); join only files of one "
                         "calendar")
    units = [str(t.attrs.get("units", "")) for t in times]
    if len(set(units)) > 1:
        datasets = _in_common_units(datasets, paths, dim, units, calendars[0])
    order = sorted(range(len(datasets)), key=lambda i: _first(datasets[i][dim].values))
    datasets = [datasets[i] for i in order]
    paths = [paths[i] for i in order]
    for ds, path in zip(datasets, paths):
        steps = np.diff(np.asarray(ds[dim].values, np.float64))
        if (steps <= 0).any():
            raise ValueError(f"{path}: the times along {dim!r} do not increase")
    for (a, pa), (b, pb) in zip(zip(datasets, paths), zip(datasets[1:], paths[1:])):
        end, start = a[dim].values[-1], b[dim].values[0]
        if not end < start:
            raise ValueError(f"the times of {pa} and {pb} overlap or repeat ({pa} ends at "
                             f"{end}, {pb} starts at {start} {units[0]}): give each time step "
                             "in one file only")
    return _concat(datasets, paths, dim)


def _first(values):
    return values[0] if len(values) else np.inf


def _in_common_units(datasets, paths, dim, units, calendar):
    """The datasets with times (and their bounds) in the earliest file's units."""
    import cftime

    try:
        starts = [cftime.num2date(ds[dim].values[:1], u, calendar)
                  for ds, u in zip(datasets, units)]
    except (ValueError, TypeError) as err:
        raise ValueError(f"the files' time units differ ({', '.join(sorted(set(units)))}) "
                         f"and cannot be converted into each other: {err}") from None
    first = min(range(len(datasets)), key=lambda i: starts[i][0] if len(starts[i]) else 0)
    target = units[first]
    out = []
    for ds, u in zip(datasets, units):
        if u != target:
            names = [dim] + [n for n in [ds[dim].attrs.get("bounds")] if n in ds.variables]
            ds = ds.assign({n: _reencoded(ds[n].variable, u, target, calendar, ds[dim].dtype)
                            for n in names})
        out.append(ds)
    return out


def _reencoded(var, units, target, calendar, dtype):
    import cftime

    values = cftime.date2num(cftime.num2date(np.asarray(var.values), units, calendar),
                             target, calendar)
    values = np.asarray(values, np.float64)
    if np.dtype(dtype).kind in "iu" and np.array_equal(values, np.round(values)):
        values = values.astype(dtype)
    attrs = dict(var.attrs, units=target)
    return xr.Variable(var.dims, values, attrs)


def _concat(datasets, paths, dim):
    try:
        return xr.concat(datasets, dim, data_vars="minimal", coords="minimal",
                         compat="override", join="exact", combine_attrs="override")
    except ValueError as err:
        raise ValueError(f"the files {paths[0]} ... {paths[-1]} cannot be joined along "
                         f"{dim!r}: {' '.join(str(err).split())}") from None


def select(ds, sel=(), isel=()):
    """ds with --sel (name, value, None) / (name, low, high) and --isel
    (name, index) applied in turn.

    A value picks the nearest coordinate value within half a grid step. A
    range is inclusive, in either order of the coordinate; on a longitude it
    goes eastwards from low to high, across 0/360 or -180/180 when needed.
    """
    for name, index in isel:
        if name not in ds.dims:
            raise ValueError(f"--isel {name}={index}: no dimension {name!r} "
                             f"(dimensions: {', '.join(map(str, ds.dims))})")
        size = ds.sizes[name]
        if not -size <= index < size:
            raise ValueError(f"--isel {name}={index}: {name} has {size} indices, 0 to {size - 1}")
        ds = ds.isel({name: index})
    for name, low, high in sel:
        coord = _selection_coordinate(ds, name)
        values = np.asarray(coord.values, np.float64)
        if high is None:
            where = _nearest(values, low, name, coord)
        else:
            where = _in_range(values, low, high, name, coord)
        ds = ds.isel({coord.dims[0]: where})
    return ds


def _selection_coordinate(ds, name):
    if name not in ds.variables:
        raise ValueError(f"--sel {name}: no coordinate {name!r} "
                         f"(dimensions: {', '.join(map(str, ds.dims))})")
    coord = ds[name]
    if coord.ndim != 1 or coord.dtype.kind not in "biuf":
        raise ValueError(f"--sel {name}: {name!r} is not a 1-D numeric coordinate; "
                         "select by index with --isel DIM=I")
    return coord


def _described(values, coord):
    units = coord.attrs.get("units")
    return f"{np.nanmin(values):g} to {np.nanmax(values):g}" + (f" {units}" if units else "")


def _nearest(values, value, name, coord):
    distance = values - value
    if is_longitude(coord):
        distance = (distance + 180.0) % 360.0 - 180.0
    i = int(np.nanargmin(np.abs(distance)))
    if values.size > 1:
        side = i + 1 if (distance[i] < 0) == (values[-1] > values[0]) else i - 1
        if not 0 <= side < values.size:
            side = 2 * i - side
        half = abs(values[side] - values[i]) / 2
    else:
        half = 0.0
    if abs(distance[i]) > half * (1 + 1e-6) + 1e-9 * max(1.0, abs(value)):
        raise ValueError(f"--sel {name}={value:g}: no {name} within half a grid step; the "
                         f"nearest is {values[i]:g}, and {name} runs from "
                         f"{_described(values, coord)}")
    return i


def _in_range(values, low, high, name, coord):
    slack = 1e-6 * max(1.0, np.nanmax(np.abs(values)))
    if is_longitude(coord):
        width = (high - low) % 360.0
        if width == 0 and high != low:
            width = 360.0
        east = (values - low) % 360.0
        east = np.where(east > 360.0 - slack, 0.0, east)
        where = np.flatnonzero(east <= width + slack)
        if (np.diff(where) != 1).any():
            where = where[np.argsort(east[where], kind="stable")]
    else:
        low, high = min(low, high), max(low, high)
        where = np.flatnonzero((values >= low - slack) & (values <= high + slack))
    if where.size == 0:
        raise ValueError(f"--sel {name}={low:g}:{high:g} selects nothing: {name} runs from "
                         f"{_described(values, coord)}")
    return where


def promote_coordinates(ds, name, dim="time"):
    """ds with the variables that give variable name its weights as
    coordinates: its cell_measures area, and latitudes and longitudes lying
    on its other dimensions (xarray sets only those named in
    ``coordinates`` or named as their dimension)."""
    var = ds[name]
    space = set(var.dims) - {dim}
    promote = []
    measure = cell_measure_name(var)
    if measure in ds.data_vars and set(ds[measure].dims) <= space:
        promote.append(measure)
    for other, v in ds.data_vars.items():
        if other != name and set(v.dims) <= space and v.ndim <= 2 \
                and (is_latitude(v) or is_longitude(v)):
            promote.append(other)
    return ds.set_coords(promote) if promote else ds

