#!/usr/bin/python3
"""Wall time and peak resident memory of whole eof_test runs.

Usage: /usr/bin/python3 bench/eof_test/whole_run.py BUILD_DIR [RUNS]

Runs BUILD_DIR/bin/eof_test in a temporary folder on the generated sample,
with standard input a socket that already holds three empty answers, so the
three pauses go on at once. Prints one line per run and the best of them.
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([os.path.join(build, "bin", "make_sst_sample"),
                        os.path.join(work, "pacific_sst_test_data.txt")], check=True)
        walls = []
        for n in range(runs):
            ours, theirs = socket.socketpair()
            ours.sendall(b"\n\n\n")
            start = time.perf_counter()
            proc = subprocess.Popen([os.path.join(build, "bin", "eof_test")], cwd=work,
                                    stdin=theirs, stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
            ours.close()
            theirs.close()
            if status != 0:
                sys.exit(f"eof_test failed with status {status}")
            walls.append(wall)
            print(f"run {n + 1}: {wall:.3f} s wall, {usage.ru_utime:.3f} s user, "
                  f"{usage.ru_stime:.3f} s system, peak RSS {usage.ru_maxrss / 1024:.0f} MB")
        print(f"best {min(walls):.3f} s, median {sorted(walls)[len(walls) // 2]:.3f} s")


if __name__ == "__main__":
    main()
