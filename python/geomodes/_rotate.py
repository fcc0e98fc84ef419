"""Rotated EOFs: varimax and promax of the loadings of an EOF result."""
import dataclasses
from typing import Any, Dict, Optional

import numpy as np

from . import _api, _core
from ._api import _int, _values

METHODS = {"varimax": 0, "promax": 1}
# The varimax iteration stops at this change of the rotation, or after
# MAX_ITERATIONS iterations.
TOLERANCE = 1e-12
MAX_ITERATIONS = 1000


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class RotatedEOFResult:
    """Result of :func:`geomodes.rotate`.

    The arrays are numpy arrays for a numpy result and DataArrays, with the
    EOF result's dimensions and coordinates, for an xarray one.

    Attributes
    ----------
    eofs : array (mode, *space)
        The rotated patterns, reported as the EOF result's are: with
        ``pc_scaling="raw"``, unit vectors in the weighted space with the
        square-root weights divided out; scaled by the PC factor of each
        mode's explained variance otherwise. NaN at points left out.
    pcs : array (time, mode)
        The rotated PCs, F (T^T)^-1 for the unit-variance PCs F and the
        rotation T, scaled to match ``eofs``: the field is still
        mean + sum(pcs * eofs) over the rotated modes.
    explained_variance : array (mode,)
        Each rotated mode's variance: the squared length of its rotated
        loading. Modes are ordered by it, largest first. Varimax keeps the
        sum of the rotated eigenvalues; promax's modes are correlated and
        their explained variances do not add up to it.
    variance_fraction : array (mode,)
        explained_variance / total_variance.
    eigenvalues : array (unrotated_mode,)
        The eigenvalues of the modes that were rotated.
    rotation : array (unrotated_mode, mode)
        T: the rotated loadings are the unrotated ones times T.
    correlation : array (mode, other_mode) or None
        Promax: the correlation of the rotated PCs, U^-1 U^-T. None for
        varimax, whose PCs are uncorrelated.
    mean, sqrt_weights, total_variance, ddof, pc_scaling, empty_steps
        As in the EOF result.
    method : {'varimax', 'promax'}
    power : float or None
        Promax's power.
    normalize : bool
        Whether Kaiser's row normalisation was applied.
    iterations : int
        Varimax iterations taken (MAX_ITERATIONS when it did not converge).
    attrs : dict
        Attributes of the dataset :meth:`to_dataset` makes.
    """

    eofs: Any
    pcs: Any
    explained_variance: Any
    variance_fraction: Any
    eigenvalues: Any
    rotation: Any
    correlation: Any
    mean: Any
    sqrt_weights: Any
    total_variance: float
    method: str
    power: Optional[float]
    normalize: bool
    iterations: int
    ddof: int = 1
    pc_scaling: str = "raw"
    empty_steps: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0, np.intp))
    attrs: Dict[str, Any] = dataclasses.field(default_factory=dict)

    @property
    def n_modes(self) -> int:
        return int(_values(self.explained_variance).shape[0])

    def __repr__(self):
        fractions = ", ".join(f"{f:.3g}" for f in _values(self.variance_fraction)[:5])
        more = ", ..." if self.n_modes > 5 else ""
        return (f"<geomodes.RotatedEOFResult: {self.method}, {self.n_modes} modes, variance "
                f"fractions [{fractions}{more}]>")

    def reconstruct(self, n_modes=None):
        """The field rebuilt from the n_modes leading rotated modes (all when
        None), as :meth:`geomodes.EOFResult.reconstruct`."""
        return _api.EOFResult.reconstruct(self, n_modes)

    _modes = _api.EOFResult._modes
    _space_shape = _api.EOFResult._space_shape
    _dims = _api.EOFResult._dims

    def to_dataset(self):
        """The result as a CF-1.8 xarray.Dataset: ``eofs``, ``pcs``,
        ``explained_variance``, ``variance_fraction``, ``eigenvalues``,
        ``rotation``, ``correlation`` (promax), ``mean`` and
        ``sqrt_weights``."""
        from .xarray import rotated_dataset
        return rotated_dataset(self)


def _loadings(result, m):
    """(L, F, valid): the weighted loadings (m, points), the unit-variance
    PCs (m, time) of the m leading modes of result, and the points and time
    steps that hold numbers."""
    lam = _values(result.eigenvalues)[:m].astype(np.float64)
    if not (lam > 0).all():
        raise ValueError("the modes to rotate need positive eigenvalues")
    factors = _api.pc_factors(lam, result.pc_scaling)
    eofs = _values(result.eofs)[:m].reshape(m, -1) * factors[:, None]
    sqw = _values(result.sqrt_weights).reshape(-1)
    points = np.isfinite(sqw)
    loadings = np.where(points, np.nan_to_num(eofs) * np.where(points, sqw, 0.0), 0.0)
    loadings *= np.sqrt(lam)[:, None]
    pcs = _values(result.pcs)[:, :m] / factors
    steps = np.isfinite(pcs).all(axis=1)
    scores = np.ascontiguousarray(np.where(steps[:, None], pcs, 0.0).T / np.sqrt(lam)[:, None])
    return np.ascontiguousarray(loadings), scores, points, steps, sqw


def rotate(result, n_modes, *, method="varimax", power=None, normalize=True, threads=None):
    """Rotate the leading modes of an EOF result.

    The loadings L = v * sqrt(eigenvalue) of the ``n_modes`` leading modes,
    v the unit eigenvectors in the weighted space, are rotated by varimax
    (Kaiser 1958) or promax (Hendrickson and White 1964), and the PCs with
    them so that the field is still mean + sum(pcs * eofs).

    Parameters
    ----------
    result : EOFResult
        From :func:`geomodes.eof` or :func:`geomodes.xarray.eof` (Dask-backed
        input included), or :meth:`EOFResult.from_dataset`.
    n_modes : int
        The number of leading modes to rotate, 1 .. result.n_modes.
    method : {'varimax', 'promax'}
        Varimax keeps the modes uncorrelated and the total explained
        variance; promax (oblique) starts from varimax and lets the modes
        correlate for simpler patterns.
    power : float, optional
        Promax's power, >= 1; default 4. Not for varimax.
    normalize : bool
        Kaiser's row normalisation: each point's loadings scaled to unit
        length before rotating (points whose loadings are all 0 are left
        out of the criterion). Default True.
    threads : int, optional
        Threads for the passes over the points; default as for
        :func:`geomodes.eof`. The result does not depend on it.

    Returns
    -------
    RotatedEOFResult
        Modes ordered by explained variance, with the sign rule of the EOF
        result (the entry of largest magnitude of each pattern positive).

    Raises
    ------
    ValueError
        For more modes than the result holds, an unknown method, or a
        power below 1.

    Notes
    -----
    The varimax iteration stops when no entry of the rotation changes by
    more than 1e-12, or after 1000 iterations (``iterations`` says which).
    Promax's explained variances are not additive: its modes correlate
    (``correlation``).
    """
    if not isinstance(result, _api.EOFResult):
        raise TypeError(f"result must be a geomodes.EOFResult, not {type(result).__name__}")
    m = _int(n_modes, "n_modes")
    if not 1 <= m <= result.n_modes:
        raise ValueError(f"n_modes must be between 1 and the {result.n_modes} modes the result "
                         f"holds, not {m}; run the analysis with more modes to rotate more")
    if method not in METHODS:
        raise ValueError(f"method must be 'varimax' or 'promax', not {method!r}")
    if method == "varimax" and power is not None:
        raise ValueError("power is promax's; varimax takes none")
    if method == "promax":
        power = 4.0 if power is None else float(power)
        if not (np.isfinite(power) and power >= 1):
            raise ValueError(f"power must be at least 1, not {power}")
    nthreads = _api._threads(threads if threads is not None else result.threads)
    loadings, scores, points, steps, sqw = _loadings(result, m)
    rotation, correlation, explained, iterations = _core.rotate(
        loadings, scores, np.where(points, sqw, 0.0), METHODS[method],
        1.0 if power is None else power, bool(normalize), MAX_ITERATIONS, TOLERANCE, nthreads)
    # Raw form: unit weighted patterns, the PCs carrying their length.
    length = np.sqrt(explained)
    factors = _api.pc_factors(explained, result.pc_scaling)
    with np.errstate(divide="ignore", invalid="ignore"):
        eofs = np.where(points, loadings / np.where(points, sqw, 1.0), np.nan)
        eofs = np.where(sqw == 0, 0.0, eofs) / (length * factors)[:, None]
    pcs = np.where(steps[:, None], scores.T * (length * factors), np.nan)
    space = _values(result.eofs).shape[1:]
    out = RotatedEOFResult(
        eofs=eofs.reshape((m,) + space), pcs=pcs, explained_variance=explained,
        variance_fraction=explained / result.total_variance,
        eigenvalues=_values(result.eigenvalues)[:m].copy(), rotation=rotation,
        correlation=correlation if method == "promax" else None, mean=result.mean,
        sqrt_weights=result.sqrt_weights, total_variance=result.total_variance,
        method=method, power=power, normalize=bool(normalize), iterations=int(iterations),
        ddof=result.ddof, pc_scaling=result.pc_scaling, empty_steps=result.empty_steps,
        attrs=dict(result.attrs))
    if iterations >= MAX_ITERATIONS:
        import warnings
        warnings.warn(f"varimax did not converge in {MAX_ITERATIONS} iterations; the rotation "
                      "is the last iterate", UserWarning, stacklevel=2)
    if hasattr(result.pcs, "dims"):
        from .xarray import rotated_dataarrays
        out = rotated_dataarrays(out, result)
    return out
