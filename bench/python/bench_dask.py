#!/usr/bin/python3
"""The Dask paths on local clusters of 1 and 2 worker processes.

Usage: /usr/bin/python3 bench/python/bench_dask.py [BUILD_DIR] [ENSEMBLE] [RUNS]

EEMD of a 64 x 64 x 480 float32 field (8 modes, ENSEMBLE trials, default
10; noise ratio 0.2), 16 chunks of 256 points, beside a plain loop of
geomodes.eemd over the same points in this process. EOF (10 modes, coslat
weights left out, centred) of a 480 x 200 x 200 float64 field held by the
workers (persisted first), 25 chunks of 1600 points, beside geomodes.eof in
this process on one thread. Wall times, best of RUNS (default 3), the
result gathered into this process; cluster start-up is not counted. The
Dask results are checked against the in-process ones.
"""
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
ENSEMBLE = int(sys.argv[2]) if len(sys.argv) > 2 else 10
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
sys.path.insert(0, os.path.join(BUILD, "python"))

import dask  # noqa: E402
import dask.array as dsa  # noqa: E402
import distributed  # noqa: E402
import xarray as xr  # noqa: E402

import geomodes  # noqa: E402
import geomodes.xarray as gx  # noqa: E402

MODES = 8


def best(call):
    times, result = [], None
    for _ in range(RUNS):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return min(times), result


def eemd_field():
    rng = np.random.default_rng(0)
    t = np.arange(480)[:, None, None]
    return (np.sin(t / 12.0) + 0.5 * np.sin(t / 50.0 + rng.uniform(0, 6, (64, 64)))
            + 0.3 * rng.standard_normal((480, 64, 64))).astype(np.float32)


def plain_loop(x):
    points = x.reshape(480, -1)
    out = np.empty((points.shape[1], MODES + 2, 480), np.float32)
    for p in range(points.shape[1]):
        out[p] = geomodes.eemd(points[:, p], MODES, ensemble_size=ENSEMBLE, noise_ratio=0.2,
                               seed=1 + p)
    return out


def on_cluster(workers, run):
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        return run(client)


def main():
    print(f"load average before: {os.getloadavg()[0]:.2f}; {os.cpu_count()} cores")
    x = eemd_field()
    da = xr.DataArray(x, dims=("time", "lat", "lon")).chunk({"lat": 4})
    loop, reference = best(lambda: plain_loop(x))
    print(f"EEMD 64x64x480, ensemble {ENSEMBLE}, {MODES} modes")
    print(f"  plain loop of geomodes.eemd  {loop:8.2f} s")
    eemd_times = {}
    for workers in (1, 2):
        def run(client):
            gx.eemd(da.isel(lat=slice(0, 4)), n_modes=MODES, ensemble_size=ENSEMBLE).compute()
            return best(lambda: gx.eemd(da, n_modes=MODES, ensemble_size=ENSEMBLE).compute())
        eemd_times[workers], result = on_cluster(workers, run)
        same = np.array_equal(result.transpose("lat", "lon", "component", "time").values
                              .reshape(reference.shape), reference)
        print(f"  Dask, {workers} worker{'s' if workers > 1 else ' '}            "
              f"{eemd_times[workers]:8.2f} s  {100 * (eemd_times[workers] / loop - 1):+5.1f} % "
              f"over the loop; bits as the loop: {same}")
    print(f"  2 workers over 1: {eemd_times[1] / eemd_times[2]:.2f}x")

    nt, side = 480, 200
    print(f"EOF {nt}x{side}x{side} float64, 10 modes, centred")
    field = dsa.random.RandomState(1).standard_normal((nt, side, side), chunks=(nt, 40, 40))
    values = field.compute()
    in_process, expected = best(lambda: geomodes.eof(values, 10, threads=1))
    print(f"  geomodes.eof, one thread     {in_process:8.2f} s")
    eof_times = {}
    for workers in (1, 2):
        def run(client):
            held = client.persist(field)
            distributed.wait(held)
            data = xr.DataArray(held, dims=("time", "lat", "lon"))
            return best(lambda: gx.eof(data, n_modes=10, weights=None))
        eof_times[workers], result = on_cluster(workers, run)
        worst = np.max(np.abs(result.eigenvalues.values / expected.eigenvalues - 1))
        print(f"  Dask, {workers} worker{'s' if workers > 1 else ' '}            "
              f"{eof_times[workers]:8.2f} s  eigenvalues within {worst:.1e} relative")
    print(f"  2 workers over 1: {eof_times[1] / eof_times[2]:.2f}x")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
