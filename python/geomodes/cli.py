"""The geomodes command line: eof, eemd and plot on netCDF files.

Errors give one line on standard error and exit status 1 (2 for a usage
error). Output goes to a temporary name in the target folder and is renamed
only when complete, so a failed run leaves no output file behind.
"""
import argparse
import contextlib
import os
import sys
import tempfile
import warnings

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
    """The input field, the output file, the mode count and the dimension."""
    p.add_argument("input", metavar="IN.nc")
    p.add_argument("variable", metavar="VAR")
    p.add_argument("-o", "--output", metavar="OUT.nc", required=True)
    p.add_argument("-n", "--modes", type=int, default=modes, help=f"number of modes ({modes})")
    p.add_argument("--dim", default="time", help=dim_help)


def _parser():
    top = _Parser(prog=PROG, description="EOF analysis and EEMD of netCDF fields.")
    top.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = top.add_subparsers(dest="command", metavar="{eof,eemd,plot}", required=True,
                                  parser_class=_Parser)

    p = commands.add_parser("eof", help="EOF analysis of a variable")
    _field_options(p, modes=10, dim_help="time dimension (time)")
    p.add_argument("--weights", choices=["coslat", "none"], default="coslat",
                   help="point weights (coslat)")
    p.add_argument("--no-center", dest="center", action="store_false",
                   help="keep each point's time mean")
    p.add_argument("--correlation", action="store_true", help="standardise each point")
    _cluster_options(p)

    p = commands.add_parser("eemd", help="EEMD of every series of a variable")
    _field_options(p, modes=8, dim_help="dimension to decompose along (time)")
    p.add_argument("--ensemble", type=int, default=100, help="ensemble size (100)")
    p.add_argument("--noise", type=float, default=0.2, help="noise ratio (0.2)")
    p.add_argument("--seed", type=int, default=1, help="noise seed, >= 1 (1)")
    _cluster_options(p)

    p = commands.add_parser("plot", help="draw an EOF or EEMD result file")
    p.add_argument("input", metavar="OUT.nc")
    p.add_argument("series", metavar="SERIES.nc", nargs="?",
                   help="for a pattern file without PCs: the file holding the PC series")
    p.add_argument("-o", "--output", metavar="FIG.png", required=True)
    p.add_argument("--point", metavar="LAT,LON", type=_lat_lon,
                   help="EEMD file: the point to show (default the first with data)")
    return top


def _cluster_options(p):
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster whose scheduler is at ADDRESS")
    where.add_argument("--workers", metavar="N", type=_positive,
                       help="run on a local Dask cluster of N worker processes")


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _cluster(args):
    """The Dask client of --scheduler or --workers, or None for neither."""
    if args.scheduler is None and args.workers is None:
        return contextlib.nullcontext()
    from . import _dask
    return _dask.cluster(args.scheduler, args.workers)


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
    fd, tmp = tempfile.mkstemp(prefix=f".{base}.", suffix=os.path.splitext(base)[1],
                               dir=folder)
    os.close(fd)
    try:
        write(tmp)
        os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def open_dataset(path, lazy=False, **kwargs):
    """The netCDF file at path, loaded (or dask-backed when lazy), with
    errors as CommandError."""
    import xarray as xr

    if not os.path.exists(path):
        raise CommandError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CommandError(f"{path} is a folder, not a netCDF file")
    try:
        if lazy:
            return xr.open_dataset(path, chunks={}, **kwargs)
        with xr.open_dataset(path, **kwargs) as ds:
            return ds.load()
    except (OSError, ValueError, RuntimeError) as err:
        raise CommandError(f"{path} is not a netCDF file that can be read ({_one_line(err)})") \
            from None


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
        with warnings.catch_warnings():
            warnings.simplefilter("default")
            warnings.showwarning = _note
            return run(args)
    return noted


def _one_line(err):
    text = " ".join(str(err).split())
    return text or type(err).__name__


def _run_eof(args):
    from . import xarray as gx

    _check_output(args.output)
    with _cluster(args) as client:
        da = _input_field(args, client)
        result = gx.eof(da, dim=args.dim, n_modes=args.modes,
                        weights=None if args.weights == "none" else "coslat",
                        center=args.center, correlation=args.correlation)
        result.attrs["source_file"] = os.path.basename(args.input)
        result.attrs["source_variable"] = args.variable
        # Computed here: the file is written by this process, never by a worker.
        result = _loaded(result, client)
    write_atomically(args.output, result.to_netcdf)


def _run_eemd(args):
    from . import xarray as gx

    _check_output(args.output)
    with _cluster(args) as client:
        da = _input_field(args, client)
        result = _loaded(gx.eemd(da, dim=args.dim, n_modes=args.modes,
                                 ensemble_size=args.ensemble, noise_ratio=args.noise,
                                 seed=args.seed).to_dataset(name="eemd"), client)["eemd"]
    # CDO cannot place a string coordinate: the names go to an attribute.
    names = ", ".join(map(str, result["component_name"].values))
    out = result.drop_vars("component_name").to_dataset(name=args.variable)
    out["component"].attrs["names"] = names
    out.attrs = {"Conventions": "CF-1.8",
                 "title": f"EEMD of {args.variable} along {args.dim}",
                 "source": f"geomodes {__version__}",
                 "source_file": os.path.basename(args.input)}
    write_atomically(args.output, out.to_netcdf)


def _input_field(args, client):
    """The variable to analyse: loaded, or dask-backed in chunks of points
    when a Dask client runs the analysis."""
    ds = open_dataset(args.input, lazy=client is not None)
    da = _variable(ds, args.input, args.variable, args.dim)
    if client is None:
        return da
    from . import _dask
    return _dask.chunk_points(da, args.dim, client)


def _loaded(ds, client):
    if client is None:
        return ds
    from . import _dask
    return _dask.load(ds, "compute")


def _run_plot(args):
    from . import plot

    _check_output(args.output)
    fmt = os.path.splitext(args.output)[1][1:].lower() or "png"
    ds = open_dataset(args.input, decode_times=False)
    series = open_dataset(args.series, decode_times=False) if args.series else None
    fig = plot.figure_for(ds, series=series, point=args.point)
    write_atomically(args.output, lambda tmp: fig.savefig(tmp, format=fmt, dpi=100))


def main(argv=None):
    """Run the command line; returns the exit status."""
    try:
        args = _parser().parse_args(argv)
    except UsageError as err:
        print(f"{PROG}: usage error: {err}", file=sys.stderr)
        return 2
    run = _with_notes({"eof": _run_eof, "eemd": _run_eemd, "plot": _run_plot}[args.command])
    try:
        run(args)
    except CommandError as err:
        print(f"{PROG}: error: {err}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except (ValueError, TypeError, KeyError, OSError, RuntimeError) as err:
        print(f"{PROG}: error: {_one_line(err)}", file=sys.stderr)
        return 1
    return 0
