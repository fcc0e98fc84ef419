#!/usr/bin/python3
"""geomodes.eemd beside eemd_ on the same series of 10**4 samples.

Usage: /usr/bin/python3 bench/python/bench_eemd.py [BUILD_DIR] [RUNS]

8 modes, 100 trials, noise ratio 0.2; best wall time of RUNS each.
"""
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, os.path.join(BUILD, "python"))
sys.path.insert(0, HERE)

import geomodes  # noqa: E402
import _legacy  # noqa: E402


def best(call):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    n = 10**4
    t = np.arange(n)
    series = (np.sin(t / 50.0) + 0.3 * np.sin(t / 7.0)
              + 0.1 * np.random.default_rng(0).standard_normal(n)).astype(np.float32)
    lib = _legacy.library(BUILD, "eemd")
    reference = best(lambda: _legacy.eemd(lib, series, 8, 100, 0.2, -1))
    ours = best(lambda: geomodes.eemd(series, 8, ensemble_size=100, noise_ratio=0.2, seed=1))
    print(f"eemd_          {reference:8.3f} s")
    print(f"geomodes.eemd  {ours:8.3f} s  {100 * (ours / reference - 1):+5.1f} % over eemd_")


if __name__ == "__main__":
    main()
