"""The command line on files as users have them (tests/python/corpus.py):
each result read back through netCDF4 against the analysis of the values
written, given in memory with the weights worked out by hand."""
import os
import warnings

import netCDF4
import numpy as np
import pytest
import xarray as xr

import corpus
import geomodes
import geomodes.xarray as gx
from geomodes import cli

N_MODES = 3
NOTE = "geomodes: note: "


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("corpus")
    return str(folder), corpus.write(str(folder))


def run(capsys, *args):
    """cli.main in this process: (status, stderr lines, notes, anything else
    said: stderr lines that are not notes and warnings that are not the
    package's notes)."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        status = cli.main([str(a) for a in args])
    err = capsys.readouterr().err.splitlines()
    package = os.path.dirname(geomodes.__file__)
    ours = [w for w in seen if issubclass(w.category, UserWarning)
            and os.path.dirname(os.path.abspath(w.filename)) == package]
    notes = [line for line in err if line.startswith(NOTE)] + [str(w.message) for w in ours]
    others = [line for line in err if not line.startswith(NOTE)] + \
        [f"{w.category.__name__}: {w.message}" for w in seen if w not in ours]
    return status, err, notes, others


def selected(f, index):
    """f's values, dimensions and weights with index {dim: i or [i, ...]} applied."""
    values, dims, weights = f.values, list(f.dims), f.weights
    for dim, i in (index or {}).items():
        axis = dims.index(dim)
        values = np.take(values, i, axis=axis)
        weights = None if weights is None else np.take(weights, i, axis=axis - 1)
        if np.ndim(i) == 0:
            dims.remove(dim)
    return values, tuple(dims), weights


def check_time(nc, f):
    np.testing.assert_array_equal(nc["time"][:], f.time)
    for name, value in f.time_attrs.items():
        assert nc["time"].getncattr(name) == value


EOF_ROWS = [
    # case, options, the selection it makes, weighting said, notes
    ("months_since", [], None, "cos(latitude) from coordinate lat", 0),
    ("t4d", [], None, "cos(latitude)", 0),
    ("t4d", ["--sel", "lev=500"], {"lev": 2}, "cos(latitude)", 0),
    ("t4d", ["--isel", "lev=3"], {"lev": 3}, "cos(latitude)", 0),
    ("t4d", ["--isel", "lev=-1", "--sel", "lat=30:-30", "--sel", "lon=300:60"],
     {"lev": 3, "lat": [1, 2, 3], "lon": [5, 0, 1]}, "cos(latitude)", 0),
    ("lat_variable", [], None, "cos(latitude) from coordinate lat", 0),
    ("lat_variable", ["--sel", "lon=120:280"], {"longitude": [7, 0, 1, 2]}, "cos(latitude)", 0),
    ("lat_variable", ["--sel", "lon=160:-160"], {"longitude": [0]}, "cos(latitude)", 0),
    ("lat_variable", ["--sel", "lat=-20.5"], {"latitude": 1}, "cos(latitude)", 0),
    ("lat_2d", [], None, "2-D coordinate lat2d", 1),
    ("packed", [], None, "cos(latitude)", 0),
    ("valid_range", [], None, "cos(latitude)", 0),
    ("day360", [], None, "cos(latitude)", 0),
    ("descending", [], None, "cos(latitude)", 0),
    ("cell_measures", [], None, "cell areas from areacello", 0),
    ("yearly", [], None, "cos(latitude)", 0),
    ("filtered", [], None, "cos(latitude)", 1),
]


@pytest.mark.parametrize("case,options,index,weighting,n_notes", EOF_ROWS,
                         ids=[f"{r[0]}{''.join(r[1])}" for r in EOF_ROWS])
def test_eof_of_every_file_matches_the_values_written(files, tmp_path, capsys, case, options,
                                                      index, weighting, n_notes):
    _, fields = files
    f = fields[case]
    out = tmp_path / "eof.nc"
    status, err, notes, others = run(capsys, "eof", f.path, f.var, "-o", out, "-n", N_MODES,
                                     *options)
    assert status == 0, err
    assert others == [] and len(notes) == n_notes, err

    values, dims, weights = selected(f, index)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the filtered field's empty steps
        truth = geomodes.eof(values, N_MODES, weights=weights)
    with netCDF4.Dataset(out) as nc:
        assert weighting in nc.weighting
        assert nc["eofs"].dimensions == ("mode", *dims[1:])
        np.testing.assert_allclose(nc["eigenvalues"][:], truth.eigenvalues, rtol=1e-6)
        scale = np.nanmax(np.abs(truth.eofs))
        np.testing.assert_allclose(nc["eofs"][:].filled(np.nan), truth.eofs,
                                   atol=1e-6 * scale, equal_nan=True)
        np.testing.assert_allclose(nc["pcs"][:].filled(np.nan), truth.pcs, rtol=1e-6,
                                   atol=1e-6 * np.nanmax(np.abs(truth.pcs)), equal_nan=True)
        check_time(nc, f)
        if index and "lev" in index and np.ndim(index["lev"]) == 0:
            assert nc["lev"][:] == f.coords["lev"][index["lev"]]


EEMD_ROWS = [
    ("packed", []),
    ("day360", ["--sel", "lat=-30:30", "--sel", "lon=0:90"]),
    ("yearly", ["--isel", "lat=2"]),
]
SEED = 5


@pytest.mark.parametrize("case,options", EEMD_ROWS, ids=[r[0] for r in EEMD_ROWS])
def test_eemd_of_files_matches_each_point_in_memory(files, tmp_path, capsys, case, options):
    _, fields = files
    f = fields[case]
    out = tmp_path / "eemd.nc"
    status, err, notes, others = run(capsys, "eemd", f.path, f.var, "-o", out, "-n", 2,
                                     "--ensemble", 2, "--seed", SEED, *options)
    assert status == 0 and notes == [] and others == [], err
    index = {"lat": [1, 2, 3, 4], "lon": [0, 1, 2]} if case == "day360" else \
        {"lat": 2} if case == "yearly" else None
    values, dims, _ = selected(f, index)
    with netCDF4.Dataset(out) as nc:
        got = nc[f.var][:].filled(np.nan)
        assert nc[f.var].dimensions == (dims[0], "component", *dims[1:])
        check_time(nc, f)
    series = values.reshape(values.shape[0], -1)
    got = got.reshape(got.shape[:2] + (-1,))
    for p in range(series.shape[1]):
        if np.isnan(series[:, p]).any():
            assert np.isnan(got[:, :, p]).all()
            continue
        # The documented rule: the point at flat position p takes seed
        # 1 + (seed - 1 + p) mod 2147483562.
        seed = 1 + (SEED - 1 + p) % 2147483562
        truth = geomodes.eemd(series[:, p], 2, ensemble_size=2, seed=seed)
        np.testing.assert_array_equal(got[:, :, p].T, truth)


BAD = [
    ("latitude out of range", ["eof", "{d}/colatitude.nc", "tas"], 1, "outside [-90, 90]"),
    ("off the grid", ["eof", "{d}/t4d.nc", "T", "--sel", "lev=50000"], 1,
     "within half a grid step"),
    ("selects nothing", ["eof", "{d}/t4d.nc", "T", "--sel", "lat=70:80"], 1, "selects nothing"),
    ("mixed calendars", ["eof", "{d}/calendars_*.nc", "tas"], 1, "calendars differ"),
    ("overlapping times", ["eemd", "{d}/overlap_*.nc", "tas"], 1, "overlap or repeat"),
    ("glob matching nothing", ["eof", "{d}/none_*.nc", "tas"], 1, "no file matches"),
    ("two fields to fill", ["fill", "{d}/t4d.nc", "T", "T"], 2, "fill analyses one field"),
    ("a glob the shell expanded", ["eemd", "{d}/overlap_1.nc", "{d}/overlap_2.nc", "tas"], 2,
     "quote the glob"),
    ("--with to eemd", ["eemd", "{d}/t4d.nc", "T", "--with", "{d}/t4d.nc", "T"], 2,
     "eemd analyses one field"),
    ("--sel without a value", ["eof", "{d}/t4d.nc", "T", "--sel", "lev"], 2, "NAME=VALUE"),
]


@pytest.mark.parametrize("name,args,status,message", BAD, ids=[b[0] for b in BAD])
def test_files_refused_with_one_line(files, tmp_path, capsys, name, args, status, message):
    folder, _ = files
    args = [a.format(d=folder) for a in args] + ["-o", tmp_path / "out.nc"]
    got, err, notes, others = run(capsys, *args)
    assert got == status
    assert len(err) == 1 and message in err[0] and notes == [] and others == err, err
    assert err[0].startswith("geomodes: error: " if status == 1 else "geomodes: usage error: ")
    assert os.listdir(tmp_path) == []


def test_python_api_takes_cell_areas_only_as_a_coordinate(files):
    """A cell_measures variable left out of the coordinates: cos(latitude),
    with a warning that says how to reach it."""
    _, fields = files
    f = fields["cell_measures"]
    from geomodes import _files
    ds = _files.open_file(f.path)
    with pytest.warns(UserWarning, match=r"set_coords\(\['areacello'\]\)"):
        plain = gx.eof(ds["tos"], 2).to_dataset()
    assert plain.attrs["weighting"].startswith("cos(latitude)")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        areas = gx.eof(ds.set_coords(["areacello"])["tos"], 2).to_dataset()
    truth = geomodes.eof(f.values, 2, weights=f.weights)
    np.testing.assert_allclose(areas["eigenvalues"], truth.eigenvalues, rtol=1e-6)
    assert isinstance(areas, xr.Dataset) and "areacello" in areas.attrs["weighting"]
