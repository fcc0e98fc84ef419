#!/usr/bin/python3
"""geomodes.eof beside deof_ and numpy on the same (500, 100000) float64 C-ordered field, 20 modes.

Usage: /usr/bin/python3 bench/python/bench_eof.py [BUILD_DIR] [RUNS]

Median and best wall time over RUNS interleaved rounds for: deof_ (through
ctypes, unit weights, one thread); geomodes.eof with center=False and with
centring, with one thread and with every core; and numpy's route (Gram
product, eigh, projection) at the same thread counts, on the data as they
stand and centred as users write it (x - x.mean(axis=0), a fresh array).
OpenBLAS's thread count is set before every call, for numpy and for the
LAPACK under geomodes alike. Every call starts after 0.25 s at rest, for
OpenBLAS's workers, which spin for about 0.1 s after a call, to sleep: one
still spinning slows the next call on two cores. Ratios are of medians: to
deof_, and to numpy at the same thread count and centring.
"""
import os
import statistics
import sys

# Before numpy loads OpenBLAS; set per call below.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import link_routines  # noqa: E402

BUILD = link_routines.build_dir()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
REST = 0.25  # seconds before every call

import geomodes  # noqa: E402


def main():
    nt, nx, k = 500, 100000, 20
    data = np.random.default_rng(0).standard_normal((nt, nx))  # written once: touched
    lib = link_routines.library(BUILD, "eof")
    # (name, OpenBLAS threads, call)
    calls = [("deof_", 1, lambda: link_routines.deof(lib, data, k))]
    for threads in sorted({1, os.cpu_count()}):
        for center in (False, True):
            calls.append((f"geomodes.eof center={center!s:5} threads={threads}", threads,
                          lambda c=center, t=threads: geomodes.eof(data, k, center=c, threads=t)))
            # data.T is the (nx, nt) Fortran-ordered view of the same memory.
            calls.append((f"numpy        center={center!s:5} threads={threads}", threads,
                          (lambda: link_routines.numpy_eof((data - data.mean(axis=0)).T, k))
                          if center else (lambda: link_routines.numpy_eof(data.T, k))))
    times = link_routines.interleaved(calls, RUNS, REST)
    median = {name: statistics.median(t) for name, t in times.items()}
    reference = median["deof_"]
    print(f"{'call':40} {'median s':>9} {'best s':>7}  ratios of medians")
    for name, t in times.items():
        line = f"{name:40} {median[name]:9.3f} {min(t):7.3f}"
        if name.startswith("geomodes"):
            peer = "numpy        " + name[len("geomodes.eof "):]
            line += f"  {median[name] / reference:5.2f}x deof_  {median[name] / median[peer]:5.2f}x numpy"
        print(line)


if __name__ == "__main__":
    main()
