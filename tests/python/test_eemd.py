"""geomodes.eemd against eemd_ in a fresh child process, one series and
many, and its errors."""
import numpy as np
import pytest

import geomodes


def _series(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.sin(t / 7.0) + 0.5 * np.sin(t / 1.9) + 0.01 * t + 0.2 * rng.standard_normal(n)


# (n, n_modes, ensemble_size, noise_ratio, seed, input dtype)
CASES = [
    (200, 4, 20, 0.2, 1, np.float64),
    (200, 4, 20, 0.2, 7, np.float32),
    (97, 3, 5, 0.5, 2147483562, np.float64),
    (150, 5, 1, 0.0, 3, np.float64),   # plain EMD: no noise drawn
    (64, 0, 3, 0.1, 12345, np.int64),
]


@pytest.mark.parametrize("n,m,ens,ratio,seed,dtype", CASES)
def test_bit_identical_to_eemd_with_negative_seed(eemd_child, n, m, ens, ratio, seed, dtype):
    series = (_series(n) * (100 if dtype == np.int64 else 1)).astype(dtype)
    got = geomodes.eemd(series, m, ensemble_size=ens, noise_ratio=ratio, seed=seed)
    assert got.dtype == np.float32 and got.shape == (m + 2, n)
    truth = eemd_child(series.astype(np.float32), m, ens, ratio, -seed)
    assert np.array_equal(got.view(np.uint32), truth.view(np.uint32))


def test_each_seed_draws_its_own_noise():
    x = _series(120)
    runs = [geomodes.eemd(x, 3, ensemble_size=4, seed=s) for s in (1, 2, 3)]
    assert not np.array_equal(runs[0], runs[1])
    assert not np.array_equal(runs[1], runs[2])
    # The parts add up to the averaged input.
    np.testing.assert_allclose(runs[0][1:].sum(axis=0), runs[0][0], atol=1e-4)


def _ran2_seed(seed, p):
    """The seed rule worked out by hand: seed s + p, wrapped into 1 .. 2147483562."""
    s = seed + p
    return -(s if s <= 2147483562 else s - 2147483562)


@pytest.mark.parametrize("shape,axis", [((2, 3, 90), -1), ((90, 2, 2), 0)])
def test_each_series_is_eemd_of_it_alone(eemd_child, shape, axis):
    rng = np.random.default_rng(3)
    data = rng.standard_normal(shape).cumsum(axis=axis)
    others = np.moveaxis(data, axis, -1)
    # Refused series give NaN, and the others go on.
    others[0, 1, 5] = np.nan
    others[1, 0, 7] = np.inf
    seed = 2147483560  # the points' seeds wrap around
    got = geomodes.eemd(data, 3, axis=axis, ensemble_size=4, seed=seed, threads=2)
    assert got.dtype == np.float32 and got.shape == (5,) + shape
    got = np.moveaxis(got, axis % data.ndim + 1, -1)
    for p, index in enumerate(np.ndindex(others.shape[:-1])):
        series = others[index]
        if not np.isfinite(series).all():
            assert np.isnan(got[(slice(None),) + index]).all()
            continue
        truth = eemd_child(series.astype(np.float32), 3, 4, 0.2, _ran2_seed(seed, p))
        assert np.array_equal(got[(slice(None),) + index].view(np.uint32),
                              truth.view(np.uint32)), index


def test_same_bits_for_any_threads():
    data = np.random.default_rng(4).standard_normal((7, 120)).astype(np.float32)
    runs = [geomodes.eemd(data, 4, ensemble_size=6, seed=9, threads=t) for t in (1, 2, 3)]
    for run in runs[1:]:
        assert np.array_equal(run.view(np.uint32), runs[0].view(np.uint32))
    # A series is its own: the rows of the field give what each gives alone.
    alone = geomodes.eemd(data[5], 4, ensemble_size=6, seed=14)
    assert np.array_equal(runs[0][:, 5].view(np.uint32), alone.view(np.uint32))


BAD = [
    ("NaN", dict(series=np.r_[1.0, np.nan, 2.0, 3.0]), ValueError, "1 NaN samples.*index 1"),
    ("empty", dict(series=np.array([])), ValueError, "at least 2"),
    ("one sample", dict(series=np.array([1.0])), ValueError, "at least 2"),
    ("0-D", dict(series=np.float64(3.0)), ValueError, "at least 1 dimension"),
    ("axis", dict(axis=1), ValueError, "axis 1 is out of range"),
    ("short axis", dict(series=np.ones((1, 6)), axis=0), ValueError, "at least 2 samples"),
    ("threads", dict(threads=0), ValueError, "threads"),
    ("complex", dict(series=np.ones(5, complex)), TypeError, "real"),
    ("seed 0", dict(seed=0), ValueError, "seed"),
    ("seed -3", dict(seed=-3), ValueError, "seed"),
    ("seed too large", dict(seed=2147483563), ValueError, "seed"),
    ("negative modes", dict(n_modes=-1), ValueError, "n_modes"),
    ("no ensemble", dict(ensemble_size=0), ValueError, "ensemble_size"),
    ("negative noise", dict(noise_ratio=-0.1), ValueError, "noise_ratio"),
    ("infinite", dict(series=np.r_[1.0, np.inf, 2.0]), ValueError, "infinite"),
]


@pytest.mark.parametrize("name,change,error,match", BAD, ids=[b[0] for b in BAD])
def test_bad_input(name, change, error, match):
    args = dict(series=_series(50), n_modes=2, ensemble_size=2, noise_ratio=0.2, seed=1)
    args.update(change)
    series = args.pop("series")
    n_modes = args.pop("n_modes")
    with pytest.raises(error, match=match):
        geomodes.eemd(series, n_modes, **args)
