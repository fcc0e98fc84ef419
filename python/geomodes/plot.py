"""Figures of EOF and EEMD result files (matplotlib, no display needed).

- :func:`eof_figure`: maps of the leading patterns of a ``geomodes eof`` file
  (diverging colours centred on zero; titles with the variance fraction and
  its North error) and the PC series beneath.
- :func:`pattern_series_figure`: the same from a pattern file and a separate
  series file whose axes are known by position only.
- :func:`eemd_figure`: the components of one point of a ``geomodes eemd`` (or ``ceemdan``)
  file, each mode labelled with its mean period.
- :func:`complex_figure`: a ``geomodes ceof`` file: the amplitude and phase
  maps of the leading modes (the phase on the cyclic 'twilight' map) and
  the real part and amplitude of their PCs.
- :func:`fill_figure`: a ``geomodes fill`` file: the validation error
  against the number of modes, and one time step before and after filling.
- :func:`extended_figure`: a ``geomodes eeof`` file: a row of lag panels
  (one map per lag, on common colours) for each leading mode, and the PCs.
- :func:`hilbert_figure` and :func:`significance_figure`: the Hilbert
  spectrum and the significance diagram of one point's modes.

Fields on latitude and longitude are drawn as maps (cartopy, PlateCarree,
coastlines from the GSHHS coarse shapes shipped with cartopy's data, so
nothing is downloaded); missing points are grey.
"""
import logging
import re

import numpy as np
from matplotlib.colors import ListedColormap
from matplotlib.figure import Figure
from matplotlib.ticker import MaxNLocator

from . import _api
from .xarray import find_latitude, find_longitude

__all__ = ["eof_figure", "pattern_series_figure", "eemd_figure", "fill_figure", "figure_for",
           "hilbert_figure", "significance_figure", "complex_figure", "extended_figure"]

MAX_MAPS = 4
MISSING_GREY = "0.75"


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


def _is_cyclic(lon):
    """Whether the 1-D longitudes are evenly spaced and cover 360 degrees."""
    if lon.ndim != 1 or lon.size < 3:
        return False
    step = np.diff(lon)
    return bool(np.allclose(step, step[0], rtol=1e-4, atol=0)
                and abs(abs(step[0]) * lon.size - 360.0) < 1e-3 * abs(step[0]))


def _draw_field(ax, x, y, field, style=None, **where):
    """The field on ax, centred on zero, missing points grey; the mesh.

    The grey is a layer of its own beneath the mesh rather than the
    colormap's bad colour: cartopy masks the cells of a mesh that wrap
    around the map, and a bad colour that is not transparent would paint
    them over.
    """
    data = np.ma.masked_invalid(field)
    if np.ma.getmaskarray(data).any():
        missing = np.ma.masked_array(np.zeros(data.shape), mask=~np.ma.getmaskarray(data))
        ax.pcolormesh(x, y, missing, cmap=ListedColormap([MISSING_GREY]), shading="auto",
                      **where)
    if style is not None:
        # (colormap, lower, upper): a sequential or cyclic field.
        cmap, low, high = style
        return ax.pcolormesh(x, y, data, cmap=cmap, vmin=low, vmax=high, shading="auto", **where)
    limit = _symmetric_limit(field)
    return ax.pcolormesh(x, y, data, cmap="RdBu_r", vmin=-limit, vmax=limit, shading="auto",
                         **where)


def _coastlines():
    """The GSHHS coarse coastlines, read now.

    Scale c level 1 is the only one in cartopy's data package: any other
    scale, or ax.coastlines(), would download. Reading the shapes warns
    through the shapefile logger about a few rings drawn the other way
    round, harmless for lines; they are read here, where that is silenced,
    and cartopy keeps them for the drawing.
    """
    import cartopy.feature as cfeature

    feature = cfeature.GSHHSFeature(scale="c", levels=[1])
    logger = logging.getLogger("shapefile")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        next(iter(feature.geometries()), None)
    finally:
        logger.setLevel(level)
    return feature


def _draw_map(fig, cell, field, lon, lat, style=None):
    """A cartopy map of field (ny, nx) on 1-D or 2-D (ny, nx) lon and lat."""
    import cartopy.crs as ccrs
    from cartopy.util import add_cyclic_point

    # Jumps of 360 along a row (a grid across the date line) would stretch
    # cells over the whole map.
    lon = np.unwrap(np.asarray(lon, np.float64), period=360.0, axis=-1)
    middle = 0.5 * (np.nanmin(lon) + np.nanmax(lon))
    ax = fig.add_subplot(cell, projection=ccrs.PlateCarree(central_longitude=middle))
    if lat.ndim == 1 and _is_cyclic(lon):
        field, lon = add_cyclic_point(field, coord=lon)
    mesh = _draw_field(ax, lon, lat, field, style, transform=ccrs.PlateCarree())
    ax.add_feature(_coastlines(), linewidth=0.5)
    grid = ax.gridlines(draw_labels=True, linewidth=0.3, color="0.4", alpha=0.6)
    grid.top_labels = grid.right_labels = False
    grid.xlabel_style = grid.ylabel_style = {"size": 7}
    return ax, mesh


def _draw_maps(fig, grid, maps, places, titles, xlabel, ylabel, styles=None):
    """One map per entry of maps (k, ny, nx) on the first row(s) of grid:
    a cartopy map for geographic places, else plain axes with the labels;
    each in its style of _draw_field (styles, default centred on zero)."""
    columns = min(len(maps), 2)
    for k, field in enumerate(maps):
        cell = grid[k // columns, k % columns]
        style = None if styles is None else styles[k]
        if places.geographic:
            ax, mesh = _draw_map(fig, cell, field, places.x, places.y, style)
        else:
            ax = fig.add_subplot(cell)
            mesh = _draw_field(ax, places.x, places.y, field, style)
            ax.set_xlabel(xlabel)
            ax.set_ylabel(ylabel)
        ax.set_title(titles[k], fontsize=10)
        fig.colorbar(mesh, ax=ax, shrink=0.85)


class _Places:
    """Where a field's cells are: x and y, and whether they are longitude
    and latitude."""

    def __init__(self, x, y, geographic):
        self.x, self.y, self.geographic = np.asarray(x), np.asarray(y), geographic


def _plausible_latitude(lat):
    finite = lat[np.isfinite(lat)]
    return finite.size > 0 and np.abs(finite).max() <= 90.5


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


def _space_places(da, dims):
    """_Places and axis labels for the last two space dimensions of da.

    A map where da has latitude and longitude on them: 1-D along y and x
    (a regular grid), or both 2-D on (y, x) (a curvilinear grid). Otherwise
    the plain axis values.
    """
    ydim, xdim = dims[-2], dims[-1]
    lat, lon = find_latitude(da, dims[-2:]), find_longitude(da, dims[-2:])
    if lat is not None and lon is not None:
        if lat.dims == (ydim,) and lon.dims == (xdim,):
            lon_v, lat_v = lon.values, lat.values
        elif set(lat.dims) == set(lon.dims) == {ydim, xdim}:
            lon_v, lat_v = lon.transpose(ydim, xdim).values, lat.transpose(ydim, xdim).values
        else:
            lon_v = lat_v = None
        if lat_v is not None and _plausible_latitude(lat_v) and np.isfinite(lon_v).all():
            return _Places(lon_v, lat_v, True), None, None
    xc = da.coords[xdim] if xdim in da.coords else None
    yc = da.coords[ydim] if ydim in da.coords else None
    x = xc.values if xc is not None else np.arange(da.sizes[xdim])
    y = yc.values if yc is not None else np.arange(da.sizes[ydim])
    return (_Places(x, y, False), _axis_label(xc, f"longitude ({xdim})"),
            _axis_label(yc, f"latitude ({ydim})"))


def eof_figure(ds, n_maps=MAX_MAPS):
    """Figure of a Dataset from :func:`geomodes.xarray.eof`."""
    eofs, pcs = ds["eofs"], ds["pcs"]
    n = min(n_maps, eofs.sizes["mode"])
    space = [d for d in eofs.dims if d != "mode"]
    fractions = ds["variance_fraction"].values
    total = float(ds.attrs.get("total_variance", np.nan))
    errors = ds["north_error"].values / total \
        if "north_error" in ds and np.isfinite(total) and total > 0 else None
    # A rotated result: its modes are named by their method.
    name = {"varimax": "Varimax", "promax": "Promax"}.get(ds.attrs.get("rotation_method"), "EOF")
    titles = []
    for k in range(n):
        text = f"{name} {k + 1}: {100 * fractions[k]:.1f} %"
        if errors is not None:
            text += f" ± {100 * errors[k]:.1f} % (North)"
        titles.append(text)
    fig, grid, rows = _layout(n)
    if len(space) >= 2:
        extra = {d: 0 for d in space[:-2]}
        maps = eofs.isel(mode=slice(0, n), **extra).transpose("mode", *space[-2:])
        places, xlabel, ylabel = _space_places(maps, space[-2:])
        _draw_maps(fig, grid, maps.values, places, titles, xlabel, ylabel)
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
    geographic = (lon_dim in cube.coords and lat_dim in cube.coords and lon.ndim == lat.ndim == 1
                  and _plausible_latitude(lat) and np.isfinite(lon).all())
    _draw_maps(fig, grid, cube.values[:n], _Places(lon, lat, geographic), titles,
               "longitude", "latitude")
    time_dim = table.dims[0]
    t = axis_values(table, time_dim)
    _draw_series(fig, grid[rows, :], t, table.values[:, :n].T,
                 [f"PC {k + 1}" for k in range(n)], "time step")
    return fig


def _eemd_point(da, dim, point):
    """Index (dict over da's space dimensions) of the point to show."""
    space = [d for d in da.dims if d not in ("component", dim)]
    if not space:
        return {}
    if point is not None:
        lat, lon = find_latitude(da, space), find_longitude(da, space)
        if lat is None or lon is None:
            raise ValueError("--point needs latitude and longitude coordinates in the file")
        lat_b, lon_b = np.broadcast_arrays(*[
            c.broadcast_like(da.isel(component=0, **{dim: 0})).transpose(*space).values
            for c in (lat, lon)])
        dlon = (lon_b - point[1] + 180.0) % 360.0 - 180.0
        distance = (lat_b - point[0]) ** 2 + (dlon * np.cos(np.deg2rad(point[0]))) ** 2
        flat = int(np.nanargmin(distance))
    else:
        # Steps with no value at the record's ends are NaN at every point:
        # the first point with the most values.
        finite = np.isfinite(da.isel(component=0).transpose(dim, *space).values).sum(axis=0)
        if not finite.any():
            raise ValueError("every point of the file is NaN")
        flat = int(np.argmax(finite))
    index = np.unravel_index(flat, [da.sizes[d] for d in space])
    return {d: int(i) for d, i in zip(space, index)}


def _record_length(coord, n):
    """(length, unit) of a record of n samples along coord (None: no
    coordinate): n times the mean step, in the coordinate's units."""
    if coord is not None and n >= 2:
        t = coord.values
        if np.issubdtype(t.dtype, np.datetime64):
            span, unit = (t[-1] - t[0]) / np.timedelta64(1, "D"), "days"
        elif np.issubdtype(t.dtype, np.number):
            units = str(coord.attrs.get("units", "")).strip()
            span, unit = float(t[-1] - t[0]), re.split(r"\s+since\s", units, flags=re.I)[0]
        else:
            span = np.nan
        if np.isfinite(span) and span != 0:
            return abs(span) * n / (n - 1), unit
    return float(n), "samples"


def _period_text(period, unit):
    if np.isinf(period):
        return "no maximum"
    if not np.isfinite(period):
        return ""
    number = f"{period:.0f}" if period >= 100 else f"{period:.3g}"
    return f"period ≈ {number} {unit}".rstrip()


def _mean_period_labels(series, dim):
    """For each mode of series (component, dim): its mean period as text.

    The record is the span of samples with a value (steps with none at the
    ends are NaN); the components are the input, the modes, the residue.
    """
    values = series.values
    finite = np.flatnonzero(np.isfinite(values).all(axis=0))
    texts = [""] * values.shape[0]
    if values.shape[0] < 3 or finite.size < 2:
        return texts
    first, last = finite[0], finite[-1] + 1
    coord = series.coords[dim].isel({dim: slice(first, last)}) if dim in series.coords else None
    length, unit = _record_length(coord, last - first)
    periods = _api.mean_period(values[1:-1, first:last], length)
    texts[1:-1] = [_period_text(p, unit) for p in periods]
    return texts


def eemd_figure(da, point=None):
    """Figure of the components of one point of a :func:`geomodes.xarray.eemd` result.

    Each mode is labelled with its mean period: the record length over the
    mode's number of maxima, in the units of the time coordinate (samples
    without one).
    """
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
    periods = _mean_period_labels(series, dim)
    count = series.sizes["component"]
    fig = Figure(figsize=(10, 1.4 * count + 1), layout="constrained")
    axes = fig.subplots(count, 1, sharex=True)
    t = series[dim].values if dim in series.coords else np.arange(series.sizes[dim])
    for ax, values, name, period in zip(np.atleast_1d(axes), series.values, names, periods):
        ax.plot(t, values, linewidth=1.0)
        ax.set_ylabel(f"{name}\n{period}" if period else str(name), fontsize=8)
    where = ", ".join(f"{d}={da[d].values[i]}" if d in da.coords else f"{d}={i}"
                      for d, i in index.items())
    method = "CEEMDAN" if "ceemdan_ensemble_size" in da.attrs else "EEMD"
    fig.suptitle(f"{method} of {da.name}" + (f" at {where}" if where else ""))
    np.atleast_1d(axes)[-1].set_xlabel(_axis_label(da.coords.get(dim), dim))
    return fig


def fill_figure(ds):
    """Figure of a ``geomodes fill`` file: the validation error against the
    number of modes, k* marked, and the time step with the most filled
    entries before and after filling, on common colours."""
    mask = ds["gap_mask"]
    field = next(v for v in ds.data_vars.values()
                 if v.dims == mask.dims and v.dtype.kind == "f")
    tdim, space = mask.dims[0], mask.dims[1:]
    filled_count = mask.sum(space).values
    step = int(np.argmax(filled_count))
    after = field.isel({tdim: step}, **{d: 0 for d in space[:-2]})
    before = after.where(mask.isel({tdim: step}, **{d: 0 for d in space[:-2]}) == 0)
    fig = Figure(figsize=(11, 7.5), layout="constrained")
    grid = fig.add_gridspec(2, 2, height_ratios=[1, 1.3])
    ax = fig.add_subplot(grid[0, :])
    k_star = int(ds.attrs.get("n_modes", 0))
    if "validation_error" in ds:
        err = ds["validation_error"]
        k = err["k"].values if "k" in err.coords else np.arange(1, err.size + 1)
        ax.plot(k, err.values, "o-", linewidth=1.2)
        if k_star:
            ax.plot([k_star], [err.values[k_star - 1]], "o", color="C3", markersize=10,
                    fillstyle="none", label=f"k* = {k_star}")
            ax.legend()
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.set_xlabel("number of modes k")
        units = err.attrs.get("units")
        ax.set_ylabel(f"RMS error on held-out entries{f' ({units})' if units else ''}")
    else:
        ax.text(0.5, 0.5, "no gaps: nothing filled", ha="center", va="center",
                transform=ax.transAxes)
    title = ds.attrs.get("source_variable", field.name)
    ax.set_title(f"{title}: validation error against k", fontsize=10)
    finite = after.values[np.isfinite(after.values)]
    limits = (finite.min(), finite.max()) if finite.size else (0.0, 1.0)
    if len(space) >= 2:
        places, xlabel, ylabel = _space_places(after, space[-2:])
        cmap = plt_colormap()
        for col, (f, what) in enumerate(((before, "before"), (after, "after"))):
            a = fig.add_subplot(grid[1, col])
            mesh = a.pcolormesh(places.x, places.y,
                                np.ma.masked_invalid(f.transpose(*space[-2:]).values),
                                cmap=cmap, vmin=limits[0], vmax=limits[1], shading="auto")
            a.set_xlabel(xlabel or "longitude")
            a.set_ylabel(ylabel or "latitude")
            a.set_title(f"step {step} {what} filling ({int(filled_count[step])} filled)",
                        fontsize=10)
            fig.colorbar(mesh, ax=a, shrink=0.85)
    else:
        a = fig.add_subplot(grid[1, :])
        x = np.arange(after.size)
        a.plot(x, after.values, color="C1", label="after filling")
        a.plot(x, before.values, color="C0", label="before")
        a.legend()
        a.set_title(f"step {step}", fontsize=10)
    return fig


def plt_colormap():
    """viridis, missing cells grey."""
    from matplotlib import colormaps
    cmap = colormaps["viridis"].copy()
    cmap.set_bad(MISSING_GREY)
    return cmap


def figure_for(ds, series=None, point=None, show="components"):
    """The figure of a result file: EOF, complex EOF, EEMD, fill,
    multivariate, MCA, or patterns plus a series file; of an EEMD file with
    its diagnostics, ``show`` the components, the Hilbert "spectrum" or the
    "significance" diagram."""
    if show in ("spectrum", "significance"):
        return {"spectrum": hilbert_figure, "significance": significance_figure}[show](ds, point)
    if ds.attrs.get("geomodes_method") == "multivariate_eof":
        from ._multivariate import figure
        return figure(ds)
    if ds.attrs.get("geomodes_method") == "mca":
        from ._mca import figure
        return figure(ds)
    if "eofs_real" in ds.data_vars and "phase" in ds.data_vars:
        return complex_figure(ds)
    if "gap_mask" in ds.data_vars and "eofs" not in ds.data_vars:
        return fill_figure(ds)
    if "eofs" in ds.data_vars and "lag" in ds["eofs"].dims:
        return extended_figure(ds)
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


MAX_LAG_PANELS = 6


def _lag_text(lag):
    """The title of a lag panel, in the lag coordinate's units."""
    value = lag.values
    if np.issubdtype(value.dtype, np.timedelta64):
        return f"lag {value / np.timedelta64(1, 'D'):g} days"
    units = lag.attrs.get("units")
    return f"lag {value:g}" + (" steps" if units in (None, "1") else f" {units}")


def _panel_height(places, width):
    """The height of a map panel of the given width: the places' aspect,
    within reason."""
    x, y = np.asarray(places.x, np.float64), np.asarray(places.y, np.float64)
    span_x, span_y = np.nanmax(x) - np.nanmin(x), np.nanmax(y) - np.nanmin(y)
    aspect = span_y / span_x if span_x > 0 and span_y > 0 else 0.6
    return float(np.clip(width * aspect + 0.6, 1.4, 4.5))


def extended_figure(ds, n_modes=2, max_lags=MAX_LAG_PANELS):
    """Figure of a Dataset from :func:`geomodes.xarray.extended_eof`: a
    column for each of the n_modes leading modes, its lag panels (at most
    max_lags, spread evenly from the first lag to the last) one beneath the
    other on one colour scale, and the PCs beneath."""
    eofs, pcs = ds["eofs"], ds["pcs"]
    n = min(n_modes, eofs.sizes["mode"])
    lags = eofs.sizes["lag"]
    shown = np.unique(np.linspace(0, lags - 1, min(max_lags, lags)).round().astype(int))
    space = [d for d in eofs.dims if d not in ("mode", "lag")]
    fractions = ds["variance_fraction"].values
    extra = {d: 0 for d in space[:-2]}
    width = 11.0 / n
    places = None
    if len(space) >= 2:
        first = eofs.isel(mode=0, lag=0, **extra).transpose(*space[-2:])
        places, xlabel, ylabel = _space_places(first, space[-2:])
        height = _panel_height(places, width - 1.0)
    else:
        height = 1.6
    rows = len(shown)
    fig = Figure(figsize=(11, height * rows + 1.2 * n + 1.0), layout="constrained")
    grid = fig.add_gridspec(rows + 1, n, height_ratios=[height] * rows + [1.2 * n + 0.6])
    for k in range(n):
        mode = eofs.isel(mode=k, **extra)
        limit = _symmetric_limit(mode.values)
        axes, mesh = [], None
        for r, lag in enumerate(shown):
            panel = mode.isel(lag=lag)
            title = f"EEOF {k + 1} ({100 * fractions[k]:.1f} %), {_lag_text(panel['lag'])}"
            if places is None:
                ax = fig.add_subplot(grid[r, k])
                x = panel[space[0]].values if space[0] in panel.coords else \
                    np.arange(panel.size)
                ax.plot(x, panel.values)
                ax.set_ylim(-1.05 * limit, 1.05 * limit)
            elif places.geographic:
                ax, mesh = _draw_map(fig, grid[r, k], panel.transpose(*space[-2:]).values,
                                     places.x, places.y, ("RdBu_r", -limit, limit))
            else:
                ax = fig.add_subplot(grid[r, k])
                mesh = _draw_field(ax, places.x, places.y, panel.transpose(*space[-2:]).values,
                                   ("RdBu_r", -limit, limit))
                ax.set_xlabel(xlabel, fontsize=8)
                ax.set_ylabel(ylabel, fontsize=8)
            ax.set_title(title, fontsize=9)
            axes.append(ax)
        if mesh is not None:
            fig.colorbar(mesh, ax=axes, shrink=0.6)
    tdim = [d for d in pcs.dims if d != "mode"][0]
    t = pcs[tdim].values if tdim in pcs.coords else np.arange(pcs.sizes[tdim])
    _draw_series(fig, grid[rows, :], t, pcs.isel(mode=slice(0, n)).transpose("mode", tdim).values,
                 [f"PC {k + 1}" for k in range(n)], _axis_label(pcs.coords.get(tdim), tdim))
    return fig


def _diagnostic_point(ds, needed, point, what):
    """ds at one point: the one --point names (or the first with data, as
    for the components) when ds holds a field. ``needed``: a variable the
    figure draws; ``what``: the command-line flag that writes it."""
    if needed not in ds.data_vars:
        raise ValueError(f"the file holds no {needed}: write it with geomodes eemd {what}, or "
                         "Dataset.to_dataset() of the numpy result")
    core = ("time", "component", "mode", "frequency")
    space = [d for d in ds[needed].dims if d not in core]
    if not space:
        return ds, ""
    decomposed = [v for v in ds.data_vars.values() if "component" in v.dims]
    if decomposed:
        da = decomposed[0]
        dim = "time" if "time" in da.dims else [d for d in da.dims if d != "component"][-1]
        index = _eemd_point(da, dim, point)
    else:
        values = ds[needed].transpose(*space, ...).values
        shape = values.shape[:len(space)]
        finite = np.isfinite(values.reshape(int(np.prod(shape)), -1)).any(axis=1)
        index = dict(zip(space, map(int, np.unravel_index(int(np.argmax(finite)), shape))))
    where = ", ".join(f"{d}={ds[d].values[i]}" if d in ds.coords else f"{d}={i}"
                      for d, i in index.items())
    return ds.isel(**index), f" at {where}"


def hilbert_figure(ds, point=None):
    """The Hilbert spectrum of one point: time against frequency, the
    squared amplitude on a log colour scale (four decades), and the
    marginal spectrum beside it."""
    from matplotlib.colors import LogNorm
    ds, where = _diagnostic_point(ds, "hilbert_spectrum", point, "--spectrum")
    spectrum = ds["hilbert_spectrum"].transpose(..., "frequency")
    time = [d for d in spectrum.dims if d != "frequency"][0]
    t = ds[time].values if time in ds.coords else np.arange(spectrum.sizes[time])
    f = ds["frequency"].values
    values = np.where(spectrum.values > 0, spectrum.values, np.nan)
    top = np.nanmax(values) if np.isfinite(values).any() else 1.0
    fig = Figure(figsize=(10, 4.5), layout="constrained")
    ax, side = fig.subplots(1, 2, width_ratios=[4, 1], sharey=True)
    cmap = plt_colormap()
    cmap.set_bad("white")  # no mode at that frequency, not missing data
    image = ax.pcolormesh(t, f, values.T, norm=LogNorm(vmin=top * 1e-4, vmax=top), cmap=cmap,
                          shading="nearest")
    fig.colorbar(image, ax=side, label="squared amplitude")
    units = ds["frequency"].attrs.get("units", "")
    ax.set_ylabel(f"frequency ({units})" if units else "frequency")
    ax.set_xlabel(_axis_label(ds.coords.get(time), time))
    ax.set_title(f"Hilbert spectrum{where}", fontsize=10)
    marginal = ds["marginal_spectrum"].values
    side.semilogx(np.where(marginal > 0, marginal, np.nan), f)
    side.set_xlabel("marginal spectrum")
    return fig


def significance_figure(ds, point=None):
    """The significance diagram of one point (Wu and Huang 2004): each
    mode's energy against its mean period on log axes, with the noise line
    and its 95 % and 99 % spreads; modes above the 99 % spread filled."""
    ds, where = _diagnostic_point(ds, "p_value", point, "--significance")
    period = np.exp(ds["noise_log_period"].values)
    fig = Figure(figsize=(6.5, 5), layout="constrained")
    ax = fig.subplots()
    ax.loglog(period, np.exp(ds["noise_log_energy"].values), color="k", label="noise")
    for level, style in (("95", "--"), ("99", ":")):
        for side in ("lower", "upper"):
            ax.loglog(period[1:], np.exp(ds[f"noise_{side}_{level}"].values[1:]), color="k",
                      linestyle=style, linewidth=0.8,
                      label=f"{level} % spread" if side == "upper" else None)
    energy, mean_period, p = (ds[v].values for v in ("mode_energy", "mode_mean_period",
                                                     "p_value"))
    strong = p < 0.01
    ax.scatter(mean_period[~strong], energy[~strong], facecolors="white", edgecolors="C3",
               zorder=3, label="mode")
    ax.scatter(mean_period[strong], energy[strong], color="C3", zorder=3, label="p < 0.01")
    for k, (x, y) in enumerate(zip(mean_period, energy), start=1):
        if np.isfinite(x) and np.isfinite(y):
            ax.annotate(str(k), (x, y), textcoords="offset points", xytext=(5, 4), fontsize=8)
    units = ds["mode_mean_period"].attrs.get("period_units", "")
    ax.set_xlabel(f"mean period ({units})" if units else "mean period")
    ax.set_ylabel("energy (calibrated on mode 1)")
    ax.set_title(f"Significance against {ds.attrs.get('significance_null', 'white')} noise"
                 f"{where}", fontsize=10)
    ax.legend(fontsize=8)
    return fig


COMPLEX_MODES = 2


def complex_figure(ds, n_modes=COMPLEX_MODES):
    """Figure of a Dataset from :meth:`geomodes.ComplexEOFResult.to_dataset`:
    for each leading mode, its amplitude map beside its phase map (radians,
    on the cyclic 'twilight' map, so that -pi and pi meet), and beneath, the
    real part of each PC with its amplitude as an envelope."""
    amplitude, phase = ds["amplitude"], ds["phase"]
    n = min(n_modes, amplitude.sizes["mode"])
    space = [d for d in amplitude.dims if d != "mode"]
    fractions = ds["variance_fraction"].values
    titles, maps, styles = [], [], []
    for k in range(n):
        titles += [f"complex EOF {k + 1}: {100 * fractions[k]:.1f} %, amplitude",
                   f"complex EOF {k + 1}: phase (radians)"]
        extra = {d: 0 for d in space[:-2]}
        maps += [amplitude.isel(mode=k, **extra), phase.isel(mode=k, **extra)]
        top = float(np.nanmax(maps[-2].values)) if np.isfinite(maps[-2].values).any() else 1.0
        styles += [("viridis", 0.0, top if top > 0 else 1.0), ("twilight", -np.pi, np.pi)]
    fig, grid, rows = _layout(2 * n)
    if len(space) >= 2:
        fields = np.stack([m.transpose(*space[-2:]).values for m in maps])
        places, xlabel, ylabel = _space_places(maps[0], space[-2:])
        _draw_maps(fig, grid, fields, places, titles, xlabel, ylabel, styles)
    else:
        x = amplitude[space[0]].values if space[0] in amplitude.coords else \
            np.arange(amplitude.sizes[space[0]])
        for k, (m, title) in enumerate(zip(maps, titles)):
            ax = fig.add_subplot(grid[k // 2, k % 2])
            ax.plot(x, m.values)
            ax.set_title(title, fontsize=10)
            ax.set_xlabel(space[0])
    pcs_real, pcs_amplitude = ds["pcs_real"], ds["pcs_amplitude"]
    tdim = [d for d in pcs_real.dims if d != "mode"][0]
    t = pcs_real[tdim].values if tdim in pcs_real.coords else np.arange(pcs_real.sizes[tdim])
    axes = grid[rows, :].subgridspec(n, 1, hspace=0).subplots(sharex=True)
    for k, ax in enumerate(np.atleast_1d(axes)):
        envelope = pcs_amplitude.isel(mode=k).values
        ax.plot(t, pcs_real.isel(mode=k).values, linewidth=1.0, label="real part")
        ax.plot(t, envelope, color="0.3", linewidth=0.8, label="amplitude")
        ax.plot(t, -envelope, color="0.3", linewidth=0.8)
        ax.axhline(0, color="0.6", linewidth=0.6)
        ax.set_ylabel(f"PC {k + 1}", fontsize=9)
    np.atleast_1d(axes)[0].legend(fontsize=8, loc="upper right")
    np.atleast_1d(axes)[-1].set_xlabel(_axis_label(pcs_real.coords.get(tdim), tdim))
    return fig
