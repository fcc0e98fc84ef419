#!/usr/bin/python3
"""geomodes.eof beside deof_ on the same (500, 100000) float64 C-ordered field, 20 modes.

Usage: /usr/bin/python3 bench/python/bench_eof.py [BUILD_DIR] [RUNS]

Best wall time of RUNS for: deof_ (through ctypes, unit weights), and
geomodes.eof with center=False and with centring, each with one thread and
with every core. Ratios are to deof_ at the same thread count (deof_ runs
one thread).
"""
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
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
    nt, nx, k = 500, 100000, 20
    data = np.random.default_rng(0).standard_normal((nt, nx))  # written once: touched
    lib = _legacy.library(BUILD, "eof")
    reference = best(lambda: _legacy.deof(lib, data, k))
    print(f"deof_                          {reference:8.3f} s")
    for threads in (1, os.cpu_count()):
        for center in (False, True):
            t = best(lambda: geomodes.eof(data, k, center=center, threads=threads))
            label = f"geomodes.eof center={center!s:5} threads={threads}"
            print(f"{label:30} {t:8.3f} s  {t / reference:5.2f}x deof_")


if __name__ == "__main__":
    main()
