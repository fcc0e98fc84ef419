"""geomodes.fill_gaps and eof(..., gaps='fill'): generated fields with
cloud-like gaps, the plain method (numpy + scipy's svds) as the independent
truth, and the errors."""
import os
import re
import subprocess
import sys

import netCDF4
import numpy as np
import pytest
import xarray as xr

import geomodes
import geomodes.xarray as gx
from conftest import BUILD
from test_cli import _not_blank, _readable_by_tools
from test_cli import geomodes as command

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "python"))
from gaps_plain import clouds, plain_fill  # noqa: E402


def low_rank(nt, shape, rank, noise, seed=0):
    """(truth, noisy): mean + rank modes of smooth patterns, and the same
    plus white noise of RMS ``noise``."""
    rng = np.random.default_rng(seed)
    ny, nx = shape
    yy, xx = np.mgrid[0:ny, 0:nx] / np.array([ny, nx])[:, None, None]
    patterns = np.array([np.cos(np.pi * (k + 1) * xx + k) * np.sin(np.pi * (k % 3 + 1) * yy + 1)
                         for k in range(rank)])
    series = rng.standard_normal((nt, rank)) * (2.0 ** -np.arange(rank)) * 3
    truth = 10 + rng.standard_normal(shape) + np.tensordot(series, patterns, 1)
    return truth, truth + noise * rng.standard_normal(truth.shape)


def sst_sample(tmp_path):
    """The make_sst_sample field, (time, lat, lon), land NaN."""
    path = tmp_path / "sst.txt"
    subprocess.run([os.path.join(BUILD, "bin", "make_sst_sample"), str(path)], check=True)
    values = np.array(re.split(r"[\s,]+", path.read_text().strip()), float).reshape(-1, 4)[:, 3]
    field = values.reshape(29, 60, 180)
    field[field == -999.0] = np.nan
    return field


def gap_rms(a, b, mask):
    return np.sqrt(np.mean((a[mask] - b[mask]) ** 2))


# nt, space, rank, noise RMS (signal RMS about 2), missing fraction, what must hold.
CASES = [
    pytest.param(60, (20, 30), 3, 0.0, 0.4, "exact", id="exact-rank"),
    pytest.param(150, (20, 30), 3, 0.1, 0.3, "noisy", id="rank-plus-noise"),
]


@pytest.mark.parametrize("nt, space, rank, noise, missing, check", CASES)
def test_recovers_generated_fields(nt, space, rank, noise, missing, check):
    truth, noisy = low_rank(nt, space, rank, noise)
    gaps = clouds(nt, space, missing)
    data = np.where(gaps, np.nan, noisy)
    if check == "exact":
        r = geomodes.fill_gaps(data, tol=1e-12, max_iter=5000)
        anomaly = truth - truth.mean(axis=0)
        assert gap_rms(r.filled, truth, gaps) <= 1e-6 * np.sqrt(np.mean(anomaly[gaps] ** 2))
        # The means of the valid values are off by a constant per point:
        # one mode more.
        assert r.n_modes in (rank, rank + 1)
    else:
        r = geomodes.fill_gaps(data)
        assert gap_rms(r.filled, noisy, gaps) <= 1.2 * noise
    np.testing.assert_array_equal(r.filled[~gaps], data[~gaps])
    assert r.validation_error.shape == r.sweeps.shape == (r.validation_error.size,)
    assert r.validation_mask.sum() >= 30 and not (r.validation_mask & gaps).any()


def test_sst_sample_beats_point_means(tmp_path):
    field = sst_sample(tmp_path)
    ocean = ~np.isnan(field[0])
    gaps = clouds(field.shape[0], field.shape[1:], 0.3, seed=3) & ocean
    data = np.where(gaps, np.nan, field)
    r = geomodes.fill_gaps(data)
    # Points under cloud at every step cannot be filled either way.
    seen = (ocean & ~gaps).any(axis=0)
    with np.errstate(all="ignore"):
        means = np.where(gaps, np.nansum(data, axis=0) / (~np.isnan(data)).sum(axis=0), data)
    filled = gaps & seen
    ratio = gap_rms(r.filled, field, filled) / gap_rms(means, field, filled)
    assert ratio <= 0.6
    assert np.isnan(r.filled[:, ~seen]).all()


@pytest.mark.parametrize("tol, rtol", [(1e-5, 1e-2), (1e-10, 1e-6)])
def test_same_answer_as_the_plain_method(tol, rtol):
    _, noisy = low_rank(30, (6, 20), 3, 0.02, seed=2)
    gaps = clouds(30, (6, 20), 0.2, seed=2).reshape(30, -1)
    data = np.where(gaps, np.nan, noisy.reshape(30, -1))
    r = geomodes.fill_gaps(data, max_modes=5, tol=tol, max_iter=3000)
    filled, k, errors, _ = plain_fill(data, r.validation_mask, 5, tol=tol, max_iter=3000)
    assert r.n_modes == k
    np.testing.assert_allclose(r.validation_error, errors, rtol=rtol)
    scale = np.sqrt(np.mean((filled - filled.mean(axis=0))[gaps] ** 2))
    assert np.abs(r.filled - filled)[gaps].max() <= 10 * rtol * scale


def test_same_bits_for_any_thread_count_and_a_given_seed():
    _, noisy = low_rank(50, (20, 30), 3, 0.1, seed=5)
    data = np.where(clouds(50, (20, 30), 0.3, seed=5), np.nan, noisy)
    runs = [geomodes.fill_gaps(data, threads=n, validation="clouds", seed=7) for n in (1, 2, 3)]
    for r in runs[1:]:
        np.testing.assert_array_equal(r.filled, runs[0].filled)
        np.testing.assert_array_equal(r.validation_mask, runs[0].validation_mask)
        np.testing.assert_array_equal(r.validation_error, runs[0].validation_error)
    other = geomodes.fill_gaps(data, validation="clouds", seed=8)
    assert (other.validation_mask != runs[0].validation_mask).any()


def test_given_validation_mask_is_held_out():
    _, noisy = low_rank(40, (10, 20), 2, 0.1, seed=1)
    gaps = clouds(40, (10, 20), 0.2, seed=1)
    data = np.where(gaps, np.nan, noisy)
    mask = np.zeros(data.shape, bool)
    mask[::3, 2:5, 4:9] = True
    mask &= ~gaps
    r = geomodes.fill_gaps(data, validation=mask)
    np.testing.assert_array_equal(r.validation_mask, mask)


def test_no_gaps_and_unfillable_steps():
    truth, _ = low_rank(30, (6, 10), 2, 0.0)
    r = geomodes.fill_gaps(truth)
    assert r.n_modes is None and r.validation_error.size == 0
    np.testing.assert_array_equal(r.filled, truth)
    plain = geomodes.eof(truth, 2)
    filled = geomodes.eof(truth, 2, gaps="fill")
    assert filled.gap_fill is None
    for name in ("eofs", "pcs", "eigenvalues", "mean"):
        np.testing.assert_array_equal(getattr(filled, name), getattr(plain, name))

    data = truth.copy()
    data[:, 0, 0] = np.nan  # land
    data[4] = np.nan  # an empty step
    data[10:14, 2:4, 3:6] = np.nan
    with pytest.warns(UserWarning, match="cannot be filled"):
        r = geomodes.fill_gaps(data, max_modes=3)
    assert np.isnan(r.filled[4]).all() and np.isnan(r.filled[:, 0, 0]).all()
    assert np.isfinite(r.filled[10:14, 2:4, 3:6]).all()
    np.testing.assert_array_equal(r.empty_steps, [4])


def test_eof_of_filled_field():
    truth, noisy = low_rank(80, (15, 20), 3, 0.05, seed=4)
    gaps = clouds(80, (15, 20), 0.2, seed=4)
    data = np.where(gaps, np.nan, noisy)
    with pytest.raises(ValueError, match="some time steps"):
        geomodes.eof(data, 3)
    r = geomodes.eof(data, 3, gaps="fill")
    alone = geomodes.fill_gaps(data)
    assert r.gap_fill.n_modes == alone.n_modes
    np.testing.assert_array_equal(r.eigenvalues, geomodes.eof(alone.filled, 3).eigenvalues)
    np.testing.assert_allclose(r.eigenvalues, geomodes.eof(truth, 3).eigenvalues, rtol=0.05)


@pytest.mark.parametrize("kwargs, match", [
    (dict(validation=0.0), r"fraction must be in \(0, 0.5\]"),
    (dict(validation=0.6), r"fraction must be in \(0, 0.5\]"),
    (dict(validation="blobs"), "validation must be"),
    (dict(validation=np.zeros((2, 2), bool)), "boolean array of the data's shape"),
    (dict(max_modes=11), "max_modes=11 is more than the data allow"),
    (dict(max_modes=0), "max_modes must be at least 1"),
    (dict(tol=0), "tol must be positive"),
])
def test_bad_arguments(kwargs, match):
    _, noisy = low_rank(20, (4, 5), 2, 0.1)
    data = noisy.reshape(20, 20)
    data[3:6, 2:4] = np.nan
    data[:, 19] = np.nan  # land: 19 points hold data, 20 steps
    kwargs = dict(kwargs)
    if kwargs.get("max_modes") == 11:
        kwargs["max_modes"] = 20
        match = "max_modes=20 is more than the data allow"
    with pytest.raises(ValueError, match=match):
        geomodes.fill_gaps(data, **kwargs)


def test_too_few_valid_entries():
    data = np.arange(40.0).reshape(8, 5)
    data[2, 1] = np.nan
    with pytest.raises(ValueError, match="too few valid entries"):
        geomodes.fill_gaps(data)
    mask = np.zeros(data.shape, bool)
    mask[2, 1] = True
    with pytest.raises(ValueError, match="marks missing"):
        geomodes.fill_gaps(data, validation=mask)


def cloudy_dataarray():
    """A (lat, time, lon) DataArray with cloud-like gaps and a land point."""
    _, noisy = low_rank(50, (8, 12), 3, 0.05, seed=6)
    data = np.where(clouds(50, (8, 12), 0.25, seed=6), np.nan, noisy)
    data[:, 0, 0] = np.nan
    return xr.DataArray(
        data.transpose(1, 0, 2), dims=("lat", "time", "lon"), name="sst",
        coords={"lat": ("lat", np.linspace(-40, 40, 8), {"units": "degrees_north"}),
                "lon": ("lon", np.linspace(0, 330, 12), {"units": "degrees_east"}),
                "time": np.arange(50)},
        attrs={"units": "K", "long_name": "sea surface temperature"})


def test_xarray_fill_keeps_the_field_and_gives_diagnostics():
    da = cloudy_dataarray()
    filled, diagnostics = gx.fill_gaps(da, validation="clouds", threads=2)
    alone = geomodes.fill_gaps(da.transpose("time", "lat", "lon").values, validation="clouds")
    assert filled.dims == da.dims and filled.name == da.name and filled.attrs == da.attrs
    xr.testing.assert_identical(filled.coords.to_dataset(), da.coords.to_dataset())
    np.testing.assert_array_equal(filled.transpose("time", "lat", "lon").values, alone.filled)
    assert diagnostics.attrs["n_modes"] == alone.n_modes
    np.testing.assert_array_equal(diagnostics["validation_error"], alone.validation_error)
    assert diagnostics["gap_mask"].sum() == alone.gap_mask.sum()

    result = gx.eof(da, 2, weights=None, gaps="fill")
    default = geomodes.fill_gaps(da.transpose("time", "lat", "lon").values)
    assert result.gap_fill.attrs["n_modes"] == default.n_modes
    ds = result.to_dataset()
    assert ds.attrs["gap_fill_n_modes"] == default.n_modes
    np.testing.assert_array_equal(ds["gap_validation_error"], default.validation_error)


def test_fill_command_writes_the_filled_field_and_plots(tmp_path):
    da = cloudy_dataarray().transpose("time", "lat", "lon")
    src, out = tmp_path / "in.nc", tmp_path / "filled.nc"
    da.astype(np.float32).to_dataset().to_netcdf(src)
    done = command("fill", src, "sst", "-o", out, "--validation", "clouds", "--seed", "4")
    assert done.returncode == 0, done.stderr
    _readable_by_tools(out)
    stored = da.values.astype(np.float32).astype(np.float64)
    expected = geomodes.fill_gaps(stored, validation="clouds", seed=4)
    with netCDF4.Dataset(out) as nc:
        filled = nc["sst"][:].filled(np.nan)
        np.testing.assert_array_equal(filled, expected.filled)
        np.testing.assert_array_equal(nc["gap_mask"][:] == 1, expected.gap_mask)
        np.testing.assert_array_equal(nc["validation_error"][:], expected.validation_error)
        assert nc.n_modes == expected.n_modes and nc["sst"].units == "K"
    done = command("plot", out, "-o", tmp_path / "fill.png")
    assert done.returncode == 0, done.stderr
    _not_blank(tmp_path / "fill.png")

    done = command("eof", src, "sst", "-o", tmp_path / "eof.nc", "-n", "2", "--gaps", "fill")
    assert done.returncode == 0, done.stderr
    with netCDF4.Dataset(tmp_path / "eof.nc") as nc:
        assert nc.gap_fill_n_modes == geomodes.fill_gaps(stored).n_modes

    before = sorted(os.listdir(tmp_path))
    done = command("fill", src, "sst", "-o", tmp_path / "bad.nc", "--validation", "0.7")
    assert done.returncode == 1 and done.stderr.count("\n") == 1
    assert "fraction must be in (0, 0.5]" in done.stderr
    assert sorted(os.listdir(tmp_path)) == before


def test_float32_fills_as_its_float64_copy():
    _, noisy = low_rank(40, (10, 12), 2, 0.1, seed=2)
    single = np.where(clouds(40, (10, 12), 0.3), np.nan, noisy).astype(np.float32)
    fills = [geomodes.fill_gaps(x, seed=3) for x in (single, single.astype(np.float64))]
    assert np.array_equal(fills[0].filled, fills[1].filled, equal_nan=True)
    assert np.array_equal(fills[0].validation_error, fills[1].validation_error)
    eofs = [geomodes.eof(x, 2, gaps="fill") for x in (single, single.astype(np.float64))]
    assert np.array_equal(eofs[0].eofs, eofs[1].eofs, equal_nan=True)
