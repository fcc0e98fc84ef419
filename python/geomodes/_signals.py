"""Clean ends of command-line runs on SIGINT and SIGTERM, and the choice
of progress bars.

The command's work runs in a worker thread while the main thread waits in
short joins: Python runs signal handlers between bytecodes of the main
thread only, and a core call can last minutes. On a signal the main thread
removes the run's temporary and output files, closes its Dask client and
local cluster, kills the worker processes still there, prints one line and
ends the process: exit status 130 for SIGINT, death by SIGTERM (143 in a
shell) for SIGTERM.

The worker thread blocks both signals, and the threads and processes it
starts inherit that mask: Dask workers ignore the Ctrl-C that a terminal
sends to the whole process group, which would otherwise print a traceback
from each of them.
"""
import contextlib
import ctypes
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

PROG = "geomodes"
SIGNALS = (signal.SIGINT, signal.SIGTERM)

# Seconds: between looks for a signal; given to the Dask client and
# cluster to close, and to killed workers to go, before the process ends.
# Together they keep a run's end within 1 s of the signal.
_JOIN = 0.1
_CLOSE = 0.5
_REAP = 0.3

_lock = threading.RLock()
_files = set()    # temporaries and outputs of this run, removed on a signal
_closing = []     # Dask clients and clusters
_installed = False
_progress = None  # the command line's --progress/--no-progress


@contextlib.contextmanager
def handled(restore=True):
    """Handle SIGINT and SIGTERM inside, from the main thread only; with
    ``restore`` False the handlers stay for the rest of the process."""
    global _installed
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = {s: signal.getsignal(s) for s in SIGNALS}
    for s in SIGNALS:
        signal.signal(s, _on_signal)
    _installed = True
    try:
        yield
    finally:
        if restore:
            _installed = False
            for s, handler in before.items():
                signal.signal(s, handler)
            with _lock:
                _files.clear()


def run(work, *args):
    """work(*args) in a worker thread, the main thread waiting in short
    joins so that a signal is handled at once; returns work's result or
    raises its exception."""
    if not _installed:
        return work(*args)
    outcome = {}
    _quiet_hdf5()

    def target():
        signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        _quiet_hdf5()
        try:
            outcome["value"] = work(*args)
        except BaseException as err:  # noqa: B036 - raised again in the main thread
            outcome["error"] = err

    thread = threading.Thread(target=target, name=f"{PROG} command", daemon=True)
    thread.start()
    while thread.is_alive():
        thread.join(_JOIN)
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome.get("value")


def _quiet_hdf5():
    """Turn off HDF5's printing of its error stack in this thread.

    netCDF turns it off only in the thread that opens the first file, and
    HDF5 keeps the setting per thread: in any other thread, every attribute
    netCDF looks for and does not find prints a dozen lines on fd 2.
    """
    import netCDF4  # noqa: F401 - loads the HDF5 library
    with contextlib.suppress(OSError, ValueError):
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "/libhdf5" in line}
        for path in paths:
            if os.path.basename(path).startswith(("libhdf5.so", "libhdf5_serial.so")):
                with contextlib.suppress(OSError, AttributeError):
                    # H5Eset_auto2(H5E_DEFAULT, NULL, NULL); hid_t is 64 bits.
                    ctypes.CDLL(path).H5Eset_auto2(ctypes.c_int64(0), None, None)


@contextlib.contextmanager
def _registered(make):
    """The path that make() creates, removed on a signal inside."""
    with _lock:
        path = make()
        _files.add(path)
    try:
        yield path
    finally:
        with _lock:
            _files.discard(path)


def temporary(folder, prefix, suffix):
    """The name of a new empty file in folder, removed on a signal inside."""
    def make():
        fd, path = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=folder)
        os.close(fd)
        return path
    return _registered(make)


@contextlib.contextmanager
def scratch_folder(prefix):
    """A new folder, removed with its contents when the block ends or on a
    signal inside."""
    with _registered(lambda: tempfile.mkdtemp(prefix=prefix)) as path:
        try:
            yield path
        finally:
            shutil.rmtree(path, ignore_errors=True)


def start_resource_tracker():
    """Start multiprocessing's resource tracker, keeping this thread's
    signal mask: starting it unblocks SIGINT and SIGTERM in the starting
    thread, whose later threads would then start Dask workers that take a
    Ctrl-C."""
    from multiprocessing import resource_tracker
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    try:
        resource_tracker.ensure_running()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def commit(tmp, path):
    """Rename tmp to path, unless a signal came first; path then counts as
    this run's output, removed on a later signal."""
    with _lock:
        os.replace(tmp, path)
        if _installed:
            _files.add(path)


@contextlib.contextmanager
def closing(thing):
    """thing (a Dask client or cluster), closed when the block ends, or
    on a signal inside, the last registered first."""
    _closing.append(thing)
    try:
        yield thing
    finally:
        _closing.remove(thing)
        thing.close()


def phase(name):
    """Test hook: write name to GEOMODES_TEST_PHASES (a file or an fd
    number) and, when GEOMODES_TEST_HOLD is name, stay there a while."""
    where = os.environ.get("GEOMODES_TEST_PHASES")
    if where:
        line = f"{name}\n".encode()
        if where.isdigit():
            os.write(int(where), line)
        else:
            with open(where, "ab") as out:
                out.write(line)
    if os.environ.get("GEOMODES_TEST_HOLD") == name:
        time.sleep(60)


@contextlib.contextmanager
def progress_bars(show):
    """Progress bars inside: shown when show is True, never when False,
    only on a terminal when None."""
    global _progress
    before, _progress = _progress, show
    try:
        yield
    finally:
        _progress = before


def show_progress(progress=None):
    """Whether to draw a progress bar: progress when given, else the
    enclosing :func:`progress_bars`, else whether standard error is a
    terminal."""
    if progress is None:
        progress = _progress
    if progress is None:
        try:
            progress = sys.stderr.isatty()
        except (AttributeError, ValueError):
            progress = False
    return bool(progress)


def _on_signal(signum, frame):
    # A second Ctrl-C, or SIGTERM, during the clean-up changes nothing.
    for s in SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    err = _silence()
    try:
        # Held until the process ends: the work left running creates and
        # renames no file from now on.
        _lock.acquire()
        _close_clusters()
        _kill_children()
        for path in _files:
            with contextlib.suppress(OSError):
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
    finally:
        # Whatever the clean-up met, the run ends here.
        line = f"{PROG}: interrupted\n"
        if os.isatty(err):
            line = "\r\x1b[K" + line  # over the progress bar or the echoed ^C
        os.write(err, line.encode())
        if signum == signal.SIGTERM:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(1)
            os._exit(128 + signal.SIGTERM)
        os._exit(130)


def _silence():
    """Send everything written to standard error from now on to /dev/null;
    returns a descriptor of the real one. The work left running fails
    loudly once its cluster is closed: none of that is for the user."""
    err = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)
    logging.disable(logging.CRITICAL)
    return err


def _close_clusters():
    def close():
        for thing in reversed(list(_closing)):
            with contextlib.suppress(BaseException):
                thing.close(timeout=_CLOSE)

    if _closing:
        closer = threading.Thread(target=close, daemon=True)
        closer.start()
        closer.join(_CLOSE)


def _children():
    """Process ids of this process's children (worker processes, the
    multiprocessing resource tracker)."""
    me = os.getpid()
    found = []
    try:
        entries = os.listdir("/proc")
    except OSError:
        return found
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            found.append(int(entry))
    return found


def _kill_children():
    """Kill this process's children and reap them, so that none outlives
    the command, not even as a zombie."""
    children = _children()
    if not children:
        return
    _release_semaphores()
    for pid in children:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + _REAP
    for pid in children:
        while time.monotonic() < deadline:
            try:
                if os.waitpid(pid, os.WNOHANG)[0]:
                    break
            except ChildProcessError:
                break  # reaped by multiprocessing's own watcher
            time.sleep(0.01)


def _release_semaphores():
    # The named semaphores of the cluster's queues would otherwise be
    # unlinked by the resource tracker, which then warns of leaks.
    if "multiprocessing" in sys.modules:
        from multiprocessing import util
        with contextlib.suppress(Exception):
            util._run_finalizers(0)
