"""Complex (Hilbert) EOFs against the definition written out in numpy."""
import numpy as np
import pytest
import scipy.signal

import geomodes
import geomodes.xarray as gx

xr = pytest.importorskip("xarray")


def smooth_length(n):
    """The least m >= n with no prime factor beyond 5."""
    m = n
    while True:
        r = m
        for p in (2, 3, 5):
            while r % p == 0:
                r //= p
        if r == 1:
            return m
        m += 1


def analytic(a, padding, decay=0.01):
    """The analytic signal of each column of a, padded as documented: each
    end continued by its value times exp(-j / (decay n)), j = 1 .. p,
    p = min(ceil(20 decay n), n - 1), zeros to a 2-3-5 length."""
    n = a.shape[0]
    if padding is None:
        return scipy.signal.hilbert(a, axis=0)
    p = min(int(np.ceil(20 * decay * n)), n - 1)
    damp = np.exp(-np.arange(1, p + 1) / (decay * n))[:, None]
    padded = np.concatenate([a[:1] * damp[::-1], a, a[-1:] * damp])
    z = scipy.signal.hilbert(padded, N=smooth_length(n + 2 * p), axis=0)
    return a + 1j * z[p:p + n].imag


def reference(x, k, *, padding=None, decay=0.01, weights=None, center=True, correlation=False,
              ddof=1):
    """(eigenvalues, patterns (k, nx), pcs (nt, k), total): the eigenpairs of
    Z^H Z / (nt - ddof) by numpy.linalg.eigh, each pattern turned so that
    its entry of largest magnitude is real and positive."""
    x = np.asarray(x, np.float64)
    a = x - x.mean(0) if center else x
    w = np.ones(x.shape[1]) if weights is None else np.sqrt(weights)
    if correlation:
        w = w / x.std(axis=0, ddof=ddof)
    z = analytic(a * w, padding, decay)
    c = z.conj().T @ z / (x.shape[0] - ddof)
    lam, v = np.linalg.eigh(c)
    lam, v = lam[::-1][:k], v[:, ::-1][:, :k]
    pcs = z @ v
    with np.errstate(divide="ignore", invalid="ignore"):
        pats = np.where(w > 0, v.T / w, 0)
    for j in range(k):
        big = np.argmax(np.abs(pats[j]))
        turn = np.conj(pats[j, big]) / abs(pats[j, big])
        pats[j] *= turn
        pcs[:, j] *= turn
    return lam, pats, pcs, np.trace(c).real


def field(nt, nx, seed=0):
    """Two travelling waves and noise."""
    rng = np.random.default_rng(seed)
    t, s = np.arange(nt)[:, None], np.arange(nx)[None, :]
    return (3 * np.cos(0.2 * s - 0.31 * t) + 1.5 * np.cos(0.05 * s + 0.13 * t + 1)
            + rng.standard_normal((nt, nx)) + 5)


CASES = [  # (nt, nx), options: both forms, each option that changes the numbers
    ((40, 300), {}),
    ((40, 300), {"padding": None}),
    ((40, 300), {"padding": "exp", "decay": 0.1, "ddof": 0}),
    ((150, 30), {}),
    ((150, 30), {"padding": None, "center": False}),
    ((40, 300), {"weights": "zero"}),
    ((150, 30), {"weights": "zero"}),
    ((40, 300), {"correlation": True, "ddof": 0}),
    ((150, 30), {"correlation": True}),
]


@pytest.mark.parametrize("shape,options", CASES)
def test_agrees_with_the_definition(shape, options):
    x = field(*shape)
    options = dict(options)
    if options.get("weights") == "zero":
        w = np.linspace(0.2, 1.0, shape[1])
        w[3] = 0.0
        x[:, 3] = np.nan  # hidden by its weight of 0
        options["weights"] = w
    k = 4
    got = geomodes.complex_eof(x, k, threads=2, **options)
    xs = np.nan_to_num(x)
    lam, pats, pcs, total = reference(xs, k, **{"padding": "exp", **options})
    assert np.allclose(got.eigenvalues, lam, rtol=1e-10, atol=0)
    assert got.total_variance == pytest.approx(total, rel=1e-12)
    assert np.allclose(got.variance_fraction, lam / total, rtol=1e-10)
    if "weights" in options:
        assert np.isnan(got.eofs[:, 3]).all()  # left out: no value, no weight
        pats[:, 3] = np.nan
    assert np.nanmax(np.abs(got.eofs - pats)) <= 1e-10 * np.nanmax(np.abs(pats))
    assert np.abs(got.pcs - pcs).max() <= 1e-10 * np.abs(pcs).max()
    # The phase rule exactly: the largest entry is real.
    flat = got.eofs.reshape(k, -1)
    big = np.nanargmax(np.abs(flat), axis=1)
    assert np.all(flat[np.arange(k), big].imag == 0) and np.all(flat[np.arange(k), big].real > 0)
    anomalies = xs - xs.mean(0) if options.get("center", True) else xs
    if "padding" in options and options["padding"] is None:
        # The analytic signal has no negative frequencies: nt // 2 modes at
        # most, and all of them rebuild the field.
        full = geomodes.complex_eof(x, min(shape[0] // 2, shape[1]), **options)
        assert np.allclose(full.reconstruct() - (xs - anomalies), anomalies, atol=1e-9)


def test_float32_data_give_the_bits_of_their_float64_copy():
    x = field(40, 300).astype(np.float32)
    a = geomodes.complex_eof(x, 3)
    b = geomodes.complex_eof(x.astype(np.float64), 3)
    assert np.array_equal(a.eofs, b.eofs) and np.array_equal(a.pcs, b.pcs)


def test_a_travelling_wave_is_one_mode_with_phase_slope_k():
    k, w = 2 * np.pi * 3 / 120, 2 * np.pi * 5 / 200  # whole cycles in x and t
    t, s = np.arange(200)[:, None], np.arange(120)[None, :]
    x = np.cos(k * s - w * t)
    got = geomodes.complex_eof(x, 2, padding=None, center=False)
    assert got.variance_fraction[0] == pytest.approx(1.0, abs=1e-12)
    slope = np.polyfit(np.arange(120), np.unwrap(got.phase[0]), 1)[0]
    assert slope == pytest.approx(k, rel=1e-10)
    assert np.polyfit(np.arange(200), np.unwrap(got.pcs_phase[:, 0]), 1)[0] == \
        pytest.approx(w, rel=1e-10)
    assert np.allclose(got.amplitude[0], 1 / np.sqrt(120))
    # With padding the ends are damped, the middle the same wave.
    padded = geomodes.complex_eof(x, 1, center=False)
    assert padded.variance_fraction[0] > 0.99


@pytest.mark.parametrize("shape", [(60, 9000), (2000, 150)])
def test_bits_do_not_depend_on_the_threads(shape):
    x = field(*shape)
    one = geomodes.complex_eof(x, 3, threads=1)
    for threads in (2, 3):
        other = geomodes.complex_eof(x, 3, threads=threads)
        for name in ("eofs", "pcs", "eigenvalues"):
            assert np.array_equal(getattr(other, name), getattr(one, name)), (threads, name)


def test_errors_say_what_is_wrong():
    x = field(30, 50)
    with pytest.raises(ValueError, match="padding must be 'exp' or None"):
        geomodes.complex_eof(x, 2, padding="zeros")
    with pytest.raises(ValueError, match="decay must be positive"):
        geomodes.complex_eof(x, 2, decay=0)
    with pytest.raises(ValueError, match="n_modes must be between 1 and 29"):
        geomodes.complex_eof(x, 30)
    gappy = x.copy()
    gappy[4, 7] = np.nan
    with pytest.raises(ValueError, match="NaN at some time steps but not all"):
        geomodes.complex_eof(gappy, 2)
    gappy[4] = np.nan
    with pytest.raises(ValueError, match=r"time steps hold no value .*\(steps 4\)"):
        geomodes.complex_eof(gappy, 2)
    with pytest.raises(ValueError, match="support fewer than 2 modes"):
        geomodes.complex_eof(np.ones((30, 50)), 2)


def _dataarray(nt=48, ny=6, nx=10):
    data = field(nt, ny * nx, seed=3).reshape(nt, ny, nx)
    return xr.DataArray(data, dims=("time", "lat", "lon"),
                        coords={"time": np.arange(nt), "lat": np.linspace(-50, 50, ny),
                                "lon": np.arange(nx) * 36.0},
                        name="sst", attrs={"units": "K"})


def test_xarray_result_and_its_netcdf_file(tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    da = _dataarray()
    got = gx.complex_eof(da, 3)
    w = np.broadcast_to(np.cos(np.deg2rad(da.lat.values))[:, None], (6, 10))
    want = geomodes.complex_eof(da.values, 3, weights=w)
    assert np.array_equal(got.eofs.values, want.eofs)
    assert got.eofs.dims == ("mode", "lat", "lon") and got.pcs.dims == ("time", "mode")
    assert np.array_equal(got.phase.values, np.angle(want.eofs))

    path = tmp_path / "ceof.nc"
    got.to_dataset().to_netcdf(path)
    with netCDF4.Dataset(path) as nc:
        re, im = nc["eofs_real"][:], nc["eofs_imag"][:]
        assert np.array_equal(re + 1j * im, want.eofs)
        assert np.array_equal(nc["phase"][:], np.angle(want.eofs))
        assert nc["phase"].units == "radian"
        assert np.array_equal(nc["pcs_amplitude"][:], np.abs(want.pcs))
        assert nc.Conventions == "CF-1.8"
    back = geomodes.ComplexEOFResult.from_dataset(xr.open_dataset(path))
    assert np.array_equal(back.pcs.values, want.pcs)
    assert back.total_variance == want.total_variance and back.padding == "exp"


def test_dask_path_agrees_and_does_not_depend_on_the_threads():
    pytest.importorskip("dask")
    da = _dataarray(nt=40, ny=12, nx=20)
    in_memory = gx.complex_eof(da, 3, padding=None)
    chunked = da.chunk({"lat": 3, "lon": 7})
    one = gx.complex_eof(chunked, 3, padding=None, threads=1)
    two = gx.complex_eof(chunked, 3, padding=None, threads=2)
    for name in ("eofs", "pcs", "eigenvalues"):
        assert np.array_equal(getattr(one, name).values, getattr(two, name).values)
    lam = in_memory.eigenvalues.values
    assert np.allclose(one.eigenvalues.values, lam, rtol=1e-12)
    assert np.abs(one.eofs - in_memory.eofs).max() <= 1e-10
    standardised = gx.complex_eof(da, 2, correlation=True)
    lazy = gx.complex_eof(chunked, 2, correlation=True)
    assert np.abs(lazy.eofs - standardised.eofs).max() <= 1e-10
    assert lazy.mean is not None


def test_command_line_file_and_its_plot(tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    from test_cli import _not_blank, _readable_by_tools, geomodes as run

    da = _dataarray()
    da[:, 2, 4] = np.nan  # land
    src, out, png = tmp_path / "in.nc", tmp_path / "ceof.nc", tmp_path / "ceof.png"
    da.to_dataset().to_netcdf(src)
    done = run("ceof", src, "sst", "-o", out, "-n", "3", "--padding", "none")
    assert done.returncode == 0, done.stderr
    want = gx.complex_eof(da, 3, padding=None)
    with netCDF4.Dataset(out) as nc:
        assert nc["eofs_real"].dimensions == ("mode", "lat", "lon")
        eofs = nc["eofs_real"][:].filled(np.nan) + 1j * nc["eofs_imag"][:].filled(np.nan)
        assert np.array_equal(eofs, want.eofs.values, equal_nan=True)
        assert nc.padding.startswith("none")
    _readable_by_tools(out)
    done = run("plot", out, "-o", png)
    assert done.returncode == 0, done.stderr
    _not_blank(png)
    done = run("ceof", src, "sst", "-o", tmp_path / "x.nc", "--padding", "zero")
    assert done.returncode == 2 and "invalid choice" in done.stderr
