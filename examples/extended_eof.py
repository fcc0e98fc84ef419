"""Draws docs/extended_eof.png: extended EOFs of a synthetic field in which
an anomaly travels east along the equator, as `geomodes eeof` and
`geomodes plot` give them.

    PYTHONPATH=build/python /usr/bin/python3 examples/extended_eof.py [OUT.png]

The field (daily, two years, 30S-30N) is an eastward wave of zonal
wavenumber 1 and a 40-day period whose amplitude waxes and wanes, beside
red noise; 6 lags 4 days apart show the anomaly moving east from panel to
panel.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import xarray as xr


def travelling_field(seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(730.0)
    lat = np.arange(-30.0, 30.1, 2.5)
    lon = np.arange(0.0, 360.0, 5.0)
    envelope = 1.0 + 0.6 * np.sin(2 * np.pi * t / 300.0)
    phase = np.deg2rad(lon)[None, None, :] - 2 * np.pi * t[:, None, None] / 40.0
    band = np.exp(-(lat / 12.0) ** 2)[None, :, None]
    wave = 20.0 * envelope[:, None, None] * band * np.cos(phase)
    noise = np.zeros((t.size, lat.size, lon.size))
    for i in range(1, t.size):
        noise[i] = 0.8 * noise[i - 1] + 6.0 * rng.standard_normal((lat.size, lon.size))
    return xr.DataArray(
        (wave + noise).astype(np.float32), dims=("time", "lat", "lon"), name="olr",
        coords={"time": ("time", t, {"units": "days since 2001-01-01", "calendar": "standard"}),
                "lat": ("lat", lat, {"units": "degrees_north"}),
                "lon": ("lon", lon, {"units": "degrees_east"})},
        attrs={"units": "W m-2", "long_name": "synthetic outgoing longwave radiation anomaly"})


def main(out):
    with tempfile.TemporaryDirectory() as tmp:
        field, result = os.path.join(tmp, "olr.nc"), os.path.join(tmp, "eeof.nc")
        travelling_field().to_dataset().to_netcdf(field)
        command = [sys.executable, "-m", "geomodes"]
        subprocess.run(command + ["eeof", field, "olr", "-o", result, "-n", "4", "--lags", "6",
                                  "--step", "4"], check=True)
        subprocess.run(command + ["plot", result, "-o", out], check=True)
    # 256 colours: a third of the bytes, the same picture.
    from PIL import Image
    with Image.open(out) as picture:
        small = picture.convert("RGB").quantize(256)
    small.save(out, optimize=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else
         os.path.join(os.path.dirname(__file__), "..", "docs", "extended_eof.png"))
