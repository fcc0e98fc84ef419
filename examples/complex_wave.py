#!/usr/bin/python3
"""Draws docs/complex_eof.png: complex EOFs of an eastward-travelling wave.

Usage: PYTHONPATH=build/python /usr/bin/python3 examples/complex_wave.py [OUT.png]

A synthetic tropical field (daily, 2 years, 2.5 degree grid): a wave of
zonal wavenumber 2 travelling east with a 45-day period, its amplitude
largest on the equator and over the Indian Ocean and western Pacific, a
standing seasonal cycle, and noise. Plain EOFs split the wave into two
modes in quadrature; complex EOFs give it as one, whose phase rises
eastward by 2 x 2 pi around the globe (a wave cos(k x - w t) gives a
phase slope of +k) and whose PC turns once every 45 days.
"""
import sys

import numpy as np
import xarray as xr

import geomodes.xarray as gx
from geomodes.plot import complex_figure

out = sys.argv[1] if len(sys.argv) > 1 else "docs/complex_eof.png"
rng = np.random.default_rng(1)
time = np.arange(730)
lat = np.arange(-30.0, 30.1, 2.5)
lon = np.arange(0.0, 360.0, 2.5)
t, y, x = np.meshgrid(time, lat, lon, indexing="ij")
envelope = np.exp(-(y / 12) ** 2) * (1 + 0.8 * np.cos(np.deg2rad(x - 120)))
wave = envelope * np.cos(2 * np.deg2rad(x) - 2 * np.pi * t / 45)
season = 0.6 * np.sin(np.deg2rad(y)) * np.cos(2 * np.pi * t / 365.25)
data = xr.DataArray(wave + season + 0.3 * rng.standard_normal(t.shape),
                    dims=("time", "lat", "lon"),
                    coords={"time": ("time", time, {"units": "days since 2000-01-01"}),
                            "lat": ("lat", lat, {"units": "degrees_north"}),
                            "lon": ("lon", lon, {"units": "degrees_east"})},
                    name="olr", attrs={"long_name": "synthetic anomaly", "units": "1"})
result = gx.complex_eof(data, 3)
print(result)
fig = complex_figure(result.to_dataset())
fig.savefig(out, dpi=55)
