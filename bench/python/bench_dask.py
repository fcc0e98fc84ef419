#!/usr/bin/python3
"""The Dask paths on local clusters of 1 and 2 worker processes.

Usage: /usr/bin/python3 bench/python/bench_dask.py [BUILD_DIR] [ENSEMBLE] [RUNS]

EEMD of a 64 x 64 x 480 float32 field (8 modes, ENSEMBLE trials, default
10; noise ratio 0.2), 16 chunks of 256 points, beside a plain loop of
geomodes.eemd over the same points in this process. EOF (10 modes, coslat
weights left out, centred) of a 480 x 200 x 200 float64 field held by the
workers (persisted first), 25 chunks of 1600 points, beside geomodes.eof in
this process on one thread. Wall and CPU times (this process, the workers and the scheduler), best of
RUNS rounds (default 3) that run every variant in turn; the result is
gathered into this process; cluster start-up is not counted. The Dask
results are checked against the in-process ones.
"""
import contextlib
import os
import sys
import time

import numpy as np

import link_routines

BUILD = link_routines.build_dir()
ENSEMBLE = int(sys.argv[2]) if len(sys.argv) > 2 else 10
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 3

import dask  # noqa: E402
import dask.array as dsa  # noqa: E402
import distributed  # noqa: E402
import xarray as xr  # noqa: E402

import geomodes  # noqa: E402
import geomodes.xarray as gx  # noqa: E402

MODES = 8


def timed(call, client=None):
    """(wall seconds, CPU seconds of the processes doing the work, result).

    With a client, the CPU time of its workers and scheduler is counted
    with this process's: on a shared machine it shows the overhead that the
    wall time, pushed about by other jobs, may hide."""
    def cpu():
        total = time.process_time()
        if client is not None:
            total += sum(client.run(time.process_time).values())
            # A LocalCluster's scheduler lives in this process: counted once.
            if client.run_on_scheduler(os.getpid) != os.getpid():
                total += client.run_on_scheduler(time.process_time)
        return total
    cpu0, start = cpu(), time.perf_counter()
    result = call()
    wall = time.perf_counter() - start
    return wall, cpu() - cpu0, result


def rounds(calls):
    """Runs the calls round by round, RUNS rounds, so that a change in the
    machine's load touches them alike; the best wall and CPU time of each."""
    best, results = {}, {}
    for _ in range(RUNS):
        for name, (call, client) in calls.items():
            wall, cpu, results[name] = timed(call, client)
            w, c = best.get(name, (wall, cpu))
            best[name] = (min(w, wall), min(c, cpu))
    return best, results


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


def main():
    print(f"load average before: {os.getloadavg()[0]:.2f}; {os.cpu_count()} cores")
    with contextlib.ExitStack() as stack:
        clients = {}
        for workers in (1, 2):
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address=None))
            clients[workers] = stack.enter_context(
                distributed.Client(cluster, set_as_default=False))
        eemd(clients)
        eof(clients)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


@contextlib.contextmanager
def on(client):
    with client.as_current(), dask.config.set(scheduler="dask.distributed"):
        yield


def report(label, wall, cpu, base=None):
    line = f"  {label:<30}{wall:8.2f} s wall {cpu:8.2f} s CPU"
    if base is not None:
        line += f"   {100 * (wall / base[0] - 1):+6.1f} % wall, {100 * (cpu / base[1] - 1):+6.1f} % CPU"
    print(line)


def eemd(clients):
    x = eemd_field()
    da = xr.DataArray(x, dims=("time", "lat", "lon")).chunk({"lat": 4})

    def on_dask(client):
        def run():
            with on(client):
                return gx.eemd(da, n_modes=MODES, ensemble_size=ENSEMBLE).compute()
        return run

    calls = {"loop": (lambda: plain_loop(x), None)}
    calls.update({w: (on_dask(c), c) for w, c in clients.items()})
    best, results = rounds(calls)
    print(f"EEMD 64x64x480, ensemble {ENSEMBLE}, {MODES} modes, 16 chunks; best of {RUNS}")
    report("plain loop of geomodes.eemd", *best["loop"])
    for w in clients:
        same = np.array_equal(results[w].transpose("lat", "lon", "component", "time").values
                              .reshape(results["loop"].shape), results["loop"])
        report(f"Dask, {w} worker{'s' if w > 1 else ''} (vs loop)", *best[w], base=best["loop"])
        print(f"  {'':<30}bits as the loop: {same}")
    print(f"  2 workers over 1: {best[1][0] / best[2][0]:.2f}x wall")


def eof(clients):
    nt, side = 480, 200
    field = dsa.random.RandomState(1).standard_normal((nt, side, side), chunks=(nt, 40, 40))
    values = field.compute()
    held = {}
    for w, client in clients.items():
        held[w] = client.persist(field)
        client.compute(held[w].sum()).result()  # every chunk in place

    def on_dask(w):
        def run():
            with on(clients[w]):
                return gx.eof(xr.DataArray(held[w], dims=("time", "lat", "lon")), 10,
                              weights=None)
        return run

    calls = {"memory": (lambda: geomodes.eof(values, 10, threads=1), None)}
    calls.update({w: (on_dask(w), c) for w, c in clients.items()})
    best, results = rounds(calls)
    print(f"EOF {nt}x{side}x{side} float64 held by the workers, 10 modes, centred, "
          f"25 chunks; best of {RUNS}")
    report("geomodes.eof, one thread", *best["memory"])
    for w in clients:
        worst = np.max(np.abs(results[w].eigenvalues.values / results["memory"].eigenvalues - 1))
        report(f"Dask, {w} worker{'s' if w > 1 else ''}", *best[w], base=best["memory"])
        print(f"  {'':<30}eigenvalues within {worst:.1e} relative of geomodes.eof")
    print(f"  2 workers over 1: {best[1][0] / best[2][0]:.2f}x wall")


if __name__ == "__main__":
    main()
