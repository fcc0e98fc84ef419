"""numpy interface: geomodes.ceemdan and geomodes.emd."""
import numpy as np

from . import _api, _core


def check_length(n, n_modes):
    """ValueError for series too short for n_modes modes (n < 2**n_modes)."""
    if n_modes > 30 or n < 2**n_modes:
        raise ValueError(f"series of {n} samples are too short for {n_modes} modes: CEEMDAN "
                         f"needs at least 2**{n_modes} samples (n samples hold about log2(n) "
                         f"modes); ask for at most {int(np.log2(n))} modes or give longer series")


def ceemdan(data, n_modes, *, axis=-1, ensemble_size=100, noise_ratio=0.2, seed=1, threads=None):
    """Complete ensemble EMD with adaptive noise of every series of ``data``.

    The improved CEEMDAN of Colominas, Schlotthauer and Torres (2014): each
    mode is taken off the mean residue of the trials, so the modes and the
    residue add up to the input (to rounding), unlike :func:`eemd`'s.
    With M(y) the residue after the sifting of one mode of y (the sifting
    and step count of :func:`eemd`), E_k(w) the k-th mode of w, w_i the
    noise of trial i and <.> the mean over the trials::

        r_1 = <M(x + b_0 E_1(w_i))>,          d_1 = x - r_1
        r_k = <M(r_{k-1} + b_{k-1} E_k(w_i))>, d_k = r_{k-1} - r_k
        b_0 = noise_ratio std(x) / std(E_1(w_i)),  b_k = noise_ratio std(r_k)

    (std dividing by n). A trial whose noise has no k-th mode left adds
    none; after a monotone residue the remaining modes are 0. The sifting
    runs in single precision, on the samples rounded to float32; the
    residues, means and modes are float64.

    Parameters
    ----------
    data : array_like
        Real numbers; each series runs along ``axis`` and holds
        n >= 2**n_modes samples. Of several series, one with a NaN, an
        infinite value or a value of 1e30 or more gives NaN in its place;
        one series alone must hold none (ValueError).
    n_modes : int
        Number of modes, >= 0 (a series of n samples holds about log2(n)).
    axis : int
        The axis along which the series run.
    ensemble_size : int
        Number of noisy trials, >= 1.
    noise_ratio : float
        epsilon of the recursion above: the noise added to each residue as
        a fraction of its standard deviation. Not the meaning of
        :func:`eemd`'s noise_ratio (a fraction of the series' spread), so
        the two methods' values do not carry over. 0 adds no noise and
        sifts one trial: plain EMD, in float64 residues.
    seed : int
        1 .. 2147483562; the noise of each series as for :func:`eemd`
        (RAN2_ seed -s, s = 1 + (seed - 1 + p) mod 2147483562 for the
        series at flat position p). Trial i takes the generator's draws
        after those of trials 1 .. i-1.
    threads : int, optional
        Threads; default the cores this process may use, or 1 inside a Dask
        worker. With at least as many series as threads, threads take whole
        series; else they share the trials of each series. The result does
        not depend on it.

    Returns
    -------
    ndarray, float64, (n_modes + 2,) + data.shape
        Component 0 the input (as float64), 1..n_modes the modes in order
        of extraction, n_modes + 1 the residue; components 1..n_modes + 1
        add up to component 0.

    Examples
    --------
    >>> import numpy as np, geomodes
    >>> t = np.arange(1000)
    >>> x = np.sin(2 * np.pi * t / 10) + np.sin(2 * np.pi * t / 60)
    >>> c = geomodes.ceemdan(x, 4, ensemble_size=20)
    >>> c.shape
    (6, 1000)
    >>> bool(np.allclose(c[1:].sum(axis=0), x, rtol=0, atol=1e-12))
    True
    """
    n_modes, ensemble_size, noise_ratio, seed = _api.check_eemd_options(
        n_modes, ensemble_size, noise_ratio, seed)
    nthreads = _api._threads(threads)

    def decompose(series, strict):
        check_length(series.shape[1], n_modes)
        seeds = _api.point_ran2_seeds(seed, series.shape[0])
        return _core.ceemdan_points(series, seeds, n_modes, ensemble_size, noise_ratio, strict,
                                    nthreads)

    return _api.each_series(data, axis, np.float64, decompose)


def emd(data, n_modes, *, axis=-1, threads=None):
    """Empirical mode decomposition of every series of ``data``, without noise.

    :func:`eemd` with an ensemble of one trial (no noise drawn), bit for
    bit: the same sifting, single precision throughout.

    Parameters
    ----------
    data : array_like
        As for :func:`eemd`.
    n_modes : int
        Number of modes, >= 0.
    axis : int
        The axis along which the series run.
    threads : int, optional
        As for :func:`eemd`.

    Returns
    -------
    ndarray, float32, (n_modes + 2,) + data.shape
        Component 0 the input, 1..n_modes the modes, n_modes + 1 the
        residue; in float32 the modes and residue add up to the input to
        single-precision rounding.

    Examples
    --------
    >>> import numpy as np, geomodes
    >>> geomodes.emd(np.sin(np.arange(100) / 3), 2).shape
    (4, 100)
    """
    return _api.eemd(data, n_modes, axis=axis, ensemble_size=1, noise_ratio=0.0, threads=threads)
