"""Multivariate EOFs against the SVD of the scaled fields stacked side by side
in numpy."""
import numpy as np
import pytest
import xarray as xr

import geomodes
import geomodes.xarray as gx


def coupled_fields(nt, spaces, amplitudes=(6.0, 3.0, 1.5), noise=0.05, seed=0):
    """Fields sharing the series a_k(t), each with patterns of its own,
    amplitudes and means of its own."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((nt, len(amplitudes))) * np.asarray(amplitudes)
    out = []
    for f, space in enumerate(spaces):
        nx = int(np.prod(space))
        u = rng.standard_normal((nx, len(amplitudes)))
        x = 10.0 * f + rng.standard_normal(nx) + (f + 1) * (a @ u.T)
        out.append((x + noise * rng.standard_normal((nt, nx))).reshape((nt,) + tuple(space)))
    return out


def stacked_reference(fields, k, weights, scales=None, center=True, ddof=1):
    """(eigenvalues, unit patterns (k, all points), pcs (nt, k), scales,
    total variance): numpy's SVD of the scaled, weighted fields side by side."""
    nt = fields[0].shape[0]
    blocks, used = [], []
    for i, (x, w) in enumerate(zip(fields, weights)):
        x = np.asarray(x, np.float64).reshape(nt, -1)
        a = (x - x.mean(axis=0)) if center else x
        a = a * (1.0 if w is None else np.sqrt(np.reshape(w, -1)))
        s = 1.0 / np.sqrt((a ** 2).sum() / (nt - ddof)) if scales is None else scales[i]
        blocks.append(a * s)
        used.append(s)
    z = np.hstack(blocks)
    u, s, vt = np.linalg.svd(z, full_matrices=False)
    return s[:k] ** 2 / (nt - ddof), vt[:k], u[:, :k] * s[:k], np.array(used), \
        (z ** 2).sum() / (nt - ddof)


def unit_patterns(result):
    """The result's patterns times each field's square-root weights and
    scale: the unit eigenvectors, stacked."""
    return np.hstack([(np.nan_to_num(e) * np.nan_to_num(w) * s).reshape(e.shape[0], -1)
                      for e, w, s in zip(result.eofs, result.sqrt_weights, result.scales)])


def assert_same_up_to_sign(got, want, tol=1e-10):
    for g, w in zip(got, want):
        sign = np.sign(g @ w)
        np.testing.assert_allclose(g, sign * w, rtol=0, atol=tol * np.abs(w).max())


# nt against the points: 40 < 60 + 42 (products between samples), 120 > 30 + 24
# (fields side by side); float32 data; weights; no centring; ddof 0.
CASES = [
    dict(nt=40, spaces=[(6, 10), (42,)], weighted=True, center=True, ddof=1, dtype=np.float64),
    dict(nt=120, spaces=[(5, 6), (4, 6)], weighted=True, center=True, ddof=0, dtype=np.float64),
    dict(nt=40, spaces=[(60,), (7, 6), (11,)], weighted=False, center=False, ddof=1,
         dtype=np.float32),
    dict(nt=120, spaces=[(30,), (24,)], weighted=False, center=True, ddof=1, dtype=np.float32),
]


@pytest.mark.parametrize("case", CASES)
def test_agrees_with_the_stacked_svd(case):
    rng = np.random.default_rng(1)
    fields = [f.astype(case["dtype"]) for f in coupled_fields(case["nt"], case["spaces"])]
    weights = [rng.uniform(0.2, 1.0, s) if case["weighted"] else None for s in case["spaces"]]
    k = 3
    result = geomodes.multivariate_eof(fields, k, weights=weights, center=case["center"],
                                       ddof=case["ddof"], threads=2)
    lam, v, pcs, scales, total = stacked_reference(fields, k, weights, center=case["center"],
                                                   ddof=case["ddof"])
    np.testing.assert_allclose(result.eigenvalues, lam, rtol=1e-10)
    np.testing.assert_allclose(result.scales, scales, rtol=1e-12)
    np.testing.assert_allclose(result.total_variance, len(fields), rtol=1e-12)
    np.testing.assert_allclose(total, len(fields), rtol=1e-12)
    assert_same_up_to_sign(unit_patterns(result), v)
    assert_same_up_to_sign(result.pcs.T, pcs.T)
    for e, space in zip(result.eofs, case["spaces"]):
        assert e.shape == (k,) + tuple(space)
    # The documented sign rule, over all fields' patterns in their order.
    flat = np.hstack([e.reshape(k, -1) for e in result.eofs])
    assert (flat[np.arange(k), np.argmax(np.abs(flat), axis=1)] > 0).all()
    if case["center"]:
        for x, m in zip(fields, result.means):
            np.testing.assert_allclose(m, np.asarray(x, np.float64).mean(axis=0), rtol=1e-12)


def test_given_scales_and_left_out_points():
    fields = coupled_fields(30, [(8, 5), (50,)], seed=3)
    fields[0][:, 2, 3] = np.nan
    scales = [2.0, 0.25]
    result = geomodes.multivariate_eof(fields, 2, scales=scales)
    np.testing.assert_array_equal(result.scales, scales)
    assert np.isnan(result.eofs[0][:, 2, 3]).all() and np.isnan(result.means[0][2, 3])
    kept = [fields[0].reshape(30, -1)[:, ~np.isnan(fields[0][0].reshape(-1))], fields[1]]
    lam, v, _, _, _ = stacked_reference(kept, 2, [None, None], scales=scales)
    np.testing.assert_allclose(result.eigenvalues, lam, rtol=1e-10)
    got = unit_patterns(result)
    assert_same_up_to_sign(np.delete(got, 2 * 5 + 3, axis=1), v)


def test_the_bits_do_not_depend_on_the_threads():
    fields = coupled_fields(50, [(40, 30), (700,)], seed=4)
    runs = [geomodes.multivariate_eof(fields, 4, threads=t) for t in (1, 2, 3)]
    for r in runs[1:]:
        for name in ("eigenvalues", "pcs", "scales"):
            assert getattr(r, name).tobytes() == getattr(runs[0], name).tobytes()
        for a, b in zip(r.eofs, runs[0].eofs):
            assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("call, message", [
    (lambda f: geomodes.multivariate_eof([f[0], f[1][:-1]], 2), "share their time axis"),
    (lambda f: geomodes.multivariate_eof(f, 2, scales=[1.0]), "one scale per field"),
    (lambda f: geomodes.multivariate_eof(f, 2, scales=[1.0, 0.0]), "positive"),
    (lambda f: geomodes.multivariate_eof(f, 2, scales=[1.0, np.nan]), "positive"),
    (lambda f: geomodes.multivariate_eof([f[0], np.ones_like(f[1])], 2), "field 1 has no "
                                                                          "variance"),
    (lambda f: geomodes.multivariate_eof(f, 2, weights=[None]), "one entry per field"),
    (lambda f: geomodes.multivariate_eof(f, 20), "n_modes must be between 1 and 11"),
])
def test_errors(call, message):
    fields = coupled_fields(20, [(6,), (5,)])
    with pytest.raises(ValueError, match=message):
        call(fields)


def dataarrays(nt=36):
    f1, f2 = coupled_fields(nt, [(4, 6), (3, 5)], seed=5)
    time = np.arange(nt)
    a = xr.DataArray(f1, dims=("time", "lat", "lon"), name="sst",
                     coords={"time": time, "lat": [-30.0, -10, 10, 30],
                             "lon": np.arange(6) * 60.0}, attrs={"units": "K"})
    b = xr.DataArray(f2, dims=("time", "lat", "lon"), name="slp",
                     coords={"time": time, "lat": [-45.0, 0, 45], "lon": np.arange(5) * 72.0},
                     attrs={"units": "hPa"})
    return a, b


def test_xarray_dask_and_dataset():
    dask = pytest.importorskip("dask")
    a, b = dataarrays()
    plain = gx.multivariate_eof([a, b], 3)
    weights = [np.cos(np.deg2rad(d.lat.values))[:, None] * np.ones(d.sizes["lon"]) for d in (a, b)]
    lam, v, _, _, _ = stacked_reference([a.values, b.values], 3, weights)
    np.testing.assert_allclose(plain.eigenvalues.values, lam, rtol=1e-10)
    assert plain.eofs[1].dims == ("mode", "lat", "lon") and plain.eofs[1].sizes["lat"] == 3
    with dask.config.set(scheduler="synchronous"):
        lazy = gx.multivariate_eof([a.chunk({"lat": 2}), b.chunk({"lon": 2})], 3)
    np.testing.assert_allclose(lazy.eigenvalues.values, plain.eigenvalues.values, rtol=1e-10)
    np.testing.assert_allclose(lazy.scales, plain.scales, rtol=1e-12)
    for e, f in zip(lazy.eofs, plain.eofs):
        np.testing.assert_allclose(e.values, f.values, rtol=0,
                                   atol=1e-10 * np.nanmax(np.abs(f.values)))
    np.testing.assert_allclose(lazy.pcs.values, plain.pcs.values, rtol=0,
                               atol=1e-10 * np.abs(plain.pcs.values).max())
    ds = plain.to_dataset()
    # The two grids share the names lat and lon: the second field's are renamed.
    assert ds["eofs_sst"].dims == ("mode", "lat", "lon")
    assert ds["eofs_slp"].dims == ("mode", "lat_slp", "lon_slp")
    np.testing.assert_array_equal(ds["lat_slp"].values, b.lat.values)
    assert ds["scales"].attrs["fields"] == "sst slp"


def test_xarray_time_coordinates_must_agree():
    a, b = dataarrays()
    with pytest.raises(ValueError, match="other 'time' coordinates"):
        gx.multivariate_eof([a, b.assign_coords(time=b.time + 1)], 2)


def two_variable_file(path, nt=30):
    """sst (time, y, x) and slp (time, lat2... on a grid of their own, y2,
    x2), on plain axes, written through netCDF4."""
    import netCDF4
    f1, f2 = coupled_fields(nt, [(4, 6), (3, 5)], seed=6)
    with netCDF4.Dataset(path, "w") as nc:
        for name, size in (("time", None), ("y", 4), ("x", 6), ("y2", 3), ("x2", 5)):
            nc.createDimension(name, size)
        nc.createVariable("time", "f8", ("time",))[:] = np.arange(nt)
        for name, dims, values in (("sst", ("time", "y", "x"), f1),
                                   ("slp", ("time", "y2", "x2"), f2)):
            nc.createVariable(name, "f8", dims)[:] = values
    return f1, f2


def test_command_line_writes_and_plots(tmp_path):
    import netCDF4
    from test_cli import _not_blank, _readable_by_tools, geomodes as run
    src, out, png = tmp_path / "in.nc", tmp_path / "mv.nc", tmp_path / "mv.png"
    f1, f2 = two_variable_file(src)
    done = run("eof", src, "sst", "slp", "-o", out, "-n", "2", "--weights", "none")
    assert done.returncode == 0, done.stderr
    _readable_by_tools(out)
    truth = geomodes.multivariate_eof([f1, f2], 2)
    with netCDF4.Dataset(out) as nc:
        assert nc["eofs_slp"].dimensions == ("mode", "y2", "x2")
        for name, e in (("eofs_sst", truth.eofs[0]), ("eofs_slp", truth.eofs[1])):
            np.testing.assert_allclose(nc[name][:], e, rtol=1e-12)
        np.testing.assert_allclose(nc["pcs"][:], truth.pcs, rtol=1e-12)
        np.testing.assert_allclose(nc["scales"][:], truth.scales, rtol=1e-12)
    done = run("plot", out, "-o", png)
    assert done.returncode == 0, done.stderr
    _not_blank(png)
    done = run("eof", src, "sst", "slp", "--correlation", "-o", tmp_path / "x.nc")
    assert done.returncode == 2 and "applies to one variable" in done.stderr
