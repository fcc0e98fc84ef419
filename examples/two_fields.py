#!/usr/bin/python3
"""Multivariate EOFs and MCA of two synthetic fields on grids of their own,
drawn as ``geomodes plot`` draws their files: docs/multivariate.png and
docs/mca.png.

Usage: PYTHONPATH=build/python /usr/bin/python3 examples/two_fields.py [OUT_DIR]

A Pacific-like SST anomaly on a 4-degree grid and a sea-level pressure
see-saw on a 5-degree grid share an ENSO-like index and its lagged echo;
each field has noise of its own.
"""
import io
import os
import sys

import numpy as np
import xarray as xr
from PIL import Image

import geomodes.xarray as gx
from geomodes import plot


def fields(nt=240, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(nt)
    index = np.sin(2 * np.pi * t / 45.0) + 0.4 * rng.standard_normal(nt)
    echo = np.roll(index, 6) + 0.4 * rng.standard_normal(nt)
    lat, lon = np.arange(-40.0, 41, 4), np.arange(120.0, 291, 4)
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    nino = np.exp(-(la / 12) ** 2 - ((lo - 230) / 40) ** 2)
    horseshoe = np.exp(-((np.abs(la) - 25) / 10) ** 2 - ((lo - 160) / 30) ** 2)
    sst = (index[:, None, None] * (nino - 0.5 * horseshoe) + 0.4 * echo[:, None, None] * horseshoe
           + 0.3 * rng.standard_normal((nt,) + la.shape))
    plat, plon = np.arange(-60.0, 61, 5), np.arange(100.0, 301, 5)
    pa, po = np.meshgrid(plat, plon, indexing="ij")
    seesaw = np.exp(-((po - 140) / 30) ** 2 - (pa / 20) ** 2) \
        - np.exp(-((po - 240) / 35) ** 2 - (pa / 20) ** 2)
    slp = 2.0 * index[:, None, None] * seesaw + 1.2 * rng.standard_normal((nt,) + pa.shape)
    time = xr.Variable("time", t, {"units": "months since 2000-01-01"})
    return (xr.DataArray(sst, dims=("time", "lat", "lon"), name="sst", attrs={"units": "K"},
                         coords={"time": time, "lat": ("lat", lat, {"units": "degrees_north"}),
                                 "lon": ("lon", lon, {"units": "degrees_east"})}),
            xr.DataArray(slp, dims=("time", "plat", "plon"), name="slp",
                         attrs={"units": "hPa"},
                         coords={"time": time, "plat": ("plat", plat, {"units": "degrees_north"}),
                                 "plon": ("plon", plon, {"units": "degrees_east"})}))


def save_small(fig, path):
    """The figure as a PNG of 64 colours: a few tens of kilobytes."""
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=62)
    image = Image.open(buffer).convert("RGB").quantize(64)
    image.save(path, optimize=True)
    print(f"{path}: {os.path.getsize(path) // 1024} KiB")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..",
                                                             "docs")
    sst, slp = fields()
    mv = gx.multivariate_eof([sst, slp], 2)
    save_small(plot.figure_for(mv.to_dataset()), os.path.join(out, "multivariate.png"))
    mca = gx.mca(sst, slp, 2)
    save_small(plot.figure_for(mca.to_dataset()), os.path.join(out, "mca.png"))


if __name__ == "__main__":
    main()
