"""geomodes: EOF (principal component) analysis and ensemble empirical mode
decomposition of geophysical fields.

numpy interface
    :func:`eof`, :func:`eemd`, :class:`EOFResult`; :func:`rotate` (varimax,
    promax) of any EOF result, :class:`RotatedEOFResult`; :func:`fill_gaps`,
    :class:`GapFillResult` (EOF-based filling of gaps); :func:`complex_eof`,
    :class:`ComplexEOFResult` (complex, Hilbert EOFs);
    :func:`extended_eof`, :class:`ExtendedEOFResult` (extended EOFs);
    :func:`multivariate_eof` (several fields as one),
    :class:`MultivariateEOFResult`; :func:`mca` (maximum covariance
    analysis of two fields), :class:`MCAResult`;
    :func:`ceemdan` (complete ensemble EMD with adaptive noise), :func:`emd`;
    :func:`hilbert_spectrum` and :func:`significance` of EMD modes.
xarray interface
    :mod:`geomodes.xarray` (``eof``, ``eemd`` and ``ceemdan`` on DataArrays; the EOF
    result holds DataArrays and converts to and from CF-1.8 Datasets).
Exceptions
    :class:`NotFiniteError` (a ValueError): the products of the data
    overflow or hold NaN or infinity where no pass looked.
Command line
    ``geomodes eof|ceof|eeof|mca|eemd|ceemdan|fill|plot`` (also ``python3 -m geomodes``).

Every number comes from the library's compiled EOF and EEMD cores; the
Python layer only converts, checks and rescales.
"""
import importlib

from ._api import EOFResult, eemd, eof
from ._complex import ComplexEOFResult, complex_eof
from ._ceemdan import ceemdan, emd
from ._core import NotFiniteError
from ._extended import ExtendedEOFResult, extended_eof
from ._gaps import GapFillResult, fill_gaps
from ._hht import HilbertSpectrum, Significance, hilbert_spectrum, significance
from ._mca import MCAResult, mca
from ._multivariate import MultivariateEOFResult, multivariate_eof
from ._rotate import RotatedEOFResult, rotate
from ._version import __version__

__all__ = ["EOFResult", "GapFillResult", "NotFiniteError", "RotatedEOFResult", "eemd", "eof",
           "fill_gaps", "rotate", "ComplexEOFResult", "complex_eof",
           "HilbertSpectrum", "Significance", "hilbert_spectrum", "significance",
           "MCAResult", "MultivariateEOFResult", "mca", "multivariate_eof",
           "ExtendedEOFResult", "extended_eof", "ceemdan", "emd", "__version__"]


def __getattr__(name):
    # geomodes.xarray, geomodes.plot and geomodes.cli load on first use, so
    # ``import geomodes`` does not pull in xarray or matplotlib.
    if name in ("xarray", "plot", "cli"):
        return importlib.import_module("." + name, __name__)
    raise AttributeError(f"module 'geomodes' has no attribute {name!r}")
