"""The command line's analyses of several fields: ``geomodes eof INPUT VAR1
VAR2 ...`` (multivariate EOFs) and ``geomodes mca INPUT VAR --with INPUT2
VAR2``."""
import argparse
import os

from . import _signals


def add_mca_parser(commands, field_options, cluster_options):
    p = commands.add_parser("mca", help="maximum covariance analysis of two variables")
    field_options(p, modes=10, dim_help="time dimension (time), shared by both fields")
    p.add_argument("--weights", choices=["coslat", "none"], default="coslat",
                   help="point weights of each field, as for eof (coslat)")
    p.add_argument("--no-center", dest="center", action="store_false",
                   help="keep each point's time mean")
    cluster_options(p)


def check_usage(args, usage_error):
    """The options that several fields rule out, as usage errors."""
    if args.command == "mca" and args.with_field is None:
        raise usage_error("mca needs the second field: --with INPUT2 VAR2")
    if args.command == "eof" and len(args.variable) > 1:
        ruled_out = [name for name, on in (("--correlation", args.correlation),
                                           ("--gaps fill", args.gaps != "none"),
                                           ("--rotate", args.rotate is not None)) if on]
        if ruled_out:
            raise usage_error(f"{', '.join(ruled_out)} applies to one variable; several VARs "
                              "give a multivariate analysis without it")


def _fields(args, client, pairs):
    """The variables of (input, name) pairs, as cli._input_field gives each."""
    from . import cli
    return [cli._input_field(argparse.Namespace(**{**vars(args), "input": path,
                                                   "variable": [name]}), client, cli._eof_task)
            for path, name in pairs]


def run_multivariate(args):
    from . import cli
    from . import xarray as gx

    cli._check_output(args.output)
    with cli._cluster(args) as client:
        fields = _fields(args, client, [(args.input, v) for v in args.variable])
        _signals.phase("computing")
        result = gx.multivariate_eof(fields, args.modes, dim=args.dim,
                                     weights=None if args.weights == "none" else "coslat",
                                     center=args.center)
        ds = result.to_dataset()
        ds.attrs["source_file"] = os.path.basename(args.input)
        ds.attrs["source_variables"] = " ".join(args.variable)
        ds = cli._loaded(ds, client)
    cli.write_atomically(args.output, ds.to_netcdf)


def run_mca(args):
    from . import cli
    from . import xarray as gx

    cli._check_output(args.output)
    (path2, name2) = args.with_field
    with cli._cluster(args) as client:
        left, right = _fields(args, client, [(args.input, args.variable[0]), (path2, name2)])
        _signals.phase("computing")
        result = gx.mca(left, right, args.modes, dim=args.dim,
                        weights=None if args.weights == "none" else "coslat", center=args.center)
        ds = result.to_dataset()
        ds.attrs["source_file"] = os.path.basename(args.input)
        ds.attrs["source_file_right"] = os.path.basename(path2)
        ds.attrs["source_variables"] = f"{args.variable[0]} {name2}"
        ds = cli._loaded(ds, client)
    cli.write_atomically(args.output, ds.to_netcdf)
