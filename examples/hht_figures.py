#!/usr/bin/python3
"""The README's Hilbert spectrum and significance diagram.

Usage: PYTHONPATH=build/python /usr/bin/python3 examples/hht_figures.py [OUT_DIR]

A synthetic monthly record of 50 years: an annual cycle, a 3-to-5-year
oscillation whose period drifts, and white noise, decomposed by EEMD; its
Hilbert spectrum and the significance of its modes against white noise
decomposed alike (500 trials) are drawn into OUT_DIR (default docs/) as
hilbert_spectrum.png and significance.png.
"""
import os
import sys

import numpy as np

import geomodes
from geomodes import plot

out_dir = sys.argv[1] if len(sys.argv) > 1 else "docs"
n, dt = 600, 1 / 12                      # months, in years
years = 1970 + np.arange(n) * dt
rng = np.random.default_rng(4)
noise = rng.standard_normal(n)
slow = 1.2 * np.sin(2 * np.pi * np.cumsum(1 / (4 + np.sin(2 * np.pi * years / 40))) * dt)
series = 0.8 * np.sin(2 * np.pi * years) + slow + noise

modes = geomodes.eemd(series, 6, ensemble_size=100, noise_ratio=0.2, seed=1)
hs = geomodes.hilbert_spectrum(modes, dt=dt, n_bins=60)
sig = geomodes.significance(modes, ensemble_size=100, noise_ratio=0.2, dt=dt)

spectrum = hs.to_dataset().assign_coords(time=("time", years, {"long_name": "year"}))
spectrum["frequency"].attrs["units"] = "cycles per year"
fig = plot.hilbert_figure(spectrum)
fig.set_size_inches(8, 3.6)
fig.savefig(os.path.join(out_dir, "hilbert_spectrum.png"), dpi=80)

diagram = sig.to_dataset()
diagram["mode_mean_period"].attrs["period_units"] = "years"
fig = plot.significance_figure(diagram)
fig.set_size_inches(5.5, 4.2)
fig.savefig(os.path.join(out_dir, "significance.png"), dpi=80)
print("mean periods (years):", np.round(sig.mean_period, 2))
print("p-values:", np.round(sig.p_value, 3))
