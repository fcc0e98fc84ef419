"""The geomodes command line on files written and read back with netCDF4, and its figures."""
import os
import shutil
import subprocess
import sys

import matplotlib.image
import netCDF4
import numpy as np
import pytest
import xarray as xr

import geomodes as geomodes_pkg
from reference import low_rank_field, svd_eof

LAT = np.array([-30.0, 0.0, 30.0, 60.0])
LON = np.array([100.0, 140.0, 180.0, 220.0, 260.0])
NT = 20


def geomodes(*args):
    """python3 -m geomodes ARGS, with the package these tests import."""
    import geomodes as package
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(package.__file__)))
    return subprocess.run([sys.executable, "-m", "geomodes", *map(str, args)],
                          capture_output=True, text=True, env=env)


@pytest.fixture(scope="module")
def field_file(tmp_path_factory):
    """A CF field (time, lat, lon) written through netCDF4, one land point."""
    path = tmp_path_factory.mktemp("in") / "field.nc"
    data = low_rank_field(NT, (LAT.size, LON.size), [5.0, 2.0, 1.0], noise=0.05)
    data[:, 3, 0] = np.nan
    with netCDF4.Dataset(path, "w") as nc:
        for name, size in (("time", None), ("lat", LAT.size), ("lon", LON.size)):
            nc.createDimension(name, size)
        t = nc.createVariable("time", "f8", ("time",))
        t.units, t.calendar = "days since 1990-01-01", "standard"
        t[:] = np.arange(NT) * 30.0
        for name, values, units in (("lat", LAT, "degrees_north"), ("lon", LON, "degrees_east")):
            v = nc.createVariable(name, "f4", (name,))
            v.units = units
            v[:] = values
        v = nc.createVariable("sst", "f4", ("time", "lat", "lon"), fill_value=np.float32(-999))
        v.units = "K"
        v[:] = np.ma.masked_invalid(data)
    with netCDF4.Dataset(path) as nc:  # what the file holds, in single precision
        stored = nc["sst"][:].filled(np.nan).astype(np.float64)
    return path, stored


def _readable_by_tools(path):
    """ncdump reads the file, and CDO too (when installed), without a warning."""
    done = subprocess.run(["ncdump", "-h", str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    if shutil.which("cdo"):
        done = subprocess.run(["cdo", "-s", "sinfon", str(path)], capture_output=True, text=True)
        assert done.returncode == 0 and "Warning" not in done.stderr, done.stderr


def _not_blank(png):
    pixels = matplotlib.image.imread(png)
    assert pixels.ndim == 3 and pixels.shape[0] > 100
    assert pixels[..., :3].std() > 0.01


def test_eof_file_matches_svd_and_plots(field_file, tmp_path):
    src, stored = field_file
    out = tmp_path / "eof.nc"
    done = geomodes("eof", src, "sst", "-o", out, "-n", "3")
    assert done.returncode == 0, done.stderr
    w = np.broadcast_to(np.cos(np.deg2rad(LAT))[:, None], stored.shape[1:])
    truth = svd_eof(stored, 3, weights=w)
    with netCDF4.Dataset(out) as nc:
        np.testing.assert_allclose(nc["eigenvalues"][:], truth["eigenvalues"], rtol=1e-7)
        eofs = nc["eofs"][:].filled(np.nan)
        np.testing.assert_allclose(eofs, truth["eofs"], atol=1e-6, equal_nan=True)
        assert nc["pcs"].dimensions == ("time", "mode")
        assert nc["time"].units == "days since 1990-01-01"
        assert nc["sqrt_weights"].dimensions == ("lat", "lon")
        pcs = nc["pcs"][:].filled(np.nan)
    _readable_by_tools(out)
    # What a file is for later: the PCs of new data on the same grid.
    with xr.open_dataset(out) as ds:
        result = geomodes_pkg.EOFResult.from_dataset(ds)
    np.testing.assert_allclose(result.project(xr.DataArray(stored, dims=("time", "lat", "lon"))),
                               pcs, rtol=1e-9, atol=1e-9 * np.abs(pcs).max())

    png = tmp_path / "eof.png"
    done = geomodes("plot", out, "-o", png)
    assert done.returncode == 0, done.stderr
    _not_blank(png)


def test_eemd_file_keeps_the_name_and_plots_a_point(field_file, tmp_path, eemd_child):
    src, stored = field_file
    out = tmp_path / "eemd.nc"
    done = geomodes("eemd", src, "sst", "-o", out, "-n", "2", "--ensemble", "3", "--seed", "4")
    assert done.returncode == 0, done.stderr
    with netCDF4.Dataset(out) as nc:
        v = nc["sst"]
        assert v.dimensions == ("time", "component", "lat", "lon")
        values = v[:].filled(np.nan)
    assert np.isnan(values[:, :, 3, 0]).all()
    _readable_by_tools(out)
    flat = 1 * LON.size + 2
    truth = eemd_child(stored[:, 1, 2].astype(np.float32), 2, 3, 0.2, -(4 + flat))
    assert np.array_equal(values[:, :, 1, 2].T, truth)

    png = tmp_path / "eemd.png"
    done = geomodes("plot", out, "-o", png, "--point", "0,180")
    assert done.returncode == 0, done.stderr
    _not_blank(png)


def test_plot_of_a_pattern_file_and_a_series_file(tmp_path):
    """Axes go by position: the coordinate names and labels here are wrong on purpose."""
    patterns, series = tmp_path / "pca.nc", tmp_path / "ts.nc"
    rng = np.random.default_rng(1)
    with netCDF4.Dataset(patterns, "w") as nc:
        for name, size in (("lon", 12), ("lat", 8), ("mode", 5)):
            nc.createDimension(name, size)
        m = nc.createVariable("mode", "f4", ("mode",))
        m.units = "hours since 2010-08-01 00:00:00"
        m[:] = np.arange(5)
        pca = nc.createVariable("pca", "f4", ("mode", "lat", "lon"))
        pca.missing_value = np.float32(-99)
        values = rng.standard_normal((5, 8, 12)).astype(np.float32)
        values[:, 0, :3] = -99
        pca[:] = values
        nc.createVariable("vari", "f4", ("mode",))[:] = [40, 20, 10, 5, 1]
    with netCDF4.Dataset(series, "w") as nc:
        nc.createDimension("mode", 5)
        nc.createDimension("time", 30)
        nc.createVariable("time", "f4", ("time",)).units = "degree_north"
        nc.createVariable("eof", "f4", ("time", "mode"))[:] = rng.standard_normal((30, 5))
    png = tmp_path / "modes.png"
    done = geomodes("plot", patterns, series, "-o", png)
    assert done.returncode == 0, done.stderr
    _not_blank(png)


BAD = [
    ("missing file", ["eof", "{d}/none.nc", "sst"], 1, "no such file"),
    ("not netCDF", ["eof", "{d}/text.nc", "sst"], 1, "not a netCDF file"),
    ("missing variable", ["eof", "{src}", "zos"], 1, "no variable 'zos'"),
    ("missing dimension", ["eemd", "{src}", "sst", "--dim", "depth"], 1, "no dimension 'depth'"),
    ("output folder", ["eof", "{src}", "sst", "-o", "{d}/no/such/out.nc"], 1, "does not exist"),
    ("too many modes", ["eof", "{src}", "sst", "-n", "40"], 1, "n_modes must be between"),
    ("bad seed", ["eemd", "{src}", "sst", "--seed", "0"], 1, "seed"),
    ("plot of a field", ["plot", "{src}"], 1, "neither an EOF result"),
    ("usage: no output", ["eof", "{src}", "sst", "-o"], 2, "usage error"),
    ("usage: bad weights", ["eof", "{src}", "sst", "--weights", "area"], 2, "usage error"),
]


@pytest.mark.parametrize("name,args,status,message", BAD, ids=[b[0] for b in BAD])
def test_bad_input_gives_one_line_and_no_output(field_file, tmp_path, name, args, status,
                                                message):
    src, _ = field_file
    (tmp_path / "text.nc").write_text("not a netCDF file\n")
    args = [a.format(d=tmp_path, src=src) for a in args]
    if "-o" not in args:
        args += ["-o", str(tmp_path / "out.nc")]
    before = sorted(os.listdir(tmp_path))
    done = geomodes(*args)
    assert done.returncode == status
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert message in done.stderr
    assert sorted(os.listdir(tmp_path)) == before


def test_in_process_run_leaves_netcdf_quiet_in_the_calling_thread(field_file, tmp_path):
    # The command's work runs in a thread of its own; a file opened
    # afterwards in the caller's thread must not print HDF5's error stack.
    path, _ = field_file
    script = (
        "import sys, xarray\n"
        "from geomodes import cli\n"
        f"assert cli.main(['eof', {str(path)!r}, 'sst', '-o', {str(tmp_path / 'o.nc')!r},"
        " '-n', '2']) == 0\n"
        f"xarray.open_dataset({str(tmp_path / 'o.nc')!r}).load()\n")
    import geomodes as package
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(package.__file__)))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env)
    assert done.returncode == 0 and done.stderr == "", done.stderr


def test_eof_rotated_on_the_command_line(field_file, tmp_path):
    src, _ = field_file
    plain, rotated = tmp_path / "eof.nc", tmp_path / "rotated.nc"
    for out, extra in ((plain, []), (rotated, ["--rotate", "promax", "--rotate-modes", "2"])):
        done = geomodes("eof", src, "sst", "-o", out, "-n", "3", *extra)
        assert done.returncode == 0, done.stderr
    _readable_by_tools(rotated)
    with xr.open_dataset(plain) as ds:
        expected = geomodes_pkg.rotate(geomodes_pkg.EOFResult.from_dataset(ds), 2,
                                       method="promax")
    with netCDF4.Dataset(rotated) as nc:
        assert nc.rotation_method == "promax" and nc["eofs"].dimensions == ("mode", "lat", "lon")
        np.testing.assert_allclose(nc["eofs"][:].filled(np.nan), expected.eofs, rtol=1e-12,
                                   equal_nan=True)
        np.testing.assert_allclose(nc["correlation"][:], expected.correlation, rtol=1e-12)
    png = tmp_path / "rotated.png"
    done = geomodes("plot", rotated, "-o", png)
    assert done.returncode == 0, done.stderr
    _not_blank(png)
    for extra, message in ((["--rotate-modes", "2"], "needs --rotate"),
                           (["--rotate", "varimax", "--rotate-modes", "4"], "raise --modes")):
        done = geomodes("eof", src, "sst", "-o", tmp_path / "x.nc", "-n", "3", *extra)
        assert done.returncode == 2 and message in done.stderr
