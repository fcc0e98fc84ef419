"""Figures of result files: cartopy maps drawn offline, line patterns, EEMD
modes labelled with their mean periods, and the maxima count they rest on.

Each figure is rendered to a PNG with the Agg backend while any download
would raise; the tests inspect the artists, not the pixels.
"""
import urllib.request

import matplotlib
import numpy as np
import pytest
import xarray as xr
from matplotlib.colors import to_rgba

matplotlib.use("Agg")

from geomodes import _api, _core, cli, plot  # noqa: E402

GREY = to_rgba("0.75")


@pytest.fixture(autouse=True)
def no_downloads(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError(f"a figure tried to download {args[:1]}")
    monkeypatch.setattr(urllib.request, "urlopen", refuse)


def rendered(fig, tmp_path):
    fig.savefig(tmp_path / "figure.png", dpi=50)
    return fig


def eof_dataset(pattern, dims, coords):
    """A one-mode EOF result holding pattern, as geomodes eof writes it."""
    nt = 6
    return xr.Dataset(
        {"eofs": (("mode",) + dims, pattern[None]),
         "pcs": (("time", "mode"), np.linspace(-1, 1, nt)[:, None]),
         "variance_fraction": ("mode", [0.6]), "north_error": ("mode", [0.3])},
        coords={**coords, "time": ("time", 30.0 * np.arange(nt),
                                   {"units": "days since 1990-01-01"})},
        attrs={"total_variance": 2.0})


def wave(lon, lat):
    """A pattern of both signs, different in every cell."""
    return np.cos(np.deg2rad(lon - 200)) * np.cos(np.deg2rad(lat)) + 0.01 * lat


def geo_meshes(fig):
    """(the map's axes, the grey layer or None, the data mesh)."""
    from cartopy.mpl.geoaxes import GeoAxes
    maps = [ax for ax in fig.axes if isinstance(ax, GeoAxes)]
    assert len(maps) == 1
    meshes = [c for c in maps[0].collections if hasattr(c, "_coordinates")]
    layer = meshes[0] if len(meshes) == 2 else None
    return maps[0], layer, meshes[-1]


def cell_centres(mesh):
    corners = mesh._coordinates
    centre = 0.25 * (corners[:-1, :-1] + corners[1:, :-1] + corners[:-1, 1:] + corners[1:, 1:])
    return centre[..., 0], centre[..., 1]


def facecolors(mesh, shape):
    return np.asarray(mesh.get_facecolor()).reshape(shape + (4,))


LON_360 = np.arange(0.0, 360.0, 5.0)
LON_180 = np.arange(-180.0, 180.0, 5.0)
LAT = np.arange(-87.5, 90.0, 5.0)


def regular(lon):
    coords = {"lat": ("lat", LAT, {"units": "degrees_north"}),
              "lon": ("lon", lon, {"units": "degrees_east"})}
    g_lon, g_lat = np.meshgrid(lon, LAT)
    return wave(g_lon, g_lat), ("lat", "lon"), coords, g_lon, g_lat


def curvilinear():
    """A rotated grid across the date line, its longitudes in -180..180."""
    j, i = np.meshgrid(np.arange(12), np.arange(20), indexing="ij")
    lon = 150.0 + 3.0 * i + 1.0 * j
    lat = -10.0 + 2.0 * j - 0.5 * i
    lon = np.where(lon > 180.0, lon - 360.0, lon)
    coords = {"nav_lon": (("y", "x"), lon, {"standard_name": "longitude"}),
              "nav_lat": (("y", "x"), lat, {"standard_name": "latitude"})}
    return wave(lon, lat), ("y", "x"), coords, lon, lat


@pytest.mark.parametrize("grid, centre, cyclic", [
    # Pacific in the middle, not split; lon 0 and 360 meet with no gap.
    (lambda: regular(LON_360), 177.5, True),
    (lambda: regular(LON_180), -2.5, True),
    (curvilinear, 184.0, False),
], ids=["regular_0_360_land", "regular_-180_180", "curvilinear_2d"])
def test_maps(grid, centre, cyclic, tmp_path):
    pattern, dims, coords, lon, lat = grid()
    land = (lat > 10) & (lat < 30) & (np.mod(lon, 360) > 150) & (np.mod(lon, 360) < 175)
    pattern[land] = np.nan
    assert land.any()
    fig = rendered(plot.figure_for(eof_dataset(pattern, dims, coords)), tmp_path)
    ax, layer, mesh = geo_meshes(fig)
    assert ax.projection.proj4_params["lon_0"] == pytest.approx(centre)
    assert any(type(a).__name__ == "FeatureArtist" and a._feature._scale == "c"
               for a in ax.artists + ax.collections)

    # Symmetric about zero, reaching the largest value.
    limit = np.nanmax(np.abs(pattern))
    assert (mesh.norm.vmin, mesh.norm.vmax) == pytest.approx((-limit, limit))

    # Cells on the data's own longitude and latitude, the cyclic column
    # repeating the first one.
    ny, nx = pattern.shape
    x, y = cell_centres(mesh)
    assert x.shape == (ny, nx + cyclic)
    np.testing.assert_allclose((x[:, :nx] - lon + 180.0) % 360.0 - 180.0, 0.0, atol=1e-9)
    np.testing.assert_allclose(y[:, :nx], lat, atol=1e-9)
    if cyclic:
        np.testing.assert_allclose(x[:, nx] - x[:, 0], 360.0)
        edges = mesh._coordinates[..., 0]
        assert edges.max() - edges.min() >= 360.0

    # Land grey, and nothing of the colour scale (not white) there; the sea
    # in colour above no grey. Cells that wrap round the map's edge are
    # left out of the mesh (cartopy draws them apart): inner columns only.
    shape = x.shape
    missing = np.isnan(np.pad(pattern, ((0, 0), (0, shape[1] - nx)), mode="wrap"))
    data_rgba, grey_rgba = facecolors(mesh, shape), facecolors(layer, shape)
    np.testing.assert_allclose(grey_rgba[missing], np.broadcast_to(GREY, (missing.sum(), 4)))
    assert (data_rgba[missing, 3] == 0).all() and (grey_rgba[~missing, 3] == 0).all()
    inner = slice(2, -2)
    assert (data_rgba[:, inner][~missing[:, inner], 3] == 1).all()


def test_one_space_dimension_draws_lines(tmp_path):
    pattern = np.array([0.5, -1.0, 2.0, 0.25])
    ds = eof_dataset(pattern, ("station",), {"station": ("station", [10, 20, 30, 40])})
    fig = rendered(plot.figure_for(ds), tmp_path)
    assert not any(hasattr(ax, "projection") for ax in fig.axes)
    lines = [line for ax in fig.axes for line in ax.get_lines()
             if np.array_equal(line.get_xdata(), [10, 20, 30, 40])]
    assert len(lines) == 1
    np.testing.assert_array_equal(lines[0].get_ydata(), pattern)


@pytest.mark.parametrize("empty_steps", [0, 3])
def test_eemd_modes_carry_their_mean_period(empty_steps, tmp_path):
    """Modes of known period in a file read back with plain-number times.

    200 samples 5 days apart, a record of 1000 days: a sine of 20 samples
    has 10 maxima, 100 days; one of 50 samples 4, 250 days; a ramp none.
    Steps with no value before the record leave it as it is.
    """
    n = 200
    i = np.arange(n)
    modes = [np.sin(2 * np.pi * (i + 0.3) / 20), np.sin(2 * np.pi * (i + 0.3) / 50), i / n]
    components = np.array([sum(modes), *modes, np.full(n, 2.0)])
    values = np.full((empty_steps + n, 5, 2), np.nan)  # (time, component, point)
    values[empty_steps:, :, 1] = components.T
    names = ["input", "mode 1", "mode 2", "mode 3", "residue"]
    ds = xr.Dataset(
        {"sst": (("time", "component", "point"), values)},
        coords={"time": ("time", 5.0 * (np.arange(empty_steps + n) - empty_steps),
                         {"units": "days since 2000-01-01 00:00:00"}),
                "component": ("component", np.arange(5)),
                "component_name": ("component", names)})
    path = tmp_path / "eemd.nc"
    ds.to_netcdf(path)
    with xr.open_dataset(path, decode_times=False) as read:
        fig = rendered(plot.figure_for(read), tmp_path)
    labels = [ax.get_ylabel() for ax in fig.axes]
    assert labels == ["input", "mode 1\nperiod ≈ 100 days", "mode 2\nperiod ≈ 250 days",
                      "mode 3\nno maximum", "residue"]
    # the command line draws the same file
    assert cli.main(["plot", str(path), "-o", str(tmp_path / "eemd.png")]) == 0
    assert (tmp_path / "eemd.png").stat().st_size > 0


def test_maxima_binding_and_mean_period():
    """Counts by hand: a flat top counts once, ends never; NaN series give
    NaN, a series with no maximum an infinite period."""
    rows = np.array([[0, 2, 1, 3, 3, 0, 1, 0],
                     [5, 4, 3, 2, 1, 0, -1, -2],
                     [1, 0, 0, 1, 2, 2, 2, 3]], np.float32)
    np.testing.assert_array_equal(_core.count_maxima(rows), [3, 0, 1])
    assert _core.count_maxima(np.zeros((0, 4), np.float32)).shape == (0,)
    with pytest.raises(ValueError, match="NaN"):
        _core.count_maxima(np.array([[0, np.nan, 1]], np.float32))
    with pytest.raises(ValueError, match="at least 2 samples"):
        _core.count_maxima(np.zeros((2, 1), np.float32))

    nan_row = np.r_[rows[0, :4], np.nan, rows[0, 5:]]
    periods = _api.mean_period(np.stack([rows, np.stack([nan_row] * 3)]), 12.0)
    assert periods.shape == (2, 3)
    np.testing.assert_array_equal(periods[0], [4.0, np.inf, 12.0])
    assert np.isnan(periods[1]).all()
