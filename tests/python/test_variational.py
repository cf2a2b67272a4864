"""quorvane.vmd, mvmd, na_mvmd, vlmd and quorvane.Loadings from Python."""
import inspect

import numpy as np
import pytest

import quorvane

FS = 200.0
TONES = (10.0, 35.0, 70.0)


def tones(channels=1, n=1200, freqs=TONES, scale=None):
    t = np.arange(n) / FS
    x = np.vstack(
        [sum((1 + 0.5 * k) * np.sin(2 * np.pi * f * t + 0.4 * (c + k)) for k, f in enumerate(freqs)) for c in range(channels)]
    )
    if scale is not None:
        x = x * np.asarray(scale, dtype=float)[:, None]
    return x


@pytest.mark.parametrize(
    "fn, signature, doc",
    [
        (
            quorvane.vmd,
            "(signal, sampling_rate, num_modes, alpha, *, init='zero', tolerance=0.001, tau=0.01, max_iterations=500, labels=None)",
            "Variational Mode Decomposition of each channel on its own.",
        ),
        (
            quorvane.mvmd,
            "(signal, sampling_rate, num_modes, alpha, *, init='zero', tolerance=0.001, tau=0.01, max_iterations=500, labels=None)",
            "Multivariate Variational Mode Decomposition of a channels × samples array.",
        ),
        (
            quorvane.na_mvmd,
            "(signal, sampling_rate, num_modes, alpha, *, noise_channels=1, noise_sd=0.8, seed=0, init='zero', tolerance=0.001, tau=0.01, max_iterations=500, labels=None)",
            "Noise-assisted MVMD: white-noise channels appended to the unit-SD signal.",
        ),
        (
            quorvane.vlmd,
            "(signal, sampling_rate, num_modes, *, num_latents=None, alpha=100.0, reg_lambda=0.01, reg_rho=1.0, tau=0.9, tolerance=0.001, max_iterations=1000, labels=None)",
            "Variational Latent Mode Decomposition of a channels × samples array.\n\n"
            "Returns (modes, latent_modes, loadings): channel modes (modes × channels × samples),\n"
            "latent modes (modes × latents × samples) and the latent × channel loadings.",
        ),
    ],
)
def test_signatures_and_docstrings(fn, signature, doc):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("fn", [quorvane.mvmd, quorvane.vmd])
def test_tones_with_uniform_start_give_ascending_centres_within_one_percent(fn):
    d = fn(tones(), FS, 3, 2000.0, init="uniform", tolerance=1e-7)
    assert d.method == fn.__name__
    np.testing.assert_allclose(d.centre_frequencies_hz, TONES, rtol=0.01)
    assert list(d.centre_frequencies_hz) == sorted(d.centre_frequencies_hz)
    assert d.modes.shape == (3, 1, 1200)


def test_vmd_on_one_channel_equals_mvmd_but_for_the_per_channel_matrix():
    x = tones()
    m = quorvane.mvmd(x, FS, 3, 2000.0, init="uniform")
    v = quorvane.vmd(x, FS, 3, 2000.0, init="uniform")
    np.testing.assert_array_equal(v.modes, m.modes)
    np.testing.assert_array_equal(v.centre_frequencies_hz, m.centre_frequencies_hz)
    assert m.aligned_across_channels is True and m.channel_centre_frequencies_hz is None
    assert v.aligned_across_channels is False
    np.testing.assert_array_equal(v.channel_centre_frequencies_hz[:, 0], m.centre_frequencies_hz)


@pytest.mark.parametrize(
    "init, expected", [("zero", [0, 0, 0, 0]), ("uniform", [0, 0.125, 0.25, 0.375]), ("linear", [0, 1 / 6, 1 / 3, 0.5])]
)
def test_one_iteration_reports_the_initial_centres(init, expected):
    d = quorvane.mvmd(tones(2), FS, 4, 2000.0, init=init, max_iterations=1)
    np.testing.assert_allclose(d.centre_frequencies_hz, np.array(expected) * FS, rtol=1e-15)


def test_defaults_are_zero_start_tolerance_tau_and_cap():
    x = tones(2, n=300)
    for fn in (quorvane.mvmd, quorvane.vmd):
        a = fn(x, FS, 2, 500.0)
        b = fn(x, FS, 2, 500.0, init="zero", tolerance=1e-3, tau=1e-2, max_iterations=500)
        np.testing.assert_array_equal(a.modes, b.modes)


def test_na_mvmd_seeds_scale_and_channels():
    x = tones(2, n=400, freqs=(10.0, 60.0))
    a = quorvane.na_mvmd(x, FS, 2, 2000.0, seed=3, labels=["a", "b"])
    b = quorvane.na_mvmd(x, FS, 2, 2000.0, seed=3, labels=["a", "b"])
    c = quorvane.na_mvmd(x, FS, 2, 2000.0, seed=4, labels=["a", "b"])
    np.testing.assert_array_equal(a.modes, b.modes)
    assert not np.array_equal(a.modes, c.modes)
    assert a.method == "na_mvmd" and a.aligned_across_channels is True
    assert a.labels == ["a", "b"] and a.modes.shape == (2, 2, 400)
    # channels are solved at unit SD: scaling one channel scales its modes
    scaled = quorvane.na_mvmd(x * np.array([[1.0], [5.0]]), FS, 2, 2000.0, seed=3, max_iterations=40)
    base = quorvane.na_mvmd(x, FS, 2, 2000.0, seed=3, max_iterations=40)
    np.testing.assert_allclose(scaled.modes[:, 1], 5 * base.modes[:, 1], atol=1e-9)
    np.testing.assert_allclose(scaled.modes[:, 0], base.modes[:, 0], atol=1e-9)


def test_na_mvmd_constant_channel_and_noise_label_clash():
    x = tones(3, n=200)
    x[1] = 2.0
    x[2] = 3.0
    with pytest.raises(ValueError) as e:
        quorvane.na_mvmd(x, FS, 2, 2000.0, labels=["a", "b", "c"])
    assert e.value.args == ('invalid parameter `signal`: channel "b" is constant',)
    with pytest.raises(ValueError, match='duplicate channel label "noise0"'):
        quorvane.na_mvmd(tones(2, n=200), FS, 2, 2000.0, labels=["noise0", "x"])


def test_check_order_and_texts():
    x = tones(1, n=100)
    # a series error outranks a bad init, which outranks a settings error
    with pytest.raises(ValueError, match="sampling rate must be finite and positive, got 0"):
        quorvane.vmd(x, 0.0, 0, 2000.0, init="Zero")
    with pytest.raises(ValueError) as e:
        quorvane.mvmd(x, FS, 0, 2000.0, init="Zero")
    assert e.value.args == ("init must be 'zero', 'linear', 'exponential' or 'uniform', got \"Zero\"",)
    cases = [
        (quorvane.mvmd, dict(num_modes=0, alpha=1.0), "invalid parameter `num_modes`: must be at least 1"),
        (quorvane.vmd, dict(num_modes=2, alpha=0.0), "invalid parameter `alpha`: must be finite and positive"),
        (quorvane.vmd, dict(num_modes=2, alpha=1.0, tau=-1.0), "invalid parameter `tau`: must be finite and non-negative"),
        (quorvane.mvmd, dict(num_modes=2, alpha=1.0, tolerance=float("nan")), "invalid parameter `tolerance`: must be finite and positive"),
        (quorvane.mvmd, dict(num_modes=2, alpha=1.0, max_iterations=0), "invalid parameter `max_iterations`: must be at least 1"),
        (quorvane.na_mvmd, dict(num_modes=0, alpha=1.0, noise_channels=0), "invalid parameter `noise_channels`: must be at least 1"),
        (quorvane.na_mvmd, dict(num_modes=0, alpha=1.0, noise_sd=float("inf")), "invalid parameter `noise_sd`: must be finite and positive"),
    ]
    for fn, kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            fn(x, FS, **kwargs)
        assert e.value.args == (message,)
    quorvane.vmd(x, FS, 2, 100.0, tau=0.0, max_iterations=3)


def test_conversion_errors_name_the_argument():
    with pytest.raises((TypeError, OverflowError, ValueError)) as e:
        quorvane.vmd(tones(1, n=50), FS, -1, 1.0)
    assert "while processing 'num_modes'" in getattr(e.value, "__notes__", [""])[0]
    with pytest.raises(TypeError):
        quorvane.na_mvmd(tones(1, n=50), FS, 1, 1.0, seed="x")
    with pytest.raises((TypeError, OverflowError)):
        quorvane.na_mvmd(tones(1, n=50), FS, 1, 1.0, seed=2**64)
    with pytest.raises(TypeError):
        quorvane.mvmd(np.zeros(50), FS, 1, 1.0)


def test_sizes_too_large_for_memory_raise_memory_error():
    for fn in (quorvane.vmd, quorvane.mvmd, quorvane.na_mvmd):
        with pytest.raises(MemoryError):
            fn(tones(1, n=100), FS, 2**50, 1.0)
    with pytest.raises(MemoryError):
        quorvane.vlmd(tones(1, n=100), FS, 2**50)


def mixture(channels=4, n=400):
    t = np.arange(n) / 100.0
    a = np.sin(2 * np.pi * 4 * t)
    b = np.sin(2 * np.pi * 20 * t + 0.3)
    return np.vstack([(1 + 0.3 * c) * a + (0.8 if c % 2 == 0 else -0.5) * b for c in range(channels)])


def test_vlmd_returns_modes_latent_modes_and_loadings():
    x = mixture(4)
    modes, latent, loadings = quorvane.vlmd(x, 100.0, 2, labels=["a", "b", "c", "d"])
    assert modes.method == latent.method == "vlmd"
    assert modes.modes.shape == (2, 4, 400) and latent.modes.shape == (2, 4, 400)
    assert latent.labels == ["latent_0", "latent_1", "latent_2", "latent_3"]
    assert isinstance(loadings, quorvane.Loadings)
    assert loadings.values.shape == (4, 4)
    assert loadings.latent_labels == latent.labels and loadings.channel_labels == ["a", "b", "c", "d"]
    assert np.all(np.abs(loadings.values) <= 1.0)
    np.testing.assert_allclose(modes.modes, np.einsum("lc,klt->kct", loadings.values, latent.modes), atol=1e-12)
    np.testing.assert_array_equal(modes.centre_frequencies_hz, latent.centre_frequencies_hz)
    assert list(modes.centre_frequencies_hz) == sorted(modes.centre_frequencies_hz)
    two = quorvane.vlmd(x, 100.0, 2, num_latents=2)
    assert two[2].values.shape == (2, 4)
    with pytest.raises(ValueError) as e:
        quorvane.vlmd(x, 100.0, 2, num_latents=5)
    assert e.value.args == ("invalid parameter `num_latents`: must be at most the number of channels (4); the model assumes L ≤ C",)


def test_vlmd_checks():
    x = mixture(2, n=100)
    quorvane.vlmd(x, 100.0, 1, tau=0.0, max_iterations=2)
    quorvane.vlmd(x, 100.0, 1, tau=1.0, reg_lambda=0.0, max_iterations=2)
    cases = [
        (dict(num_modes=0, num_latents=0), "invalid parameter `num_modes`: must be at least 1"),
        (dict(num_modes=1, num_latents=0), "invalid parameter `num_latents`: must be at least 1"),
        (dict(num_modes=1, tau=1.5), "invalid parameter `tau`: must be between 0 and 1"),
        (dict(num_modes=1, reg_lambda=-1.0), "invalid parameter `reg_lambda`: must be finite and non-negative"),
        (dict(num_modes=1, reg_rho=0.0), "invalid parameter `reg_rho`: must be finite and positive"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            quorvane.vlmd(x, 100.0, **kwargs)
        assert e.value.args == (message,)


def test_loadings_class():
    _, _, loadings = quorvane.vlmd(mixture(3, n=100), 100.0, 1, num_latents=2, max_iterations=3)
    assert type(loadings).__module__ == "quorvane" and type(loadings).__qualname__ == "Loadings"
    assert type(loadings).__doc__ == "How strongly each latent component contributes to each channel (latent × channel)."
    assert repr(loadings) == "Loadings(latents=2, channels=3)"
    assert loadings.values is loadings.values
    assert loadings.latent_labels is not loadings.latent_labels
    with pytest.raises(TypeError):
        quorvane.Loadings()
    with pytest.raises(AttributeError):
        loadings.values = None
    with pytest.raises(TypeError):

        class Sub(quorvane.Loadings):
            pass


def test_pipeline_outputs_of_the_variational_operations():
    x = mixture(3, n=200)
    spec = {
        "pipeline": {"name": "v", "inputs": ["signal"]},
        "step": [
            {"id": "lat", "op": "vlmd", "input": "signal", "params": {"num_modes": 2, "max_iterations": 5}},
            {"id": "v", "op": "vmd", "input": "signal", "params": {"num_modes": 2, "alpha": 500}},
            {"id": "w", "op": "modwt_mra", "input": "signal", "params": {"levels": 3}},
        ],
    }
    run = quorvane.Pipeline.from_dict(spec).run({"signal": x}, 100.0)
    loadings = run.output("lat.loadings")
    assert isinstance(loadings, quorvane.Loadings)
    direct = quorvane.vlmd(x, 100.0, 2, max_iterations=5)
    np.testing.assert_array_equal(loadings.values, direct[2].values)
    assert run.output("lat.latent_modes").method == "vlmd"
    np.testing.assert_array_equal(run.output("v").modes, quorvane.vmd(x, 100.0, 2, 500.0).modes)
    np.testing.assert_array_equal(run.output("w").modes, quorvane.modwt_mra(x, 100.0, levels=3).modes)


def half_spectrum(x):
    """Bins 0 … N of the 2N-point FFT of each channel mirrored about its ends."""
    n = x.shape[-1]
    h = n // 2
    mirrored = np.concatenate([x[..., :h][..., ::-1], x, x[..., h:][..., ::-1]], axis=-1)
    return np.fft.fft(mirrored)[..., : n + 1]


def from_half(spec):
    m = spec.shape[-1]
    n = m - 1
    full = np.concatenate([spec[..., :-1], np.conj(spec[..., 1:][..., ::-1])], axis=-1)
    return np.fft.ifft(full).real[..., n // 2 : n // 2 + n]


def numpy_mvmd(x, fs, k, alpha, init, tolerance, tau, max_iterations):
    """The ADMM passes written directly with numpy, one mode at a time."""
    c, n = x.shape
    f = half_spectrum(x)
    nu = np.arange(n + 1) / (2 * n)
    omega = {"zero": np.zeros(k), "uniform": np.arange(k) * 0.5 / k}[init]
    u = np.zeros((k, c, n + 1), complex)
    lam = np.zeros((c, n + 1), complex)
    passes = 0
    while True:
        new_omega = omega.copy()
        change = 0.0
        for j in range(k):
            rest = u.sum(axis=0) - u[j]
            new = (f - rest - lam / 2) / (1 + alpha * (nu - omega[j]) ** 2)
            change += np.sum(np.abs(new - u[j]) ** 2)
            u[j] = new
            p = np.abs(new) ** 2
            if p.sum() > 0:
                new_omega[j] = (p * nu).sum() / p.sum()
        lam = lam + tau * (u.sum(axis=0) - f)
        used, omega = omega, new_omega
        passes += 1
        change /= n
        if not (change > tolerance and passes < max_iterations):
            break
    order = np.argsort(used, kind="stable")
    return np.stack([from_half(u[j]) for j in order]), used[order] * fs


@pytest.mark.parametrize(
    "init, tau, max_iterations, tolerance",
    [("zero", 0.01, 1, 1e-3), ("zero", 0.5, 25, 1e-9), ("uniform", 0.0, 40, 1e-9), ("uniform", 0.3, 500, 1e-4)],
)
def test_mvmd_equals_the_admm_passes_written_with_numpy(init, tau, max_iterations, tolerance):
    # odd length, so the mirror's front and back parts differ in size
    rng = np.random.default_rng(2)
    x = tones(2, n=301, freqs=(12.0, 55.0)) + 0.3 * rng.standard_normal((2, 301))
    modes, centres = numpy_mvmd(x, FS, 3, 300.0, init, tolerance, tau, max_iterations)
    d = quorvane.mvmd(x, FS, 3, 300.0, init=init, tau=tau, max_iterations=max_iterations, tolerance=tolerance)
    np.testing.assert_allclose(d.modes, modes, rtol=0, atol=1e-9 * np.abs(x).max())
    np.testing.assert_allclose(d.centre_frequencies_hz, centres, rtol=1e-9)
    # with a zero start and one pass all centres are equal: modes keep their index order
    if max_iterations == 1:
        assert np.abs(d.modes[0]).sum() > np.abs(d.modes[1]).sum() > 0


def numpy_vlmd(x, fs, k, latents, alpha, reg_rho, tau, tolerance, max_iterations):
    """VLMD with reg_lambda = 0 written directly with numpy: the loadings are
    then the least-squares fit, solved exactly."""
    c, t = x.shape
    xh = half_spectrum(x)
    nu = np.arange(t + 1) / (2 * t)
    cc, a = 2 / reg_rho, 4 * alpha / reg_rho
    s = x[:latents].copy()
    sh = half_spectrum(s)
    u = np.zeros((k, latents, t + 1), complex)
    q = np.zeros((latents, t + 1), complex)
    lam = np.zeros((latents, t + 1), complex)
    omega = np.zeros(k)
    iterations = 0
    while True:
        b = np.linalg.solve(s @ s.T / t, s @ x.T / t)
        m = np.abs(b).max(axis=1)
        b[m > 1] /= m[m > 1, None]
        r = xh - b.T @ sh
        for l in range(latents):
            w = b[l][:, None]
            r += w * sh[l]
            sh[l] = (q[l] + cc * (w * r).sum(axis=0) - lam[l]) / (1 + cc * (b[l] ** 2).sum())
            r -= w * sh[l]
        new = omega.copy()
        for j in range(k):
            den = 1 + a * (nu - omega[j]) ** 2
            energy = weighted = 0.0
            for l in range(latents):
                v = (sh[l] - (q[l] - u[j, l]) + lam[l]) / den
                q[l] += v - u[j, l]
                u[j, l] = v
                energy += np.sum(np.abs(v) ** 2)
                weighted += np.sum(np.abs(v) ** 2 * nu)
            new[j] = 0.0 if energy < 1e-10 else weighted / energy
        lam = lam + tau * (sh - q)
        s = from_half(sh)
        change = np.sum(((new - omega) / (omega + 1e-10)) ** 2)
        omega = new
        iterations += 1
        if not (change > tolerance and iterations < max_iterations):
            break
    order = np.argsort(omega, kind="stable")
    latent = np.stack([from_half(u[j]) for j in order])
    return np.einsum("lc,klt->kct", b, latent), latent, b, omega[order] * fs


@pytest.mark.parametrize("max_iterations, tau", [(1, 0.9), (6, 0.9), (12, 0.0)])
def test_vlmd_without_sparsity_equals_the_iterations_written_with_numpy(max_iterations, tau):
    rng = np.random.default_rng(7)
    x = mixture(4, n=257) + 0.2 * rng.standard_normal((4, 257))
    modes, latent, b, centres = numpy_vlmd(x, 100.0, 2, 2, 100.0, 1.0, tau, 1e-3, max_iterations)
    d, dl, loadings = quorvane.vlmd(x, 100.0, 2, num_latents=2, reg_lambda=0.0, tau=tau, max_iterations=max_iterations)
    scale = np.abs(x).max()
    np.testing.assert_allclose(loadings.values, b, rtol=0, atol=1e-9)
    np.testing.assert_allclose(dl.modes, latent, rtol=0, atol=1e-8 * scale)
    np.testing.assert_allclose(d.modes, modes, rtol=0, atol=1e-8 * scale)
    np.testing.assert_allclose(d.centre_frequencies_hz, centres, rtol=1e-8)
