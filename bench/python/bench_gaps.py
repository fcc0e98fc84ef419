#!/usr/bin/python3
"""Gap filling: geomodes.fill_gaps beside the method written out plainly in
numpy and scipy (bench/python/gaps_plain.py: svds at every sweep), in the
same run on the same data and the same validation mask.

Usage: /usr/bin/python3 bench/python/bench_gaps.py [BUILD_DIR] [--no-plain] [--tight]

1. The whole fill of a (300, 15000) field (a 100 x 150 grid, 12 smooth
   modes plus noise), 30 % missing in drifting discs, max_modes=20, default
   tol: geomodes.fill_gaps on 1 and 2 threads; the core's method FULL (the
   whole product and an eigenproblem every sweep) on 1 thread; the plain
   method with OpenBLAS on 1 thread. k*, sweeps, and the largest relative
   difference of the validation errors to the plain method's.
2. The time of one sweep at k = 5, 10 and 20 on a (500, 50000) field: the
   core's subspace iteration (the median interval between its progress
   reports at that k, 3 sweeps each), and the plain method's sweep (svds
   and the reconstruction of the gaps), one thread each.
3. With --tight (and the plain method): both at tol=1e-10, max_iter=20000
   on a (200, 5000) field, 8 modes plus noise, on the same validation mask:
   k* and the largest relative difference of the validation errors.

The data are written once before timing (their pages touched). OpenBLAS's
thread count is set before every call, for scipy and for the LAPACK under
geomodes alike.
"""
import os
import statistics
import sys
import time

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import link_routines  # noqa: E402

BUILD = link_routines.build_dir()
PLAIN = "--no-plain" not in sys.argv

import geomodes  # noqa: E402
from geomodes import _core  # noqa: E402
from gaps_plain import clouds, plain_fill, plain_sweep  # noqa: E402


def field(nt, shape, modes, noise, seed):
    """10 + sum of `modes` smooth modes of falling variance + white noise,
    with 30 % of it missing in drifting discs: (data, gaps), (nt, points)."""
    rng = np.random.default_rng(seed)
    ny, nx = shape
    yy, xx = np.mgrid[0:ny, 0:nx] / np.array([ny, nx])[:, None, None]
    x = np.full((nt, ny * nx), 10.0)
    for k in range(modes):
        pattern = np.cos(np.pi * (k % 4 + 1) * xx + k) * np.sin(np.pi * (k // 4 + 1) * yy + 0.3 * k)
        x += np.outer(rng.standard_normal(nt) * 3 * 0.8 ** k, pattern.ravel())
    x += noise * rng.standard_normal(x.shape)
    gaps = clouds(nt, shape, 0.3, seed).reshape(nt, -1)
    return np.where(gaps, np.nan, x), gaps


def timed(call):
    start = time.perf_counter()
    out = call()
    return time.perf_counter() - start, out


def whole_fill(blas):
    nt, shape = 300, (100, 150)
    data, gaps = field(nt, shape, 12, 0.3, 1)
    print(f"1. whole fill: {nt} x {shape[0] * shape[1]}, {gaps.mean():.0%} missing, "
          "max_modes=20, tol=1e-5")
    blas.openblas_set_num_threads(1)
    rows = []
    t1, r = timed(lambda: geomodes.fill_gaps(data, max_modes=20, threads=1))
    rows.append(("geomodes.fill_gaps, 1 thread", t1, r.n_modes, r.sweeps, r.validation_error))
    t2, r2 = timed(lambda: geomodes.fill_gaps(data, max_modes=20, threads=2))
    rows.append(("geomodes.fill_gaps, 2 threads", t2, r2.n_modes, r2.sweeps, r2.validation_error))
    holdout = np.ascontiguousarray(r.validation_mask, np.uint8)
    tf, full = timed(lambda: _core.fill_gaps(data, None, 0, 0.01, 1, holdout, 20, 1e-5, 300,
                                             _core.GAPS_FULL, 1))
    rows.append(("core, method FULL, 1 thread", tf, full[2], full[4], full[3]))
    plain = None
    if PLAIN:
        tp, plain = timed(lambda: plain_fill(data, r.validation_mask, 20))
        rows.append(("plain numpy + svds, 1 thread", tp, plain[1], plain[3], plain[2]))
    print(f"{'call':32} {'s':>8} {'k*':>3} {'sweeps':>7}  validation error: max rel. diff to plain")
    for name, t, k, sweeps, errors in rows:
        diff = ""
        if plain is not None and len(errors) == len(plain[2]):
            diff = f"{np.max(np.abs(errors / plain[2] - 1)):.1e}"
        print(f"{name:32} {t:8.2f} {k:3d} {int(np.sum(sweeps)):7d}  {diff}")
    if plain is not None:
        print(f"ratio to plain: 1 thread {t1 / tp:.3f}, FULL {tf / tp:.3f}; "
              f"2 threads / 1 thread {t2 / t1:.2f}")
    else:
        print(f"2 threads / 1 thread {t2 / t1:.2f}; FULL / subspace {tf / t1:.2f}")


def per_sweep(blas):
    nt, shape = 500, (200, 250)
    data, gaps = field(nt, shape, 30, 0.1, 2)
    print(f"\n2. one sweep: {nt} x {shape[0] * shape[1]}, {gaps.mean():.0%} missing, one thread")
    blas.openblas_set_num_threads(1)
    stamps = {}

    def progress(stage, k, sweep, change):
        stamps.setdefault(k, []).append(time.perf_counter())

    start = time.perf_counter()
    _core.fill_gaps(data, None, 0, 0.01, 1, None, 20, 1e-300, 3, _core.GAPS_SUBSPACE, 1,
                    progress)
    stamps[0] = [start]
    print(f"{'k':>3} {'geomodes s':>11} {'plain s':>8} {'ratio':>6}")
    for k in (5, 10, 20):
        if k not in stamps:
            print(f"{k:3d}  (the fill stopped below this k)")
            continue
        before = max(stamps[k - 1]) if k - 1 in stamps else stamps[k][0]
        core = statistics.median(np.diff([before] + stamps[k]))
        line = f"{k:3d} {core:11.3f}"
        if PLAIN:
            plain = statistics.median(timed(lambda: plain_sweep(data, gaps, k))[0]
                                      for _ in range(2))
            line += f" {plain:8.3f} {core / plain:6.3f}"
        print(line)


def tight(blas):
    nt, shape = 200, (50, 100)
    data, gaps = field(nt, shape, 8, 0.3, 3)
    print(f"\n3. tol=1e-10: {nt} x {shape[0] * shape[1]}, {gaps.mean():.0%} missing, one thread")
    blas.openblas_set_num_threads(1)
    t, r = timed(lambda: geomodes.fill_gaps(data, tol=1e-10, max_iter=20000, threads=1))
    tp, plain = timed(lambda: plain_fill(data, r.validation_mask, r.validation_error.size,
                                         tol=1e-10, max_iter=20000))
    print(f"geomodes k* {r.n_modes}, {int(np.sum(r.sweeps))} sweeps, {t:.1f} s; "
          f"plain k* {plain[1]}, {int(np.sum(plain[3]))} sweeps, {tp:.1f} s")
    n = min(r.validation_error.size, len(plain[2]))
    diff = np.abs(r.validation_error[:n] / plain[2][:n] - 1)
    print(f"validation errors of k = 1..{n}: largest relative difference {diff.max():.1e}")


def main():
    blas = link_routines.openblas()
    if "--tight" in sys.argv and PLAIN:
        tight(blas)
        return
    whole_fill(blas)
    per_sweep(blas)


if __name__ == "__main__":
    main()
