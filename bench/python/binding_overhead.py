"""geomodes.eof against geomodes_eof of the same build called through ctypes, in
turns on the same data: the cost of the binding and the Python layer (checks,
fresh outputs, the problem's finishing, the result object) over the core call.

    /usr/bin/python3 bench/python/binding_overhead.py [BUILD_DIR] [PAIRS] [NX NT NMODES]

Both sides centre, use the projection scaling and two threads; OpenBLAS runs
on one thread. The data are touched before the first call, and each call
starts after 0.25 s at rest (see docs/performance.md on OpenBLAS's spinning
workers).
"""
import ctypes
import statistics
import sys
import time

import numpy as np

from link_routines import build_dir, library, openblas

build = build_dir()
import geomodes  # noqa: E402 (the build's package, put first by build_dir)

pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
nx, nt, k = (int(v) for v in sys.argv[3:6]) if len(sys.argv) > 5 else (100000, 500, 20)
threads = 2
openblas().openblas_set_num_threads(1)

rng = np.random.default_rng(1)
x = rng.standard_normal((nt, nx))  # (time, points), the core's (nx, nt) column-major

lib = library(build, "eof")
p = ctypes.c_void_p
i = ctypes.c_int
lib.geomodes_eof.argtypes = [p, i, i, i, i, i, i, p, i, i, i, p, p, i, p, i, p, p, p, p, p, p]


def core():
    m = min(nx, nt)
    out = [np.empty(n) for n in (k, nx * k, nt * k, k, k, 1, nx)]
    status = lib.geomodes_eof(x.ctypes.data, nx, nt, nx, k, 0, 1, None, 1, 0, threads,
                              out[0].ctypes.data, out[1].ctypes.data, nx, out[2].ctypes.data,
                              nt, out[3].ctypes.data, out[4].ctypes.data, out[5].ctypes.data,
                              out[6].ctypes.data, None, None)
    assert status == 0 and m > 0, status


def binding():
    geomodes.eof(x, k, threads=threads)


def timed(f):
    time.sleep(0.25)
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


core()
binding()
ratios, a, b = [], [], []
for n in range(pairs):
    if n % 2:
        tb, ta = timed(binding), timed(core)
    else:
        ta, tb = timed(core), timed(binding)
    a.append(ta)
    b.append(tb)
    ratios.append(tb / ta)
q = statistics.quantiles(ratios, n=4)
print(f"{nx} x {nt} x {k}, {threads} threads, {pairs} pairs")
print(f"geomodes_eof: median {statistics.median(a):.3f} s; geomodes.eof: median "
      f"{statistics.median(b):.3f} s")
print(f"geomodes.eof / geomodes_eof, paired: median {statistics.median(ratios):.3f}, "
      f"quartiles {q[0]:.3f} {q[2]:.3f}")
