#!/usr/bin/python3
"""Rotation of 10 EOF modes of 50 000 points beside varimax and promax
written plainly in numpy.

Usage: /usr/bin/python3 bench/python/bench_rotate.py [BUILD_DIR] [RUNS]

geomodes.rotate (the whole call: loadings from the EOF result, the core's
iteration, the result) against the textbook numpy iteration (Kaiser
normalisation, R <- U V^T from the SVD of the criterion's gradient, stop at
max |dR| <= 1e-12), both taking the same number of iterations, with
OpenBLAS's threads and ours both 1, then both 2. Medians of RUNS rounds
(default 5) that interleave the calls, 0.25 s at rest before each. The EOF
result is computed once and its arrays touched before timing.
"""
import os
import sys

# Before numpy loads OpenBLAS; set per call below.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import link_routines  # noqa: E402

BUILD = link_routines.build_dir()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
REST = 0.25

import geomodes  # noqa: E402


def plain(result, m, method):
    """The rotation as a numpy user writes it: (rotated loadings, iterations)."""
    lam = result.eigenvalues[:m]
    loadings = (result.eofs[:m].reshape(m, -1) * result.sqrt_weights.reshape(-1)).T * np.sqrt(lam)
    h = np.sqrt((loadings ** 2).sum(axis=1))
    a = loadings / h[:, None]
    p = a.shape[0]
    r = np.eye(m)
    for it in range(1, 1001):
        lam_ = a @ r
        u, _, vt = np.linalg.svd(a.T @ (lam_ ** 3 - lam_ * ((lam_ ** 2).sum(axis=0) / p)))
        step = u @ vt
        done = np.abs(step - r).max() <= 1e-12
        r = step
        if done:
            break
    if method == "promax":
        v = a @ r
        u = np.linalg.lstsq(v, v * np.abs(v) ** 3, rcond=None)[0]
        u = u * np.sqrt(np.diag(np.linalg.inv(u.T @ u)))
        r = r @ u
    return loadings @ r, it


def main():
    nt, nx, m = 500, 50000, 10
    rng = np.random.default_rng(0)
    # Twelve overlapping regional signals, the kind varimax sorts out.
    x = np.arange(nx)
    centres = np.linspace(0, nx, 12, endpoint=False) + nx / 24
    blobs = np.exp(-0.5 * ((x[None, :] - centres[:, None]) / (nx / 20)) ** 2)
    data = (rng.standard_normal((nt, 12)) * np.linspace(3, 1, 12)) @ blobs \
        + 0.5 * rng.standard_normal((nt, nx))
    result = geomodes.eof(data, m, threads=1)
    calls = []
    for threads in (1, 2):
        for method in ("varimax", "promax"):
            calls.append((f"geomodes.rotate {method:7} threads={threads}", threads,
                          lambda t=threads, k=method: geomodes.rotate(result, m, method=k,
                                                                      threads=t)))
            calls.append((f"numpy           {method:7} threads={threads}", threads,
                          lambda k=method: plain(result, m, k)))
    times = link_routines.interleaved(calls, RUNS, REST)
    print(f"10 modes of {nx} points; iterations: geomodes "
          f"{geomodes.rotate(result, m).iterations}, numpy {plain(result, m, 'varimax')[1]}")

    def ratios(name, median):
        if not name.startswith("geomodes"):
            return ""
        return f"  {median[name] / median['numpy           ' + name[16:]]:5.2f}x numpy"

    link_routines.report(times, ratios, digits=4)

if __name__ == "__main__":
    main()
