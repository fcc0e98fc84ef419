"""Maximum covariance analysis against numpy's SVD of the cross-covariance
matrix formed in the test."""
import numpy as np
import pytest
import xarray as xr

import geomodes
import geomodes.xarray as gx


def coupled_pair(nt, left_space, right_space, amplitudes=(5.0, 2.5, 1.2), noise=0.3, seed=0):
    """Two fields driven by the same series s_k(t), each with patterns,
    means and noise of its own; the series too."""
    rng = np.random.default_rng(seed)
    s = rng.standard_normal((nt, len(amplitudes))) * np.asarray(amplitudes)
    out = []
    for space, offset in ((left_space, 3.0), (right_space, -7.0)):
        nx = int(np.prod(space))
        x = offset + rng.standard_normal(nx) + s @ rng.standard_normal((len(amplitudes), nx))
        out.append((x + noise * rng.standard_normal((nt, nx))).reshape((nt,) + tuple(space)))
    return out[0], out[1], s


def svd_reference(x, y, k, wx=None, wy=None, center=True, ddof=1):
    """(singular values, U (k, nx), V (k, ny), a (nt, k), b (nt, k), |C|_F^2)
    from C = X^T Y / (nt - ddof) formed whole, and numpy's SVD."""
    nt = x.shape[0]
    x = np.asarray(x, np.float64).reshape(nt, -1)
    y = np.asarray(y, np.float64).reshape(nt, -1)
    if center:
        x, y = x - x.mean(axis=0), y - y.mean(axis=0)
    x = x * (1.0 if wx is None else np.sqrt(np.reshape(wx, -1)))
    y = y * (1.0 if wy is None else np.sqrt(np.reshape(wy, -1)))
    c = x.T @ y / (nt - ddof)
    u, s, vt = np.linalg.svd(c, full_matrices=False)
    return s[:k], u[:, :k].T, vt[:k], x @ u[:, :k], y @ vt[:k].T, (c ** 2).sum()


def unit(eofs, sqrt_weights):
    k = eofs.shape[0]
    return (np.nan_to_num(eofs) * np.nan_to_num(sqrt_weights)).reshape(k, -1)


def close(got, want, tol=1e-10):
    np.testing.assert_allclose(got, want, rtol=0, atol=tol * np.abs(want).max())


# nt 40 < 70 + 60 points: the two Gram matrices (never C); nt 300: C formed;
# a right field of 3 points; float32; weights; no centring; ddof 0.
CASES = [
    dict(nt=40, left=(7, 10), right=(60,), weighted=True, center=True, ddof=1, dtype=np.float64),
    dict(nt=300, left=(5, 4), right=(3, 5), weighted=True, center=True, ddof=0,
         dtype=np.float64),
    dict(nt=30, left=(200,), right=(8, 9), weighted=False, center=False, ddof=1,
         dtype=np.float32),
    dict(nt=50, left=(400,), right=(3,), weighted=False, center=True, ddof=1, dtype=np.float64),
    # Fewer right points than time steps, yet the Gram matrices: Gy is singular.
    dict(nt=40, left=(1000,), right=(30,), weighted=True, center=True, ddof=1, dtype=np.float64),
]


@pytest.mark.parametrize("case", CASES)
def test_agrees_with_the_svd_of_the_cross_covariance(case):
    rng = np.random.default_rng(2)
    x, y, _ = coupled_pair(case["nt"], case["left"], case["right"])
    x, y = x.astype(case["dtype"]), y.astype(case["dtype"])
    wx = rng.uniform(0.2, 1.0, case["left"]) if case["weighted"] else None
    wy = rng.uniform(0.2, 1.0, case["right"]) if case["weighted"] else None
    k = 3
    r = geomodes.mca(x, y, k, weights=(wx, wy), center=case["center"], ddof=case["ddof"],
                     threads=2)
    s, u, v, a, b, frob = svd_reference(x, y, k, wx, wy, case["center"], case["ddof"])
    np.testing.assert_allclose(r.singular_values, s, rtol=1e-10)
    np.testing.assert_allclose(r.total_squared_covariance, frob, rtol=1e-10)
    np.testing.assert_allclose(r.squared_covariance_fraction, s ** 2 / frob, rtol=1e-10)
    # Signs: the pair flips together, so one sign serves both sides.
    sign = np.sign(np.sum(unit(r.left_eofs, r.left_sqrt_weights) * u, axis=1))
    close(unit(r.left_eofs, r.left_sqrt_weights), sign[:, None] * u)
    close(unit(r.right_eofs, r.right_sqrt_weights), sign[:, None] * v)
    close(r.left_pcs, a * sign)
    close(r.right_pcs, b * sign)
    want = [np.corrcoef(a[:, j], b[:, j])[0, 1] for j in range(k)]
    np.testing.assert_allclose(r.correlation, want, rtol=1e-10)
    flat = r.left_eofs.reshape(k, -1)
    assert (flat[np.arange(k), np.argmax(np.abs(flat), axis=1)] > 0).all()
    assert r.left_eofs.shape == (k,) + case["left"] and r.right_pcs.shape == (case["nt"], k)


def test_time_steps_empty_in_either_field_are_left_out():
    x, y, _ = coupled_pair(30, (4, 5), (12,), seed=8)
    x[0] = np.nan
    y[-2:] = np.nan
    with pytest.warns(UserWarning, match=r"3 of the 30 time steps .* \(steps 0, 28-29\)"):
        r = geomodes.mca(x, y, 2)
    truth = geomodes.mca(x[1:-2], y[1:-2], 2)
    assert np.isnan(r.left_pcs[[0, 28, 29]]).all() and np.isnan(r.right_pcs[[0, 28, 29]]).all()
    np.testing.assert_array_equal(r.left_pcs[1:-2], truth.left_pcs)
    np.testing.assert_array_equal(r.right_eofs, truth.right_eofs)
    np.testing.assert_array_equal(r.homogeneous_maps(x, y)[0],
                                  truth.homogeneous_maps(x[1:-2], y[1:-2])[0])
    with pytest.warns(UserWarning, match="their PCs are NaN"):
        mv = geomodes.multivariate_eof([x, y], 2)
    assert np.isnan(mv.pcs[[0, 28, 29]]).all()
    np.testing.assert_array_equal(mv.pcs[1:-2],
                                  geomodes.multivariate_eof([x[1:-2], y[1:-2]], 2).pcs)


def test_a_shared_signal_is_the_first_mode():
    rng = np.random.default_rng(7)
    nt = 120
    signal = np.sin(np.arange(nt) / 5.0)
    x = np.outer(signal, rng.standard_normal(300)) + rng.standard_normal((nt, 300))
    y = np.outer(signal, rng.standard_normal((20, 15)).ravel()) + rng.standard_normal((nt, 300))
    r = geomodes.mca(x, y.reshape(nt, 20, 15), 2)
    assert abs(np.corrcoef(r.left_pcs[:, 0], signal)[0, 1]) > 0.99
    assert abs(np.corrcoef(r.right_pcs[:, 0], signal)[0, 1]) > 0.99
    assert r.correlation[0] > 0.99 and r.squared_covariance_fraction[0] > 0.9


def test_maps_agree_with_numpy_correlations_and_regressions():
    x, y, _ = coupled_pair(60, (4, 5), (30,), seed=3)
    x[:, 1, 2] = np.nan
    r = geomodes.mca(x, y, 2)
    xf, yf = x.reshape(60, -1), y
    for maps, pcs in ((r.homogeneous_maps(x, y), (r.left_pcs, r.right_pcs)),
                      (r.heterogeneous_maps(x, y), (r.right_pcs, r.left_pcs))):
        for got, field, series in zip(maps, (xf, yf), pcs):
            got = got.reshape(2, -1)
            for j in range(2):
                want = [np.corrcoef(field[:, i], series[:, j])[0, 1] for i in range(field.shape[1])]
                np.testing.assert_allclose(got[j], want, rtol=1e-10, atol=1e-13)
    assert np.isnan(r.homogeneous_maps(x, y)[0][:, 1, 2]).all()
    left, _ = r.heterogeneous_maps(x, y, kind="regression")
    b = r.right_pcs[:, 0]
    want = [np.cov(xf[:, i], b)[0, 1] / b.std(ddof=1) for i in range(20)]
    np.testing.assert_allclose(left[0].reshape(-1), want, rtol=1e-10)
    with pytest.raises(ValueError, match="kind must be"):
        r.homogeneous_maps(x, y, kind="covariance")


@pytest.mark.parametrize("nt", [40, 400])
def test_the_bits_do_not_depend_on_the_threads(nt):
    x, y, _ = coupled_pair(nt, (50, 30), (900,), seed=4)
    runs = [geomodes.mca(x, y, 3, threads=t) for t in (1, 2, 3)]
    for r in runs[1:]:
        for name in ("singular_values", "left_eofs", "right_eofs", "left_pcs", "right_pcs"):
            assert getattr(r, name).tobytes() == getattr(runs[0], name).tobytes()


@pytest.mark.parametrize("call, message", [
    (lambda x, y: geomodes.mca(x, y[:-1], 2), "share their time axis"),
    (lambda x, y: geomodes.mca(x, y, 2, weights=[None]), "pair"),
    (lambda x, y: geomodes.mca(x, y[:, :3], 4), "n_modes must be between 1 and 3"),
    (lambda x, y: geomodes.mca(x, np.ones_like(y), 1), "fewer than 1 modes"),
])
def test_errors(call, message):
    x, y, _ = coupled_pair(20, (6,), (5,))
    with pytest.raises(ValueError, match=message):
        call(x, y)


def dataarrays(nt=48):
    x, y, _ = coupled_pair(nt, (4, 6), (3, 5), seed=5)
    time = np.arange(nt)
    a = xr.DataArray(x, dims=("time", "lat", "lon"), name="sst",
                     coords={"time": time, "lat": [-30.0, -10, 10, 30],
                             "lon": np.arange(6) * 60.0}, attrs={"units": "K"})
    b = xr.DataArray(y, dims=("time", "lat", "lon"), name="slp",
                     coords={"time": time, "lat": [-45.0, 0, 45], "lon": np.arange(5) * 72.0},
                     attrs={"units": "hPa"})
    return a, b


def test_xarray_dask_and_dataset():
    dask = pytest.importorskip("dask")
    a, b = dataarrays()
    plain = gx.mca(a, b, 3)
    wx, wy = (np.cos(np.deg2rad(d.lat.values))[:, None] * np.ones(d.sizes["lon"])
              for d in (a, b))
    s = svd_reference(a.values, b.values, 3, wx, wy)[0]
    np.testing.assert_allclose(plain.singular_values.values, s, rtol=1e-10)
    assert plain.singular_values.attrs["units"] == "K hPa"
    assert plain.right_eofs.dims == ("mode", "lat", "lon")
    hom, _ = plain.homogeneous_maps(a, b)
    assert hom.dims == ("mode", "lat", "lon")
    with dask.config.set(scheduler="synchronous"):
        lazy = gx.mca(a.chunk({"lat": 2}), b.chunk({"lon": 2}), 3)
    for name in ("singular_values", "left_eofs", "right_eofs", "left_pcs", "right_pcs",
                 "correlation"):
        close(getattr(lazy, name).values, getattr(plain, name).values)
    # A step empty in one field is left out of both, chunked or not.
    holed = b.copy(data=b.values.copy())
    holed[0] = np.nan
    with pytest.warns(UserWarning, match="1 of the 48 time steps"):
        gappy = gx.mca(a, holed, 2)
    with pytest.warns(UserWarning, match="1 of the 48 time steps"), \
            dask.config.set(scheduler="synchronous"):
        lazy = gx.mca(a.chunk({"lat": 2}), holed.chunk({"lon": 2}), 2)
    assert np.isnan(lazy.left_pcs.values[0]).all()
    close(lazy.left_pcs.values[1:], gappy.left_pcs.values[1:])
    ds = plain.to_dataset()
    # Both grids use the names lat and lon: each side gets its own.
    assert ds["left_eofs"].dims == ("mode", "lat_left", "lon_left")
    assert ds["right_eofs"].dims == ("mode", "lat_right", "lon_right")
    np.testing.assert_array_equal(ds["lat_right"].values, b.lat.values)


def test_xarray_time_coordinates_must_agree():
    a, b = dataarrays()
    with pytest.raises(ValueError, match="other 'time' coordinates"):
        gx.mca(a, b.assign_coords(time=b.time + 1), 2)


def test_command_line_writes_and_plots(tmp_path):
    import netCDF4
    from test_cli import _not_blank, _readable_by_tools, geomodes as run
    from test_multivariate import two_variable_file
    src, out, png = tmp_path / "in.nc", tmp_path / "mca.nc", tmp_path / "mca.png"
    x, y = two_variable_file(src)
    done = run("mca", src, "sst", "--with", src, "slp", "-o", out, "-n", "2", "--weights",
               "none")
    assert done.returncode == 0, done.stderr
    _readable_by_tools(out)
    truth = geomodes.mca(x, y, 2)
    with netCDF4.Dataset(out) as nc:
        assert nc["right_eofs"].dimensions == ("mode", "y2", "x2")
        for name in ("left_eofs", "right_eofs", "left_pcs", "right_pcs", "singular_values",
                     "correlation"):
            np.testing.assert_allclose(nc[name][:], getattr(truth, name), rtol=1e-12)
    done = run("plot", out, "-o", png)
    assert done.returncode == 0, done.stderr
    _not_blank(png)
    for args, message in ((["mca", src, "sst"], "mca needs the second field"),
                          (["mca", src, "sst", "slp"], "mca takes one VAR and --with"),
                          (["eof", src, "sst", "--with", src, "slp"], "geomodes mca INPUT")):
        done = run(*args, "-o", tmp_path / "x.nc")
        assert done.returncode == 2 and message in done.stderr, done.stderr
