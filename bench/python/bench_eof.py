#!/usr/bin/python3
"""geomodes.eof beside deof_ on the same (500, 100000) float64 C-ordered field, 20 modes.

Usage: /usr/bin/python3 bench/python/bench_eof.py [BUILD_DIR] [RUNS]

Best wall time over RUNS interleaved rounds for: deof_ (through ctypes, unit weights), and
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
import link_routines  # noqa: E402


def main():
    nt, nx, k = 500, 100000, 20
    data = np.random.default_rng(0).standard_normal((nt, nx))  # written once: touched
    lib = link_routines.library(BUILD, "eof")
    calls = {"deof_": lambda: link_routines.deof(lib, data, k)}
    for threads in (1, os.cpu_count()):
        for center in (False, True):
            calls[f"geomodes.eof center={center!s:5} threads={threads}"] = (
                lambda c=center, t=threads: geomodes.eof(data, k, center=c, threads=t))
    # Rounds interleave the calls, so that a busy machine slows them alike.
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(RUNS):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - start)
    reference = best.pop("deof_")
    print(f"{'deof_':38} {reference:8.3f} s")
    for name, t in best.items():
        print(f"{name:38} {t:8.3f} s  {t / reference:5.2f}x deof_")


if __name__ == "__main__":
    main()
