#!/usr/bin/python3
"""geomodes.eof on a float32 field read in place, beside the float64 copy it
took before and beside the same field stored as float64.

Usage: /usr/bin/python3 bench/python/bench_float32.py [BUILD_DIR] [RUNS]

One (500, 400000) field, 10 modes, centred (the default), on 1 and 2
threads, three inputs:
  float32 copied   geomodes.eof(x32.astype(np.float64)): the float64 copy
                   every float32 input took before, made inside the timed
                   call, as the package made it;
  float32          geomodes.eof(x32), read in place;
  float64          geomodes.eof(x64), the same values stored as float64.
Both fields are written once before any timing (the first touch of fresh
pages costs about 7 us a page on these machines); a copy made inside a
call pays it, as it did for users. Median and best wall time over RUNS
interleaved rounds; ratios are of medians, at the same thread count.
OpenBLAS's thread count is set before every call, and every call starts
after 0.25 s at rest (see bench_eof.py).

Then, for each input on 2 threads, a fresh child process builds the field,
reads its peak resident size (VmHWM in /proc/self/status), runs the call
and reads it again: the growth, less the result's own arrays, as a
fraction of the float32 field's size.
"""
import os
import statistics
import subprocess
import sys

# Before numpy loads OpenBLAS; set per call below.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import link_routines  # noqa: E402

BUILD = link_routines.build_dir()
# A child process measuring memory: BUILD_DIR --child INPUT THREADS.
CHILD = sys.argv[2:3] == ["--child"]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 and not CHILD else 3
REST = 0.25  # seconds before every call
NT, NX, K = 500, 400000, 10

import geomodes  # noqa: E402

INPUTS = ("float32 copied", "float32", "float64")


def field32():
    """The field, generated straight into float32: no temporary."""
    return np.random.default_rng(0).standard_normal((NT, NX), dtype=np.float32)


def call_for(name, x32, x64, threads):
    if name == "float32 copied":
        return lambda: geomodes.eof(x32.astype(np.float64), K, threads=threads)
    if name == "float32":
        return lambda: geomodes.eof(x32, K, threads=threads)
    return lambda: geomodes.eof(x64, K, threads=threads)


def peak_resident():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def child(name, threads):
    """Prints the peak resident growth of one call and its outputs' bytes."""
    link_routines.openblas().openblas_set_num_threads(threads)
    # Each field made without a temporary, which would raise the peak
    # before the call: the float64 one of other values, the same size.
    x32 = field32() if name != "float64" else None
    x64 = np.random.default_rng(0).standard_normal((NT, NX)) if name == "float64" else None
    call = call_for(name, x32, x64, threads)
    before = peak_resident()
    result = call()
    grown = peak_resident() - before
    outputs = sum(np.asarray(a).nbytes for a in (result.eofs, result.pcs, result.eigenvalues,
                                                  result.mean, result.sqrt_weights))
    print(grown, outputs)


def timings():
    x32 = field32()  # written once: touched
    x64 = x32.astype(np.float64)
    calls = [(f"{name:14} threads={t}", t, call_for(name, x32, x64, t))
             for t in (1, 2) for name in INPUTS]
    times = link_routines.interleaved(calls, RUNS, REST)
    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"{NT} x {NX} field ({x32.nbytes / 2**30:.2f} GiB as float32), {K} modes, centred, "
          f"{RUNS} rounds")
    print(f"{'call':26} {'median s':>9} {'best s':>7}  ratios of medians")
    for name, t in times.items():
        threads = name.split("=")[1]
        copied = median[f"{'float32 copied':14} threads={threads}"]
        f64 = median[f"{'float64':14} threads={threads}"]
        print(f"{name:26} {median[name]:9.3f} {min(t):7.3f}  {median[name] / copied:5.2f}x "
              f"float32 copied  {median[name] / f64:5.2f}x float64")
    return x32.nbytes


def memory(data_bytes):
    print("\npeak resident growth of one call, 2 threads, each in a fresh process")
    print(f"{'input':14} {'growth MiB':>11} {'outputs MiB':>12}  (growth - outputs) / float32 data")
    for name in INPUTS:
        done = subprocess.run([sys.executable, __file__, BUILD, "--child", name, "2"],
                              capture_output=True, text=True, check=True)
        grown, outputs = (int(v) for v in done.stdout.split())
        print(f"{name:14} {grown / 2**20:11.1f} {outputs / 2**20:12.1f}  "
              f"{(grown - outputs) / data_bytes:7.1%}")


if __name__ == "__main__":
    if CHILD:
        child(sys.argv[3], int(sys.argv[4]))
    else:
        memory(timings())
