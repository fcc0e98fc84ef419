"""CEEMDAN and EMD: exact reconstruction, the recursion against a plain numpy
version built on the core's M(y) and noise, physical results, bits for any
thread count, chunking and scheduler, the errors, and the command line."""
import numpy as np
import pytest

import geomodes
from geomodes import _core

N = 2000
T = np.arange(N)


def tone(period, n=N):
    return np.sin(2 * np.pi * np.arange(n) / period)


def random_walk(n, seed):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


@pytest.mark.parametrize("x, seed", [
    (random_walk(700, 1), 1),
    (1e6 + 1e-3 * random_walk(700, 2), 5),          # small signal on a large offset
    (tone(23, 700) * 1e-20 + tone(150, 700) * 3e-20, 2147483562),
    (np.r_[np.zeros(300), 5.0, np.zeros(399)], 3),  # one spike
])
def test_modes_and_residue_add_up_to_the_input(x, seed):
    c = geomodes.ceemdan(x, 6, ensemble_size=12, seed=seed, threads=2)
    assert c.dtype == np.float64 and c.shape == (8, x.size)
    np.testing.assert_array_equal(c[0], x)
    assert np.abs(c[1:].sum(axis=0) - x).max() <= 1e-12 * np.abs(x).max()


def reference_ceemdan(x, n_modes, ensemble_size, noise_ratio, seed):
    """The recursion written out in numpy on the core's M(y) and its draws."""
    n = x.size
    M = _core._emd_residue
    trials = ensemble_size if noise_ratio > 0 else 1
    noise = list(_core._noise(-seed, trials * n).astype(np.float64).reshape(trials, n))
    r, modes = x.astype(np.float64), []
    for k in range(1, n_modes + 1):
        if np.all(np.diff(r) >= 0) or np.all(np.diff(r) <= 0):
            break
        total = np.zeros(n)
        for i in range(trials):
            if noise_ratio > 0:
                rest = M(noise[i])
                e, noise[i] = noise[i] - rest, rest
                if k == 1:
                    s = np.std(e)
                    b = noise_ratio * np.std(x) / s if s > 0 else 0.0
                else:
                    b = noise_ratio * np.std(r)
                total = total + M(r + b * e)
            else:
                total = total + M(r)
        following = total / trials
        modes.append(r - following)
        r = following
    modes += [np.zeros(n)] * (n_modes - len(modes))
    return np.vstack([x, *modes, r])


@pytest.mark.parametrize("x, m, ens, ratio, seed", [
    (tone(9, 600) + 0.5 * tone(41, 600) + 0.2 * random_walk(600, 3), 5, 9, 0.2, 1),
    (random_walk(512, 4), 6, 4, 0.5, 77),
    (random_walk(300, 5), 4, 1, 0.1, 12345),   # one noisy trial
    (random_walk(300, 6), 5, 7, 0.0, 1),       # no noise: EMD in double residues
    (np.linspace(0, 1, 64) ** 2 + 0.01 * tone(5, 64), 6, 5, 0.3, 9),  # runs out of modes
])
def test_recursion_matches_plain_numpy(x, m, ens, ratio, seed):
    got = geomodes.ceemdan(x, m, ensemble_size=ens, noise_ratio=ratio, seed=seed, threads=3)
    want = reference_ceemdan(x, m, ens, ratio, seed)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10 * np.abs(x).max())


def test_the_hooks_are_the_sifting_and_the_generator():
    # M(y) = y less the mode that EEMD without noise takes off first; the
    # draws are those of eemd's generator (eemd_ draws the same in its test).
    y = random_walk(400, 8)
    first = geomodes.emd(y.astype(np.float32), 1)[1].astype(np.float64)
    np.testing.assert_allclose(_core._emd_residue(y), y - first, rtol=0,
                               atol=1e-5 * np.abs(y).max())
    ramp = np.arange(10.0)
    np.testing.assert_array_equal(_core._emd_residue(ramp), ramp)
    a, b = _core._noise(-3, 1000), _core._noise(-3, 1500)
    np.testing.assert_array_equal(a, b[:1000])
    assert abs(b.mean()) < 0.1 and abs(b.std() - 1) < 0.1


def test_monotone_series_have_no_modes():
    for x in (np.exp(np.arange(300) / 100.0), np.full(300, 4.0)):
        c = geomodes.ceemdan(x, 5, ensemble_size=6)
        assert not c[1:-1].any()
        np.testing.assert_array_equal(c[-1], x)


def orthogonality_index(c):
    """Huang's index: the modes' cross products over the input's energy."""
    g = c[1:-1] @ c[1:-1].T
    return (g.sum() - np.trace(g)) / (c[0] @ c[0])


BURSTS = np.where(T % 400 < 150, 1.0, 0.0) * tone(11)
SIGNALS = {
    "two tones": [tone(10), tone(30)],
    "tone on a quadratic trend": [tone(30), 3 * (T / N) ** 2],
    "chirp beside a slow tone": [np.sin(2 * np.pi * np.cumsum(1 / np.linspace(20, 10, N))),
                                 1.5 * tone(100)],
    "bursts on a tone": [BURSTS, tone(90)],
}


@pytest.mark.parametrize("name", SIGNALS)
def test_each_component_lands_in_its_own_mode(name):
    parts = SIGNALS[name]
    x = sum(parts)
    c = geomodes.ceemdan(x, 6, ensemble_size=100, noise_ratio=0.2)
    # Modes after a monotone residue are 0: no correlation.
    r = np.array([[abs(np.corrcoef(c[k], p)[0, 1]) if c[k].any() else 0.0
                   for k in range(1, 8)] for p in parts])
    best = r.argmax(axis=1)
    assert len(set(best)) == len(parts), r.round(3)
    assert (r.max(axis=1) > 0.95).all(), r.round(3)
    if name == "bursts on a tone":
        e = geomodes.eemd(x, 6, ensemble_size=100, noise_ratio=0.2).astype(np.float64)
        assert orthogonality_index(c) < orthogonality_index(e)


@pytest.mark.parametrize("points", [1, 3])
def test_same_bits_for_any_threads(points):
    # Fewer series than threads: threads share each series' trials; as many:
    # they take whole series. EEMD goes the same ways.
    x = np.stack([random_walk(3000, 10 + p) for p in range(points)])
    for decompose, options in ((geomodes.ceemdan, {}), (geomodes.eemd, {}),
                               (geomodes.ceemdan, {"ensemble_size": 5})):
        one = decompose(x, 7, threads=1, **options)
        for threads in (2, 3, 8):
            np.testing.assert_array_equal(decompose(x, 7, threads=threads, **options), one)


@pytest.mark.parametrize("data, options, match", [
    (tone(10, 100), {"ensemble_size": 0}, "ensemble_size"),
    (tone(10, 100), {"noise_ratio": -0.1}, "noise_ratio"),
    (tone(10, 100), {"noise_ratio": np.nan}, "noise_ratio"),
    (tone(10, 100), {"n_modes": 7}, r"too short for 7 modes.*at most 6 modes"),
    (np.r_[tone(10, 100), np.nan], {}, "NaN"),
    (np.r_[tone(10, 100), 1e31], {}, "1e30"),
    (tone(10, 100) * 1e29, {"noise_ratio": 300.0}, "noisy sample"),
    (tone(10, 1), {}, "at least 2 samples"),
])
def test_errors(data, options, match):
    options = {"n_modes": 3, **options}
    with pytest.raises(ValueError, match=match):
        geomodes.ceemdan(data, **options)


def test_refused_series_give_nan_and_the_others_go_on():
    x = np.stack([tone(10, 200), tone(12, 200), tone(14, 200)])
    x[1, 50] = np.nan
    c = geomodes.ceemdan(x, 3, ensemble_size=4)
    assert np.isnan(c[:, 1]).all()
    np.testing.assert_array_equal(c[:, 2], geomodes.ceemdan(x[2], 3, ensemble_size=4, seed=3))


def test_xarray_and_dask_give_the_bits_of_each_series_alone(tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask")
    import geomodes.xarray as gx
    rng = np.random.default_rng(2)
    values = tone(10, 128)[:, None, None] + rng.standard_normal((128, 2, 3))
    da = xr.DataArray(values, dims=("time", "lat", "lon"), name="sst",
                      coords={"lat": [10.0, 20.0], "lon": [0.0, 1.0, 2.0]})
    plain = gx.ceemdan(da, 4, ensemble_size=6, seed=5, progress=False)
    assert plain.dims == ("time", "component", "lat", "lon") and plain.dtype == np.float64
    assert plain.attrs["ceemdan_seed"] == 5
    for p, (i, j) in enumerate(np.ndindex(2, 3)):
        alone = geomodes.ceemdan(values[:, i, j], 4, ensemble_size=6, seed=5 + p)
        np.testing.assert_array_equal(plain.values[:, :, i, j], alone.T)
    for chunks, scheduler in (({"lat": 1, "lon": 2}, "threads"), ({"lon": 1}, "sync")):
        lazy = gx.ceemdan(da.chunk(chunks), 4, ensemble_size=6, seed=5)
        np.testing.assert_array_equal(lazy.compute(scheduler=scheduler).values, plain.values)
    with pytest.raises(ValueError, match="too short"):
        gx.ceemdan(da.chunk({"lat": 1}), 8)


def test_command_line_writes_ceemdan_and_plots_it(tmp_path):
    xr = pytest.importorskip("xarray")
    netCDF4 = pytest.importorskip("netCDF4")
    from geomodes import cli
    values = (tone(12, 200)[:, None] + 0.3 * tone(50, 200)[:, None] * np.arange(1, 3))
    xr.DataArray(values.astype(np.float32), dims=("time", "x"), name="v").to_dataset() \
        .to_netcdf(tmp_path / "in.nc")
    out = tmp_path / "out.nc"
    assert cli.main(["ceemdan", str(tmp_path / "in.nc"), "v", "-o", str(out), "-n", "4",
                     "--ensemble", "8", "--seed", "3", "--no-progress"]) == 0
    with netCDF4.Dataset(out) as ds:
        got = ds["v"][:].filled(np.nan)
        assert ds["v"].ceemdan_ensemble_size == 8
    want = geomodes.ceemdan(values.astype(np.float32), 4, axis=0, ensemble_size=8, seed=3)
    np.testing.assert_array_equal(got, np.moveaxis(want, 0, 1))
    assert cli.main(["plot", str(out), "-o", str(tmp_path / "fig.png")]) == 0
    assert (tmp_path / "fig.png").stat().st_size > 0
    assert cli.main(["ceemdan", str(tmp_path / "in.nc"), "v", "-o", str(tmp_path / "no.nc"),
                     "-n", "9", "--no-progress"]) == 1
    assert not (tmp_path / "no.nc").exists()
