"""Shared fixtures: the build tree, and eemd_ run in a fresh child process."""
import os
import subprocess
import sys

import numpy as np
import pytest

BUILD = os.environ.get("GEOMODES_BUILD_DIR",
                       os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BUILD = os.path.abspath(BUILD)
if os.path.join(BUILD, "python") not in sys.path:
    sys.path.insert(0, os.path.join(BUILD, "python"))

# eemd_ through ctypes in its own interpreter: the generator starts from its
# program-start state, as in any fresh program.
_EEMD_CHILD = r"""
import ctypes, sys
import numpy as np
lib = ctypes.CDLL(sys.argv[1])
m, ens, seed = (int(v) for v in sys.argv[2:5])
ratio = ctypes.c_float(float(sys.argv[5]))
x = np.frombuffer(sys.stdin.buffer.read(), np.float32).copy()
n = x.size
out = np.zeros((m + 2) * n, np.float32)
p = ctypes.POINTER(ctypes.c_float)
lib.eemd_(ctypes.byref(ctypes.c_int(n)), x.ctypes.data_as(p), ctypes.byref(ratio),
          ctypes.byref(ctypes.c_int(ens)), ctypes.byref(ctypes.c_int(m)),
          ctypes.byref(ctypes.c_int(seed)), out.ctypes.data_as(p))
sys.stdout.buffer.write(out.tobytes())
"""


def run_eemd_child(series, n_modes, ensemble_size, noise_ratio, ran2_seed):
    """eemd_ on a float32 series in a child process: (n_modes + 2, n)."""
    lib = os.path.join(BUILD, "lib", "libeemd.so")
    x = np.ascontiguousarray(series, np.float32)
    done = subprocess.run(
        [sys.executable, "-c", _EEMD_CHILD, lib, str(n_modes), str(ensemble_size),
         str(ran2_seed), repr(float(noise_ratio))],
        input=x.tobytes(), capture_output=True, check=True)
    return np.frombuffer(done.stdout, np.float32).reshape(n_modes + 2, x.size)


@pytest.fixture
def eemd_child():
    return run_eemd_child

