"""Dask-backed input: EEMD bit-identical to the in-memory result, the EOF
through the core's stages against numpy's SVD and the in-memory analysis, on
the threaded, process and distributed schedulers, a worker killed mid-run,
and the command line on a local cluster and on a scheduler address."""
import contextlib
import os
import signal
import sys
import threading
import time

import cloudpickle
import dask
import dask.array as dsa
import netCDF4
import numpy as np
import pytest
import xarray as xr
from dask.callbacks import Callback

import geomodes.xarray as gx
from reference import low_rank_field, svd_eof
from test_cli import field_file, geomodes  # noqa: F401 (a fixture)

distributed = pytest.importorskip("distributed")

# Workers unpickle this module's functions by value: they cannot import it.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

LIMIT = 90


@pytest.fixture(autouse=True)
def bounded():
    def expire(signum, frame):
        raise TimeoutError(f"the test ran over {LIMIT} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(LIMIT)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  host="127.0.0.1", dashboard_address=None) as local, \
            distributed.Client(local, set_as_default=False, timeout="60s") as client:
        yield client


@contextlib.contextmanager
def scheduler(name, client):
    """'threads-N', 'processes-N' or 'distributed' (the 2-worker cluster)."""
    if name == "distributed":
        with client.as_current(), dask.config.set(scheduler="dask.distributed"):
            yield
    else:
        kind, workers = name.split("-")
        with dask.config.set(scheduler=kind, num_workers=int(workers)):
            yield


SCHEDULERS = ["threads-1", "threads-3", "processes-2", "distributed"]


@contextlib.contextmanager
def warns_of_time_rechunk(expected):
    if expected:
        with pytest.warns(UserWarning, match=r"dimension 'time' was split .* one chunk"):
            yield
    else:
        with warnings_as_errors():
            yield


@contextlib.contextmanager
def warnings_as_errors():
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        yield


# ---- EEMD ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def eemd_case():
    """An unnamed (y, time, x) field with a land point and a point with one
    gap, and its in-memory EEMD."""
    rng = np.random.default_rng(3)
    t = np.arange(48)
    x = (np.sin(t / 3.0)[None, :, None] + rng.standard_normal((5, 48, 4))).astype(np.float32)
    x[1, :, 2] = np.nan
    x[4, 7, 0] = np.nan
    da = xr.DataArray(x, dims=("y", "time", "x"),
                      coords={"y": np.arange(5.0), "x": np.arange(4.0)}, attrs={"units": "K"})
    options = dict(n_modes=3, ensemble_size=4, noise_ratio=0.2, seed=7)
    return da, options, gx.eemd(da, **options)


EEMD_CHUNKS = [  # chunks, whether time gets rechunked
    ({"y": 1}, False),
    ({"y": 2, "x": 3}, False),
    ({"y": 3, "time": 20}, True),
    ({}, False),
]


@pytest.mark.parametrize("where", SCHEDULERS)
@pytest.mark.parametrize("chunks,rechunked", EEMD_CHUNKS)
def test_eemd_is_the_in_memory_result_bit_for_bit(eemd_case, cluster, chunks, rechunked, where):
    da, options, expected = eemd_case
    with warns_of_time_rechunk(rechunked):
        lazy = gx.eemd(da.chunk(chunks), **options)
    assert isinstance(lazy.data, dsa.Array)
    assert lazy.chunks[lazy.dims.index("y")] == da.chunk(chunks).chunks[0]
    with scheduler(where, cluster):
        xr.testing.assert_identical(lazy.compute(), expected)


# ---- EOF ----------------------------------------------------------------------

LAT = np.array([-50.0, -30.0, -10.0, 10.0, 30.0, 50.0])


@pytest.fixture(scope="module")
def eof_field():
    data = low_rank_field(30, (6, 5), [5.0, 2.0, 1.0], noise=0.1, seed=4)
    data[:, 2, 3] = np.nan
    return xr.DataArray(data, dims=("time", "lat", "lon"), name="z",
                        coords={"lat": ("lat", LAT, {"units": "degrees_north"})})


EOF_CASES = [  # options, chunks, time rechunked
    (dict(weights="coslat"), {"lat": 2}, False),
    (dict(weights=None, correlation=True), {"lat": 3, "lon": 2}, False),
    (dict(weights=None, center=False), {"lat": 1, "time": 7}, True),
]


@pytest.mark.parametrize("options,chunks,rechunked", EOF_CASES)
def test_eof_agrees_with_svd_and_the_in_memory_analysis(eof_field, options, chunks, rechunked):
    with warns_of_time_rechunk(rechunked):
        got = gx.eof(eof_field.chunk(chunks), 3, **options).to_dataset()
    in_memory = gx.eof(eof_field, 3, **options).to_dataset()
    np.testing.assert_allclose(got.eigenvalues, in_memory.eigenvalues, rtol=1e-10, atol=0)
    xr.testing.assert_allclose(got, in_memory, rtol=1e-8, atol=1e-10)
    drop = {"history", "total_variance"}  # the latter checked below
    assert {k: v for k, v in got.attrs.items() if k not in drop} == \
        {k: v for k, v in in_memory.attrs.items() if k not in drop}

    weights = np.cos(np.deg2rad(LAT))[:, None] if options.get("weights") else None
    truth = svd_eof(eof_field.values, 3, weights=weights, center=options.get("center", True),
                    correlation=options.get("correlation", False))
    np.testing.assert_allclose(got.eigenvalues, truth["eigenvalues"], rtol=1e-10)
    np.testing.assert_allclose(got.eofs, truth["eofs"], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(got.pcs, truth["pcs"], rtol=1e-8, atol=1e-10)
    assert got.total_variance == pytest.approx(truth["total_variance"], rel=1e-12)


def test_eof_bits_do_not_depend_on_the_workers(eof_field, cluster):
    # 6 x 3 = 18 chunks: the products are summed over two levels of the tree.
    chunked = eof_field.chunk({"lat": 1, "lon": 2})
    results = []
    for where in ("threads-1", "threads-3", "distributed"):
        with scheduler(where, cluster):
            results.append(gx.eof(chunked, 3, weights="coslat").to_dataset())
    for other in results[1:]:
        for name in ("eofs", "pcs", "eigenvalues", "mean"):
            assert np.array_equal(other[name].values, results[0][name].values, equal_nan=True)
        assert other.total_variance == results[0].total_variance


@pytest.fixture(scope="module")
def land_field():
    """(time 24, lat 8, lon 15): a block of land, a row of zero weight and
    cos-latitude weights elsewhere; five modes of distinct variance."""
    lat = np.linspace(-60.0, 60.0, 8)
    data = low_rank_field(24, (8, 15), [6.0, 3.5, 2.0, 1.2, 0.7], noise=0.05, seed=9)
    data[:, 2:4, 5:9] = np.nan
    weights = np.cos(np.deg2rad(lat))[:, None] * np.ones(15)
    weights[5] = 0.0
    dims = ("lat", "lon")
    return (xr.DataArray(data, dims=("time",) + dims, name="z"),
            xr.DataArray(weights, dims=dims))


def _same_bits(a, b):
    assert set(a) == set(b)
    for name in a:
        assert np.array_equal(a[name].values, b[name].values, equal_nan=True), name
    assert a.total_variance == b.total_variance


@pytest.mark.parametrize("options", [dict(), dict(correlation=True), dict(center=False)])
def test_eof_in_memory_and_chunked_agree_to_the_eigenvalue_gaps(land_field, options):
    field, weights = land_field
    n = 5
    in_memory = gx.eof(field, n, weights=weights, threads=1, **options).to_dataset()
    _same_bits(in_memory, gx.eof(field, n, weights=weights, threads=2, **options).to_dataset())
    lam = in_memory.eigenvalues.values
    gap = np.array([np.min(np.abs(np.delete(lam, k) - lam[k])) for k in range(n)])
    for chunks in ({"lat": 1}, {"lat": 3, "lon": 4}, {"lat": 8, "lon": 15}):
        chunked = field.chunk(chunks)
        with scheduler("threads-1", None):
            got = gx.eof(chunked, n, weights=weights, threads=1, **options).to_dataset()
        for where, threads in (("threads-1", 2), ("threads-3", 1)):
            with scheduler(where, None):
                _same_bits(got, gx.eof(chunked, n, weights=weights, threads=threads,
                                       **options).to_dataset())
        assert np.all(np.abs(got.eigenvalues.values - lam) <= 1e-12 * lam[0]), chunks
        # The largest entry of each pattern is positive: the signs agree.
        diff = np.abs(got.eofs.values - in_memory.eofs.values).reshape(n, -1)
        assert np.all(np.nanmax(diff, axis=1) <= 1e-12 * lam[0] / gap), chunks
        assert np.array_equal(np.isnan(got.eofs), np.isnan(in_memory.eofs))
        assert got.total_variance == pytest.approx(float(in_memory.total_variance), rel=1e-13)
        # Zero weight: no mean subtracted, pattern 0; land: NaN.
        assert np.all(got.eofs.values[:, 5] == 0)
        assert "mean" not in got or np.all(got["mean"].values[5] == 0)


class _LargestResult(Callback):
    """Records the bytes of the largest value any task returns."""

    def __init__(self):
        super().__init__()
        self.largest = 0

    def _posttask(self, key, result, dsk, state, worker_id):
        parts = result if isinstance(result, tuple) else (result,)
        size = sum(p.nbytes for p in parts if isinstance(p, np.ndarray))
        self.largest = max(self.largest, size)


def test_eof_tasks_hold_one_chunk_at_most():
    nt, chunk = 40, (40, 5, 20)
    data = dsa.random.RandomState(0).standard_normal((nt, 30, 20), chunks=chunk)
    da = xr.DataArray(data, dims=("time", "lat", "lon"))
    recorder = _LargestResult()
    with dask.config.set(scheduler="threads"), recorder:
        got = gx.eof(da, 4, weights=None)
    assert 0 < recorder.largest <= max(8 * np.prod(chunk), 8 * nt * nt) < data.nbytes
    expected = gx.eof(da.compute(), 4, weights=None)
    np.testing.assert_allclose(got.eigenvalues, expected.eigenvalues, rtol=1e-10, atol=0)


def test_eof_errors_name_what_is_wrong(eof_field):
    gappy = eof_field.copy()
    gappy[4, 5, 1] = np.nan
    with pytest.raises(ValueError, match=r"chunk starting at space index \(4, 0\).*NaN at some"):
        gx.eof(gappy.chunk({"lat": 2}), 2)
    with pytest.raises(ValueError, match="n_modes must be between 1 and 29"):
        gx.eof(eof_field.chunk({"lat": 2}), 30)
    with pytest.raises(TypeError, match="real numbers"):
        gx.eemd((eof_field + 1j).chunk({"lat": 2}), 3)


# ---- A worker killed mid-run ----------------------------------------------------

def _slow_block(block_info=None):
    """A block of a deterministic field that takes a while to read."""
    info = block_info[None]
    time.sleep(0.4)
    start = info["array-location"][1][0]
    rng = np.random.default_rng(start)
    t = np.arange(info["chunk-shape"][0])[:, None, None]
    return np.sin(t / (3.0 + start)) + rng.standard_normal(info["chunk-shape"])


def _slow_field():
    data = dsa.map_blocks(_slow_block, chunks=((60,), (1,) * 12, (8,)), dtype=np.float64,
                          meta=np.empty((0, 0, 0)))
    return xr.DataArray(data, dims=("time", "y", "x"))


def _run_killing_a_worker(client, run):
    """run() on the cluster in a thread; one worker process is killed while
    it runs. Returns run()'s result."""
    out = {}

    def target():
        with client.as_current(), dask.config.set(scheduler="dask.distributed"):
            try:
                out["result"] = run()
            except BaseException as err:  # handed to the test's thread
                out["error"] = err

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    time.sleep(1.0)
    assert thread.is_alive(), "the run ended before a worker could be killed"
    pid = next(iter(client.run(os.getpid).values()))
    os.kill(pid, signal.SIGKILL)
    thread.join(LIMIT - 20)
    assert not thread.is_alive(), "the run did not finish after the worker was killed"
    client.wait_for_workers(2, timeout=30)
    if "error" in out:
        raise out["error"]
    return out["result"]


@pytest.mark.parametrize("analysis", ["eemd", "eof"])
def test_a_killed_worker_changes_nothing(cluster, analysis):
    field = _slow_field()
    with dask.config.set(scheduler="threads", num_workers=4):
        values = field.compute()
        if analysis == "eof":
            expected = gx.eof(field.copy(data=dsa.from_array(values.values, field.chunks)),
                              3, weights=None).to_dataset()
    if analysis == "eemd":
        options = dict(n_modes=4, ensemble_size=20)
        expected = gx.eemd(values, **options)
        got = _run_killing_a_worker(cluster, lambda: gx.eemd(field, **options).compute())
        xr.testing.assert_identical(got, expected)
    else:
        got = _run_killing_a_worker(
            cluster, lambda: gx.eof(field, 3, weights=None).to_dataset())
        for name in ("eofs", "pcs", "eigenvalues", "mean"):
            assert np.array_equal(got[name].values, expected[name].values)


# ---- Command line ---------------------------------------------------------------

def _layout(path):
    with netCDF4.Dataset(path) as nc:
        return ({d: len(n) for d, n in nc.dimensions.items()},
                {name: (v.dimensions, v.dtype, {a: str(v.getncattr(a)) for a in v.ncattrs()})
                 for name, v in nc.variables.items()})


def _read(path, name):
    with netCDF4.Dataset(path) as nc:
        nc.set_auto_mask(False)
        return nc[name][:]


@pytest.mark.parametrize("command,args,names", [
    ("eemd", ["--ensemble", "5", "-n", "3"], ["sst"]),
    ("eof", ["-n", "3"], ["eofs", "pcs", "eigenvalues", "mean"]),
])
def test_command_line_on_workers_and_on_a_scheduler(field_file, tmp_path, cluster, command,  # noqa: F811
                                                    args, names):
    path, _ = field_file
    runs = {"memory": [], "workers": ["--workers", "2", "--progress"],
            "scheduler": ["--scheduler", cluster.scheduler.address, "--progress"],
            "limited": ["--workers", "2", "--memory-limit", "400MB", "--progress"]}
    for label, extra in runs.items():
        done = geomodes(command, path, "sst", "-o", tmp_path / f"{label}.nc", *args, *extra)
        assert done.returncode == 0, done.stderr
        if extra:
            assert "100%" in done.stderr  # the progress bar
    for label in ("workers", "scheduler", "limited"):
        # The file streamed block by block is laid out as the one written whole.
        assert _layout(tmp_path / f"{label}.nc") == _layout(tmp_path / "memory.nc")
        for name in names:
            got, expected = _read(tmp_path / f"{label}.nc", name), _read(tmp_path / "memory.nc",
                                                                        name)
            if command == "eemd":
                assert np.array_equal(got, expected, equal_nan=True)
            else:
                np.testing.assert_allclose(got, expected, rtol=1e-8, atol=1e-10)


def test_command_line_options_are_checked(field_file, tmp_path):  # noqa: F811
    path, _ = field_file
    out = tmp_path / "out.nc"
    for extra, message in ((["--workers", "0"], "positive integer"),
                           (["--workers", "2", "--scheduler", "x"], "not allowed with"),
                           (["--memory-limit", "1GB"], "--workers"),
                           (["--workers", "2", "--memory-limit", "lots"], "a size such as")):
        done = geomodes("eof", path, "sst", "-o", out, *extra)
        assert done.returncode == 2 and message in done.stderr
    assert not out.exists()


@pytest.mark.parametrize("sizes,itemsize,max_bytes,pieces,expected", [
    # A lat row of 8 bytes x 50 x 10 = 4000 bytes: 2 rows a block.
    ({"time": 10, "lat": 20, "lon": 50}, 8, 8000, 1, {"lat": 2, "lon": -1}),
    # Enough room for all, but 4 pieces asked.
    ({"time": 10, "lat": 20, "lon": 50}, 8, 10**9, 4, {"lat": 5, "lon": -1}),
    # One lat row is too big: one row, split along lon.
    ({"time": 10, "lat": 20, "lon": 50}, 8, 800, 1, {"lat": 1, "lon": 10}),
    # One series is too big: one point a block.
    ({"time": 10, "lat": 20, "lon": 50}, 8, 40, 1, {"lat": 1, "lon": 1}),
    # A level of size 1 first: split the dimensions after it.
    ({"time": 10, "lev": 1, "lat": 20, "lon": 50}, 4, 4000, 1,
     {"lev": 1, "lat": 2, "lon": -1}),
])
def test_point_chunks_fit_the_bytes_given(sizes, itemsize, max_bytes, pieces, expected):
    from geomodes import _dask
    got = _dask.point_chunks(sizes, list(sizes), "time", itemsize, max_bytes, pieces)
    assert got == {"time": -1, **expected}


def test_a_memory_limit_narrows_the_sum_and_the_chunks(eof_field, monkeypatch):
    from geomodes import _dask
    nt = eof_field.sizes["time"]
    assert _dask.tree_width(nt, room=10**9) == _dask.SPLIT_EVERY
    # Room for 3 matrices at most: each sum adds 2.
    assert _dask.tree_width(nt, room=int(3.5 * 8 * nt * nt / _dask.TASK_SHARE)) == 2
    with pytest.raises(ValueError, match="--memory-limit"):
        _dask.tree_width(nt, room=int(2.5 * 8 * nt * nt / _dask.TASK_SHARE))
    with pytest.raises(ValueError, match="--memory-limit"):
        _dask.task_bytes(3, fixed=10**6, room=10**6)
    # The sum over the narrow tree agrees with the analysis in memory.
    monkeypatch.setattr(_dask, "worker_room", lambda: int(3.5 * 8 * nt * nt / _dask.TASK_SHARE))
    expected = gx.eof(eof_field, 3, threads=1)
    with dask.config.set(scheduler="threads"):
        got = gx.eof(eof_field.chunk({"lat": 1}), 3)
    np.testing.assert_allclose(got.eigenvalues, expected.eigenvalues, rtol=1e-12)
    np.testing.assert_allclose(got.eofs, expected.eofs, rtol=1e-9, atol=1e-12)


def test_default_threads_are_every_core_except_in_a_dask_worker(cluster):
    from geomodes import _api
    assert _api._threads(None) == len(os.sched_getaffinity(0))
    assert cluster.submit(_api._threads, None, pure=False).result() == 1
    assert cluster.submit(_api._threads, 3, pure=False).result() == 3
