"""Hilbert spectra and the significance test of EMD modes: signals of known
law, the test's size on noise and its power on a tone, and the layouts."""
import numpy as np
import pytest

import geomodes
from geomodes import _hht

METHODS = ["eemd", "ceemdan"]


def as_modes(*modes):
    """Rows as a decomposition lays them out: input, modes, residue."""
    modes = np.asarray(modes, np.float32)
    return np.concatenate([modes.sum(axis=0, keepdims=True), modes,
                           np.zeros_like(modes[:1])])


def middle(a, n):
    return a[..., n // 10:n - n // 10]


@pytest.mark.parametrize("period", [20.0, 50.0, 80.0])
def test_tone_frequency_and_mean_periods(period):
    n = 20000
    t = np.arange(n)
    hs = geomodes.hilbert_spectrum(as_modes(3 * np.sin(2 * np.pi * t / period)), n_bins=200)
    assert np.abs(middle(hs.frequency[0], n) * period - 1).max() < 1e-3
    assert hs.mean_period.by_extrema[0] == pytest.approx(period, rel=0.02)
    assert hs.mean_period.by_energy[0] == pytest.approx(period, rel=0.02)
    # The envelope runs through the sampled peaks, within 1 - cos(pi / period)
    # of the amplitude.
    assert np.abs(middle(hs.amplitude[0], n) / 3 - 1).max() < 1 - np.cos(np.pi / period) + 1e-6


@pytest.mark.parametrize("f0, f1, phase", [(0.01, 0.1, 0.3), (0.002, 0.05, 1.0)])
def test_chirp_follows_its_law(f0, f1, phase):
    # Ends that do not join: the periodic transform errs near them only.
    n = 20000
    t = np.arange(n)
    dt = 0.25
    x = np.cos(2 * np.pi * (f0 * t + 0.5 * (f1 - f0) / n * t * t) + phase)
    hs = geomodes.hilbert_spectrum(as_modes(x), dt=dt)
    law = (f0 + (f1 - f0) * t / n) / dt
    assert np.abs(middle(hs.frequency[0] / law - 1, n)).max() < 0.02


def test_spectrum_bins_the_modes_energy():
    # Two tones of known frequency and amplitude in bins of their own.
    n, dt, bins = 4000, 2.0, 25
    t = np.arange(n)
    hs = geomodes.hilbert_spectrum(as_modes(2 * np.sin(2 * np.pi * t / 8),
                                            0.5 * np.sin(2 * np.pi * t / 100)), dt=dt,
                                   n_bins=bins)
    width = 0.5 / dt / bins
    np.testing.assert_allclose(hs.frequencies, (np.arange(bins) + 0.5) * width)
    at_fast, at_slow = int(1 / (8 * dt) / width), int(1 / (100 * dt) / width)
    np.testing.assert_allclose(hs.spectrum[:, at_fast], 4.0, rtol=1e-3)
    np.testing.assert_allclose(hs.spectrum[:, at_slow], 0.25, rtol=1e-3)
    assert hs.spectrum.sum() == pytest.approx((hs.amplitude ** 2).sum(), rel=1e-12)
    np.testing.assert_allclose(hs.marginal, hs.spectrum.sum(axis=0) * dt, rtol=1e-12)
    np.testing.assert_allclose(hs.mean_period.by_extrema, [8 * dt, 100 * dt], rtol=1e-12)


def test_points_are_analysed_alone_and_nan_points_are_nan():
    rng = np.random.default_rng(1)
    field = rng.standard_normal((2, 3, 300))
    modes = geomodes.eemd(field, 3, ensemble_size=2)
    modes[:, 1, 2, 5] = np.nan
    hs = geomodes.hilbert_spectrum(modes, n_bins=10)
    sig = geomodes.significance(modes, ensemble_size=2, n_series=20)
    assert hs.amplitude.shape == (3, 2, 3, 300)
    assert hs.spectrum.shape == (2, 3, 300, 10)
    assert sig.p_value.shape == (3, 2, 3)
    alone = geomodes.hilbert_spectrum(modes[:, 0, 1], n_bins=10)
    sig_alone = geomodes.significance(modes[:, 0, 1], ensemble_size=2, n_series=20)
    np.testing.assert_array_equal(hs.frequency[:, 0, 1], alone.frequency)
    np.testing.assert_array_equal(hs.spectrum[0, 1], alone.spectrum)
    np.testing.assert_array_equal(sig.p_value[:, 0, 1], sig_alone.p_value)
    assert np.isnan(hs.marginal[1, 2]).all() and np.isnan(sig.energy[:, 1, 2]).all()
    with pytest.raises(ValueError, match="NaN"):
        geomodes.hilbert_spectrum(modes[:, 1, 2])


@pytest.mark.parametrize("method", METHODS)
def test_white_noise_is_rarely_significant(method):
    # 200 white-noise series, modes 2..K at the 95 % level: the size of the
    # test (small ensembles and trials keep it quick; the claim needs none
    # larger, the p-value being exact for series drawn like the trials).
    count, n, k = 200, 256, 5
    data = np.random.default_rng(7).standard_normal((count, n))
    modes = _hht.decomposition(method)(data, k, ensemble_size=4)
    sig = geomodes.significance(modes, method=method, ensemble_size=4, n_series=100)
    flagged = np.mean(sig.p_value[1:] <= 0.05)
    trials = count * (k - 1)
    assert flagged <= 0.05 + 3 * np.sqrt(0.05 * 0.95 / trials)
    assert np.isnan(sig.p_value[0]).all()


@pytest.mark.parametrize("method", METHODS)
def test_tone_at_snr_one_is_significant(method):
    n = 1024
    t = np.arange(n)
    x = np.sqrt(2) * np.sin(2 * np.pi * t / 32) + np.random.default_rng(3).standard_normal(n)
    decompose = _hht.decomposition(method)
    modes = decompose(x, 6, ensemble_size=20)
    sig = geomodes.significance(modes, method=method, ensemble_size=20, n_series=150)
    tone = int(np.argmin(np.abs(np.log(sig.mean_period / 32))))
    assert sig.p_value[tone] < 0.01
    # The tone's mode lies above the noise line's 99 % spread.
    assert np.log(sig.energy[tone]) > sig.upper_99[tone]


def test_red_null_takes_the_series_memory():
    # AR(1) noise: its slow modes stand out from white noise but not from
    # red noise of its own lag-1 coefficient.
    count, n, k, lag = 60, 256, 5, 0.8
    rng = np.random.default_rng(11)
    e = rng.standard_normal((count, n + 200))
    x = np.zeros_like(e)
    for i in range(1, n + 200):
        x[:, i] = lag * x[:, i - 1] + e[:, i]
    modes = geomodes.eemd(x[:, 200:], k, ensemble_size=1)
    white = geomodes.significance(modes, ensemble_size=1, n_series=60)
    red = geomodes.significance(modes, ensemble_size=1, null="red", n_series=60)
    assert np.abs(red.lag1 - lag).max() < 0.15 and (white.lag1 == 0).all()
    assert np.mean(white.p_value[1:] <= 0.05) > 0.3
    assert np.mean(red.p_value[1:] <= 0.05) < 0.1


def test_trials_do_not_depend_on_threads_or_batches(monkeypatch):
    x = np.random.default_rng(5).standard_normal(200)
    modes = geomodes.eemd(x, 4, ensemble_size=3)
    runs = []
    for threads, batch_bytes in ((1, _hht.TRIAL_BYTES), (3, 1)):
        monkeypatch.setattr(_hht, "TRIAL_BYTES", batch_bytes)
        _hht._trials_cache.clear()
        runs.append(geomodes.significance(modes, ensemble_size=3, n_series=30, seed=9,
                                          threads=threads))
    for field in ("energy", "p_value", "null_log_energy", "upper_99"):
        np.testing.assert_array_equal(getattr(runs[0], field), getattr(runs[1], field))
    other = geomodes.significance(modes, ensemble_size=3, n_series=30, seed=10)
    assert not np.array_equal(other.null_log_energy, runs[0].null_log_energy)


def test_datasets():
    t = np.arange(400)
    modes = as_modes(np.sin(2 * np.pi * t / 10), np.sin(2 * np.pi * t / 40))
    ds = geomodes.hilbert_spectrum(modes, dt=0.5, n_bins=20).to_dataset()
    assert ds["hilbert_spectrum"].dims == ("time", "frequency")
    assert ds["instantaneous_frequency"].dims == ("mode", "time")
    assert list(ds["mode"].values) == [1, 2]
    np.testing.assert_allclose(ds["mean_period_extrema"].values, [5.0, 20.0])
    sig = geomodes.significance(modes, ensemble_size=1, n_series=10).to_dataset()
    assert sig["p_value"].dims == ("mode",)
    assert sig.attrs["significance_n_series"] == 10


@pytest.mark.parametrize("call, match", [
    (lambda m: geomodes.hilbert_spectrum(m, dt=0), "dt"),
    (lambda m: geomodes.hilbert_spectrum(m, dt=-1.0), "dt"),
    (lambda m: geomodes.hilbert_spectrum(m, dt=np.nan), "dt"),
    (lambda m: geomodes.hilbert_spectrum(m, n_bins=0), "n_bins"),
    (lambda m: geomodes.hilbert_spectrum(m[0]), "component axis first"),
    (lambda m: geomodes.significance(m, n_series=0), "n_series"),
    (lambda m: geomodes.significance(m, method="emd2"), "method must be one of"),
    (lambda m: geomodes.significance(m, null="pink"), "null must be"),
    (lambda m: geomodes.significance(m, dt=0), "dt"),
])
def test_bad_arguments(call, match):
    modes = as_modes(np.sin(np.arange(50.0)))
    with pytest.raises(ValueError, match=match):
        call(modes)


@pytest.fixture(scope="module")
def decomposed():
    """A geomodes.xarray.eemd result on (time, lat, lon), one land point and
    an empty first step."""
    import pandas as pd
    import xarray as xr
    rng = np.random.default_rng(2)
    t = np.arange(300)
    x = rng.standard_normal((300, 2, 3)) + 1.5 * np.sin(2 * np.pi * t / 30)[:, None, None]
    x[:, 1, 2] = np.nan
    x[0] = np.nan
    da = xr.DataArray(x, dims=("time", "lat", "lon"), name="sst", coords={
        "time": pd.date_range("2000-01-01", periods=300, freq="2D"), "lat": [0.0, 10.0],
        "lon": [1.0, 2.0, 3.0]})
    with pytest.warns(UserWarning, match="no value"):
        return geomodes.xarray.eemd(da, 4, ensemble_size=3)


def test_xarray_points_match_numpy_for_any_chunking(decomposed):
    import geomodes.xarray as gx
    hs = gx.hilbert_spectrum(decomposed, n_bins=16)
    sig = gx.significance(decomposed, n_series=20)
    assert hs.attrs["hilbert_dt"] == 2.0 and hs["frequency"].attrs["units"] == "cycles per day"
    assert sig.attrs["significance_ensemble_size"] == 3
    # Point (0, 1) alone through numpy, over the steps with values.
    modes = decomposed.isel(lat=0, lon=1, time=slice(1, None)).transpose("component", "time")
    alone = geomodes.hilbert_spectrum(modes.values, dt=2.0, n_bins=16)
    np.testing.assert_array_equal(
        hs["hilbert_spectrum"].isel(lat=0, lon=1, time=slice(1, None)).values, alone.spectrum)
    assert np.isnan(hs["instantaneous_frequency"].isel(time=0)).all()
    assert hs["time"].equals(decomposed["time"])
    np.testing.assert_array_equal(
        sig["p_value"].isel(lat=0, lon=1).values,
        geomodes.significance(modes.values, ensemble_size=3, n_series=20, dt=2.0).p_value)
    assert np.isnan(sig["p_value"].isel(lat=1, lon=2)).all()
    for chunks, scheduler in (({"lat": 1, "lon": 2}, "threads"), ({"lon": 1}, "sync")):
        lazy = decomposed.chunk(chunks)
        for eager, got in ((hs, gx.hilbert_spectrum(lazy, n_bins=16)),
                           (sig, gx.significance(lazy, n_series=20))):
            got = got.compute(scheduler=scheduler)
            for name in eager.data_vars:
                np.testing.assert_array_equal(got[name].values, eager[name].values)


def test_command_line_adds_the_diagnostics_and_draws_them(decomposed, tmp_path):
    import netCDF4
    from geomodes import cli
    src = tmp_path / "in.nc"
    field = decomposed.isel(component=0).drop_vars("component")
    field.attrs = {}
    field.to_dataset(name="sst").to_netcdf(src)
    out = tmp_path / "out.nc"
    assert cli.main(["eemd", str(src), "sst", "-o", str(out), "-n", "4", "--ensemble", "2",
                     "--spectrum", "--bins", "12", "--significance", "--trials", "15",
                     "--null", "red"]) == 0
    with netCDF4.Dataset(out) as nc:
        modes = nc["sst"][:, :, 0, 0].filled(np.nan).T
        spectrum = nc["hilbert_spectrum"][:, :, 0, 0].filled(np.nan)
        p_value = nc["p_value"][:, 0, 0].filled(np.nan)
        assert nc.significance_null == "red" and nc["frequency"].size == 12
        # Periods in days, but not as units: xarray would make them timedeltas.
        for name in ("mean_period_extrema", "mode_mean_period"):
            assert nc[name].period_units == "days" and "units" not in nc[name].ncattrs()
    alone = geomodes.hilbert_spectrum(modes[:, 1:], dt=2.0, n_bins=12)
    np.testing.assert_array_equal(spectrum[1:], alone.spectrum)
    np.testing.assert_array_equal(p_value, geomodes.significance(
        modes[:, 1:], ensemble_size=2, null="red", n_series=15, dt=2.0).p_value)
    for show in ("spectrum", "significance"):
        png = tmp_path / f"{show}.png"
        assert cli.main(["plot", str(out), "-o", str(png), "--show", show]) == 0
        assert png.stat().st_size > 0
    assert cli.main(["eemd", str(src), "sst", "-o", str(tmp_path / "plain.nc"), "-n", "2",
                     "--ensemble", "1"]) == 0
    assert cli.main(["plot", str(tmp_path / "plain.nc"), "-o", str(tmp_path / "x.png"),
                     "--show", "spectrum"]) == 1
