#!/usr/bin/python3
"""geomodes.eemd beside eemd_ on the same series of 10**4 samples.

Usage: /usr/bin/python3 bench/python/bench_eemd.py [BUILD_DIR] [RUNS]

8 modes, 100 trials, noise ratio 0.2; best wall time of RUNS interleaved rounds.
"""
import sys
import time

import numpy as np

import link_routines

BUILD = link_routines.build_dir()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5

import geomodes  # noqa: E402


def main():
    n = 10**4
    t = np.arange(n)
    series = (np.sin(t / 50.0) + 0.3 * np.sin(t / 7.0)
              + 0.1 * np.random.default_rng(0).standard_normal(n)).astype(np.float32)
    lib = link_routines.library(BUILD, "eemd")
    calls = {"eemd_": lambda: link_routines.eemd(lib, series, 8, 100, 0.2, -1),
             "geomodes.eemd": lambda: geomodes.eemd(series, 8, ensemble_size=100,
                                                    noise_ratio=0.2, seed=1)}
    # Rounds interleave the calls, so that a busy machine slows them alike.
    # Both run on one thread: their CPU time is steadier than the wall time on
    # a shared machine, so both are shown.
    wall = dict.fromkeys(calls, float("inf"))
    cpu = dict.fromkeys(calls, float("inf"))
    for _ in range(RUNS):
        for name, call in calls.items():
            start, start_cpu = time.perf_counter(), time.process_time()
            call()
            cpu[name] = min(cpu[name], time.process_time() - start_cpu)
            wall[name] = min(wall[name], time.perf_counter() - start)
    for name in calls:
        line = f"{name:14} {wall[name]:7.3f} s wall {cpu[name]:7.3f} s CPU"
        if name != "eemd_":
            line += (f"  {100 * (wall[name] / wall['eemd_'] - 1):+5.1f} % wall, "
                     f"{100 * (cpu[name] / cpu['eemd_'] - 1):+5.1f} % CPU over eemd_")
        print(line)


if __name__ == "__main__":
    main()
