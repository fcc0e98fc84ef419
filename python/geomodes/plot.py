"""Figures of EOF and EEMD result files (matplotlib, no display needed).

- :func:`eof_figure`: maps of the leading patterns of a ``geomodes eof`` file
  (diverging colours centred on zero; titles with the variance fraction and
  its North error) and the PC series beneath.
- :func:`pattern_series_figure`: the same from a pattern file and a separate
  series file whose axes are known by position only.
- :func:`eemd_figure`: the components of one point of a ``geomodes eemd`` file.
"""
import numpy as np
from matplotlib.figure import Figure

from .xarray import find_latitude

__all__ = ["eof_figure", "pattern_series_figure", "eemd_figure", "figure_for"]

MAX_MAPS = 4
_LON_UNITS = {"degrees_east", "degree_east", "degree_e", "degrees_e", "degreee", "degreese"}


def _axis_label(coord, fallback):
    if coord is None:
        return fallback
    name = coord.attrs.get("long_name", coord.name)
    units = coord.attrs.get("units")
    return f"{name} ({units})" if units else str(name)


def _symmetric_limit(fields):
    finite = np.abs(fields[np.isfinite(fields)])
    top = float(finite.max()) if finite.size else 1.0
    return top if top > 0 else 1.0


def _draw_maps(fig, grid, maps, x, y, titles, xlabel, ylabel):
    """One map per entry of maps (k, ny, nx) on the first row(s) of grid."""
    columns = min(len(maps), 2)
    for k, field in enumerate(maps):
        ax = fig.add_subplot(grid[k // columns, k % columns])
        limit = _symmetric_limit(field)
        mesh = ax.pcolormesh(x, y, np.ma.masked_invalid(field), cmap="RdBu_r",
                             vmin=-limit, vmax=limit, shading="auto")
        ax.set_title(titles[k], fontsize=10)
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        fig.colorbar(mesh, ax=ax, shrink=0.85)


def _layout(n_maps):
    rows = (n_maps + 1) // 2
    fig = Figure(figsize=(11, 3.2 * rows + 1.3 * n_maps + 0.5), layout="constrained")
    grid = fig.add_gridspec(rows + 1, min(n_maps, 2),
                            height_ratios=[3.2] * rows + [1.3 * n_maps + 0.5])
    return fig, grid, rows


def _draw_series(fig, grid_cell, t, series, labels, xlabel):
    """One panel per series, stacked, sharing the time axis."""
    axes = grid_cell.subgridspec(len(series), 1, hspace=0).subplots(sharex=True)
    for ax, s, label in zip(np.atleast_1d(axes), series, labels):
        ax.plot(t, s, linewidth=1.2)
        if np.nanmin(s) < 0 < np.nanmax(s):
            ax.axhline(0, color="0.6", linewidth=0.6)
        ax.set_ylabel(label, fontsize=9)
    np.atleast_1d(axes)[-1].set_xlabel(xlabel)


def _space_xy(da, dims):
    """x and y values and labels for the last two space dimensions."""
    ydim, xdim = dims[-2], dims[-1]
    xc = da.coords[xdim] if xdim in da.coords else None
    yc = da.coords[ydim] if ydim in da.coords else None
    x = xc.values if xc is not None else np.arange(da.sizes[xdim])
    y = yc.values if yc is not None else np.arange(da.sizes[ydim])
    return x, y, _axis_label(xc, f"longitude ({xdim})"), _axis_label(yc, f"latitude ({ydim})")


def eof_figure(ds, n_maps=MAX_MAPS):
    """Figure of a Dataset from :func:`geomodes.xarray.eof`."""
    eofs, pcs = ds["eofs"], ds["pcs"]
    n = min(n_maps, eofs.sizes["mode"])
    space = [d for d in eofs.dims if d != "mode"]
    fractions = ds["variance_fraction"].values
    total = float(ds.attrs.get("total_variance", np.nan))
    errors = ds["north_error"].values / total if np.isfinite(total) and total > 0 else None
    titles = []
    for k in range(n):
        text = f"EOF {k + 1}: {100 * fractions[k]:.1f} %"
        if errors is not None:
            text += f" ± {100 * errors[k]:.1f} % (North)"
        titles.append(text)
    fig, grid, rows = _layout(n)
    if len(space) >= 2:
        extra = {d: 0 for d in space[:-2]}
        maps = eofs.isel(mode=slice(0, n), **extra).transpose("mode", *space[-2:])
        x, y, xlabel, ylabel = _space_xy(maps, space)
        _draw_maps(fig, grid, maps.values, x, y, titles, xlabel, ylabel)
    else:
        for k in range(n):
            ax = fig.add_subplot(grid[k // 2, k % 2])
            ax.plot(eofs[space[0]].values if space[0] in eofs.coords else
                    np.arange(eofs.sizes[space[0]]), eofs.isel(mode=k).values)
            ax.set_title(titles[k], fontsize=10)
            ax.set_xlabel(space[0])
    tdim = [d for d in pcs.dims if d != "mode"][0]
    t = pcs[tdim].values if tdim in pcs.coords else np.arange(pcs.sizes[tdim])
    _draw_series(fig, grid[rows, :], t, pcs.isel(mode=slice(0, n)).transpose("mode", tdim).values,
                 [f"PC {k + 1}" for k in range(n)], _axis_label(pcs.coords.get(tdim), tdim))
    return fig


def _variables_of_rank(ds, rank):
    return [v for v in ds.data_vars.values() if v.ndim == rank and v.dtype.kind == "f"]


def pattern_series_figure(patterns_ds, series_ds, n_maps=MAX_MAPS):
    """Figure from a pattern file and a series file, axes taken by position.

    The pattern variable is the first 3-D variable of patterns_ds, its axes
    (mode, latitude, longitude); the series variable the first 2-D variable
    of series_ds, its axes (time, mode). Coordinate names and labels are not
    trusted. A 1-D variable named 'vari' along the mode axis, if present,
    gives the percent of variance in the titles.
    """
    cubes, tables = _variables_of_rank(patterns_ds, 3), _variables_of_rank(series_ds, 2)
    if not cubes:
        raise ValueError("the pattern file has no 3-D (mode, latitude, longitude) variable")
    if not tables:
        raise ValueError("the series file has no 2-D (time, mode) variable")
    cube, table = cubes[0], tables[0]
    mode_dim, lat_dim, lon_dim = cube.dims
    n = min(n_maps, cube.shape[0], table.shape[1])

    def axis_values(da, dim):
        return da[dim].values if dim in da.coords else np.arange(da.sizes[dim])

    lon, lat = axis_values(cube, lon_dim), axis_values(cube, lat_dim)
    percent = None
    vari = patterns_ds.get("vari")
    if vari is not None and vari.dims == (mode_dim,):
        percent = vari.values
    titles = [f"EOF {k + 1}" + (f": {percent[k]:.1f} % of the variance"
                                if percent is not None else "") for k in range(n)]
    fig, grid, rows = _layout(n)
    _draw_maps(fig, grid, cube.values[:n], lon, lat, titles, "longitude", "latitude")
    time_dim = table.dims[0]
    t = axis_values(table, time_dim)
    _draw_series(fig, grid[rows, :], t, table.values[:, :n].T,
                 [f"PC {k + 1}" for k in range(n)], "time step")
    return fig


def _find_longitude(da):
    for c in da.coords.values():
        units = str(c.attrs.get("units", "")).strip().lower()
        if units in _LON_UNITS or c.attrs.get("standard_name") == "longitude":
            return c
    for c in da.coords.values():
        if str(c.name).lower() in ("lon", "longitude", "nav_lon", "lons", "xlon"):
            return c
    return None


def _eemd_point(da, dim, point):
    """Index (dict over da's space dimensions) of the point to show."""
    space = [d for d in da.dims if d not in ("component", dim)]
    if not space:
        return {}
    if point is not None:
        lat, lon = find_latitude(da, space), _find_longitude(da)
        if lat is None or lon is None:
            raise ValueError("--point needs latitude and longitude coordinates in the file")
        lat_b, lon_b = np.broadcast_arrays(*[
            c.broadcast_like(da.isel(component=0, **{dim: 0})).transpose(*space).values
            for c in (lat, lon)])
        dlon = (lon_b - point[1] + 180.0) % 360.0 - 180.0
        distance = (lat_b - point[0]) ** 2 + (dlon * np.cos(np.deg2rad(point[0]))) ** 2
        flat = int(np.nanargmin(distance))
    else:
        finite = np.isfinite(da.isel(component=0).transpose(dim, *space).values).all(axis=0)
        if not finite.any():
            raise ValueError("every point of the file is NaN")
        flat = int(np.argmax(finite))
    index = np.unravel_index(flat, [da.sizes[d] for d in space])
    return {d: int(i) for d, i in zip(space, index)}


def eemd_figure(da, point=None):
    """Figure of the components of one point of a :func:`geomodes.xarray.eemd` result."""
    dim = [d for d in da.dims if d != "component"][-1]
    tdims = [d for d in da.dims if d != "component"]
    if "time" in tdims:
        dim = "time"
    index = _eemd_point(da, dim, point)
    series = da.isel(**index).transpose("component", dim)
    if "component_name" in da.coords:
        names = [str(c) for c in da["component_name"].values]
    elif "names" in da["component"].attrs:
        names = str(da["component"].attrs["names"]).split(", ")
    else:
        names = [f"component {c}" for c in da["component"].values]
    count = series.sizes["component"]
    fig = Figure(figsize=(10, 1.4 * count + 1), layout="constrained")
    axes = fig.subplots(count, 1, sharex=True)
    t = series[dim].values if dim in series.coords else np.arange(series.sizes[dim])
    for ax, values, name in zip(np.atleast_1d(axes), series.values, names):
        ax.plot(t, values, linewidth=1.0)
        ax.set_ylabel(str(name), fontsize=8)
    where = ", ".join(f"{d}={da[d].values[i]}" if d in da.coords else f"{d}={i}"
                      for d, i in index.items())
    fig.suptitle(f"EEMD of {da.name}" + (f" at {where}" if where else ""))
    np.atleast_1d(axes)[-1].set_xlabel(_axis_label(da.coords.get(dim), dim))
    return fig


def figure_for(ds, series=None, point=None):
    """The figure of a result file: EOF, EEMD, or patterns plus a series file."""
    if "eofs" in ds.data_vars and "pcs" in ds.data_vars:
        return eof_figure(ds)
    if series is not None:
        return pattern_series_figure(ds, series)
    eemd_vars = [v for v in ds.data_vars.values() if "component" in v.dims]
    if eemd_vars:
        return eemd_figure(eemd_vars[0], point)
    raise ValueError("the file holds neither an EOF result (eofs, pcs) nor an EEMD result "
                     "(a variable with a component dimension); for a pattern file, give "
                     "the series file too")
