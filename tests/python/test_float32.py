"""float32 fields analysed in place: the bits of the same values as float64,
through numpy, xarray, Dask and the command line, with no float64 copy."""
import tracemalloc

import netCDF4
import numpy as np
import pytest
import xarray as xr

import geomodes
import geomodes.cli
import geomodes.xarray as gx
from geomodes import _core
from reference import low_rank_field

FIELDS = ("eofs", "pcs", "eigenvalues", "variance_fraction", "north_error", "mean",
          "sqrt_weights", "total_variance")


def assert_same_bits(a, b):
    for name in FIELDS:
        x, y = np.asarray(getattr(a, name)), np.asarray(getattr(b, name))
        assert x.dtype == y.dtype and x.shape == y.shape, name
        assert x.tobytes() == y.tobytes(), name


def field32(nt, space, land=True, seed=0):
    """A float32 (time, *space) field, NaN at every step of a few points."""
    x = low_rank_field(nt, space, [5.0, 3.0, 2.0, 1.0], noise=0.1, seed=seed).astype(np.float32)
    if land:
        x.reshape(nt, -1)[:, ::17] = np.nan
    return x


@pytest.mark.parametrize("nt,space,options", [
    (40, (30, 50), dict()),                                      # products between samples
    (40, (30, 50), dict(center=False, threads=2)),
    (40, (30, 50), dict(correlation=True, threads=3)),
    (40, (30, 50), dict(weights="lat")),
    (300, (6, 7), dict(threads=2)),                              # products between points
    (300, (6, 7), dict(correlation=True, weights="lat", ddof=0)),
    (5, (2, 3), dict(center=False)),                             # tiny
])
def test_eof_of_float32_is_that_of_its_float64_copy(nt, space, options):
    x = field32(nt, space, land=space[0] > 2)
    if options.get("weights") == "lat":
        options = dict(options, weights=np.cos(np.linspace(-1.2, 1.2, space[0]))[:, None]
                       * np.ones(space))
    assert_same_bits(geomodes.eof(x, 3, **options), geomodes.eof(x.astype(np.float64), 3,
                                                                  **options))


def test_projections_and_maps_of_float32_are_those_of_float64():
    x = field32(40, (30, 50))
    r = geomodes.eof(x, 3)
    x64 = x.astype(np.float64)
    assert r.project(x).tobytes() == r.project(x64).tobytes()
    assert r.correlation_maps(x).tobytes() == r.correlation_maps(x64).tobytes()


def peak_bytes(call):
    """The peak of the memory numpy and Python allocate during call()."""
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("land", [False, True])
def test_eof_makes_no_float64_copy(land):
    x = field32(100, (100, 200), land=land)
    # The outputs, the point arrays and the small steps come to a tenth of
    # the data's float64 size here; its float64 copy would be the whole.
    limit = 0.2 * x.size * 8
    assert peak_bytes(lambda: geomodes.eof(x, 5, correlation=True)) < limit
    da = xr.DataArray(x, dims=("time", "lat", "lon"),
                      coords={"lat": np.linspace(-60, 60, 100)})
    assert peak_bytes(lambda: gx.eof(da, 5)) < limit


def test_other_dtypes_and_orders_give_the_bits_of_their_float64_copy():
    x = field32(40, (30, 50))
    want = geomodes.eof(x.astype(np.float64), 3)
    # float32 in another order is copied as float32: half the memory.
    fortran = np.asfortranarray(x)
    assert peak_bytes(lambda: geomodes.eof(fortran, 3)) < 0.75 * x.size * 8
    assert_same_bits(geomodes.eof(fortran, 3), want)
    assert_same_bits(geomodes.eof(np.moveaxis(x, 0, 2), 3, axis=2), want)
    for other in (x.astype(np.float16), np.nan_to_num(x * 100).round().astype(np.int32)):
        assert_same_bits(geomodes.eof(other, 3), geomodes.eof(other.astype(np.float64), 3))


@pytest.mark.parametrize("chunks", [{"lat": 7}, {"lat": 30, "lon": 13}, {"lon": 50}])
def test_dask_chunks_of_float32_give_the_bits_of_float64(chunks, monkeypatch):
    x = field32(40, (30, 50))
    da = xr.DataArray(x, dims=("time", "lat", "lon"),
                      coords={"lat": np.linspace(-60, 60, 30)})
    seen = spy_dtypes(monkeypatch, "point_stats", "accumulate", "project_points")
    got = gx.eof(da.chunk(chunks), 3, correlation=True)
    assert seen == {np.dtype(np.float32)}
    want = gx.eof(da.astype(np.float64).chunk(chunks), 3, correlation=True)
    assert_same_bits(got, want)
    # In memory, xarray too.
    assert_same_bits(gx.eof(da, 3), gx.eof(da.astype(np.float64), 3))


def spy_dtypes(monkeypatch, *names):
    """The set of the data dtypes the named core calls are given (in this
    process, as the local Dask schedulers run them)."""
    seen = set()

    def spy(call):
        def spied(data, *args):
            seen.add(data.dtype)
            return call(data, *args)
        return spied
    for name in names:
        monkeypatch.setattr(_core, name, spy(getattr(_core, name)))
    return seen


def test_command_line_hands_the_core_float32(tmp_path, monkeypatch):
    x = field32(30, (6, 8))
    path = tmp_path / "in.nc"
    with netCDF4.Dataset(path, "w") as nc:
        for name, size in (("time", None), ("lat", 6), ("lon", 8)):
            nc.createDimension(name, size)
        nc.createVariable("lat", "f4", ("lat",))[:] = np.linspace(-50, 50, 6)
        v = nc.createVariable("sst", "f4", ("time", "lat", "lon"), fill_value=np.float32(-999))
        v[:] = np.ma.masked_invalid(x)
    seen = spy_dtypes(monkeypatch, "eof")
    assert geomodes.cli.main(["eof", str(path), "sst", "-o", str(tmp_path / "out.nc"),
                              "-n", "2"]) == 0
    assert seen == {np.dtype(np.float32)}


def test_eemd_reads_float32_series_in_place(monkeypatch):
    x = np.random.default_rng(3).standard_normal((40, 64)).astype(np.float32)
    da = xr.DataArray(x, dims=("site", "time"))
    given = []

    def eemd_points(series, *args):
        given.append(series)
        return core_eemd(series, *args)
    core_eemd = _core.eemd_points
    monkeypatch.setattr(_core, "eemd_points", eemd_points)
    kwargs = dict(dim="time", n_modes=2, ensemble_size=2, threads=1)
    for field in (da, da.chunk({"site": 10})):
        given.clear()
        gx.eemd(field, **kwargs).load()
        assert given and all(np.shares_memory(series, x) for series in given)
