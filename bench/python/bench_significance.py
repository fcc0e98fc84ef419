#!/usr/bin/python3
"""The significance test's noise trials against the decompositions they are
made of, and the Hilbert spectrum against the same analysis written plainly
with numpy and scipy.

Usage: /usr/bin/python3 bench/python/bench_significance.py [BUILD_DIR] [RUNS] [--quick]

Trials: geomodes.significance of one series (the whole call, the trials'
cache emptied before each) with n_series noise trials of n samples, 8 modes,
ensembles of 20, on 1 then 2 threads, beside one decomposition
(geomodes.eemd of one noise series, threads=1; the median over five
series) times n_series / threads, and beside geomodes.eemd of n_series
white-noise series at once on as many threads: the trials' cost over the
decompositions' is the overhead (noise, energies, statistics, batching),
and the second ratio holds whatever the load does to the threads.

Hilbert spectrum: geomodes.hilbert_spectrum of 8 modes of n samples against
the plain route (scipy's natural CubicSpline through |x|'s maxima, divide
and repeat, scipy.signal.hilbert, np.unwrap, np.gradient, np.add.at into
the bins), per mode. Medians of RUNS rounds (default 5) that interleave the
calls, 0.25 s at rest before each; the data are made and touched before
timing. --quick: small sizes, for a check that the script runs.
"""
import os
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import link_routines  # noqa: E402

QUICK = "--quick" in sys.argv
sys.argv = [a for a in sys.argv if a != "--quick"]
BUILD = link_routines.build_dir()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else (2 if QUICK else 5)
REST = 0.25

import geomodes  # noqa: E402
from geomodes import _hht  # noqa: E402

N, N_SERIES, ENSEMBLE, MODES = (256, 20, 4, 6) if QUICK else (1000, 100, 20, 8)
N_HILBERT = 2000 if QUICK else 20000


def plain_hilbert(modes, dt, n_bins):
    """The normalised Hilbert transform as a numpy and scipy user writes it."""
    from scipy.interpolate import CubicSpline
    from scipy.signal import hilbert
    n = modes.shape[1]
    t = np.arange(n)
    width = 0.5 / dt / n_bins
    spectrum = np.zeros((n, n_bins))
    for x in modes.astype(float):
        amp = np.ones(n)
        for _ in range(10):
            a = np.abs(x)
            inner = np.flatnonzero((a[1:-1] > a[:-2]) & (a[1:-1] >= a[2:])) + 1
            knots = np.concatenate([[0], inner, [n - 1]])
            values = a[knots]
            values[0] = max(a[0], a[inner[0]]) if inner.size else a.max()
            values[-1] = max(a[-1], a[inner[-1]]) if inner.size else a.max()
            env = CubicSpline(knots, values, bc_type="natural")(t)
            x = x / env
            amp = amp * env
            if np.abs(x).max() <= 1:
                break
        x = np.clip(x, -1, 1)
        f = np.gradient(np.unwrap(np.angle(hilbert(x)))) / (2 * np.pi * dt)
        inside = (f >= 0) & (f <= 0.5 / dt)
        bins = np.minimum((f[inside] / width).astype(int), n_bins - 1)
        np.add.at(spectrum, (np.flatnonzero(inside), bins), amp[inside] ** 2)
    return spectrum


def main():
    rng = np.random.default_rng(0)
    series = rng.standard_normal(N)
    modes = geomodes.eemd(series, MODES, ensemble_size=ENSEMBLE, threads=1)
    singles = rng.standard_normal((5, N))

    def trials(threads):
        _hht._trials_cache.clear()
        geomodes.significance(modes, ensemble_size=ENSEMBLE, n_series=N_SERIES, seed=3,
                              threads=threads)

    t = np.arange(N_HILBERT)
    tone_modes = geomodes.eemd(np.sin(2 * np.pi * t / 50) + rng.standard_normal(N_HILBERT),
                               MODES, ensemble_size=1)
    tone_modes.sum()
    calls = [(f"one eemd of {N} samples", 1, lambda: [geomodes.eemd(
        s, MODES, ensemble_size=ENSEMBLE, threads=1) for s in singles])]
    batch = rng.standard_normal((N_SERIES, N))
    for threads in (1, 2):
        calls.append((f"significance threads={threads}", 1, lambda k=threads: trials(k)))
        calls.append((f"eemd of {N_SERIES} series threads={threads}", 1,
                      lambda k=threads: geomodes.eemd(batch, MODES, ensemble_size=ENSEMBLE,
                                                      threads=k)))
    calls.append(("geomodes.hilbert_spectrum", 1,
                  lambda: geomodes.hilbert_spectrum(tone_modes, n_bins=100)))
    calls.append(("numpy/scipy Hilbert spectrum", 1,
                  lambda: plain_hilbert(tone_modes[1:MODES + 1], 1.0, 100)))
    times = link_routines.interleaved(calls, RUNS, REST)
    # The single-series call decomposed five series: one is a fifth.
    times[f"one eemd of {N} samples"] = [v / len(singles)
                                         for v in times[f"one eemd of {N} samples"]]
    print(f"trials: {N_SERIES} series of {N} samples, {MODES} modes, ensembles of {ENSEMBLE}; "
          f"Hilbert: {MODES} modes of {N_HILBERT} samples; load {os.getloadavg()[0]:.2f}")

    def ratios(name, median):
        one = median[f"one eemd of {N} samples"]
        if name.startswith("significance"):
            threads = int(name[-1])
            batched = median[f"eemd of {N_SERIES} series threads={threads}"]
            return (f"  {median[name] / (one * N_SERIES / threads):5.2f}x "
                    f"(one eemd x {N_SERIES} / {threads}), {median[name] / batched:5.2f}x "
                    "(batched eemd)")
        if name.startswith("geomodes.hilbert"):
            plain = median["numpy/scipy Hilbert spectrum"]
            return (f"  {median[name] / plain:5.2f}x numpy/scipy; "
                    f"{median[name] / MODES * 1e3:.2f} ms per mode")
        if name.startswith("numpy/scipy"):
            return f"  {median[name] / MODES * 1e3:.2f} ms per mode"
        return ""

    link_routines.report(times, ratios, digits=4)


if __name__ == "__main__":
    main()
