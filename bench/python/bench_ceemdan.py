#!/usr/bin/python3
"""CEEMDAN beside EEMD on one long series, on 1 and 2 threads.

Usage: /usr/bin/python3 bench/python/bench_ceemdan.py [BUILD_DIR] [RUNS] [--quick]

geomodes.ceemdan and geomodes.eemd (the whole call) on one series of 10**5
samples (--quick: 10**4), 10 modes, 100 trials (--quick: 20), noise ratio
0.2, each on 1 and then 2 threads: with one series, the threads share its
trials. Medians of RUNS rounds (default 3) that interleave the calls,
0.25 s at rest before each; the series is touched before timing. Reports
CEEMDAN's time over EEMD's on the same threads, and each method's time on
2 threads over its time on 1.
"""
import os
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import link_routines  # noqa: E402

ARGS = [a for a in sys.argv[1:] if a != "--quick"]
QUICK = "--quick" in sys.argv[1:]
sys.argv[1:] = ARGS
BUILD = link_routines.build_dir()
RUNS = int(ARGS[1]) if len(ARGS) > 1 else 3
REST = 0.25

import geomodes  # noqa: E402


def main():
    n, trials, m = (10**4, 20, 10) if QUICK else (10**5, 100, 10)
    t = np.arange(n)
    rng = np.random.default_rng(0)
    series = (np.sin(2 * np.pi * t / 50) + 0.5 * np.sin(2 * np.pi * t / 730)
              + 0.3 * np.cumsum(rng.standard_normal(n)) / np.sqrt(n)
              + 0.2 * rng.standard_normal(n))
    series.sum()  # touched before timing
    calls = []
    for threads in (1, 2):
        for name, decompose in (("eemd", geomodes.eemd), ("ceemdan", geomodes.ceemdan)):
            calls.append((f"{name} threads={threads}", 1,
                          lambda f=decompose, k=threads: f(series, m, ensemble_size=trials,
                                                           noise_ratio=0.2, threads=k)))
    times = link_routines.interleaved(calls, RUNS, REST)
    median = {name: float(np.median(v)) for name, v in times.items()}
    print(f"one series of {n} samples, {m} modes, {trials} trials; load {os.getloadavg()}")
    for name, v in times.items():
        print(f"{name:18} median {median[name]:8.3f} s  best {min(v):8.3f} s")
    for threads in (1, 2):
        print(f"ceemdan / eemd on {threads} thread(s): "
              f"{median[f'ceemdan threads={threads}'] / median[f'eemd threads={threads}']:.2f}")
    for name in ("eemd", "ceemdan"):
        print(f"{name}: 2 threads / 1 thread: "
              f"{median[f'{name} threads=2'] / median[f'{name} threads=1']:.2f}")


if __name__ == "__main__":
    main()
