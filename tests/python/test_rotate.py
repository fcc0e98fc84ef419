"""Rotated EOFs against varimax and promax written out plainly in numpy."""
import numpy as np
import pytest
import xarray as xr

import geomodes
import geomodes.xarray as gx
from reference import low_rank_field


def plain_rotation(loadings, method, power=4.0, normalize=True, tol=1e-12):
    """(rotated loadings, T, correlation of the rotated scores) of the
    (points, m) loadings by the textbook formulas."""
    h = np.sqrt((loadings ** 2).sum(axis=1))
    keep = h > 0
    a = loadings[keep] / h[keep, None] if normalize else loadings[keep]
    p, m = a.shape
    r = np.eye(m)
    for _ in range(1000):
        lam = a @ r
        u, _, vt = np.linalg.svd(a.T @ (lam ** 3 - lam @ np.diag((lam ** 2).sum(axis=0)) / p))
        step = u @ vt
        done = np.abs(step - r).max() <= tol
        r = step
        if done:
            break
    if method == "varimax":
        return loadings @ r, r, np.eye(m)
    v = a @ r
    target = v * np.abs(v) ** (power - 1)
    u = np.linalg.lstsq(v, target, rcond=None)[0]
    u = u * np.sqrt(np.diag(np.linalg.inv(u.T @ u)))
    inv = np.linalg.inv(u)
    return loadings @ r @ u, r @ u, inv @ inv.T


def ordered(loadings, weights_root):
    """Columns by decreasing squared length, each with the sign rule on
    loadings / weights_root; the order and the signs."""
    order = np.argsort(-(loadings ** 2).sum(axis=0), kind="stable")
    out = loadings[:, order]
    pattern = out / weights_root[:, None]
    signs = np.sign(pattern[np.argmax(np.abs(pattern), axis=0), np.arange(out.shape[1])])
    return out * signs, order, signs


@pytest.fixture(scope="module")
def field():
    data = low_rank_field(80, (12, 40), [6.0, 4.0, 3.0, 2.0, 1.5], noise=0.2, seed=3)
    data[:, 0, :5] = np.nan  # land
    lat = np.linspace(-60, 60, 12)
    return data, np.cos(np.radians(lat))[:, None] * np.ones(40)


@pytest.mark.parametrize("method,power,normalize,pc_scaling", [
    ("varimax", None, True, "raw"),
    ("varimax", None, False, "unit"),
    ("promax", None, True, "raw"),
    ("promax", 2.5, True, "eigen"),
    ("promax", 3.0, False, "raw"),
])
def test_rotation_is_the_plain_rotation(field, method, power, normalize, pc_scaling):
    data, weights = field
    result = geomodes.eof(data, 6, weights=weights, pc_scaling=pc_scaling)
    m = 4
    rot = geomodes.rotate(result, m, method=method, power=power, normalize=normalize)
    # The loadings in the weighted space, from the plain EOF result.
    sqw = result.sqrt_weights.reshape(-1)
    valid = np.isfinite(sqw)
    lam = result.eigenvalues[:m]
    from geomodes._api import pc_factors
    raw = result.eofs[:m].reshape(m, -1) * pc_factors(lam, pc_scaling)[:, None]
    loadings = (raw[:, valid] * sqw[valid] * np.sqrt(lam)[:, None]).T
    want, t, phi = plain_rotation(loadings, method, 4.0 if power is None else power, normalize)
    want, order, signs = ordered(want, sqw[valid])
    # Ours in the same form: unit patterns times the explained variance's root.
    got = (rot.eofs.reshape(m, -1)[:, valid] * pc_factors(rot.explained_variance,
                                                            pc_scaling)[:, None]
           * sqw[valid] * np.sqrt(rot.explained_variance)[:, None]).T
    scale = np.abs(want).max()
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-8 * scale)
    np.testing.assert_allclose(rot.explained_variance, (want ** 2).sum(axis=0), rtol=1e-8)
    np.testing.assert_allclose(rot.rotation, t[:, order] * signs, atol=1e-8)
    np.testing.assert_allclose(rot.variance_fraction,
                               rot.explained_variance / result.total_variance, rtol=1e-14)
    # The field is still mean + sum(pcs * eofs) over the rotated modes.
    np.testing.assert_allclose(rot.reconstruct(), result.reconstruct(m), atol=1e-10 * scale)
    if method == "varimax":
        assert rot.correlation is None
        np.testing.assert_allclose(rot.explained_variance.sum(), lam.sum(), rtol=1e-12)
    else:
        np.testing.assert_allclose(rot.correlation, (phi[order][:, order] * signs).T * signs,
                                   atol=1e-8)
        # ... and it is the correlation of the rotated PCs.
        np.testing.assert_allclose(rot.correlation, np.corrcoef(rot.pcs.T), atol=1e-10)


def test_the_bits_do_not_depend_on_the_threads(field):
    data, _ = field
    result = geomodes.eof(np.tile(data, (1, 1, 3)), 5)  # 1440 points: 6 groups of rows
    runs = [geomodes.rotate(result, 5, method="promax", threads=t) for t in (1, 2, 3)]
    for run in runs[1:]:
        for name in ("eofs", "pcs", "explained_variance", "rotation", "correlation"):
            assert np.array_equal(getattr(run, name), getattr(runs[0], name), equal_nan=True)


def test_xarray_and_dask_results_rotate_with_their_names(field, tmp_path):
    data, _ = field
    da = xr.DataArray(data, dims=("time", "lat", "lon"), name="z",
                      coords={"lat": ("lat", np.linspace(-60, 60, 12), {"units": "degrees_north"}),
                              "time": np.arange(80.0)})
    result = gx.eof(da, 5, threads=1)
    rot = geomodes.rotate(result, 3, method="promax")
    assert rot.eofs.dims == ("mode", "lat", "lon") and rot.pcs.dims == ("time", "mode")
    assert rot.rotation.dims == ("unrotated_mode", "mode")
    assert rot.correlation.dims == ("mode", "other_mode")
    path = tmp_path / "rotated.nc"
    rot.to_dataset().to_netcdf(path)
    with xr.open_dataset(path) as back:
        np.testing.assert_array_equal(back["eofs"].values, rot.eofs.values)
        assert back.attrs["rotation_method"] == "promax" and back.attrs["rotation_power"] == 4.0
    import dask
    with dask.config.set(scheduler="threads"):
        lazy = geomodes.rotate(gx.eof(da.chunk({"lat": 3}), 5), 3, method="promax")
    np.testing.assert_allclose(lazy.eofs, rot.eofs, atol=1e-9)
    # A numpy result writes a dataset too.
    assert geomodes.rotate(geomodes.eof(data, 4), 2).to_dataset()["eofs"].dims == \
        ("mode", "space_0", "space_1")


def test_bad_arguments_are_refused(field):
    data, _ = field
    result = geomodes.eof(data, 3)
    for kwargs, error, message in [
        (dict(n_modes=4), ValueError, "3 modes the result holds"),
        (dict(n_modes=2, method="quartimax"), ValueError, "varimax"),
        (dict(n_modes=2, method="promax", power=0.5), ValueError, "at least 1"),
        (dict(n_modes=2, power=2), ValueError, "varimax takes none"),
    ]:
        with pytest.raises(error, match=message):
            geomodes.rotate(result, **kwargs)
    with pytest.raises(TypeError, match="EOFResult"):
        geomodes.rotate(data, 2)


def test_float32_fields_rotate_as_their_float64_copies(field):
    data, weights = field
    single = data.astype(np.float32)
    results = [geomodes.rotate(geomodes.eof(x, 4, weights=weights), 3, method="promax")
               for x in (single, single.astype(np.float64))]
    for name in ("eofs", "pcs", "explained_variance", "rotation", "correlation"):
        assert np.array_equal(getattr(results[0], name), getattr(results[1], name),
                              equal_nan=True)
