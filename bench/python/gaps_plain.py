"""The gap filling written out plainly in numpy and scipy: the k leading
singular triplets at every sweep by scipy.sparse.linalg.svds (Lanczos), as
the method's own program does. The independent truth of the tests and the
peer of bench_gaps.py; it shares nothing with the core but the held-out
mask it is given. Also the cloud-like gaps both use."""
import numpy as np
from scipy.sparse.linalg import svds

TIE = 1e-3


def sweep(a, k, ft, fi):
    """One sweep on the anomalies a: entries (ft, fi) replaced by the rank-k
    reconstruction; returns the relative RMS change."""
    u, sv, vt = svds(a, k=k, random_state=0)
    new = np.einsum("ij,ij->i", (u * sv)[ft], vt.T[fi])
    old = a[ft, fi]
    size = np.sum(new ** 2)
    a[ft, fi] = new
    return np.sqrt(np.sum((new - old) ** 2) / size) if size > 0 else 0.0


def plain_sweep(data, gaps, k):
    """One sweep from the gaps at 0 (the per-sweep cost, for the benchmark)."""
    with np.errstate(all="ignore"):
        a = np.where(gaps, 0.0, data - np.nanmean(data, axis=0))
    ft, fi = np.nonzero(gaps)
    return sweep(a, k, ft, fi)


def plain_fill(data, holdout, max_modes, tol=1e-5, max_iter=300, weights=None):
    """Fill the NaN of data (time, points) holding out ``holdout`` (bool,
    same shape). Returns (filled, k*, validation errors, sweeps)."""
    x = np.asarray(data, np.float64)
    gap = np.isnan(x)
    w = np.ones(x.shape[1]) if weights is None else np.sqrt(np.asarray(weights, np.float64))
    with np.errstate(all="ignore"):
        mean = np.nanmean(x, axis=0)
    rows = (~gap).any(axis=0) & (w > 0)
    cols = (~gap[:, rows]).any(axis=1)
    use = np.outer(cols, rows)
    fill = (gap | holdout) & use
    held = holdout & use
    a = np.where(use & ~fill, (x - mean) * w, 0.0)
    ft, fi = np.nonzero(fill)
    on_held = held[ft, fi]
    truth = (x - mean)[ft[on_held], fi[on_held]]
    margin = TIE * np.sqrt(np.mean(truth ** 2))

    def iterate(k, ft, fi):
        for s in range(1, max_iter + 1):
            if sweep(a, k, ft, fi) < tol:
                break
        return s

    errors, sweeps, states = [], [], {}
    least, above = np.inf, 0
    for k in range(1, max_modes + 1):
        sweeps.append(iterate(k, ft, fi))
        err = np.sqrt(np.mean((a[ft[on_held], fi[on_held]] / w[fi[on_held]] - truth) ** 2))
        errors.append(err)
        above = 0 if err < least - margin else above + 1
        least = min(least, err)
        states[k] = a[ft, fi].copy()
        if above >= 3:
            break
    errors = np.array(errors)
    best = int(np.argmax(errors <= least + margin)) + 1
    a[ft, fi] = states[best]
    a[ft[on_held], fi[on_held]] = truth * w[fi[on_held]]
    miss = ~on_held
    iterate(best, ft[miss], fi[miss])
    filled = x.copy()
    filled[ft[miss], fi[miss]] = mean[fi[miss]] + a[ft[miss], fi[miss]] / w[fi[miss]]
    return filled, best, errors, np.array(sweeps)


def clouds(nt, shape, fraction, seed=0):
    """Cloud-like gaps: discs drifting across a (ny, nx) grid, as many as
    it takes to cover ``fraction`` of the entries."""
    rng = np.random.default_rng(seed)
    ny, nx = shape
    yy, xx = np.mgrid[0:ny, 0:nx]
    t = np.arange(nt)[:, None, None]
    mask = np.zeros((nt, ny, nx), bool)
    while mask.mean() < fraction:
        y0, x0 = rng.uniform(0, ny), rng.uniform(0, nx)
        vy, vx = rng.uniform(-1, 1, 2)
        r = rng.uniform(0.08, 0.2) * min(ny, nx)
        cy = (y0 + vy * t) % ny
        cx = (x0 + vx * t) % nx
        mask |= (yy - cy) ** 2 + (xx - cx) ** 2 < r * r
    return mask
