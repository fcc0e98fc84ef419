"""A corpus of small CF files, written with netCDF4 as outside tools write them.

``write(folder)`` writes every file and returns, for each, what was written:
the values a reader must see (NaN where missing), the point weights worked
out by hand, and the raw time values with their units and calendar.
Run as a script to write the corpus into a folder: ``python3 corpus.py DIR``.
"""
import os
import sys
from dataclasses import dataclass, field

import netCDF4
import numpy as np


@dataclass
class Field:
    """What a file (or the files of a glob) holds, as a reader must see it."""
    path: str                      # a file, or a glob of files
    var: str
    values: np.ndarray             # (time, *space) float64, NaN where missing
    dims: tuple                    # the dimensions of values
    weights: np.ndarray = None     # (*space), worked out by hand
    time: np.ndarray = None        # raw time values a result must hold
    time_attrs: dict = field(default_factory=dict)
    coords: dict = field(default_factory=dict)   # 1-D coordinate values by dimension


def _signal(nt, space, seed, scale=1.0, mean=10.0):
    """A field with well separated modes: mean + three modes + small noise."""
    rng = np.random.default_rng(seed)
    nx = int(np.prod(space))
    u, _ = np.linalg.qr(rng.standard_normal((nx, 3)))
    a = rng.standard_normal((nt, 3)) * [4.0, 2.0, 1.0]
    x = mean + rng.standard_normal(nx) + a @ u.T + 0.05 * rng.standard_normal((nt, nx))
    return (scale * x).reshape((nt,) + tuple(space))


def _write(path, dims, variables, attrs=None):
    """A netCDF4 file: dims {name: size or None}, variables [(name, dtype,
    dims, values, {attributes}, fill_value or None)]. Values are written
    as they are (no masking or packing by the library)."""
    with netCDF4.Dataset(path, "w") as nc:
        for name, size in dims.items():
            nc.createDimension(name, size)
        for name, dtype, vdims, values, vattrs, fill in variables:
            v = nc.createVariable(name, dtype, vdims, fill_value=fill)
            v.set_auto_maskandscale(False)
            v.setncatts(vattrs)
            v[:] = values
        nc.setncatts(attrs or {"Conventions": "CF-1.8"})


def _axis(name, values, units, dtype="f4"):
    return (name, dtype, (name,), np.asarray(values), {"units": units}, None)


def _time(values, units, calendar=None, dtype="f8"):
    attrs = {"units": units, "standard_name": "time"}
    if calendar is not None:
        attrs["calendar"] = calendar
    return ("time", dtype, ("time",), np.asarray(values), attrs, None)


def _time_attrs(units, calendar=None):
    return {"units": units, **({"calendar": calendar} if calendar else {})}


def _coslat(lat, shape):
    """cos(latitude) on the grid: lat along the first space axis, or 2-D."""
    w = np.cos(np.deg2rad(np.asarray(lat, np.float64)))
    return np.broadcast_to(w.reshape(w.shape + (1,) * (len(shape) - w.ndim)), shape)


def _simple(folder, name, nt, lat, lon, seed, time_units, calendar=None, var="tas",
            var_attrs=None, mean=10.0, fill=None, land=(), empty_steps=()):
    """A float32 field (time, lat, lon) with coordinate variables. land:
    ((j, i), value written there at every step); empty_steps: steps written
    as the fill value at every point."""
    values = _signal(nt, (len(lat), len(lon)), seed, mean=mean).astype(np.float32)
    written = values.copy()
    for (j, i), value in land:
        written[:, j, i] = value
        values[:, j, i] = np.nan
    for step in empty_steps:
        written[step] = fill
        values[step] = np.nan
    time = np.arange(nt) * 30.0 + 15.0
    path = os.path.join(folder, name)
    _write(path, {"time": None, "lat": len(lat), "lon": len(lon)}, [
        _time(time, time_units, calendar),
        _axis("lat", lat, "degrees_north"), _axis("lon", lon, "degrees_east"),
        (var, "f4", ("time", "lat", "lon"), written, dict(var_attrs or {"units": "K"}),
         fill)])
    return Field(path, var, values.astype(np.float64), ("time", "lat", "lon"),
                 _coslat(np.float32(lat), values.shape[1:]), time,
                 _time_attrs(time_units, calendar), {"lat": np.float32(lat),
                                                     "lon": np.float32(lon)})


LAT6 = np.linspace(-50.0, 50.0, 6)
LON8 = np.arange(8) * 45.0


def write(folder):
    """Write the corpus into folder: {name: Field}."""
    files = {}

    # 500 hPa heights whose time units count months, which dates cannot decode.
    hgt = _simple(folder, "hgt_months.nc", 30, LAT6, LON8, 1,
                  "months since 1958-1-1 00:00:00", var="HGT",
                  var_attrs={"units": "m", "long_name": "geopotential height"})
    files["months_since"] = hgt

    # A 4-D temperature whose times lie beyond numpy's dates.
    nt, lev, lat, lon = 24, [1000.0, 850.0, 500.0, 200.0], [-60.0, -30.0, 0.0, 30.0, 60.0], \
        np.arange(6) * 60.0
    values = _signal(nt, (4, 5, 6), 2, mean=250.0).astype(np.float32)
    time = 24.0 * np.arange(nt)
    path = os.path.join(folder, "t4d.nc")
    _write(path, {"time": None, "lev": 4, "lat": 5, "lon": 6}, [
        _time(time, "hours since 2400-01-01 00:00:00", "standard"),
        _axis("lev", lev, "hPa"), _axis("lat", lat, "degrees_north"),
        _axis("lon", lon, "degrees_east"),
        ("T", "f4", ("time", "lev", "lat", "lon"), values, {"units": "K"}, None)])
    files["t4d"] = Field(path, "T", values.astype(np.float64), ("time", "lev", "lat", "lon"),
                         _coslat(np.float32(lat), (5, 6))[None].repeat(4, 0), time,
                         _time_attrs("hours since 2400-01-01 00:00:00", "standard"),
                         {"lev": np.float32(lev), "lat": np.float32(lat),
                          "lon": np.float32(lon)})

    # Latitude and longitude as 1-D variables that are not coordinate variables.
    lat, lon = np.linspace(-40.0, 40.0, 5), np.arange(-180.0, 180.0, 45.0)
    values = _signal(36, (5, 8), 3, mean=290.0).astype(np.float32)
    time = np.arange(36, dtype=np.int32)
    path = os.path.join(folder, "sst_latvar.nc")
    _write(path, {"time": None, "latitude": 5, "longitude": 8}, [
        _time(time, "months since 1990-01-01", dtype="i4"),
        ("lat", "f4", ("latitude",), lat, {"units": "degrees_north"}, None),
        ("lon", "f4", ("longitude",), lon, {"units": "degrees_east"}, None),
        ("sst", "f4", ("time", "latitude", "longitude"), values, {"units": "K"}, None)])
    files["lat_variable"] = Field(path, "sst", values.astype(np.float64),
                                  ("time", "latitude", "longitude"),
                                  _coslat(np.float32(lat), (5, 8)), time,
                                  _time_attrs("months since 1990-01-01"),
                                  {"latitude": np.float32(lat), "longitude": np.float32(lon)})

    # The only latitude is 2-D, without units, on dimensions without coordinates.
    lat2d = (np.linspace(-30.0, 30.0, 4)[:, None] + np.linspace(-5.0, 5.0, 5)[None, :])
    values = _signal(30, (4, 5), 4).astype(np.float32)
    time = np.arange(30) * 1.0
    path = os.path.join(folder, "lat2d.nc")
    _write(path, {"time": None, "lat": 4, "lon": 5}, [
        _time(time, "days since 2000-01-01", "standard"),
        ("lat2d", "f4", ("lat", "lon"), lat2d, {}, None),
        ("u", "f4", ("time", "lat", "lon"), values, {"units": "m s-1"}, None)])
    files["lat_2d"] = Field(path, "u", values.astype(np.float64), ("time", "lat", "lon"),
                            np.cos(np.deg2rad(np.float32(lat2d).astype(np.float64))), time,
                            _time_attrs("days since 2000-01-01", "standard"))

    # Packed short integers, a fill value in packed units, land points.
    scale, offset = np.float32(0.01), np.float32(15.0)
    rng = np.random.default_rng(5)
    packed = np.round((_signal(32, (6, 8), 5, mean=0.0) + rng.standard_normal((6, 8)))
                      * 50).astype(np.int16)
    packed[:, 0, :3] = -32767
    path = os.path.join(folder, "packed.nc")
    _write(path, {"time": None, "lat": 6, "lon": 8}, [
        _time(np.arange(32) * 30.0, "days since 1980-01-01", "standard"),
        _axis("lat", LAT6, "degrees_north"), _axis("lon", LON8, "degrees_east"),
        ("sst", "i2", ("time", "lat", "lon"), packed,
         {"units": "degC", "scale_factor": scale, "add_offset": offset}, np.int16(-32767))])
    unpacked = (packed.astype(np.float32) * scale + offset).astype(np.float64)
    unpacked[packed == -32767] = np.nan
    files["packed"] = Field(path, "sst", unpacked, ("time", "lat", "lon"),
                            _coslat(np.float32(LAT6), (6, 8)), np.arange(32) * 30.0,
                            _time_attrs("days since 1980-01-01", "standard"))

    # Two missing values and a valid range; land points marked all three ways.
    files["valid_range"] = _simple(
        folder, "valid_range.nc", 28, LAT6, LON8, 6, "days since 1970-01-01", "gregorian",
        var="sss", mean=35.0, land=(((1, 0), -1e30), ((1, 1), -999.0), ((1, 2), 99.0)),
        var_attrs={"units": "1e-3", "missing_value": np.float32([-1e30, -999.0]),
                   "valid_range": np.float32([0.0, 45.0])})

    # A 360-day calendar.
    files["day360"] = _simple(folder, "day360.nc", 36, LAT6, LON8, 7,
                              "days since 2000-01-01 00:00:00", "360_day")

    # Latitudes from north to south.
    files["descending"] = _simple(folder, "descending.nc", 26, LAT6[::-1], LON8, 8,
                                  "days since 2010-01-01", "standard")

    # Cell areas named by cell_measures: they, not cos(latitude), weigh; a
    # land point's area is a fill value.
    rng = np.random.default_rng(9)
    area = np.float32(rng.uniform(1e9, 5e9, (6, 8)))
    area[2, 2] = np.float32(1e20)
    f = _simple(folder, "cell_measures.nc", 30, LAT6, LON8, 9, "days since 1950-01-01",
                "standard", var="tos", fill=np.float32(1e20), land=(((2, 2), 1e20),),
                var_attrs={"units": "K", "cell_measures": "area: areacello"})
    with netCDF4.Dataset(f.path, "a") as nc:
        v = nc.createVariable("areacello", "f4", ("lat", "lon"), fill_value=np.float32(1e20))
        v.set_auto_maskandscale(False)
        v.units, v.standard_name = "m2", "cell_area"
        v[:] = area
    f.weights = np.where(area == np.float32(1e20), np.nan, area.astype(np.float64))
    files["cell_measures"] = f

    # Three yearly files, each with its own epoch, named out of time order.
    parts, times = [], []
    for suffix, year in (("b", 2001), ("a", 2002), ("c", 2003)):
        part = _simple(folder, f"yearly_{suffix}.nc", 12, LAT6, LON8, 10 + year,
                       f"days since {year}-01-01", "noleap", var="pr")
        parts.append(part.values)
        times.append(part.time + 365.0 * (year - 2001))
    files["yearly"] = Field(os.path.join(folder, "yearly_*.nc"), "pr",
                            np.concatenate(parts), ("time", "lat", "lon"), part.weights,
                            np.concatenate(times), _time_attrs("days since 2001-01-01",
                                                               "noleap"))

    # A time-filtered field: the first and last 3 steps hold no value; land.
    files["filtered"] = _simple(
        folder, "filtered.nc", 30, LAT6, LON8, 11, "days since 1900-01-01", "standard",
        var="zg", var_attrs={"units": "m"}, fill=np.float32(-9e33),
        land=(((0, 0), -9e33), ((0, 1), -9e33)), empty_steps=(0, 1, 2, 27, 28, 29))

    _errors(folder)
    return files


def _errors(folder):
    """Files that must be refused."""
    # A latitude in degrees from the north pole, labelled degrees_north.
    _simple(folder, "colatitude.nc", 24, np.linspace(10.0, 170.0, 6), LON8, 12,
            "days since 2000-01-01")
    # Two calendars.
    _simple(folder, "calendars_1.nc", 24, LAT6, LON8, 13, "days since 2000-01-01", "noleap")
    _simple(folder, "calendars_2.nc", 24, LAT6, LON8, 14, "days since 2002-01-01", "360_day")
    # Overlapping times: the second file starts before the first ends.
    _simple(folder, "overlap_1.nc", 24, LAT6, LON8, 15, "days since 2000-01-01")
    _simple(folder, "overlap_2.nc", 24, LAT6, LON8, 16, "days since 2001-01-01")


if __name__ == "__main__":
    for name, f in write(sys.argv[1] if len(sys.argv) > 1 else ".").items():
        print(f"{name}: {f.path} {f.var} {f.values.shape}")
