"""Clean runs of the command line: SIGINT and SIGTERM at each phase leave
one line, no file and no process; progress bars only on a terminal or with
--progress; the default thread count is the cores the process may use."""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

from conftest import BUILD

INTERRUPTED = "geomodes: interrupted\n"


def _env(tmp, **extra):
    # TMPDIR: the Dask workers' scratch folder must go with them.
    return dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"), TMPDIR=str(tmp),
                **extra)


def _command(*args):
    """The command as installed in the build tree: /usr/bin/python3 -m geomodes."""
    return [sys.executable, "-m", "geomodes", *map(str, args)]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A folder holding in.nc, a small (time, lat, lon) field, and eemd.nc,
    its EEMD; tests write next to them and check that nothing else is left."""
    path = tmp_path_factory.mktemp("runs")
    rng = np.random.default_rng(0)
    xr.Dataset({"v": (("time", "lat", "lon"), rng.standard_normal((120, 3, 4)).astype("f4"))},
               coords={"lat": ("lat", [-20.0, 0.0, 20.0], {"units": "degrees_north"}),
                       "lon": ("lon", [0.0, 90.0, 180.0, 270.0], {"units": "degrees_east"}),
                       "time": np.arange(120)}).to_netcdf(path / "in.nc")
    subprocess.run(_command("eemd", "in.nc", "v", "-o", "eemd.nc", "-n", "3", "--ensemble", "2"),
                   cwd=path, env=_env(path), check=True, capture_output=True)
    (path / "tmp").mkdir()
    return path


def _wait_for(reader, phase, proc):
    """Read phase markers until ``phase``; the ones seen before it."""
    seen = b""
    deadline = time.monotonic() + 60  # a guard against a hang, not a timing
    while phase.encode() + b"\n" not in seen:
        assert time.monotonic() < deadline, f"no {phase!r} marker; saw {seen!r}"
        if select.select([reader], [], [], 1)[0]:
            chunk = os.read(reader, 100)
            if not chunk:
                _, err = proc.communicate()
                pytest.fail(f"the run ended before {phase!r} (saw {seen!r}): {err}")
            seen += chunk
    return seen.decode().split()


def _session_gone(pgid):
    """True once no process of the session's group is left."""
    for _ in range(50):
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.1)
    return False


EEMD = ["eemd", "in.nc", "v", "-o", "out.nc"]


@pytest.mark.parametrize("phase, signals, args", [
    # While starting the cluster and opening the input.
    ("reading", [signal.SIGINT], EEMD + ["--workers", "2"]),
    # Tasks running on 2 workers; a second Ctrl-C during the clean-up.
    ("computing", [signal.SIGINT, signal.SIGINT], EEMD + ["--workers", "2", "--ensemble", "20000"]),
    # Inside one long core call in this process.
    ("computing", [signal.SIGTERM], EEMD + ["--ensemble", "200000"]),
    # The temporary output exists.
    ("writing", [signal.SIGINT], ["eof", "in.nc", "v", "-o", "out.nc", "--weights", "none"]),
    ("writing", [signal.SIGTERM], EEMD + ["--workers", "2", "--ensemble", "2"]),
    ("writing", [signal.SIGINT], ["plot", "eemd.nc", "-o", "out.png"]),
    ("writing", [signal.SIGINT], ["fill", "in.nc", "v", "-o", "out.nc"]),
], ids=["reading-workers-int", "computing-workers-int-twice", "computing-core-term",
        "writing-eof-int", "writing-workers-term", "writing-plot-int", "writing-fill-int"])
def test_a_signal_ends_the_run_cleanly(folder, phase, signals, args):
    before = sorted(os.listdir(folder))
    reader, writer = os.pipe()
    # Held once the temporary output exists; the other phases run on.
    env = _env(folder / "tmp", GEOMODES_TEST_PHASES=str(writer), GEOMODES_TEST_HOLD="writing")
    proc = subprocess.Popen(_command(*args), cwd=folder, env=env, pass_fds=(writer,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    os.close(writer)
    try:
        seen = _wait_for(reader, phase, proc)
        assert seen[0] == "reading"
        for i, sig in enumerate(signals):  # to the whole group, as a terminal does
            if i:
                time.sleep(0.2)  # most likely amid the clean-up of the first
            os.killpg(proc.pid, sig)
        _, err = proc.communicate(timeout=60)
        gone = _session_gone(proc.pid)
    finally:
        os.close(reader)
        if proc.poll() is None or not _session_gone(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    expected = 130 if signals[0] == signal.SIGINT else -signal.SIGTERM
    assert (proc.returncode, err) == (expected, INTERRUPTED)
    assert gone, "a process of the run outlived it"
    assert sorted(os.listdir(folder)) == before
    assert os.listdir(folder / "tmp") == []


def _bar_lines(text):
    """The frames of progress bars: tqdm redraws its line after a carriage
    return, with the share done ("eemd:  50% 6/12", "compute: 100%|###|")."""
    return [line for line in text.split("\r") if re.search(r"\d%[| ]", line)]


@pytest.mark.parametrize("args, shown", [
    ([], False),
    (["--progress"], True),
    (["--workers", "2"], False),
    (["--no-progress"], False),
])
def test_progress_bars_in_a_file_only_when_asked(folder, args, shown):
    out = folder / "tmp" / "bars.nc"
    done = subprocess.run(_command(*EEMD[:-1], out, "--ensemble", "2", *args), cwd=folder,
                          env=_env(folder / "tmp"), capture_output=True, text=True)
    out.unlink()
    assert done.returncode == 0, done.stderr
    assert bool(_bar_lines(done.stderr)) == shown, done.stderr
    if not shown:
        assert "\r" not in done.stderr


@pytest.mark.parametrize("args, shown", [([], True), (["--no-progress"], False)])
def test_progress_bars_on_a_terminal_unless_refused(folder, args, shown):
    out = folder / "tmp" / "bars.nc"
    master, slave = pty.openpty()
    proc = subprocess.Popen(_command(*EEMD[:-1], out, "--ensemble", "2", *args), cwd=folder,
                            env=_env(folder / "tmp"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    screen = b""
    while True:  # drained as it comes: a full terminal would block the run
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the terminal's last writer has gone
            break
        if not chunk:
            break
        screen += chunk
    os.close(master)
    assert proc.wait(timeout=60) == 0, screen.decode()
    out.unlink()
    assert bool(_bar_lines(screen.decode())) == shown, screen.decode()


_THREADS = r"""
import numpy as np, xarray as xr
import geomodes, geomodes.xarray as gx
from geomodes import _core
asked = []
eemd_points = _core.eemd_points
_core.eemd_points = lambda *a: (asked.append(a[-1]), eemd_points(*a))[1]
gx.eemd(xr.DataArray(np.random.default_rng(0).standard_normal((3, 40)), dims=("x", "time")), 8,
        ensemble_size=2, progress=False)
result = geomodes.eof(np.random.default_rng(0).standard_normal((9, 5)), 2)
print(asked[0], result.threads)
"""


def test_default_threads_are_the_cores_the_process_may_use(tmp_path):
    allowed = sorted(os.sched_getaffinity(0))
    for cores in ({allowed[0]}, set(allowed)):
        done = subprocess.run([sys.executable, "-c", _THREADS], env=_env(tmp_path),
                              preexec_fn=lambda: os.sched_setaffinity(0, cores),
                              capture_output=True, text=True, check=True)
        assert done.stdout.split() == [str(len(cores))] * 2, done.stderr
