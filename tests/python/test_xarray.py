"""geomodes.xarray: datasets checked against numpy's SVD, eemd_ and netCDF4 read-back."""
import subprocess

import netCDF4
import numpy as np
import pandas as pd
import pytest
import xarray as xr

import geomodes
import geomodes.xarray as gx
from geomodes._api import RAN2_SEED_MAX, point_ran2_seeds
from reference import low_rank_field, svd_eof

LAT = np.array([-60.0, -20.0, 10.0, 45.0, 80.0])
LON = np.arange(0.0, 360.0, 60.0)


def _field(nt=24, lat_name="lat", lat_attrs=None, seed=0):
    data = low_rank_field(nt, (LAT.size, LON.size), [6.0, 3.0, 1.5], noise=0.05, seed=seed)
    attrs = {"units": "degrees_north"} if lat_attrs is None else lat_attrs
    return xr.DataArray(
        data, dims=("time", "y", "x"), name="sst",
        coords={"time": pd.date_range("2000-01-01", periods=nt, freq="MS"),
                lat_name: ("y", LAT, attrs), "lon": ("x", LON, {"units": "degrees_east"})},
        attrs={"units": "K", "long_name": "sea surface temperature"})


def test_eof_dataset_matches_svd_and_reads_back_through_netcdf4(tmp_path):
    da = _field()
    da[:, 0, 0] = np.nan  # land
    ds = gx.eof(da, 3).to_dataset()
    w = np.broadcast_to(np.cos(np.deg2rad(LAT))[:, None], (LAT.size, LON.size))
    truth = svd_eof(da.values, 3, weights=w)

    assert ds["eofs"].dims == ("mode", "y", "x")
    assert ds["pcs"].dims == ("time", "mode")
    assert list(ds["mode"].values) == [1, 2, 3]
    assert (ds["time"].values == da["time"].values).all()
    np.testing.assert_allclose(ds["eigenvalues"], truth["eigenvalues"], rtol=1e-9)
    np.testing.assert_allclose(ds["eofs"], truth["eofs"], atol=1e-9, equal_nan=True)
    for value in ds.attrs.values():
        assert isinstance(value, (str, int, float, np.number))

    path = tmp_path / "eof.nc"
    ds.to_netcdf(path)
    with netCDF4.Dataset(path) as nc:
        assert nc.Conventions == "CF-1.8"
        assert nc.geomodes_version == geomodes.__version__
        assert "coslat" in nc.weighting or "cos(latitude)" in nc.weighting
        assert nc["eofs"].dimensions == ("mode", "y", "x")
        np.testing.assert_allclose(nc["pcs"][:], truth["pcs"], atol=1e-9)
        np.testing.assert_allclose(nc["variance_fraction"][:],
                                   truth["eigenvalues"] / truth["total_variance"], rtol=1e-9)
        assert "since" in nc["time"].units
    done = subprocess.run(["ncdump", "-h", str(path)], capture_output=True, text=True)
    assert done.returncode == 0 and "eofs(mode, y, x)" in done.stdout


def test_eof_result_holds_dataarrays_and_its_methods_keep_the_names():
    da = _field()
    da[:, 1, 2] = np.nan  # land
    result = gx.eof(da, 3, pc_scaling="unit")
    w = np.broadcast_to(np.cos(np.deg2rad(LAT))[:, None], (LAT.size, LON.size))
    plain = geomodes.eof(da.values, 3, weights=w, pc_scaling="unit")
    assert isinstance(result, geomodes.EOFResult)
    assert result.eofs.dims == ("mode", "y", "x") and result.pcs.dims == ("time", "mode")
    assert result.sqrt_weights.dims == ("y", "x") and result.mean.dims == ("y", "x")
    assert "lat" in result.eofs.coords and (result.pcs["time"] == da["time"]).all()
    np.testing.assert_allclose(result.sqrt_weights, np.where(np.isnan(da[0]), np.nan,
                                                             np.sqrt(w)), rtol=1e-15)
    np.testing.assert_allclose(result.north_error_fraction, plain.north_error_fraction,
                               rtol=1e-12)

    # Another period, its dimensions in another order: pcs on its own times.
    later = _field(nt=7, seed=3).transpose("x", "time", "y")
    later = later.assign_coords(time=pd.date_range("2010-01-01", periods=7, freq="MS"))
    later[:, :, 1] = later[:, :, 1].where(later["x"] != LON[2])
    pcs = result.project(later)
    assert pcs.dims == ("time", "mode") and (pcs["time"] == later["time"]).all()
    np.testing.assert_allclose(pcs, plain.project(later.transpose("time", "y", "x").values),
                               rtol=1e-12)
    rebuilt = result.reconstruct(2)
    assert rebuilt.dims == ("time", "y", "x")
    np.testing.assert_allclose(rebuilt, plain.reconstruct(2), rtol=1e-12, equal_nan=True)
    for method in ("covariance_maps", "correlation_maps"):
        maps = getattr(result, method)(da.transpose("x", "y", "time"))
        assert maps.dims == ("mode", "y", "x") and "lat" in maps.coords
        np.testing.assert_allclose(maps, getattr(plain, method)(da.values), rtol=1e-12,
                                   equal_nan=True)


@pytest.mark.parametrize("name,attrs,found", [
    ("weird", {"units": "degrees_north"}, True),
    ("weird", {"standard_name": "latitude"}, True),
    ("latitude", {}, True),
    ("weird", {}, False),
])
def test_latitude_lookup(name, attrs, found):
    da = _field(lat_name=name, lat_attrs=attrs)
    if found:
        ds = gx.eof(da, 2).to_dataset()
        w = np.broadcast_to(np.cos(np.deg2rad(LAT))[:, None], (LAT.size, LON.size))
        np.testing.assert_allclose(ds["eigenvalues"], svd_eof(da.values, 2, weights=w)[
            "eigenvalues"], rtol=1e-9)
    else:
        with pytest.raises(ValueError, match="weights=None"):
            gx.eof(da, 2)
        assert gx.eof(da, 2, weights=None).attrs["weighting"] == "none"


def test_eof_user_weights_and_other_dim_order():
    da = _field().transpose("x", "time", "y")
    area = xr.DataArray(np.linspace(1, 2, LON.size), dims="x")
    ds = gx.eof(da, 2, weights=area, correlation=True).to_dataset()
    data = da.transpose("time", "y", "x").values
    truth = svd_eof(data, 2, weights=np.broadcast_to(area.values, data.shape[1:]),
                    correlation=True)
    assert ds["eofs"].dims == ("mode", "x", "y")
    np.testing.assert_allclose(ds["eofs"].transpose("mode", "y", "x"), truth["eofs"],
                               atol=1e-9)


def test_point_seeds_rule():
    seeds = point_ran2_seeds(RAN2_SEED_MAX - 1, 4)
    assert list(seeds) == [-(RAN2_SEED_MAX - 1), -RAN2_SEED_MAX, -1, -2]
    many = point_ran2_seeds(5, 100000)
    assert len(np.unique(many)) == many.size and many.max() < 0
    assert -2147483563 not in many and -2147483648 not in many


def test_eemd_each_point_is_eemd_with_its_seed_and_nan_points_stay_nan(eemd_child):
    nt = 80
    rng = np.random.default_rng(4)
    data = np.sin(np.arange(nt) / 5.0)[None, None, :] + rng.standard_normal((2, 3, nt))
    data[0, 1, :] = np.nan        # land
    data[1, 2, 17] = np.nan       # one gap
    da = xr.DataArray(data, dims=("y", "x", "time"), name="z",
                      coords={"time": np.arange(nt)}, attrs={"units": "m"})
    out = gx.eemd(da, n_modes=3, ensemble_size=4, seed=10, threads=1)
    assert out.dims == ("time", "component", "y", "x")
    assert out.dtype == np.float32 and out.name == "z"
    assert list(out["component_name"].values) == ["input", "mode 1", "mode 2", "mode 3",
                                                  "residue"]
    assert np.isnan(out[:, :, 0, 1]).all() and np.isnan(out[:, :, 1, 2]).all()
    for flat in (0, 4):  # positions (0, 0) and (1, 1)
        y, x = divmod(flat, 3)
        truth = eemd_child(data[y, x].astype(np.float32), 3, 4, 0.2, -(10 + flat))
        assert np.array_equal(out[:, :, y, x].values.T, truth)
    split = gx.eemd(da, n_modes=3, ensemble_size=4, seed=10, threads=3)
    assert np.array_equal(split.values, out.values, equal_nan=True)


def test_eemd_and_eof_errors():
    da = _field()
    with pytest.raises(ValueError, match="no dimension 't'"):
        gx.eof(da, 2, dim="t")
    with pytest.raises(ValueError, match="no dimension 'depth'"):
        gx.eemd(da, 3, dim="depth")
    with pytest.raises(ValueError, match="seed"):
        gx.eemd(da, 3, seed=0)
    with pytest.raises(TypeError, match="DataArray"):
        gx.eof(da.values, 2)


# ---- Time steps with no value at any point ----------------------------------

def _filtered(nt=30, edge=3):
    """A filtered record: its first and last ``edge`` steps NaN everywhere,
    one land point NaN throughout."""
    da = _field(nt=nt)
    data = da.values.copy()
    data[:edge] = np.nan
    data[nt - edge:] = np.nan
    data[:, 0, 0] = np.nan
    return da.copy(data=data)


@pytest.mark.parametrize("backend", ["numpy", "xarray", "dask"])
def test_empty_steps_are_left_out_of_the_eof_with_one_warning(backend):
    da = _filtered()
    kept = slice(3, 27)
    with pytest.warns(UserWarning) as caught:
        if backend == "numpy":
            r = geomodes.eof(da.values, 3)
            pcs, patterns, n_eff = r.pcs, r.eofs, r.n_eff
            listed = r.empty_steps
        else:
            ds = gx.eof(da.chunk({"y": 2}) if backend == "dask" else da, 3,
                        weights=None).to_dataset()
            pcs, patterns, n_eff = ds["pcs"].values, ds["eofs"].values, ds.attrs["n_eff"]
            listed = ds.attrs["empty_time_steps"]
    assert len(caught) == 1
    assert "6 of the 30 time steps hold no value" in str(caught[0].message)
    assert "0-2, 27-29" in str(caught[0].message)
    assert list(listed) == [0, 1, 2, 27, 28, 29]
    assert n_eff == 24
    # The kept steps analysed as data of their own, against numpy's SVD.
    ref = svd_eof(da.values[kept], 3)
    assert np.isnan(pcs[:3]).all() and np.isnan(pcs[27:]).all()
    np.testing.assert_allclose(pcs[kept], ref["pcs"], atol=1e-9 * np.abs(ref["pcs"]).max())
    np.testing.assert_allclose(patterns, ref["eofs"], atol=1e-9)  # NaN on land in both


def test_partial_gaps_after_empty_steps_name_the_users_step():
    da = _filtered()
    data = da.values.copy()
    data[10, 2, 3] = np.nan
    with pytest.warns(UserWarning), pytest.raises(ValueError) as err:
        geomodes.eof(data, 2)
    assert "(time step 10)" in str(err.value) and "Fill the gaps first" in str(err.value)


@pytest.mark.parametrize("chunked", [False, True])
def test_eemd_leaves_out_empty_steps_at_the_edges_only(chunked, eemd_child):
    da = _filtered(nt=40, edge=3).transpose("y", "x", "time")
    source = da.chunk({"y": 1}) if chunked else da
    with pytest.warns(UserWarning, match="the decomposition is NaN there"):
        out = gx.eemd(source, n_modes=2, ensemble_size=3, seed=5, threads=1)
    out = out.compute()
    assert list(out.attrs["empty_time_steps"]) == [0, 1, 2, 37, 38, 39]
    assert np.isnan(out[:3]).all() and np.isnan(out[37:]).all()
    assert np.isnan(out[:, :, 0, 0]).all()
    flat = 1 * LON.size + 2  # point (1, 2)
    truth = eemd_child(da.values[1, 2, 3:37].astype(np.float32), 2, 3, 0.2, -(5 + flat))
    assert np.array_equal(out[3:37, :, 1, 2].values.T, truth)

    inside = da.copy(data=da.values.copy())
    inside.values[..., 20:22] = np.nan
    with pytest.raises(ValueError, match="steps 20-21 of 'time' hold no value"):
        gx.eemd(inside.chunk({"y": 1}) if chunked else inside, n_modes=2, ensemble_size=3)
