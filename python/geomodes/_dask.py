"""Dask paths of geomodes.xarray.

EEMD runs blockwise, one task per chunk of grid points. The EOF runs in
three passes over chunks of points (products between samples, the switched
form): the points' means, standard deviations and validity; the sum of the
chunks' products, over a reduction tree fixed by the chunking alone, then
one eigenproblem; each chunk projected on the eigenvectors. A task holds
one chunk and an (nt, nt) matrix, or the matrices of one sum, at most: the
chunks and the width of the sum's tree are sized to the workers' memory
limit. Results reach this process a few blocks at a time (in_turn), so
that the client holds one block, not the whole result, besides what it
keeps.

Inside these tasks the cores run on one thread unless ``threads`` says
otherwise: the parallelism is Dask's.
"""
import contextlib
import itertools
import logging
import math
import sys
import warnings

import dask
import dask.array as dsa
import numpy as np

from . import _api, _core, _signals

# Products summed SPLIT_EVERY at a time, in chunk order: the tree, hence the
# bits of the sum, depend on the chunking only, never on the workers, unless
# a worker's memory cannot hold SPLIT_EVERY + 1 matrices (tree_width).
SPLIT_EVERY = 8
# A task's chunk: at most this, and smaller where the workers' memory asks.
MAX_CHUNK_BYTES = 64 * 2**20
# The share of a worker's memory beyond its own that one task may plan to
# use: Dask spills at 60 % of the limit, pauses at 80 % and restarts the
# worker at 95 %.
TASK_SHARE = 0.4
# A worker's own memory once it has read netCDF and run the cores (about
# 250 MB measured), when it reports less.
WORKER_OWN_BYTES = 300 * 2**20


def progress_bars(show=True):
    """Show a progress bar on standard error for each pass computed inside
    (never with show False, only on a terminal with None, the default
    outside)."""
    return _signals.progress_bars(show)


def _distributed_client():
    """The client dask.compute would use, or None for a local scheduler."""
    if dask.config.get("scheduler", None) not in ("dask.distributed", "distributed"):
        return None
    try:
        from distributed import Client
        return Client.current()
    except (ImportError, ValueError):
        return None


def compute(tasks, desc):
    """dask.compute of a list of tasks, with a progress bar when asked."""
    client = _distributed_client()
    show = _signals.show_progress()
    if client is None:
        if not show:
            return list(dask.compute(*tasks))
        from dask.diagnostics import ProgressBar
        with ProgressBar(out=sys.stderr):
            return list(dask.compute(*tasks))
    futures = client.compute(tasks)
    if show:
        _task_bar(futures, client, desc)
    return client.gather(futures)


def _task_bar(futures, client, desc):
    """A bar on standard error over every task the futures need, fed by
    the scheduler; returns when they are done or one failed."""
    from distributed.diagnostics.progressbar import TextProgressBar
    from tqdm import tqdm

    class Bar(TextProgressBar):
        def _draw_bar(self, remaining, all, **kwargs):
            bar.total = all
            bar.n = all - remaining
            bar.refresh()

        def _draw_stop(self, **kwargs):
            pass

    with tqdm(total=0, unit="task", desc=desc, file=sys.stderr) as bar:
        Bar(futures, scheduler=client.scheduler.address, interval="200ms")


def in_turn(tasks, desc):
    """(index, result) of each task, as the tasks finish.

    At most a few tasks per worker are in flight, and each result is
    handed over before the next is asked for, so this process holds one
    result at a time and the workers a few. Progress as :func:`compute`.
    """
    from tqdm import tqdm

    client = _distributed_client()
    with tqdm(total=len(tasks), unit="block", desc=desc, file=sys.stderr,
              disable=not _signals.show_progress()) as bar:
        if client is None:
            # The local schedulers compute a window at a time.
            window = 4 * max(1, dask.system.CPU_COUNT)
            for start in range(0, len(tasks), window):
                results = dask.compute(*tasks[start:start + window])
                for i, result in enumerate(results, start):
                    yield i, result
                    bar.update()
            return
        from distributed import as_completed

        window = 2 * max(1, len(client.scheduler_info()["workers"]))
        waiting = iter(enumerate(tasks))
        index = {}

        def submit(pending):
            for i, task in itertools.islice(waiting, pending):
                future = client.compute(task)
                index[future.key] = i
                yield future

        running = as_completed(list(submit(window)))
        for future in running:
            result = future.result()
            i = index.pop(future.key)
            del future
            yield i, result
            del result
            bar.update()
            for new in submit(1):
                running.add(new)


def blocks_in_turn(arr, desc):
    """(slices, block) of each block of the dask array arr, as
    :func:`in_turn` computes them."""
    slices = _block_slices(arr.chunks)
    for i, block in in_turn(list(arr.to_delayed().ravel()), desc):
        yield slices[i], block


def load(obj, desc="compute"):
    """An xarray object with every dask-backed variable computed into
    numpy on this process, block by block (:func:`blocks_in_turn`)."""
    obj = obj.copy()
    for name, var in obj.variables.items():
        if isinstance(var.data, dsa.Array):
            arr = var.data
            values = np.empty(arr.shape, arr.dtype)
            for where, block in blocks_in_turn(arr, desc):
                values[where] = block
            var.data = values
    return obj


def write_netcdf(ds, path, desc="writing"):
    """ds written to the netCDF file at path by this process, its dask-backed
    data variables block by block as the workers compute them
    (:func:`blocks_in_turn`): never whole in memory here, and never written
    by a worker, which may not see this process's files.

    The file is what ``ds.to_netcdf(path)`` writes.
    """
    from xarray.backends.api import to_netcdf

    # Coordinates are small: computed whole.
    ds = ds.assign_coords({name: var.variable.compute() for name, var in ds.coords.items()
                           if isinstance(var.data, dsa.Array)})
    # xarray defines every variable, writes those in memory and hands back
    # the encoded dask arrays with their targets, unwritten.
    writer, store = to_netcdf(ds, path, engine="netcdf4", multifile=True)
    try:
        for source, target, region in zip(writer.sources, writer.targets, writer.regions):
            for where, block in blocks_in_turn(source, desc):
                if region:
                    raise NotImplementedError("regions are not written block by block")
                target[where] = block
    finally:
        store.close()


def _starts(chunks):
    return [np.cumsum((0,) + c[:-1]) for c in chunks]


def _block_slices(chunks):
    """The slices of each block, in the C order of to_delayed().ravel()."""
    per_axis = [[slice(s, s + n) for s, n in zip(starts, c)]
                for starts, c in zip(_starts(chunks), chunks)]
    return list(itertools.product(*per_axis))


def _flat_points(where, shape):
    """Global C-order positions of the points in the block at slices
    ``where`` of an array of space ``shape``, in the block's C order."""
    if not shape:
        return np.zeros(1, np.int64)
    index = np.indices([s.stop - s.start for s in where]).reshape(len(shape), -1)
    index += np.array([s.start for s in where])[:, None]
    return np.ravel_multi_index(index, shape).astype(np.int64)


def one_chunk(arr, axis, dim):
    """arr with axis ``axis`` (dimension ``dim``) in one chunk, warning when
    it had to be rechunked."""
    if len(arr.chunks[axis]) > 1:
        before = arr.chunks[axis]
        arr = arr.rechunk({axis: -1})
        warnings.warn(f"dimension {dim!r} was split into {len(before)} chunks; rechunked to one "
                      f"chunk of {arr.shape[axis]} along {dim!r}, chunks now {arr.chunks}",
                      UserWarning, stacklevel=4)
    return arr


def empty_steps(arr, axis):
    """Indices along ``axis`` of the dask array arr at which every value is
    NaN, computed (a pass over the data)."""
    if arr.dtype.kind != "f":
        return np.zeros(0, np.intp)
    others = tuple(a for a in range(arr.ndim) if a != axis)
    (mask,) = compute([dsa.isnan(arr).all(axis=others)], "empty time steps")
    return np.flatnonzero(mask)


def _check_real(arr, name):
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not {arr.dtype}")


def _threads(threads):
    return 1 if threads is None else _api._threads(threads)


def worker_room():
    """The smallest memory, in bytes, that the distributed client's workers
    have under their limits beyond their own use (WORKER_OWN_BYTES at
    least), or None without a client or a limit."""
    client = _distributed_client()
    if client is None:
        return None
    rooms = [w["memory_limit"] - max(WORKER_OWN_BYTES, w.get("metrics", {}).get("memory", 0))
             for w in client.scheduler_info()["workers"].values() if w.get("memory_limit")]
    return max(0, min(rooms)) if rooms else None


def _bytes(n):
    return dask.utils.format_bytes(int(n))


def task_bytes(copies, fixed=0, room=None):
    """The bytes of input a task may take: MAX_CHUNK_BYTES, or less where a
    task holding ``copies`` times its input plus ``fixed`` bytes would pass
    TASK_SHARE of the workers' memory ``room`` (default :func:`worker_room`).

    ValueError where the room cannot hold ``fixed`` and a little input.
    """
    room = worker_room() if room is None else room
    if room is None:
        return MAX_CHUNK_BYTES
    free = TASK_SHARE * room - fixed
    if free < copies * 2**20:
        need = (fixed + copies * 2**20) / TASK_SHARE + WORKER_OWN_BYTES
        raise ValueError(f"the workers' memory cannot hold the work of one task (each needs "
                         f"about {_bytes(need)} in all); raise --memory-limit or give the "
                         "workers more memory")
    return int(min(MAX_CHUNK_BYTES, free // copies))


def point_chunks(sizes, dims, dim, itemsize, max_bytes, pieces=1):
    """Chunks for a field of dimensions dims (sizes a mapping): ``dim`` in
    one chunk, the others split in their order into blocks of at most
    max_bytes where one series allows, and into at least ``pieces`` blocks
    where the field allows."""
    others = [d for d in dims if d != dim]
    row = sizes[dim] * itemsize * math.prod(sizes[d] for d in others)
    target = max(1, min(max_bytes, math.ceil(row / pieces)))
    chunks = {dim: -1}
    for i, d in enumerate(others):
        row //= max(1, sizes[d])  # the bytes of one index of d
        if row <= target or i == len(others) - 1:
            chunks[d] = int(max(1, min(sizes[d], target // max(1, row))))
            chunks.update({e: -1 for e in others[i + 1:]})
            break
        chunks[d] = 1
    return chunks


def tree_width(nt, room=None):
    """How many (nt, nt) products one task of the sum adds: SPLIT_EVERY, or
    fewer where TASK_SHARE of the workers' memory ``room`` (default
    :func:`worker_room`) cannot hold them and their sum."""
    room = worker_room() if room is None else room
    if room is None:
        return SPLIT_EVERY
    fits = int(TASK_SHARE * room // (8 * nt * nt)) - 1
    if fits < 2:
        raise ValueError(f"the workers' memory cannot hold three {nt} x {nt} matrices of "
                         f"products ({_bytes(3 * 8 * nt * nt)}) within the share a task may "
                         "take; raise --memory-limit or give the workers more memory")
    return min(SPLIT_EVERY, fits)


# ---- EEMD -------------------------------------------------------------------

def _eemd_block(block, n_modes, ensemble_size, noise_ratio, seed, threads, decompose, dtype,
                block_info=None):
    info = block_info[0]
    where = [slice(*loc) for loc in info["array-location"][:-1]]
    flat = _flat_points(where, tuple(info["shape"][:-1]))
    n = block.shape[-1]
    series = block.reshape(-1, n)
    out = np.empty((series.shape[0], n_modes + 2, n), dtype)
    # One call for each run of points that follow one another in the whole
    # field: the run's first point gives its seed.
    bounds = [0, *(np.flatnonzero(np.diff(flat) != 1) + 1).tolist(), flat.size]
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        out[lo:hi] = np.moveaxis(decompose(
            series[lo:hi], n_modes, ensemble_size=ensemble_size, noise_ratio=noise_ratio,
            seed=_api.shifted_seed(seed, int(flat[lo])), threads=threads), 0, 1)
    return out.reshape(block.shape[:-1] + (n_modes + 2, n))


def eemd(arr, dim, n_modes, ensemble_size, noise_ratio, seed, threads=None, decompose=None,
         dtype=np.float32):
    """EEMD of every series of the dask array arr (*points, n), lazily.

    Returns a ``dtype`` dask array (*points, n_modes + 2, n) chunked as arr
    over the points; each point is decomposed as by the in-memory path,
    with the seed of its global flat position. The options are checked.
    ``decompose``: the numpy function of the EMD family to run instead of
    :func:`geomodes.eemd` (with the output dtype ``dtype``).
    """
    decompose = _api.eemd if decompose is None else decompose
    _check_real(arr, "the DataArray")
    arr = one_chunk(arr, arr.ndim - 1, dim)
    _api.check_point_count(math.prod(arr.shape[:-1]))
    n = arr.shape[-1]
    return dsa.map_blocks(
        _eemd_block, arr, n_modes, ensemble_size, noise_ratio, seed, _threads(threads),
        decompose, dtype,
        new_axis=arr.ndim - 1, chunks=arr.chunks[:-1] + ((n_modes + 2,), (n,)),
        dtype=dtype, meta=np.empty((0,) * (arr.ndim + 1), dtype),
        name=f"geomodes-{decompose.__name__}-" + dask.base.tokenize(
            arr, n_modes, ensemble_size, noise_ratio, seed))


# ---- EOF --------------------------------------------------------------------

def _samples_points(block):
    return _api.samples_points(block)


def _stats_block(block, ddof, stats, where):
    x = _samples_points(block)
    mean, stdev = _core.point_stats(x, ddof) if stats else (None, None)
    try:
        # The statistics, where taken, tell the points to look at.
        valid = _api._valid_points(x, block.shape[1:], sums=(mean, stdev) if stats else None)
    except ValueError as err:
        raise ValueError(f"in the chunk starting at space index "
                         f"{tuple(s.start for s in where)}: {err}") from None
    return valid, mean, stdev


def _product_block(block, mean, sqw, threads):
    x = _samples_points(block)
    matrix = np.zeros((x.shape[0], x.shape[0]))
    _core.accumulate(x, mean, sqw, matrix, threads)
    return matrix


def _sum(*matrices):
    total = matrices[0].copy()
    for m in matrices[1:]:
        total += m
    return total


def _projection_block(block, mean, sqw, vectors, threads):
    return _core.project_points(_samples_points(block), mean, sqw, vectors, threads)


def eof(arr, dim, n_modes, *, weights=None, center=True, correlation=False, ddof=1,
        n_eff=None, threads=None):
    """EOF analysis of the dask array arr (time, *space), as
    :func:`geomodes.eof`, in three passes over its chunks of points."""
    n_modes = _api._int(n_modes, "n_modes")
    ddof = _api._int(ddof, "ddof")
    _check_real(arr, "data")
    if arr.ndim < 2:
        raise ValueError(f"data must be (time, *space) with at least one space dimension; "
                         f"got {arr.ndim} dimension(s)")
    full_nt = arr.shape[0]
    empty = empty_steps(arr, 0)
    if empty.size:
        if empty.size == full_nt:
            raise ValueError("data hold no value at any time step")
        _api.warn_empty_steps(empty, full_nt, "their PCs are NaN", stacklevel=4)
        arr = arr[np.setdiff1d(np.arange(full_nt), empty)]
    nt, space = arr.shape[0], tuple(arr.shape[1:])
    nthreads = _threads(threads)
    n_eff, _ = _api.check_eof_options(n_modes, ddof, n_eff, nthreads, nt, space, center)
    arr = one_chunk(arr, 0, dim)
    nx = math.prod(space)
    blocks = list(arr.to_delayed().ravel())
    wheres = [w[1:] for w in _block_slices(arr.chunks)]
    flats = [_flat_points(w, space) for w in wheres]

    valid, sqw, core_mean = point_pass(blocks, wheres, flats, space, nt, weights, center,
                                       correlation, ddof, n_modes)
    matrix = product_pass(blocks, flats, core_mean, sqw, nt, nthreads)
    eigenvalues, vectors, trace = _core.eigen(matrix, n_modes)

    patterns = projection_pass(blocks, flats, core_mean, sqw, vectors, nx, nthreads)
    eigenvalues, pcs, total_variance, core_mean = _core.finish(
        patterns, vectors, sqw, core_mean, eigenvalues, trace, ddof, nthreads)
    result = _api.eof_result(eigenvalues, total_variance, patterns, pcs, core_mean, nt=nt,
                             ddof=ddof, n_eff=n_eff, space=space, valid=valid, sqw=sqw,
                             threads=nthreads)
    return result.spread_over_steps(empty, full_nt)


def point_pass(blocks, wheres, flats, space, nt, weights, center, correlation, ddof, n_modes):
    """Pass 1: which points hold data, and their square-root weights and
    means: (valid, sqw, mean or None)."""
    nx = math.prod(space)
    stats = center or correlation
    per_block = compute([dask.delayed(_stats_block)(b, ddof, stats, w)
                         for b, w in zip(blocks, wheres)], "eof: means")
    valid = np.empty(nx, bool)
    mean = np.zeros(nx) if stats else None
    stdev = np.zeros(nx) if correlation else None
    for flat, (v, m, s) in zip(flats, per_block):
        valid[flat] = v
        if stats:
            mean[flat] = m
        if correlation:
            stdev[flat] = s
    sqw = _api.point_sqrootweights(weights, valid, space, n_modes, nt, center)
    if correlation:
        sqw = _api.standardised(sqw, valid, stdev, space)
    return valid, sqw, mean if center else None


def _part(a, flat):
    return None if a is None else a[flat]


def product_pass(blocks, flats, mean, sqw, nt, nthreads):
    """Pass 2: the sum of the chunks' products between samples, over a
    fixed tree."""
    level = [dask.delayed(_product_block)(b, _part(mean, f), _part(sqw, f), nthreads)
             for b, f in zip(blocks, flats)]
    width = tree_width(nt)
    while len(level) > 1:
        level = [dask.delayed(_sum)(*level[i:i + width]) for i in range(0, len(level), width)]
    (matrix,) = compute(level, "eof: products")
    return matrix


def projection_pass(blocks, flats, mean, sqw, vectors, nx, nthreads):
    """Pass 3: each chunk projected on the (k, nt) vectors, side by side:
    (k, nx), for the core to finish as patterns once all are in."""
    patterns = np.empty((vectors.shape[0], nx))
    for i, p in in_turn([dask.delayed(_projection_block)(b, _part(mean, f), _part(sqw, f),
                                                         vectors, nthreads)
                         for b, f in zip(blocks, flats)], "eof: patterns"):
        patterns[:, flats[i]] = p
    return patterns


# ---- Command line -------------------------------------------------------------

@contextlib.contextmanager
def _log_level(name, level):
    logger = logging.getLogger(name)
    before = logger.level
    logger.setLevel(level)
    try:
        yield
    finally:
        logger.setLevel(before)


@contextlib.contextmanager
def cluster(scheduler=None, workers=None, memory_limit="auto"):
    """A distributed client, as the default scheduler, on the cluster at
    ``scheduler`` or on a local cluster of ``workers`` processes, each
    limited to ``memory_limit`` (bytes, or Dask's "auto": the machine's
    memory shared out)."""
    from distributed import Client, LocalCluster

    with contextlib.ExitStack() as stack:
        where = scheduler
        if scheduler is None:
            # The cluster's own chatter while it starts and stops (a worker's
            # last heartbeat after the scheduler let it go) is not for the
            # user; errors still show.
            stack.enter_context(_log_level("distributed", logging.ERROR))
            _signals.start_resource_tracker()
            # The workers' own folder, gone with them: none is left stale.
            scratch = stack.enter_context(_signals.scratch_folder("geomodes-dask-"))
            # No dashboard; the scheduler's HTTP server on a free port, not on
            # 8787, which another cluster may hold (a warning then).
            where = stack.enter_context(_signals.closing(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address=":0", scheduler_kwargs={"dashboard": False},
                local_directory=scratch, silence_logs=logging.ERROR,
                memory_limit=memory_limit)))
        yield stack.enter_context(_signals.closing(Client(where)))


def chunk_points(da, dim, copies, fixed=0):
    """da with ``dim`` in one chunk and the others split into blocks that a
    task holding ``copies`` times its block plus ``fixed`` bytes can take
    within the workers' memory (:func:`task_bytes`), at least 4 a worker."""
    client = _distributed_client()
    workers = len(client.scheduler_info()["workers"]) if client is not None else 1
    return da.chunk(point_chunks(da.sizes, da.dims, dim, da.dtype.itemsize,
                                 task_bytes(copies, fixed), pieces=4 * max(1, workers)))
