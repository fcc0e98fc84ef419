#!/usr/bin/python3
"""Complex EOFs of 500 time steps x 50 000 points beside numpy's route.

Usage: /usr/bin/python3 bench/python/bench_complex.py [BUILD_DIR] [RUNS] [--quick]

geomodes.complex_eof (the whole call: checks, means, products, the
Hermitian eigenproblem, patterns and PCs of 10 modes), with padding=None
and with padding="exp", against numpy's route: the anomalies' analytic
signal by scipy.signal.hilbert, Z @ Z.conj().T, numpy.linalg.eigh, and
the 10 patterns Z^H u / s; with OpenBLAS's threads and ours both 1, then
both 2. Medians of RUNS rounds (default 5) that interleave the calls,
0.25 s at rest before each. The data are touched before timing. --quick:
100 x 5 000, 2 rounds.
"""
import os
import sys

# Before numpy loads OpenBLAS; set per call below.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

QUICK = "--quick" in sys.argv
if QUICK:
    sys.argv.remove("--quick")

import numpy as np  # noqa: E402
import scipy.signal  # noqa: E402

import link_routines  # noqa: E402

BUILD = link_routines.build_dir()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else (2 if QUICK else 5)
REST = 0.25

import geomodes  # noqa: E402


def plain(x, k):
    """The route a numpy user writes: (eigenvalues, patterns (nx, k))."""
    z = scipy.signal.hilbert(x - x.mean(axis=0), axis=0)
    lam, u = np.linalg.eigh(z @ z.conj().T)
    lam, u = lam[::-1][:k], u[:, ::-1][:, :k]
    return lam / (x.shape[0] - 1), (z.conj().T @ u) / np.sqrt(lam)


def main():
    nt, nx, k = (100, 5000, 10) if QUICK else (500, 50000, 10)
    rng = np.random.default_rng(0)
    t, s = np.arange(nt)[:, None], np.arange(nx)[None, :]
    data = 2 * np.cos(2e-3 * s - 0.2 * t) + rng.standard_normal((nt, nx))
    data.sum()  # touched once: its pages are filled before timing
    calls = []
    for threads in (1, 2):
        for padding in (None, "exp"):
            calls.append((f"geomodes padding={padding!s:4} threads={threads}", threads,
                          lambda t=threads, p=padding: geomodes.complex_eof(
                              data, k, padding=p, threads=t)))
        calls.append((f"numpy (hilbert, eigh)    threads={threads}", threads,
                      lambda: plain(data, k)))
    got = geomodes.complex_eof(data, k, padding=None, threads=1).eigenvalues
    want = plain(data, k)[0]
    print(f"{nt} time steps x {nx} points, {k} modes; eigenvalues agree to "
          f"{np.abs(got / want - 1).max():.1e} (padding=None)")
    times = link_routines.interleaved(calls, RUNS, REST)

    def ratios(name, median):
        if not name.startswith("geomodes"):
            return ""
        return f"  {median[name] / median['numpy (hilbert, eigh)    ' + name[-9:]]:5.2f}x numpy"

    link_routines.report(times, ratios)


if __name__ == "__main__":
    main()
