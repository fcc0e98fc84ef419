#!/usr/bin/python3
"""deof_ and geomodes_eof against numpy, called as users call them.

    /usr/bin/python3 bench/eof/compare_numpy.py BUILD_DIR [--reps N] [--rest S] [--small]

Each call gets fresh output arrays (their pages are first touched inside the
call, as in a user's program) and data that were written once before any
timing. The peer is numpy's route through the same OpenBLAS: the Gram
product, eigh, and the projection. OpenBLAS's thread count is set explicitly
for numpy and for the LAPACK under geomodes alike, before every call. The
rows alternate between geomodes and numpy so that both see the same load.
Every call starts after S seconds at rest (default 0.25): OpenBLAS's
workers spin for about 0.1 s after a call before they sleep, and on two
cores a worker still spinning from numpy's call slowed geomodes' next call
on two threads by 8 %. --rest 0 times the calls back to back.
Prints min and median wall seconds, the ratio of the medians and of the
minima, and the median of the ratios of each call to the peer's call right
after it.
"""
import argparse
import ctypes
import os
import statistics
import sys
import time

# Before numpy loads OpenBLAS; changed per call below.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from link_routines import Quiet, numpy_eof, openblas  # noqa: E402

DOUBLES = np.ctypeslib.ndpointer(dtype=np.float64, flags="F_CONTIGUOUS")


def aligned(shape, offset):
    """A Fortran-ordered array whose data start offset bytes past a 64-byte boundary."""
    count = int(np.prod(shape))
    raw = np.empty(count + 16)
    shift = (offset - raw.ctypes.data) % 64 // 8
    return raw[shift : shift + count].reshape(shape, order="F")


class Geomodes:
    def __init__(self, build):
        self.lib = ctypes.CDLL(os.path.join(build, "lib", "libeof.so"))
        i, p = ctypes.c_int, ctypes.c_void_p
        ip = ctypes.POINTER(ctypes.c_int)
        self.lib.deof_.argtypes = [p, ip, ip, ip, ip] + [p] * 5 + [ip, ip] + [p] * 8
        self.lib.deof_.restype = None
        self.lib.geomodes_eof.argtypes = [p, i, i, i, i, i, i, p, i, i, i, p, p, i, p, i] + [p] * 6
        self.lib.geomodes_eof.restype = i

    def deof(self, data, nmodes):
        nx, nt = data.shape
        n, big = min(nx, nt), max(nx, nt)
        c = ctypes.c_int
        ev, pat, pc = np.empty(nmodes), np.empty((nx, nmodes), order="F"), np.empty((nt, nmodes), order="F")
        var, cum = np.empty(nmodes), np.empty(nmodes)
        spacked, evals = np.empty(n * (n + 1) // 2), np.empty(n)
        evecs, rwork = np.empty((n, nmodes), order="F"), np.empty(8 * n)
        iwork, ifail = np.empty(5 * n, np.int32), np.empty(n, np.int32)
        tent, w = np.empty((big, nmodes), order="F"), np.ones(nx)
        a = lambda x: x.ctypes.data  # noqa: E731
        self.lib.deof_(a(data), c(nx), c(nt), c(nmodes), c(0), a(ev), a(pat), a(pc), a(var), a(cum),
                       c(n), c(big), a(spacked), a(evals), a(evecs), a(rwork), a(iwork), a(ifail),
                       a(tent), a(w))
        return ev

    def eof(self, data, nmodes, threads):
        nx, nt = data.shape
        ev, pat, pc = np.empty(nmodes), np.empty((nx, nmodes), order="F"), np.empty((nt, nmodes), order="F")
        status = self.lib.geomodes_eof(data.ctypes.data, nx, nt, nx, nmodes, 0, 0, None, 0, 0, threads,
                                       ev.ctypes.data, pat.ctypes.data, nx, pc.ctypes.data, nt,
                                       None, None, None, None, None, None)
        assert status == 0, status
        return ev


def timed(fn):
    """Wall seconds, and CPU seconds of the whole process (every thread)."""
    start, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - start, time.process_time() - cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--rest", type=float, default=0.25,
                    help="seconds at rest before every call, for OpenBLAS's workers to sleep")
    ap.add_argument("--small", action="store_true", help="small shapes, to check the script")
    args = ap.parse_args()
    blas, gm = openblas(), Geomodes(args.build)
    cores = os.cpu_count()
    switched = (2000, 100, 5) if args.small else (100000, 500, 20)
    unswitched = (300, 300, 5) if args.small else (2000, 2000, 10)
    rng = np.random.default_rng(1)

    print(f"load average at start: {os.getloadavg()}; {args.rest} s at rest before every call")
    print("routine, shape, data offset mod 64, threads: wall min s, median s | numpy wall min s, "
          "median s | ratio of medians, of minima | ratio of median CPU seconds | median of the "
          "paired ratios")

    def row(label, mine, peer, threads, reps):
        t_mine, t_peer = [], []
        for _ in range(reps):
            blas.openblas_set_num_threads(threads)
            time.sleep(args.rest)
            with Quiet():
                t_mine.append(timed(mine))
            time.sleep(args.rest)
            t_peer.append(timed(peer))
        w_mine, w_peer = [t[0] for t in t_mine], [t[0] for t in t_peer]
        m, p = statistics.median(w_mine), statistics.median(w_peer)
        cpu = statistics.median(t[1] for t in t_mine) / statistics.median(t[1] for t in t_peer)
        # Each call beside the peer's call right after it: a machine whose
        # speed drifts slowly over the run then slows both alike.
        paired = statistics.median(a / b for a, b in zip(w_mine, w_peer))
        print(f"{label}, {threads} thr: {min(w_mine):.3f} {m:.3f} | {min(w_peer):.3f} {p:.3f} "
              f"| {m / p:.2f} {min(w_mine) / min(w_peer):.2f} | {cpu:.2f} | {paired:.2f}",
              flush=True)

    nx, nt, k = switched
    data = aligned((nx, nt), 16)
    data[...] = rng.standard_normal((nx, nt))
    # Results first: the same eigenvalues up to rounding, once the factor
    # 1/(nx-1) is taken in single precision as geomodes takes it.
    ref = numpy_eof(data, k)[0] * (float(np.float32(1) / np.float32(nx - 1)) * (nx - 1))
    with Quiet():
        got = [gm.deof(data, k), gm.eof(data, k, 2)]
    for g in got:
        assert np.allclose(g, ref, rtol=1e-12), (g[:3], ref[:3])
    threads = sorted({1, 2, cores})
    for offset in (64, 16, 8):
        moved = aligned((nx, nt), offset)
        moved[...] = data
        del data
        data = moved
        peer = lambda: numpy_eof(data, k)  # noqa: E731
        row(f"deof_ {nx}x{nt}x{k}, offset {offset % 64}", lambda: gm.deof(data, k), peer, 1, args.reps)
        for t in threads:
            row(f"geomodes_eof {nx}x{nt}x{k}, offset {offset % 64}", lambda: gm.eof(data, k, t), peer,
                t, args.reps)
    del data, moved

    nx, nt, k = unswitched
    data = aligned((nx, nt), 16)
    data[...] = rng.standard_normal((nx, nt))
    peer = lambda: numpy_eof(data, k)  # noqa: E731
    for t in threads:
        row(f"geomodes_eof {nx}x{nt}x{k}", lambda: gm.eof(data, k, t), peer, t, max(2, args.reps // 2))
    row(f"deof_ {nx}x{nt}x{k}", lambda: gm.deof(data, k), peer, 1, max(2, args.reps // 2))
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
