#!/usr/bin/python3
"""The command line on fields larger than its workers' memory.

Usage: /usr/bin/python3 bench/python/out_of_core.py [BUILD_DIR] [FOLDER] [eof|eemd ...]

eof: `geomodes eof` (10 modes) of a 12 GB float32 field, 1000 time steps of
1500 x 2000 points, with --workers 2 --memory-limit 2GB. eemd: `geomodes
eemd` (4 modes, ensemble 2) of a 1.5 GB float32 field, 1000 steps of
500 x 750 points, with --workers 2 --memory-limit 512MB. The fields (a
few waves plus noise, a corner of land) are written to FOLDER (default
/tmp/geomodes-ooc) once and kept; the results are removed.

The resident memory of the whole process tree (the command, the Dask
scheduler, the nannies and the workers) is sampled every 0.1 s with psutil
and summed; its peak, the peak of the command itself (the client) and the
wall time are printed. Not part of `make bench`: it needs 14 GB of disk and
about half an hour.
"""
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import psutil

import link_routines

BUILD = link_routines.build_dir()
FOLDER = sys.argv[2] if len(sys.argv) > 2 else "/tmp/geomodes-ooc"
CASES = {
    "eof": dict(shape=(1000, 1500, 2000), limit="2GB",
                args=["eof", "-n", "10"]),
    "eemd": dict(shape=(1000, 500, 750), limit="512MB",
                 args=["eemd", "-n", "4", "--ensemble", "2"]),
}


def write_field(path, shape):
    """A float32 field of a few moving waves plus noise, land NaN."""
    import netCDF4

    if os.path.exists(path):
        return
    nt, ny, nx = shape
    rng = np.random.default_rng(1)
    lat = np.linspace(-89.5, 89.5, ny)
    lon = np.linspace(0, 360, nx, endpoint=False)
    tmp = path + ".part"
    with netCDF4.Dataset(tmp, "w") as nc:
        for name, n in (("time", nt), ("lat", ny), ("lon", nx)):
            nc.createDimension(name, n)
        nc.createVariable("time", "f8", ("time",))[:] = np.arange(nt)
        nc["time"].units = "days since 2000-01-01"
        nc.createVariable("lat", "f4", ("lat",))[:] = lat
        nc["lat"].units = "degrees_north"
        nc.createVariable("lon", "f4", ("lon",))[:] = lon
        nc["lon"].units = "degrees_east"
        v = nc.createVariable("z", "f4", ("time", "lat", "lon"), fill_value=np.float32(1e20))
        y, x = np.meshgrid(np.radians(lat), np.radians(lon), indexing="ij")
        waves = [np.cos(k * x - j * y).astype(np.float32) for k, j in ((1, 2), (3, 1), (5, 4))]
        land = (np.abs(lat)[:, None] > 80) & (lon[None, :] < 30)
        for t in range(nt):
            slab = sum(np.float32(np.sin(0.05 * (i + 1) * t + i)) * w
                       for i, w in enumerate(waves))
            slab += rng.standard_normal((ny, nx), np.float32) * np.float32(0.3)
            slab[land] = 1e20
            v[t] = slab
    os.replace(tmp, path)


def tree_rss(proc):
    """Resident bytes of proc and every process under it, and of proc."""
    total = own = 0
    for p in [proc] + proc.children(recursive=True):
        try:
            rss = p.memory_info().rss
        except psutil.Error:
            continue
        total += rss
        own = rss if p.pid == proc.pid else own
    return total, own


def run(name):
    case = CASES[name]
    field = os.path.join(FOLDER, f"{name}_field.nc")
    write_field(field, case["shape"])
    out = os.path.join(FOLDER, f"{name}_out.nc")
    command = [sys.executable, "-m", "geomodes", case["args"][0], field, "z", "-o", out,
               *case["args"][1:], "--workers", "2", "--memory-limit", case["limit"],
               "--no-progress"]
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    start = time.perf_counter()
    proc = subprocess.Popen(command, env=env, stderr=subprocess.PIPE, text=True)
    peak = [0, 0]
    done = threading.Event()

    def sample():
        watched = psutil.Process(proc.pid)
        while not done.is_set():
            try:
                total, own = tree_rss(watched)
            except psutil.Error:
                break
            peak[0], peak[1] = max(peak[0], total), max(peak[1], own)
            time.sleep(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    _, err = proc.communicate()
    done.set()
    sampler.join()
    wall = time.perf_counter() - start
    size = os.path.getsize(field)
    result = dict(case=name, status=proc.returncode, field_bytes=size,
                  output_bytes=os.path.getsize(out) if os.path.exists(out) else None,
                  limit=case["limit"], wall_s=round(wall, 1),
                  peak_tree_bytes=peak[0], peak_client_bytes=peak[1], stderr=err.strip()[-500:])
    if os.path.exists(out):
        os.unlink(out)
    print(json.dumps(result), flush=True)


def main():
    os.makedirs(FOLDER, exist_ok=True)
    for name in sys.argv[3:] or list(CASES):
        run(name)


if __name__ == "__main__":
    main()
