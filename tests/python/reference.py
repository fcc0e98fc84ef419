"""EOF reference through numpy's SVD, and test fields with known modes."""
import numpy as np


def low_rank_field(nt, space, amplitudes, noise=1e-3, seed=0):
    """mean + sum_k a_k(t) u_k(x) + noise, u_k orthonormal, var(a_k) ~ amplitude**2."""
    rng = np.random.default_rng(seed)
    nx = int(np.prod(space))
    u, _ = np.linalg.qr(rng.standard_normal((nx, len(amplitudes))))
    a = rng.standard_normal((nt, len(amplitudes))) * np.asarray(amplitudes)
    field = 5.0 + rng.standard_normal(nx) + a @ u.T + noise * rng.standard_normal((nt, nx))
    return field.reshape((nt,) + tuple(space))


def svd_eof(data, n_modes, weights=None, center=True, correlation=False, ddof=1):
    """EOFs the textbook way: SVD of the centred, standardised, weighted anomalies.

    Signs follow the documented rule: the largest-magnitude pattern entry is
    positive.
    """
    nt = data.shape[0]
    space = data.shape[1:]
    x = np.asarray(data, np.float64).reshape(nt, -1)
    valid = ~np.isnan(x).all(axis=0)
    xv = x[:, valid]
    mean = xv.mean(axis=0) if center else np.zeros(xv.shape[1])
    sqw = np.ones(xv.shape[1]) if weights is None else \
        np.sqrt(np.broadcast_to(weights, space).reshape(-1)[valid])
    if correlation:
        sqw = sqw / xv.std(axis=0, ddof=ddof)
    a = (xv - mean) * sqw
    _, s, vt = np.linalg.svd(a, full_matrices=False)
    v = vt[:n_modes]
    pat = v / sqw
    largest = np.argmax(np.abs(pat), axis=1)
    signs = np.sign(pat[np.arange(n_modes), largest])
    v, pat = v * signs[:, None], pat * signs[:, None]
    patterns = np.full((n_modes, x.shape[1]), np.nan)
    patterns[:, valid] = pat
    full_mean = np.full(x.shape[1], np.nan)
    full_mean[valid] = mean
    return {
        "eigenvalues": s[:n_modes] ** 2 / (nt - ddof),
        "total_variance": float((a ** 2).sum() / (nt - ddof)),
        "eofs": patterns.reshape((n_modes,) + space),
        "pcs": a @ v.T,
        "mean": full_mean.reshape(space),
    }
