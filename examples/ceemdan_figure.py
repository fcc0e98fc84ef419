#!/usr/bin/python3
"""The README's CEEMDAN picture: bursts of period 11 days on an annual-like
tone of period 90 days and a slow trend, decomposed by geomodes.ceemdan and
drawn as ``geomodes plot`` draws a ``geomodes ceemdan`` file.

Usage: PYTHONPATH=build/python /usr/bin/python3 examples/ceemdan_figure.py [OUT.png]
"""
import sys

import numpy as np
import xarray as xr

import geomodes.plot
import geomodes.xarray as gx


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "docs/ceemdan.png"
    n = 1500
    t = np.arange(n)
    bursts = np.where(t % 400 < 150, 1.0, 0.0) * np.sin(2 * np.pi * t / 11)
    x = bursts + np.sin(2 * np.pi * t / 90) + 2 * (t / n) ** 2
    da = xr.DataArray(x, dims="time", name="signal",
                      coords={"time": ("time", t, {"units": "days since 2000-01-01"})})
    modes = gx.ceemdan(da, 5, ensemble_size=100, noise_ratio=0.2, progress=False)
    fig = geomodes.plot.eemd_figure(modes)
    fig.set_size_inches(8, 8)
    fig.savefig(out, dpi=72)


if __name__ == "__main__":
    main()
