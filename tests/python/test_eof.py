"""geomodes.eof against numpy's SVD, and its errors."""
import dataclasses
import threading

import netCDF4
import numpy as np
import pytest
import xarray as xr

import geomodes
from reference import low_rank_field, svd_eof

AMPLITUDES = [8.0, 4.0, 2.0, 1.0]


def _weights(space, seed=3):
    return np.random.default_rng(seed).uniform(0.2, 1.0, space)


def _land(field, points):
    field = field.copy()
    for p in points:
        field[(slice(None),) + p] = np.nan
    return field


# (name, time steps, space, n_modes, options, data transform)
CASES = [
    ("points>times", 15, (6, 9), 4, {}, None),
    ("times>points", 60, (4, 5), 4, {}, None),
    ("weights", 30, (5, 7), 3, {"weights": True}, None),
    ("no centring", 30, (5, 7), 3, {"center": False}, None),
    ("correlation", 40, (3, 8), 3, {"correlation": True}, None),
    ("correlation+weights, ddof 0", 40, (3, 8), 3,
     {"correlation": True, "weights": True, "ddof": 0}, None),
    ("land", 25, (6, 6), 4, {"weights": True}, lambda f: _land(f, [(0, 0), (2, 3), (5, 5)])),
    ("float32, Fortran order", 50, (4, 6), 3, {}, lambda f: np.asfortranarray(f, np.float32)),
    ("1 space dim, int", 30, (12,), 3, {}, lambda f: np.round(f * 100).astype(np.int32)),
]


@pytest.mark.parametrize("name,nt,space,k,options,transform", CASES, ids=[c[0] for c in CASES])
def test_matches_svd(name, nt, space, k, options, transform):
    data = low_rank_field(nt, space, AMPLITUDES, noise=0.05)
    if transform is not None:
        data = transform(data)
    options = dict(options)
    if options.pop("weights", False):
        options["weights"] = _weights(space)
    result = geomodes.eof(data, k, **options)
    truth = svd_eof(data, k, **options)

    scale = truth["eigenvalues"][0]
    np.testing.assert_allclose(result.eigenvalues, truth["eigenvalues"], rtol=1e-9)
    assert result.total_variance == pytest.approx(truth["total_variance"], rel=1e-9)
    np.testing.assert_allclose(result.variance_fraction,
                               truth["eigenvalues"] / truth["total_variance"], rtol=1e-9)
    assert np.all((result.variance_fraction > 0) & (result.variance_fraction <= 1))
    np.testing.assert_allclose(result.eofs, truth["eofs"], atol=1e-8 * np.nanmax(
        np.abs(truth["eofs"])), equal_nan=True)
    np.testing.assert_allclose(result.pcs, truth["pcs"], atol=1e-8 * np.sqrt(scale))
    np.testing.assert_allclose(result.north_error, result.eigenvalues * np.sqrt(2 / nt))
    if options.get("center", True):
        np.testing.assert_allclose(result.pcs.var(axis=0, ddof=options.get("ddof", 1)),
                                   result.eigenvalues, rtol=1e-9)
        np.testing.assert_allclose(result.mean, truth["mean"], rtol=1e-12, equal_nan=True)
    else:
        assert result.mean is None


@pytest.mark.parametrize("options", [{}, {"center": False}, {"correlation": True,
                                                            "weights": _weights((7, 3))}])
def test_all_modes_rebuild_the_field_and_project_gives_the_pcs(options):
    nt, space = 12, (7, 3)
    data = _land(low_rank_field(nt, space, AMPLITUDES, noise=0.3), [(1, 1)])
    k = nt - 1 if options.get("center", True) else nt
    result = geomodes.eof(data, k, **options)
    np.testing.assert_allclose(result.reconstruct(), data, atol=1e-9, equal_nan=True)
    partial = result.reconstruct(2)
    assert partial.shape == data.shape
    assert np.isnan(partial[:, 1, 1]).all()
    np.testing.assert_allclose(result.project(data), result.pcs, atol=1e-9)


def test_project_matches_numpy_and_truncation_matches_svd():
    nt, space = 40, (5, 6)
    data = low_rank_field(nt, space, AMPLITUDES, noise=0.05)
    w = _weights(space)
    result = geomodes.eof(data, 3, weights=w)
    truth = svd_eof(data, 3, weights=w)
    other = low_rank_field(9, space, AMPLITUDES, noise=0.05, seed=11)
    sqw = np.sqrt(w).reshape(-1)
    unit = truth["eofs"].reshape(3, -1) * sqw
    expected = ((other.reshape(9, -1) - truth["mean"].reshape(-1)) * sqw) @ unit.T
    np.testing.assert_allclose(result.project(other), expected, atol=1e-9)
    rebuilt = truth["mean"] + np.tensordot(truth["pcs"][:, :2], truth["eofs"][:2], axes=1)
    np.testing.assert_allclose(result.reconstruct(2), rebuilt, atol=1e-9)


def test_sign_rule_is_deterministic():
    data = low_rank_field(20, (4, 4), AMPLITUDES)
    first = geomodes.eof(data, 3)
    again = geomodes.eof(-data, 3)  # same modes, opposite raw signs
    flat = first.eofs.reshape(3, -1)
    top = flat[np.arange(3), np.argmax(np.abs(flat), axis=1)]
    assert np.all(top > 0)
    np.testing.assert_allclose(again.eofs, first.eofs, atol=1e-12)
    np.testing.assert_allclose(again.pcs, -first.pcs, atol=1e-9)


def test_n_eff_sets_north_error():
    result = geomodes.eof(low_rank_field(20, (9,), AMPLITUDES), 2, n_eff=5)
    np.testing.assert_allclose(result.north_error, result.eigenvalues * np.sqrt(2 / 5))


def test_correlation_in_shares_of_points_gives_the_bits_of_one_thread():
    # Enough points for three shares of the standard deviations.
    data = low_rank_field(12, (3 * 4096 + 7,), AMPLITUDES, seed=4)
    one = geomodes.eof(data, 3, correlation=True, threads=1)
    for threads in (2, 3):
        r = geomodes.eof(data, 3, correlation=True, threads=threads)
        assert np.array_equal(r.eigenvalues, one.eigenvalues)
        assert np.array_equal(r.eofs, one.eofs)
        assert np.array_equal(r.pcs, one.pcs)


def test_two_threads_at_once_and_any_thread_count_give_the_same_bits():
    fields = [low_rank_field(30, (40, 50), AMPLITUDES, seed=s) for s in (1, 2)]
    alone = [geomodes.eof(f, 4, threads=1) for f in fields]
    results = [None, None]

    def work(i):
        for _ in range(3):
            results[i] = geomodes.eof(fields[i], 4, threads=2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for mine, ref in zip(results, alone):
        assert np.array_equal(mine.eigenvalues, ref.eigenvalues)
        assert np.array_equal(mine.eofs, ref.eofs)
        assert np.array_equal(mine.pcs, ref.pcs)


def _gap(shape, at):
    data = low_rank_field(shape[0], shape[1:], AMPLITUDES)
    data[at] = np.nan
    return data


BAD = [
    ("gap", lambda: geomodes.eof(_gap((10, 4, 5), (3, 2, 1)), 2),
     ValueError, r"1 points are NaN at some time steps.*\(2, 1\)"),
    ("infinite", lambda: geomodes.eof(np.where(np.eye(6, 8) > 0, np.inf, 1.0), 2),
     ValueError, "infinite"),
    # Past the first time step the core meets the fault before any pass
    # looks for it; the message must be the same.
    ("gap, not centred", lambda: geomodes.eof(_gap((10, 4, 5), (3, 2, 1)), 2, center=False),
     ValueError, r"1 points are NaN at some time steps.*\(2, 1\)"),
    ("gap, correlation", lambda: geomodes.eof(_gap((10, 4, 5), (9, 0, 4)), 2, correlation=True),
     ValueError, r"1 points are NaN at some time steps.*\(0, 4\)"),
    ("gap at a zero weight",
     lambda: geomodes.eof(_gap((10, 4, 5), (3, 2, 1)), 2, weights=np.where(np.arange(20).reshape(4, 5) == 11, 0, 1.0)),
     ValueError, r"NaN at some time steps.*\(2, 1\)"),
    ("gap before a negative weight",
     lambda: geomodes.eof(_gap((10, 4, 5), (3, 2, 1)), 2, weights=-np.ones((4, 5))),
     ValueError, "NaN at some time steps"),
    ("infinite later", lambda: geomodes.eof(np.where(np.eye(8, 6, -2) > 0, -np.inf, 1.0), 2),
     ValueError, "infinite"),
    ("squares overflow",
     lambda: geomodes.eof(1e300 * low_rank_field(10, (6,), AMPLITUDES), 2, center=False),
     geomodes.NotFiniteError, "not finite"),
    ("no modes", lambda: geomodes.eof(low_rank_field(10, (50,), AMPLITUDES), 0),
     ValueError, "between 1 and 9"),
    ("more than nt-1 centred", lambda: geomodes.eof(low_rank_field(10, (50,), AMPLITUDES), 10),
     ValueError, "between 1 and 9"),
    ("more than points", lambda: geomodes.eof(low_rank_field(30, (3,), [2.0, 1.0]), 4),
     ValueError, "between 1 and 3"),
    ("more than land leaves",
     lambda: geomodes.eof(_land(low_rank_field(30, (4,), AMPLITUDES), [(0,), (1,)]), 3),
     ValueError, "between 1 and 2"),
    ("1-D", lambda: geomodes.eof(np.arange(10.0), 1), ValueError, "space dimension"),
    ("complex", lambda: geomodes.eof(np.ones((5, 3), complex), 1), TypeError, "real"),
    ("n_modes float", lambda: geomodes.eof(np.ones((5, 3)), 1.5), TypeError, "integer"),
    ("weights shape", lambda: geomodes.eof(np.random.rand(8, 4), 1, weights=np.ones(3)),
     ValueError, "do not fit"),
    ("negative weight", lambda: geomodes.eof(np.random.rand(8, 4), 1, weights=-np.ones(4)),
     ValueError, "negative"),
    ("ddof", lambda: geomodes.eof(np.random.rand(4, 6), 1, ddof=4), ValueError, "ddof"),
    ("constant point, correlation",
     lambda: geomodes.eof(np.column_stack([np.random.rand(9), np.ones(9), np.random.rand(9)]),
                          1, correlation=True), ValueError, r"1 points are constant.*\(1,\)"),
    ("rank 0", lambda: geomodes.eof(np.ones((10, 6)), 1), ValueError, "support fewer than 1"),
    ("threads", lambda: geomodes.eof(np.random.rand(5, 4), 1, threads=0), ValueError, "threads"),
    ("pc_scaling", lambda: geomodes.eof(np.random.rand(5, 4), 1, pc_scaling="eofs"),
     ValueError, "pc_scaling must be one of 'raw', 'unit', 'eigen'"),
    ("options by position", lambda: geomodes.eof(np.random.rand(5, 4), 1, 0), TypeError,
     "positional"),
]


@pytest.mark.parametrize("name,call,error,match", BAD, ids=[b[0] for b in BAD])
def test_bad_input(name, call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_reconstruct_and_project_check_their_arguments():
    result = geomodes.eof(low_rank_field(10, (4, 3), AMPLITUDES), 2)
    with pytest.raises(ValueError, match="between 1 and 2"):
        result.reconstruct(3)
    with pytest.raises(ValueError, match="space shape"):
        result.project(np.ones((5, 3, 4)))
    with pytest.raises(ValueError, match="NaN at some"):
        result.project(_gap((6, 4, 3), (0, 1, 1)))


def test_a_result_file_projects_and_rebuilds_as_the_result_did(tmp_path):
    nt, space = 20, (4, 3)
    data = _land(low_rank_field(nt, space, AMPLITUDES, noise=0.2), [(3, 0)])
    w = _weights(space)
    result = geomodes.eof(data, 2, weights=w, correlation=True, pc_scaling="unit")
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.eofs = None
    path = tmp_path / "eof.nc"
    result.to_dataset().to_netcdf(path)
    with netCDF4.Dataset(path) as nc:
        assert nc.Conventions == "CF-1.8" and nc.pc_scaling == "unit"
        assert "square root of the point weights" in nc["sqrt_weights"].long_name
        expected = np.sqrt(w) / data.std(axis=0, ddof=1)  # NaN on land
        np.testing.assert_allclose(nc["sqrt_weights"][:].filled(np.nan), expected, rtol=1e-12,
                                   equal_nan=True)
        assert nc["eofs"].dimensions == ("mode", "space_0", "space_1")
        assert nc["pcs"].dimensions == ("time", "mode")
    with xr.open_dataset(path) as ds:
        stored = geomodes.EOFResult.from_dataset(ds)
    other = low_rank_field(6, space, AMPLITUDES, seed=9)
    other[:, 3, 0] = np.nan
    np.testing.assert_allclose(stored.project(other), result.project(other), rtol=1e-12)
    np.testing.assert_allclose(stored.reconstruct(1), result.reconstruct(1), rtol=1e-12,
                               equal_nan=True)
    assert stored.pc_scaling == "unit" and stored.n_eff == result.n_eff
    with pytest.raises(ValueError, match="between 1 and 2"):
        stored.project(np.ones((5, 4, 3)), n_modes=3)
    with pytest.raises(ValueError, match="space dimensions"):
        stored.project(xr.DataArray(np.ones((5, 4, 3)), dims=("t", "a", "b")))
    with pytest.raises(ValueError, match="no sqrt_weights"):
        geomodes.EOFResult.from_dataset(result.to_dataset().drop_vars("sqrt_weights"))


def test_axis_is_the_sample_axis():
    data = _land(low_rank_field(20, (5, 4), AMPLITUDES), [(1, 2)])
    first = geomodes.eof(data, 3)
    last = geomodes.eof(np.moveaxis(data, 0, -1), 3, axis=-1)
    assert np.array_equal(last.eofs, first.eofs, equal_nan=True)
    assert np.array_equal(last.pcs, first.pcs)


@pytest.mark.parametrize("pc_scaling,factor", [
    ("raw", lambda lam: np.ones_like(lam)),
    ("unit", lambda lam: 1 / np.sqrt(lam)),
    ("eigen", np.sqrt),
])
def test_pc_scaling_keeps_the_field_and_the_projection(pc_scaling, factor):
    nt, space = 30, (5, 6)
    data = _land(low_rank_field(nt, space, AMPLITUDES, noise=0.05), [(0, 0)])
    w = _weights(space)
    result = geomodes.eof(data, 3, weights=w, pc_scaling=pc_scaling)
    truth = svd_eof(data, 3, weights=w)
    f = factor(truth["eigenvalues"])
    np.testing.assert_allclose(result.pcs, truth["pcs"] * f, rtol=1e-8)
    np.testing.assert_allclose(result.eofs, truth["eofs"] / f[:, None, None], rtol=1e-8,
                               equal_nan=True)
    np.testing.assert_allclose(result.eigenvalues, truth["eigenvalues"], rtol=1e-9)
    if pc_scaling == "unit":
        np.testing.assert_allclose(result.pcs.var(axis=0, ddof=1), 1.0, rtol=1e-9)
    rebuilt = truth["mean"] + np.tensordot(truth["pcs"], truth["eofs"], axes=1)
    np.testing.assert_allclose(result.reconstruct(), rebuilt, rtol=1e-9, equal_nan=True)
    other = low_rank_field(7, space, AMPLITUDES, noise=0.05, seed=5)
    sqw = np.sqrt(w).reshape(-1)[1:]
    raw = ((other.reshape(7, -1)[:, 1:] - truth["mean"].reshape(-1)[1:]) * sqw) @ \
        (truth["eofs"].reshape(3, -1)[:, 1:] * sqw).T
    np.testing.assert_allclose(result.project(other), raw * f, rtol=1e-8)
    np.testing.assert_allclose(result.project(other, n_modes=2), (raw * f)[:, :2], rtol=1e-8)
    np.testing.assert_allclose(result.north_error_fraction,
                               result.variance_fraction * np.sqrt(2 / nt), rtol=1e-12)


def _maps_by_definition(field, pcs):
    """Per point: the least-squares slope of the field on the unit-variance
    PC, and numpy's correlation coefficient."""
    n_modes = pcs.shape[1]
    flat = field.reshape(field.shape[0], -1)
    slopes = np.full((n_modes, flat.shape[1]), np.nan)
    corr = np.full_like(slopes, np.nan)
    for k in range(n_modes):
        u = pcs[:, k] / pcs[:, k].std(ddof=1)
        for p in range(flat.shape[1]):
            if np.isnan(flat[:, p]).any():
                continue
            slopes[k, p] = np.polyfit(u, flat[:, p], 1)[0]
            corr[k, p] = np.corrcoef(u, flat[:, p])[0, 1]
    shape = (n_modes,) + field.shape[1:]
    return slopes.reshape(shape), corr.reshape(shape)


@pytest.mark.parametrize("pc_scaling", ["raw", "eigen"])
def test_covariance_and_correlation_maps_match_their_definitions(pc_scaling):
    nt, space = 26, (4, 5)
    data = _land(low_rank_field(nt, space, AMPLITUDES, noise=0.3), [(2, 2)])
    data[:2] = np.nan  # empty steps: left out of the sums
    with pytest.warns(UserWarning, match="2 of the 26"):
        result = geomodes.eof(data, 3, weights=_weights(space), pc_scaling=pc_scaling)
    other = 3.0 * data + np.random.default_rng(1).standard_normal(data.shape)
    slopes, corr = _maps_by_definition(other[2:], result.pcs[2:])
    np.testing.assert_allclose(result.covariance_maps(other), slopes, rtol=1e-9, atol=1e-12,
                               equal_nan=True)
    np.testing.assert_allclose(result.correlation_maps(other), corr, rtol=1e-9, atol=1e-12,
                               equal_nan=True)
    assert np.isnan(result.covariance_maps(other)[:, 2, 2]).all()
    with pytest.raises(ValueError, match="give the field that was analysed"):
        result.covariance_maps(other[1:])
