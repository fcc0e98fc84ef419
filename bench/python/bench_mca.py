#!/usr/bin/python3
"""Maximum covariance analysis of 500 time steps x (5 000 + 5 000) points
beside numpy and scipy, and multivariate EOFs of the same two fields beside
numpy's stacked fields and eigh.

Usage: /usr/bin/python3 bench/python/bench_mca.py [BUILD_DIR] [RUNS] [--quick]

geomodes.mca (the whole call: checks, the two Gram matrices, the small
problem, the patterns and coefficients, the result) against numpy forming
the cross-covariance C = X^T Y / (n - 1) of the centred fields and
scipy.sparse.linalg.svds taking its 10 leading triplets; and
geomodes.multivariate_eof against numpy scaling and stacking the centred
fields, eigh of their (n, n) Gram matrix, and the patterns projected. With
OpenBLAS's threads and ours both 1, then both 2. Medians of RUNS rounds
(default 5) that interleave the calls, 0.25 s at rest before each. The
data are made by numpy, so touched, before timing. --quick: 100 x (1 000 +
1 000) points, 2 rounds.
"""
import os
import sys

# Before numpy loads OpenBLAS; set per call below.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import link_routines  # noqa: E402

QUICK = "--quick" in sys.argv
ARGS = [a for a in sys.argv[1:] if a != "--quick"]
sys.argv[1:] = ARGS
BUILD = link_routines.build_dir()
RUNS = int(ARGS[1]) if len(ARGS) > 1 else (2 if QUICK else 5)
REST = 0.25
K = 10

import geomodes  # noqa: E402


def numpy_mca(x, y, k):
    """C formed whole, then scipy's svds: (s, u, v) largest first."""
    from scipy.sparse.linalg import svds
    xa = x - x.mean(axis=0)
    ya = y - y.mean(axis=0)
    c = xa.T @ ya / (x.shape[0] - 1)
    u, s, vt = svds(c, k=k)
    order = np.argsort(s)[::-1]
    return s[order], u[:, order], vt[order]


def numpy_multivariate(fields, k):
    """The scaled centred fields stacked, eigh of their Gram matrix, the
    patterns projected: (eigenvalues, patterns)."""
    n = fields[0].shape[0]
    blocks = []
    for f in fields:
        a = f - f.mean(axis=0)
        blocks.append(a / np.sqrt((a * a).sum() / (n - 1)))
    z = np.hstack(blocks)
    w, u = np.linalg.eigh(z @ z.T)
    u = u[:, ::-1][:, :k]
    p = z.T @ u
    return w[::-1][:k] / (n - 1), p / np.linalg.norm(p, axis=0)


def main():
    nt, nx = (100, 1000) if QUICK else (500, 5000)
    rng = np.random.default_rng(0)
    shared = rng.standard_normal((nt, 6)) * np.linspace(3, 1, 6)
    x = shared @ rng.standard_normal((6, nx)) + rng.standard_normal((nt, nx))
    y = shared @ rng.standard_normal((6, nx)) + rng.standard_normal((nt, nx))
    # The two agree before anything is timed.
    ours = geomodes.mca(x, y, K, threads=1)
    s, _, _ = numpy_mca(x, y, K)
    assert np.allclose(ours.singular_values, s, rtol=1e-8), (ours.singular_values, s)
    mv = geomodes.multivariate_eof([x, y], K, threads=1)
    assert np.allclose(mv.eigenvalues, numpy_multivariate([x, y], K)[0], rtol=1e-8)
    calls = []
    for threads in (1, 2):
        calls += [
            (f"geomodes.mca               threads={threads}", threads,
             lambda t=threads: geomodes.mca(x, y, K, threads=t)),
            (f"numpy C + svds             threads={threads}", threads,
             lambda: numpy_mca(x, y, K)),
            (f"geomodes.multivariate_eof  threads={threads}", threads,
             lambda t=threads: geomodes.multivariate_eof([x, y], K, threads=t)),
            (f"numpy stacked + eigh       threads={threads}", threads,
             lambda: numpy_multivariate([x, y], K)),
        ]
    times = link_routines.interleaved(calls, RUNS, REST)
    print(f"{K} modes of {nt} time steps x ({nx} + {nx}) points; load {os.getloadavg()[0]:.2f}")
    peers = {"geomodes.mca              ": "numpy C + svds            ",
             "geomodes.multivariate_eof ": "numpy stacked + eigh      "}

    def ratios(name, median):
        head = name[:26]
        if head not in peers:
            return ""
        return f"  {median[name] / median[peers[head] + name[26:]]:5.2f}x numpy"

    link_routines.report(times, ratios, digits=4)


if __name__ == "__main__":
    main()
