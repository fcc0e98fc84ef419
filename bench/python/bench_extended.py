#!/usr/bin/python3
"""Extended EOFs (10 lags at step 1, 10 modes) of 500 time steps x 50 000
points beside numpy on the embedded matrix formed explicitly.

Usage: /usr/bin/python3 bench/python/bench_extended.py [BUILD_DIR] [RUNS] [--quick]

geomodes.extended_eof (the whole call) against what a numpy user writes:
the anomalies, the embedded matrix Y (nt' x 10 points) built by
concatenating the lagged windows, its Gram matrix Y Y^T, eigh, and the
patterns Y^T v. OpenBLAS's threads and ours both 1, then both 2; medians of
RUNS rounds (default 3) that interleave the calls, 0.25 s at rest before
each. The data are written once before timing (their pages touched).

Peak memory: each route once more in a child process of its own, on the
same data: its peak resident size during the call (VmHWM, reset just
before) over its resident size before it.
Then the same on few points and a long record (20 000 steps x 20 points,
10 lags; numpy on Y^T Y there), where the core takes the form between the
lagged points. --quick: 200 steps x 5 000 points, 5 lags; 4 000 x 10.
"""
import os
import subprocess
import sys

# Before numpy loads OpenBLAS; set per call below.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import link_routines  # noqa: E402

QUICK = "--quick" in sys.argv
ARGS = [a for a in sys.argv[1:] if a != "--quick"]
sys.argv[1:] = ARGS
BUILD = link_routines.build_dir()
RUNS = int(ARGS[1]) if len(ARGS) > 1 and not ARGS[1].startswith("--") else 3
REST = 0.25
NT, NX, LAGS, MODES = (200, 5000, 5, 10) if QUICK else (500, 50000, 10, 10)
# Few points, a long record: the form between the lagged points.
LONG_NT, LONG_NX = (4000, 10) if QUICK else (20000, 20)

import geomodes  # noqa: E402


def field(nt=NT, nx=NX):
    """Two waves travelling through the points and noise, (nt, nx)."""
    rng = np.random.default_rng(0)
    t = np.arange(nt)[:, None]
    x = np.arange(nx)[None, :] / nx
    data = np.sin(2 * np.pi * (3 * x - t / 40)) + 0.5 * np.cos(2 * np.pi * (7 * x + t / 25))
    return data + 0.5 * rng.standard_normal((nt, nx))


def plain(data, lags=LAGS, step=1, k=MODES):
    """Extended EOFs as a numpy user writes them, on the smaller of Y Y^T
    and Y^T Y: (eigenvalues, patterns)."""
    n = data.shape[0] - (lags - 1) * step
    a = data - data.mean(axis=0)
    y = np.concatenate([a[lag * step:lag * step + n] for lag in range(lags)], axis=1)
    if y.shape[1] < n:
        w, v = np.linalg.eigh(y.T @ y)
        w, v = w[::-1][:k], v[:, ::-1][:, :k]
        return w / (n - 1), v, y @ v
    w, v = np.linalg.eigh(y @ y.T)
    w, v = w[::-1][:k], np.ascontiguousarray(v[:, ::-1][:, :k])
    patterns = (y.T @ v) / np.sqrt(w)
    return w / (n - 1), patterns


def ours(data, threads):
    return geomodes.extended_eof(data, MODES, lags=LAGS, threads=threads)


def status_kb(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} in /proc/self/status")


def peak(route):
    """In a child: the peak resident size during one call over the
    resident size before it, MB (the peak is reset first: 5 to
    /proc/self/clear_refs)."""
    data = field()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = status_kb("VmRSS")
    if route == "numpy":
        plain(data)
    else:
        ours(data, 1)
    print((status_kb("VmHWM") - before) / 1024)


def main():
    if len(ARGS) > 2 and ARGS[2] == "--peak":
        return peak(ARGS[3])
    data = field()
    calls = []
    for threads in (1, 2):
        calls.append((f"geomodes.extended_eof threads={threads}", threads,
                      lambda t=threads: ours(data, t)))
        calls.append((f"numpy embedded       threads={threads}", threads, lambda: plain(data)))
    long = field(LONG_NT, LONG_NX)
    for threads in (1, 2):
        calls.append((f"geomodes, few points  threads={threads}", threads,
                      lambda t=threads: ours(long, t)))
        calls.append((f"numpy, few points     threads={threads}", threads, lambda: plain(long)))
    for x in (data, long):
        got, w = ours(x, 1), plain(x)[0]
        print(f"{x.shape[0]} steps x {x.shape[1]} points, {LAGS} lags at step 1, {MODES} modes; "
              f"largest relative difference of the eigenvalues: "
              f"{np.abs(got.eigenvalues / w - 1).max():.1e}")
    times = link_routines.interleaved(calls, RUNS, REST)

    def ratios(name, median):
        if not name.startswith("geomodes"):
            return ""
        other = ("numpy, few points     " if "few" in name else "numpy embedded       ") \
            + name[-9:]
        return f"  {median[name] / median[other]:5.3f}x numpy"

    link_routines.report(times, ratios)
    data_mb = data.nbytes / 2**20
    for route in ("geomodes", "numpy"):
        done = subprocess.run([sys.executable, __file__, BUILD, str(RUNS), "--peak", route]
                              + (["--quick"] if QUICK else []),
                              capture_output=True, text=True, check=True)
        print(f"peak resident growth over the call, {route:8}: {float(done.stdout):8.0f} MB "
              f"(the data: {data_mb:.0f} MB)")
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
