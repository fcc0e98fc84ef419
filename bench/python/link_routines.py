"""deof_ and eemd_ of the build's shared libraries through ctypes, and numpy's EOF route, for
the benchmarks."""
import ctypes
import os
import sys
import time

import numpy as np

_int = ctypes.c_int


def _ptr(a):
    return a.ctypes.data_as(ctypes.c_void_p)


def build_dir():
    """BUILD_DIR, the first argument (default: the repository's build/), with its
    Python package put first on sys.path."""
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "build")
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default)
    sys.path.insert(0, os.path.join(build, "python"))
    return build


def interleaved(calls, runs, rest):
    """Wall times of (name, OpenBLAS threads, call) in `runs` rounds that
    interleave the calls, so that a busy machine slows them alike: a list
    for each name. OpenBLAS's thread count is set before every call, which
    starts after `rest` seconds at rest."""
    blas = openblas()
    times = {name: [] for name, _, _ in calls}
    for _ in range(runs):
        for name, threads, call in calls:
            blas.openblas_set_num_threads(threads)
            time.sleep(rest)
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return times


def openblas():
    """The OpenBLAS that numpy loaded, to set its thread count (openblas_set_num_threads)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "openblas" in path and ".so" in path:
                lib = ctypes.CDLL(path)
                lib.openblas_set_num_threads.argtypes = [ctypes.c_int]
                return lib
    sys.exit("numpy does not use OpenBLAS here")


def report(times, ratios, digits=3):
    """Prints each call's median and best time, then ratios(name, medians),
    the text of its ratios to other calls' medians ("" for none)."""
    import statistics

    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"{'call':40} {'median s':>9} {'best s':>7}  ratios of medians")
    for name, t in times.items():
        print(f"{name:40} {median[name]:9.{digits}f} {min(t):7.{digits}f}{ratios(name, median)}")


def numpy_eof(data, nmodes):
    """Gram product, eigh, projection: the textbook route, on (nx, nt) data."""
    # The leading pairs are the last columns; they are reversed only as views
    # after the products (a negative stride keeps matmul away from BLAS).
    nx, nt = data.shape
    if nx > nt:
        g = data.T @ data
        g *= 1.0 / (nx - 1)
        w, v = np.linalg.eigh(g)
        w, v = w[-nmodes:], v[:, -nmodes:]
        pat = data @ v
        pat /= np.sqrt(w * (nx - 1))
        pc = v * np.sqrt(w * (nx - 1))
    else:
        g = data @ data.T
        g *= 1.0 / (nt - 1)
        w, pat = np.linalg.eigh(g)
        w, pat = w[-nmodes:], pat[:, -nmodes:]
        pc = data.T @ pat
    return w[::-1], pat[:, ::-1], pc[:, ::-1]


def library(build, name):
    return ctypes.CDLL(os.path.join(build, "lib", f"lib{name}.so"))


class Quiet:
    """Standard output to /dev/null at the descriptor level (deof_ prints progress)."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def deof(lib, data, nmodes):
    """deof_ on C-ordered (nt, nx) data (the library's column-major (nx, nt)).

    The data are multiplied in place by unit square-root weights: unchanged.
    """
    nt, nx = data.shape
    n, big = min(nx, nt), max(nx, nt)
    f8 = np.float64
    out = dict(eigenvalues=np.zeros(nmodes, f8), eigenvectors=np.zeros((nmodes, nx), f8),
               princomp=np.zeros((nmodes, nt), f8), variance=np.zeros(nmodes, f8),
               cumvariance=np.zeros(nmodes, f8))
    work = [np.zeros(n * (n + 1) // 2, f8), np.zeros(n, f8), np.zeros((nmodes, n), f8),
            np.zeros(8 * n, f8), np.zeros(5 * n, np.int32), np.zeros(n, np.int32),
            np.zeros((nmodes, big), f8)]
    ones = np.ones(nx, f8)
    args = [_ptr(data), ctypes.byref(_int(nx)), ctypes.byref(_int(nt)),
            ctypes.byref(_int(nmodes)), ctypes.byref(_int(0))]
    args += [_ptr(out[k]) for k in ("eigenvalues", "eigenvectors", "princomp", "variance",
                                    "cumvariance")]
    args += [ctypes.byref(_int(n)), ctypes.byref(_int(big))] + [_ptr(w) for w in work]
    args += [_ptr(ones)]
    with Quiet():
        lib.deof_(*args)
    return out


def eemd(lib, series, nmodes, ensemble_size, noise_ratio, seed):
    x = np.ascontiguousarray(series, np.float32)
    out = np.zeros((nmodes + 2, x.size), np.float32)
    lib.eemd_(ctypes.byref(_int(x.size)), _ptr(x), ctypes.byref(ctypes.c_float(noise_ratio)),
              ctypes.byref(_int(ensemble_size)), ctypes.byref(_int(nmodes)),
              ctypes.byref(_int(seed)), _ptr(out))
    return out
