"""Extended EOFs against the embedded matrix formed explicitly in numpy."""
import dask
import netCDF4
import numpy as np
import pandas as pd
import pytest
import xarray as xr

import geomodes
import geomodes.xarray as gx
from reference import low_rank_field
from test_cli import LAT, field_file  # noqa: F401 (a fixture)
from test_cli import geomodes as run


def embedded_eof(data, n_modes, lags, step, weights=None, center=True, correlation=False,
                 ddof=1):
    """Extended EOFs the plain way: Y formed lag by lag, numpy's eigh of
    Y^T Y; patterns signed by the documented rule over all their lags."""
    nt = data.shape[0]
    x = data.reshape(nt, -1).astype(np.float64)
    valid = ~np.isnan(x).all(axis=0)
    xv = x[:, valid]
    a = xv - xv.mean(axis=0) if center else xv.copy()
    sqw = np.ones(xv.shape[1]) if weights is None else \
        np.sqrt(np.broadcast_to(weights, data.shape[1:]).reshape(-1)[valid])
    if correlation:
        sqw = sqw / xv.std(axis=0, ddof=ddof)
    a *= sqw
    n = nt - (lags - 1) * step
    y = np.hstack([a[lag * step:lag * step + n] for lag in range(lags)])
    values, vectors = np.linalg.eigh(y.T @ y)
    v = vectors[:, ::-1][:, :n_modes].T
    with np.errstate(divide="ignore", invalid="ignore"):
        pat = np.where(sqw > 0, v.reshape(n_modes, lags, -1) / sqw, 0.0)
    flat = pat.reshape(n_modes, -1)
    signs = np.sign(flat[np.arange(n_modes), np.argmax(np.abs(flat), axis=1)])
    v, pat = v * signs[:, None], pat * signs[:, None, None]
    eofs = np.full((n_modes, lags, x.shape[1]), np.nan)
    eofs[:, :, valid] = pat
    return {"eigenvalues": values[::-1][:n_modes] / (n - ddof),
            "total_variance": float((y ** 2).sum() / (n - ddof)),
            "eofs": eofs.reshape((n_modes, lags) + data.shape[1:]),
            "pcs": y @ v.T}


@pytest.fixture(scope="module")
def field():
    data = low_rank_field(70, (6, 9), [5.0, 3.0, 2.0, 1.2], noise=0.3, seed=4)
    data[:, 0, :3] = np.nan  # land
    weights = np.cos(np.radians(np.linspace(-50, 50, 6)))[:, None] * np.ones(9)
    weights[3, 4] = 0.0
    return data, weights


@pytest.mark.parametrize("lags,step,options", [
    (1, 1, {}),
    (4, 1, {}),
    (5, 3, {"weighted": True}),
    (3, 2, {"center": False}),
    (6, 2, {"correlation": True, "ddof": 0}),
    (3, 5, {"weighted": True, "float32": True}),
    # Fewer lagged points than time steps: the form between points.
    (3, 2, {"weighted": True, "few": True}),
    (4, 3, {"correlation": True, "few": True}),
    (5, 1, {"center": False, "float32": True, "few": True}),
])
def test_agrees_with_the_embedded_matrix(field, lags, step, options):
    data, weights = field
    options = dict(options)
    few = options.pop("few", False)
    if few:
        data, weights = data[:, 1:4, 2:6], weights[1:4, 2:6]
    w = weights if options.pop("weighted", False) else None
    if options.pop("float32", False):
        data = data.astype(np.float32)
    k = 4
    got = geomodes.extended_eof(data, k, lags=lags, step=step, weights=w, threads=2, **options)
    truth = embedded_eof(data, k, lags, step, weights=w, **options)
    np.testing.assert_allclose(got.eigenvalues, truth["eigenvalues"], rtol=1e-10)
    assert got.total_variance == pytest.approx(truth["total_variance"], rel=1e-12)
    np.testing.assert_allclose(got.eofs, truth["eofs"], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(got.pcs, truth["pcs"], rtol=1e-8, atol=1e-10)
    assert got.eofs.shape == (k, lags) + data.shape[1:]
    assert got.pcs.shape == (data.shape[0] - (lags - 1) * step, k)
    if not few:
        # Land is NaN at every lag; a point of zero weight has pattern 0.
        assert np.isnan(got.eofs[:, :, 0, :3]).all() and not np.isnan(got.eofs[:, :, 1:]).any()
        if w is not None:
            assert np.all(got.eofs[:, :, 3, 4] == 0)


def test_one_lag_is_the_plain_eof(field):
    data, weights = field
    plain = geomodes.eof(data, 3, weights=weights)
    one = geomodes.extended_eof(data, 3, lags=1, weights=weights)
    np.testing.assert_allclose(one.eigenvalues, plain.eigenvalues, rtol=1e-12)
    np.testing.assert_allclose(one.eofs[:, 0], plain.eofs, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(one.pcs, plain.pcs, rtol=1e-9, atol=1e-11)
    np.testing.assert_array_equal(one.mean, plain.mean)


def test_a_travelling_pattern_appears_shifted_at_each_lag():
    # f moving one point a time step round a periodic line: X(t + d) is
    # X(t) shifted by d points, so every pattern's panel at lag l is its
    # panel at lag 0 shifted by l * step points.
    rng = np.random.default_rng(1)
    nx, nt, step = 48, 144, 3  # whole turns: every point has the same mean
    f = np.convolve(rng.standard_normal(nx + 8), np.ones(9) / 9, "valid")
    data = np.stack([np.roll(f, t) for t in range(nt)])
    got = geomodes.extended_eof(data, 3, lags=5, step=step)
    for lag in range(5):
        np.testing.assert_allclose(got.eofs[:, lag], np.roll(got.eofs[:, 0], lag * step, axis=1),
                                   atol=1e-11)


@pytest.mark.parametrize("few", [False, True])
def test_the_bits_do_not_depend_on_the_thread_count(field, few):
    data, weights = field
    if few:  # the form between points
        data, weights = data[:, 1:4, 2:6], weights[1:4, 2:6]
    runs = [geomodes.extended_eof(data, 4, lags=4, step=2, weights=weights, threads=t)
            for t in (1, 2, 3)]
    for other in runs[1:]:
        for name in ("eofs", "pcs", "eigenvalues", "mean"):
            assert np.array_equal(getattr(other, name), getattr(runs[0], name), equal_nan=True)
        assert other.total_variance == runs[0].total_variance


@pytest.mark.parametrize("options,message", [
    (dict(lags=0), "lags must be at least 1"),
    (dict(lags=3, step=0), "step must be at least 1"),
    (dict(lags=25, step=3), "at least 2 are needed: use at most 23 lags"),
    (dict(lags=2, step=1, n_modes=200), "n_modes must be between 1 and 69"),
    (dict(lags=2, ddof=69), "ddof must be at least 0 and less than the 69"),
])
def test_errors(field, options, message):
    data, _ = field
    options = {"n_modes": 2, **options}
    with pytest.raises(ValueError, match=message):
        geomodes.extended_eof(data, options.pop("n_modes"), **options)


def test_a_gap_in_the_record_is_refused(field):
    data = field[0].copy()
    data[10] = np.nan
    with pytest.raises(ValueError, match="unbroken record"):
        geomodes.extended_eof(data, 2, lags=3)


def _dataarray(data, time):
    return xr.DataArray(data, dims=("time", "lat", "lon"), name="sst",
                        coords={"time": time, "lat": np.linspace(-50, 50, data.shape[1]),
                                "lon": np.arange(data.shape[2]) * 10.0},
                        attrs={"units": "K"})


@pytest.mark.parametrize("time,lag", [
    (pd.date_range("2000-01-01", periods=70, freq="5D"),
     np.array([0, 10, 20], "timedelta64[D]").astype("timedelta64[ns]")),
    (xr.Variable("time", np.arange(70) * 0.5, {"units": "hours since 2000-01-01"}),
     np.array([0.0, 1.0, 2.0])),
    (pd.date_range("2000-01-01", periods=70, freq="MS"), np.array([0, 2, 4])),
])
def test_xarray_lag_coordinate_and_netcdf(field, tmp_path, time, lag):
    data, _ = field
    da = _dataarray(data, time)
    got = gx.extended_eof(da, 3, lags=3, step=2)
    truth = embedded_eof(data, 3, 3, 2, weights=np.cos(np.radians(da.lat.values))[:, None])
    np.testing.assert_allclose(got.eofs.values, truth["eofs"], rtol=1e-8, atol=1e-10)
    assert got.eofs.dims == ("mode", "lag", "lat", "lon")
    np.testing.assert_array_equal(got.eofs.lag.values, lag)
    np.testing.assert_array_equal(got.eofs.lag_steps.values, [0, 2, 4])
    # The PCs stand on the first n - (lags - 1) step times.
    np.testing.assert_array_equal(got.pcs.time.values, da.time.values[:66])
    path = tmp_path / "eeof.nc"
    got.to_dataset().to_netcdf(path)
    with netCDF4.Dataset(path) as nc:
        assert nc["eofs"].dimensions == ("mode", "lag", "lat", "lon")
        np.testing.assert_array_equal(nc["eofs"][:].filled(np.nan), got.eofs.values)
        np.testing.assert_array_equal(nc["pcs"][:], got.pcs.values)
        assert nc.lags == 3 and nc.lag_step == 2
        if isinstance(time, xr.Variable):
            assert nc["lag"].units == "hours"


def test_a_numpy_result_as_a_dataset(field):
    ds = geomodes.extended_eof(field[0], 2, lags=3, step=4).to_dataset()
    assert ds.eofs.dims == ("mode", "lag", "space_0", "space_1")
    np.testing.assert_array_equal(ds.lag.values, [0, 4, 8])
    assert ds.pcs.dims == ("time", "mode") and ds.sizes["time"] == 62


@pytest.mark.parametrize("options", [{}, {"correlation": True}, {"center": False}])
def test_dask_agrees_and_its_bits_do_not_depend_on_the_scheduler(field, options):
    data, weights = field
    da = _dataarray(data, np.arange(70))
    w = xr.DataArray(weights, dims=("lat", "lon"))
    in_memory = gx.extended_eof(da, 4, lags=4, step=2, weights=w, **options)
    chunked = da.chunk({"lat": 2, "lon": 4})
    runs = []
    for workers, threads in ((1, 1), (3, 2)):
        with dask.config.set(scheduler="threads", num_workers=workers):
            runs.append(gx.extended_eof(chunked, 4, lags=4, step=2, weights=w, threads=threads,
                                        **options).to_dataset())
    for name in ("eofs", "pcs", "eigenvalues"):
        assert np.array_equal(runs[1][name].values, runs[0][name].values, equal_nan=True)
    got = runs[0]
    lam = in_memory.eigenvalues.values
    np.testing.assert_allclose(got.eigenvalues.values, lam, rtol=1e-12)
    np.testing.assert_allclose(got.eofs.values, in_memory.eofs.values, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(got.pcs.values, in_memory.pcs.values, rtol=1e-9, atol=1e-10)
    assert got.total_variance == pytest.approx(in_memory.total_variance, rel=1e-13)
    if "mean" in got:
        np.testing.assert_allclose(got["mean"].values, in_memory.mean.values, rtol=1e-14)


def test_command_line_writes_what_xarray_gives_and_plots_it(field_file, tmp_path):
    path, stored = field_file
    out, figure = tmp_path / "eeof.nc", tmp_path / "eeof.png"
    done = run("eeof", path, "sst", "-o", out, "-n", "3", "--lags", "4", "--step", "2")
    assert done.returncode == 0, done.stderr
    truth = embedded_eof(stored, 3, 4, 2, weights=np.cos(np.radians(LAT))[:, None])
    with netCDF4.Dataset(out) as nc:
        np.testing.assert_allclose(nc["eofs"][:].filled(np.nan), truth["eofs"], rtol=1e-8,
                                   atol=1e-10)
        np.testing.assert_allclose(nc["pcs"][:], truth["pcs"], rtol=1e-8, atol=1e-9)
        # 30-day steps: lags of 0, 60, 120, 180 days; the PCs on the first 14 times.
        np.testing.assert_array_equal(nc["lag"][:], [0, 60, 120, 180])
        assert nc["lag"].units == "days"
        np.testing.assert_array_equal(nc["time"][:], np.arange(14) * 30.0)
        assert nc.source_variable == "sst"
    done = run("plot", out, "-o", figure)
    assert done.returncode == 0, done.stderr
    assert figure.stat().st_size > 0


def test_command_line_errors_leave_no_file(field_file, tmp_path):
    path, _ = field_file
    out = tmp_path / "eeof.nc"
    done = run("eeof", path, "sst", "-o", out, "-n", "2")
    assert done.returncode == 2 and "--lags" in done.stderr
    done = run("eeof", path, "sst", "-o", out, "-n", "2", "--lags", "8", "--step", "3")
    assert done.returncode == 1 and "use at most 7 lags" in done.stderr
    assert list(tmp_path.glob("*eeof*")) == []


@pytest.mark.parametrize("space", [(5, 7), (9,)])
def test_lag_panels(space):
    import matplotlib
    matplotlib.use("Agg")
    from geomodes import plot
    data = low_rank_field(40, space, [3.0, 2.0], noise=0.1, seed=2)
    ds = geomodes.extended_eof(data, 3, lags=9, step=2).to_dataset()
    fig = plot.figure_for(ds)
    titles = [ax.get_title() for ax in fig.axes if ax.get_title()]
    # Two modes of six lag panels, spread from the first lag to the last.
    lags = ["lag 0 steps", "lag 4 steps", "lag 6 steps", "lag 10 steps", "lag 12 steps",
            "lag 16 steps"]
    assert titles == [f"EEOF {k} ({100 * ds.variance_fraction.values[k - 1]:.1f} %), {lag}"
                      for k in (1, 2) for lag in lags]
