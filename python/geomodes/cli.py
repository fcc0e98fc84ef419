"""The geomodes command line: eof, ceof, eeof, mca, eemd, ceemdan, fill and plot on netCDF
files.

Errors give one line on standard error and exit status 1 (2 for a usage
error). Output goes to a temporary name in the target folder and is renamed
only when complete, so a failed run leaves no output file behind. SIGINT
and SIGTERM end a run at any moment with one line, no file and no worker
left: exit status 130, or death by SIGTERM. Progress bars show on a
terminal only, unless --progress or --no-progress says otherwise.
"""
import argparse
import contextlib
import os
import sys
import warnings

from . import _fields_cli, _signals
from ._version import __version__

PROG = "geomodes"
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class UsageError(Exception):
    pass


class CommandError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


def _field_options(p, modes, dim_help):
    """The grammar of every analysis: INPUT VAR [VAR ...] [--with INPUT2 VAR2],
    the output file, the mode count, the dimension and the selection."""
    p.add_argument("input", metavar="INPUT",
                   help="a netCDF file, or a quoted glob ('sst_*.nc') of files joined along "
                        "the time dimension in time order")
    p.add_argument("variable", metavar="VAR", nargs="+", action=_OneField,
                   help="the variable to analyse (eof and eemd take one; several are for "
                        "multivariate analyses)")
    p.add_argument("--with", dest="with_field", nargs=2, metavar=("INPUT2", "VAR2"),
                   action=_OneField, help="the second field of a two-field analysis")
    p.add_argument("-o", "--output", metavar="OUT.nc", required=True)
    p.add_argument("-n", "--modes", type=int, default=modes, help=f"number of modes ({modes})")
    p.add_argument("--dim", default="time",
                   help=f"{dim_help}; every other dimension of VAR is space, so select "
                        "one level with --sel or --isel")
    p.add_argument("--sel", metavar="NAME=VALUE|NAME=A:B", action="append", default=[],
                   type=_by_value,
                   help="select by coordinate value (repeatable): a value takes the nearest "
                        "within half a grid step (lev=500), a range A:B is inclusive and on "
                        "a longitude wraps across 0 or 180 (lon=340:20)")
    p.add_argument("--isel", metavar="DIM=I", action="append", default=[], type=_by_index,
                   help="select by index along DIM (repeatable; lev=3, -1 the last)")


# The commands that take several VARs, and those that take --with.
MULTIVARIATE = ("eof",)
TWO_FIELDS = ("mca",)


class _OneField(argparse.Action):
    """VAR and --with of an analysis of one field: a usage error for more."""

    def __call__(self, parser, namespace, values, option_string=None):
        command = parser.prog.split()[-1]
        if (option_string is None and command in MULTIVARIATE) or \
                (option_string is not None and command in TWO_FIELDS):
            setattr(namespace, self.dest, values)
            return
        if option_string is not None or len(values) > 1:
            hint = ""
            if option_string is None and any(os.path.isfile(v) for v in values):
                hint = "; to join files, quote the glob ('sst_*.nc') so that the shell leaves it"
            if command in MULTIVARIATE:
                parser.error(f"{command} takes several VARs (multivariate EOFs) but not --with; "
                             "the covariance of two fields is geomodes mca INPUT VAR --with "
                             "INPUT2 VAR2")
            if command in TWO_FIELDS:
                parser.error(f"{command} takes one VAR and --with INPUT2 VAR2; several VARs "
                             f"analysed as one are geomodes eof INPUT VAR1 VAR2{hint}")
            parser.error(f"{command} analyses one field: several VARs are for multivariate "
                         "analyses and --with INPUT2 VAR2 for two-field analyses, and "
                         f"{command} is neither{hint}")
        setattr(namespace, self.dest, values)


def _selection(text, what):
    name, sep, value = text.partition("=")
    if not sep or not name or not value:
        raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}")
    return name.strip(), value.strip()


def _by_value(text):
    """--sel NAME=VALUE or NAME=A:B: (name, value, None) or (name, a, b)."""
    name, value = _selection(text, "NAME=VALUE or NAME=A:B")
    try:
        bounds = [float(v) for v in value.split(":")]
    except ValueError:
        bounds = []
    if len(bounds) not in (1, 2):
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE or NAME=A:B with numbers, "
                                         f"got {text!r}")
    return (name, *bounds, None)[:3]


def _by_index(text):
    """--isel DIM=I: (dim, i)."""
    name, value = _selection(text, "DIM=I")
    try:
        return name, int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected DIM=I with an integer I, "
                                         f"got {text!r}") from None


def _parser():
    top = _Parser(prog=PROG, description="EOF analysis and EEMD of netCDF fields.")
    top.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = top.add_subparsers(dest="command",
                                  metavar="{eof,ceof,eeof,mca,eemd,ceemdan,fill,plot}",
                                  required=True, parser_class=_Parser)

    p = commands.add_parser("eof", help="EOF analysis of a variable")
    _field_options(p, modes=10, dim_help="time dimension (time)")
    _anomaly_options(p)
    p.add_argument("--gaps", choices=["none", "fill"], default="none",
                   help="fill: fill the gaps (points NaN at some time steps) with EOFs first, "
                        "as geomodes fill does with its defaults (none: such points are an "
                        "error)")
    p.add_argument("--rotate", choices=["varimax", "promax"],
                   help="rotate the leading modes (Kaiser-normalised; promax of power 4) and "
                        "write the rotated modes")
    p.add_argument("--rotate-modes", metavar="M", type=_positive,
                   help="with --rotate: how many leading modes to rotate (all)")
    _cluster_options(p)

    p = commands.add_parser("ceof", help="complex (Hilbert) EOF analysis of a variable")
    _field_options(p, modes=10, dim_help="time dimension (time)")
    _anomaly_options(p)
    p.add_argument("--padding", choices=["exp", "none"], default="exp",
                   help="the series' ends before the Hilbert transform: exp continues each by "
                        "its end value damped exponentially; none takes the series as "
                        "periodic (exp)")
    p.add_argument("--decay", type=float, default=0.01,
                   help="with --padding exp: the continuation falls by e every this "
                        "fraction of the record (0.01)")
    _cluster_options(p)
    p = commands.add_parser("eeof", help="extended EOF analysis of a variable: EOFs of the "
                                         "field beside lagged copies of itself")
    _field_options(p, modes=10, dim_help="time dimension (time)")
    p.add_argument("--lags", type=_positive, required=True,
                   help="number of lagged copies, the first at lag 0")
    p.add_argument("--step", type=_positive, default=1,
                   help="time steps between successive lags (1)")
    _anomaly_options(p)
    _cluster_options(p)
    _fields_cli.add_mca_parser(commands, _field_options, _cluster_options)

    p = commands.add_parser("fill", help="fill the gaps of a variable with its leading EOFs")
    _field_options(p, modes=0, dim_help="time dimension (time)")
    for action in p._actions:
        if action.dest == "modes":
            action.help = "the most modes tried (0: min(time steps, points) / 2, at most 50)"
    p.add_argument("--weights", choices=["coslat", "none"], default="none",
                   help="point weights, as for eof (none)")
    p.add_argument("--validation", default="0.01", type=_validation,
                   help="held-out entries: a fraction in (0, 0.5] of the valid ones at "
                        "random, or 'clouds', under other time steps' gaps (0.01)")
    p.add_argument("--tol", type=float, default=1e-5,
                   help="sweeps stop at this relative RMS change of the gaps (1e-5)")
    p.add_argument("--max-iter", type=_positive, default=300,
                   help="the most sweeps for each number of modes (300)")
    p.add_argument("--seed", type=int, default=1, help="seed of the held-out choice (1)")

    for command, what, noise in (
            ("eemd", "EEMD", "noise ratio: the noise's standard deviation over the series' "
                             "spread (0.2)"),
            ("ceemdan", "CEEMDAN (complete ensemble EMD with adaptive noise; the modes add "
                        "up to the input)",
             "noise ratio epsilon: the noise added to each residue over its standard "
             "deviation, not EEMD's ratio (0.2)")):
        p = commands.add_parser(command, help=f"{what} of every series of a variable")
        _field_options(p, modes=8, dim_help="dimension to decompose along (time)")
        p.add_argument("--ensemble", type=int, default=100, help="ensemble size (100)")
        p.add_argument("--noise", type=float, default=0.2, help=noise)
        p.add_argument("--seed", type=int, default=1, help="noise seed, >= 1 (1)")
        _diagnostic_options(p)
        _cluster_options(p)

    p = commands.add_parser("plot", help="draw an EOF, complex EOF or EEMD result file")
    p.add_argument("input", metavar="OUT.nc")
    p.add_argument("series", metavar="SERIES.nc", nargs="?",
                   help="for a pattern file without PCs: the file holding the PC series")
    p.add_argument("-o", "--output", metavar="FIG.png", required=True)
    p.add_argument("--point", metavar="LAT,LON", type=_lat_lon,
                   help="EEMD file: the point to show (default the first with data)")
    p.add_argument("--show", choices=["components", "spectrum", "significance"],
                   default="components",
                   help="EEMD file: the components with their mean periods, the Hilbert "
                        "spectrum (needs eemd --spectrum) or the significance diagram (needs "
                        "eemd --significance) (components)")
    for p in commands.choices.values():
        _progress_option(p)
    return top


def _anomaly_options(p):
    p.add_argument("--weights", choices=["coslat", "none"], default="coslat",
                   help="point weights: coslat takes the cell areas that the variable's "
                        "cell_measures names, else cos(latitude) (coslat)")
    p.add_argument("--no-center", dest="center", action="store_false",
                   help="keep each point's time mean")
    p.add_argument("--correlation", action="store_true", help="standardise each point")


def _progress_option(p):
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show progress bars on standard error (default: only on a terminal)")


def _cluster_options(p):
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster whose scheduler is at ADDRESS")
    where.add_argument("--workers", metavar="N", type=_positive,
                       help="run on a local Dask cluster of N worker processes")
    p.add_argument("--memory-limit", metavar="SIZE", type=_size,
                   help="with --workers: the memory each worker may use (2GB, 512MiB); the "
                        "work is split to fit, and data beyond it spill to disk (default the "
                        "machine's memory shared out)")


def _validation(text):
    if text == "clouds":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a fraction or 'clouds', got {text!r}") \
            from None


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _size(text):
    from dask.utils import parse_bytes

    try:
        value = parse_bytes(text)
    except (ValueError, TypeError):
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a size such as 2GB or 512MiB, got {text!r}")
    return value


def _cluster(args):
    """The Dask client of --scheduler or --workers, or None for neither."""
    if args.scheduler is None and args.workers is None:
        return contextlib.nullcontext()
    from . import _dask
    return _dask.cluster(args.scheduler, args.workers,
                         "auto" if args.memory_limit is None else args.memory_limit)


def _lat_lon(text):
    try:
        lat, lon = (float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected LAT,LON, got {text!r}") from None
    return lat, lon


def _check_output(path):
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise CommandError(f"output folder {folder} does not exist")
    if os.path.isdir(path):
        raise CommandError(f"output {path} is a folder")


def write_atomically(path, write):
    """Call write(temporary_name) in path's folder, then rename to path."""
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    # Registered from its creation: an interrupted run removes it.
    with _signals.temporary(folder, f".{base}.", os.path.splitext(base)[1]) as tmp:
        try:
            _signals.phase("writing")
            write(tmp)
            os.chmod(tmp, 0o666 & ~_umask())
            _signals.commit(tmp, path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def open_dataset(path, lazy=False, dim="time"):
    """The netCDF file at path, or the files of a glob joined along dim, as
    geomodes._files reads them (times not decoded, CF missing values and
    packing applied); loaded, or dask-backed when lazy. Errors as
    CommandError."""
    from . import _files

    try:
        return _files.open_input(path, dim, lazy)
    except (OSError, ValueError) as err:
        raise CommandError(_one_line(err)) from None


def _variable(ds, path, name, dim):
    if name not in ds.data_vars:
        found = ", ".join(map(str, ds.data_vars)) or "none"
        raise CommandError(f"{path} has no variable {name!r} (variables: {found})")
    da = ds[name]
    if dim not in da.dims:
        raise CommandError(f"variable {name!r} has no dimension {dim!r} "
                           f"(dimensions: {', '.join(map(str, da.dims))})")
    return da


def _note(message, category, filename, lineno, file=None, line=None):
    """warnings.showwarning for the command line: one line per warning.

    The package's own warnings are notes about the data; any other is shown
    as a warning, without its source line.
    """
    kind = "note" if issubclass(category, UserWarning) and \
        os.path.dirname(os.path.abspath(filename)) == _PACKAGE_DIR else "warning"
    print(f"{PROG}: {kind}: {_one_line(message)}", file=sys.stderr)


def _with_notes(run):
    """run, showing each distinct warning it gives once, as one line."""
    def noted(args):
        # The filters in force stay: "default" everywhere would bring back
        # warnings that libraries silence (numpy's binary-size note, tornado's
        # deprecations) on every run.
        with warnings.catch_warnings():
            warnings.showwarning = _note
            return run(args)
    return noted


def _one_line(err):
    text = " ".join(str(err).split())
    return text or type(err).__name__


def _run_eof(args):
    from . import xarray as gx

    if len(args.variable) > 1:
        return _fields_cli.run_multivariate(args)

    def analyse(da):
        result = gx.eof(da, args.modes, dim=args.dim,
                        weights=None if args.weights == "none" else "coslat",
                        center=args.center, correlation=args.correlation,
                        gaps=None if args.gaps == "none" else args.gaps)
        if args.rotate is not None:
            from ._rotate import rotate
            result = rotate(result, args.rotate_modes or args.modes, method=args.rotate)
        return result
    _run_analysis(args, analyse)


def _run_ceof(args):
    from . import xarray as gx

    _run_analysis(args, lambda da: gx.complex_eof(
        da, args.modes, dim=args.dim, weights=None if args.weights == "none" else "coslat",
        center=args.center, correlation=args.correlation,
        padding=None if args.padding == "none" else args.padding, decay=args.decay))


def _run_eeof(args):
    from . import xarray as gx

    _run_analysis(args, lambda da: gx.extended_eof(
        da, args.modes, lags=args.lags, step=args.step, dim=args.dim,
        weights=None if args.weights == "none" else "coslat", center=args.center,
        correlation=args.correlation))


def _run_analysis(args, analyse):
    """The result file of analyse(field), an EOF-family result."""
    _check_output(args.output)
    with _cluster(args) as client:
        da = _input_field(args, client, _eof_task)
        _signals.phase("computing")
        result = analyse(da).to_dataset()
        result.attrs["source_file"] = os.path.basename(args.input)
        result.attrs["source_variable"] = args.variable[0]
        # Computed here: the file is written by this process, never by a worker.
        result = _loaded(result, client)
    write_atomically(args.output, result.to_netcdf)


def _run_fill(args):
    import numpy as np

    from . import xarray as gx

    _check_output(args.output)
    da = _input_field(args, None)
    _signals.phase("computing")
    filled, diagnostics = gx.fill_gaps(
        da, dim=args.dim, max_modes=args.modes or None,
        weights=None if args.weights == "none" else "coslat", validation=args.validation,
        tol=args.tol, max_iter=args.max_iter, seed=args.seed)
    name = args.variable[0]
    if diagnostics is None:
        # Written as it is; the file says so.
        diagnostics = filled.copy(data=np.zeros(filled.shape, np.int8)).to_dataset(
            name="gap_mask")
        diagnostics.attrs = {"n_modes": np.int32(0), "comment": "no gaps: nothing filled"}
    out = diagnostics.copy()
    out[name] = filled
    out["gap_mask"] = out["gap_mask"].transpose(*filled.dims)
    if "validation_mask" in out:
        out["validation_mask"] = out["validation_mask"].transpose(*filled.dims)
    out.attrs.update({"Conventions": "CF-1.8",
                      "title": f"{name} with its gaps filled by EOFs along {args.dim}",
                      "source": f"geomodes {__version__}",
                      "source_file": os.path.basename(args.input),
                      "source_variable": name})
    write_atomically(args.output, out.to_netcdf)


def _run_eemd(args):
    from . import xarray as gx

    _check_output(args.output)
    with _cluster(args) as client:
        # A task holds its block, the decomposition and its copies on the
        # way out, and the worker one finished result besides (CEEMDAN's in
        # float64, with the noise of its trials).
        copies = 4 if args.command == "eemd" else 8
        da = _input_field(args, client, lambda nt: (copies * (args.modes + 2) + 2, 0))
        _signals.phase("computing")
        decompose = gx.ceemdan if args.command == "ceemdan" else gx.eemd
        result = decompose(da, args.modes, dim=args.dim, ensemble_size=args.ensemble,
                           noise_ratio=args.noise, seed=args.seed)
        # CDO cannot place a string coordinate: the names go to an attribute.
        names = ", ".join(map(str, result["component_name"].values))
        out = result.drop_vars("component_name").to_dataset(name=args.variable[0])
        out["component"].attrs["names"] = names
        out.attrs = {"Conventions": "CF-1.8",
                     "title": f"{args.command.upper()} of {args.variable[0]} along {args.dim}",
                     "source": f"geomodes {__version__}",
                     "source_file": os.path.basename(args.input)}
        out = _with_diagnostics(out, result, args, args.command)
        if client is None:
            write_atomically(args.output, out.to_netcdf)
        else:
            # Written as the workers finish each block: the decomposition,
            # several times the field's size, is never whole in memory.
            from . import _dask
            write_atomically(args.output,
                             lambda tmp: _dask.write_netcdf(out, tmp, args.command))


def _eof_task(nt):
    """What an EOF task holds besides its block: (copies of the block, bytes),
    as _dask.task_bytes takes them: the block and its float64 form, and the
    (nt, nt) matrix of its products with a sum's share."""
    return 3, 2 * 8 * nt * nt


def _input_field(args, client, task=None):
    """The variable to analyse, after --sel and --isel, with the variables
    that give its weights as coordinates: loaded, or dask-backed in chunks
    of points when a Dask client runs the analysis, each chunk sized for a
    task that holds task(nt) = (copies, bytes) besides it."""
    from . import _files

    name = args.variable[0]
    lazy = False
    if client is not None:
        from . import _dask

        def lazy(ds):
            # The file's own blocks, read as the analysis's chunks need them.
            if name not in ds.data_vars or args.dim not in ds[name].dims:
                return {}
            var = ds[name]
            return _dask.point_chunks(var.sizes, var.dims, args.dim, max(4, var.dtype.itemsize),
                                      _dask.task_bytes(*task(var.sizes[args.dim])))

    ds = open_dataset(args.input, lazy=lazy, dim=args.dim)
    name = args.variable[0]
    try:
        ds = _files.select(ds, args.sel, args.isel)
    except ValueError as err:
        raise CommandError(_one_line(err)) from None
    if name in ds.data_vars:
        ds = _files.promote_coordinates(ds, name, args.dim)
    da = _variable(ds, args.input, name, args.dim)
    if client is None:
        return da
    return _dask.chunk_points(da, args.dim, *task(da.sizes[args.dim]))


def _loaded(ds, client):
    if client is None:
        return ds
    from . import _dask
    return _dask.load(ds, "compute")


def _run_plot(args):
    from . import plot

    _check_output(args.output)
    fmt = os.path.splitext(args.output)[1][1:].lower() or "png"
    ds = open_dataset(args.input)
    series = open_dataset(args.series) if args.series else None
    fig = plot.figure_for(ds, series=series, point=args.point, show=args.show)
    write_atomically(args.output, lambda tmp: fig.savefig(tmp, format=fmt, dpi=100))


def main(argv=None):
    """Run the command line; returns the exit status.

    SIGINT ends it with status 130, SIGTERM by that signal, after removing
    its files and workers. With argv None, as the program itself, the
    handlers stay installed until the process ends.
    """
    with _signals.handled(restore=argv is not None):
        return _main(argv)


def _main(argv):
    try:
        args = _parser().parse_args(argv)
        if getattr(args, "rotate_modes", None) is not None and args.rotate is None:
            raise UsageError("--rotate-modes needs --rotate varimax or --rotate promax")
        if getattr(args, "rotate_modes", None) is not None and args.rotate_modes > args.modes:
            raise UsageError(f"--rotate-modes {args.rotate_modes} exceeds the {args.modes} modes "
                             "computed; raise --modes")
        if getattr(args, "memory_limit", None) is not None and args.workers is None:
            raise UsageError("--memory-limit sets the memory of each local worker of --workers; "
                             "a cluster at --scheduler keeps its workers' own limits")
        _fields_cli.check_usage(args, UsageError)
    except UsageError as err:
        print(f"{PROG}: usage error: {err}", file=sys.stderr)
        return 2
    run = _with_notes({"eof": _run_eof, "ceof": _run_ceof, "eeof": _run_eeof, "eemd": _run_eemd,
                       "ceemdan": _run_eemd, "fill": _run_fill, "plot": _run_plot,
                       "mca": _fields_cli.run_mca}[args.command])
    try:
        _signals.phase("reading")
        with _signals.progress_bars(args.progress):
            _signals.run(run, args)
    except CommandError as err:
        print(f"{PROG}: error: {err}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
    except (ValueError, TypeError, KeyError, OSError, RuntimeError) as err:
        print(f"{PROG}: error: {_one_line(err)}", file=sys.stderr)
        return 1
    return 0


def _diagnostic_options(p):
    """The options of the decompositions' diagnostics (eemd, ceemdan)."""
    p.add_argument("--spectrum", action="store_true",
                   help="add each point's Hilbert spectrum, instantaneous amplitude and "
                        "frequency, marginal spectrum and mean periods")
    p.add_argument("--bins", type=_positive, default=100,
                   help="with --spectrum: frequency bins up to the Nyquist frequency (100)")
    p.add_argument("--significance", action="store_true",
                   help="add each mode's energy, mean period and p-value against noise "
                        "decomposed alike, and the noise line (Wu and Huang)")
    p.add_argument("--null", choices=["white", "red"], default="white",
                   help="with --significance: white noise, or AR(1) noise of each point's "
                        "lag-1 coefficient (white)")
    p.add_argument("--trials", type=_positive, default=500,
                   help="with --significance: noise series decomposed, seeded by --seed (500)")


def _with_diagnostics(out, result, args, method):
    """out with the diagnostics --spectrum and --significance ask for, of
    result, the decomposition by ``method``."""
    from . import xarray as gx
    parts = []
    if args.spectrum:
        parts.append(gx.hilbert_spectrum(result, dim=args.dim, n_bins=args.bins))
    if args.significance:
        parts.append(gx.significance(result, dim=args.dim, method=method, null=args.null,
                                     n_series=args.trials, seed=args.seed))
    for part in parts:
        out = out.merge(part)
        out.attrs.update(part.attrs)
    return out
