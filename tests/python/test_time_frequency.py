"""quorvane.cwt, stft, spectrum, hilbert and hilbert_spectrum, and the classes
TimeFrequencyMap and Instantaneous, against numpy and scipy.signal."""
import inspect
import math

import numpy as np
import pytest
import scipy.signal

import quorvane

FS = 100.0
RNG = np.random.default_rng(7)
NOISE = RNG.standard_normal((3, 301)).cumsum(axis=1) * 0.1 + RNG.standard_normal((3, 301))


def notes(exc):
    return getattr(exc, "__notes__", [])


@pytest.mark.parametrize(
    "fn, signature, doc",
    [
        (quorvane.cwt, "(signal, sampling_rate, f_min, f_max, n_bins, *, omega0=6.0, rectify=False, labels=None)",
         "Morlet continuous wavelet transform of a channels × samples array.\n"
         "Frequencies are the geometric centres of `n_bins` log-spaced bins over [f_min, f_max]."),
        (quorvane.stft, "(signal, sampling_rate, window_len, hop, *, labels=None)",
         "Short-time Fourier transform with a periodic Hann window. Power is |X|²."),
        (quorvane.spectrum,
         "(signal, sampling_rate, *, segment_s=None, overlap_s=None, window='boxcar', detrend='constant', labels=None)",
         "Power spectral density, one frame per channel: a periodogram, or Welch's method with\n"
         "`segment_s` (docs/pipelines.md, `spectrum`)."),
        (quorvane.hilbert, "(modes, *, padding='mirror')",
         "Instantaneous amplitude and frequency of every mode (docs/time-frequency.md)."),
        (quorvane.hilbert_spectrum, "(attributes, f_min, f_max, n_bins, *, scale='linear', weight='power')",
         "Hilbert spectrum: power (or amplitude) binned by instantaneous frequency, summed over modes."),
    ],
)
def test_signatures_and_docs(fn, signature, doc):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


# ---------------------------------------------------------------- STFT

def test_stft_equals_rfft_of_periodic_hann_frames():
    for n, hop in [(64, 16), (33, 10), (2, 1)]:
        m = quorvane.stft(NOISE, FS, n, hop, labels=["a", "b", "c"])
        frames = (NOISE.shape[1] - n) // hop + 1
        w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)
        idx = np.arange(frames)[:, None] * hop + np.arange(n)[None, :]
        ref = np.abs(np.fft.rfft(NOISE[:, idx] * w, axis=-1)) ** 2  # channels × frames × bins
        ref = np.transpose(ref, (0, 2, 1))
        assert m.power.shape == ref.shape
        np.testing.assert_allclose(m.power, ref, rtol=0, atol=1e-12 * ref.max())
        np.testing.assert_allclose(m.frequencies_hz, np.arange(n // 2 + 1) * FS / n, rtol=1e-15)
        np.testing.assert_allclose(m.times_s, np.arange(frames) * hop / FS + n / (2 * FS), rtol=1e-15)
        assert m.sampling_rate is None and m.reliable is None
        assert m.method == "stft" and m.labels == ["a", "b", "c"]


def test_stft_errors():
    with pytest.raises(ValueError, match=r"^invalid parameter `window_len`: must be at least 2$"):
        quorvane.stft(NOISE, FS, 1, 1)
    with pytest.raises(ValueError, match=r"^invalid parameter `hop`: must be at least 1$"):
        quorvane.stft(NOISE, FS, 8, 0)
    with pytest.raises(ValueError, match=r"^signal too short: stft needs at least 400 samples, got 301$"):
        quorvane.stft(NOISE, FS, 400, 1)
    with pytest.raises(OverflowError) as e:
        quorvane.stft(NOISE, FS, -4, 1)
    assert "while processing 'window_len'" in notes(e.value)
    with pytest.raises(ValueError, match="sampling rate must be finite and positive, got 0"):
        quorvane.stft(NOISE, 0.0, 1, 0)
    # a million frames of half a million bins would take 4 TB
    with pytest.raises(MemoryError):
        quorvane.stft(np.zeros((1, 2000000)), FS, 1000000, 1)


# ---------------------------------------------------------------- spectrum

@pytest.mark.parametrize("window", ["boxcar", "hann"])
@pytest.mark.parametrize("detrend", ["none", "constant", "linear"])
@pytest.mark.parametrize("segment_s, overlap_s", [(0.64, None), (0.5, 0.1), (0.33, 0.0)])
def test_welch_equals_scipy(window, detrend, segment_s, overlap_s):
    x = NOISE + 3.0 + np.linspace(0, 2, NOISE.shape[1])  # offset and trend make detrending matter
    m = quorvane.spectrum(x, FS, segment_s=segment_s, overlap_s=overlap_s, window=window, detrend=detrend)
    nperseg = int(math.floor(segment_s * FS + 0.5))
    noverlap = nperseg // 2 if overlap_s is None else int(math.floor(overlap_s * FS + 0.5))
    f, ref = scipy.signal.welch(x, FS, window=window, nperseg=nperseg, noverlap=noverlap,
                                detrend=False if detrend == "none" else detrend, scaling="density", average="mean")
    np.testing.assert_allclose(m.frequencies_hz, f, rtol=1e-14, atol=0)
    assert m.power.shape == (3, len(f), 1)
    for c in range(3):
        total = ref[c].sum()
        assert np.max(np.abs(m.power[c, :, 0] - ref[c])) <= 1e-12 * total
    segments = (x.shape[1] - nperseg) // (nperseg - noverlap) + 1
    assert m.times_s[0] == pytest.approx(((segments - 1) * (nperseg - noverlap) + nperseg) / (2 * FS), rel=1e-15)
    assert m.sampling_rate is None and m.method == "spectrum"


@pytest.mark.parametrize("n", [300, 301])
def test_periodogram_equals_scipy(n):
    x = NOISE[:, :n] + 1.5
    m = quorvane.spectrum(x, FS)
    f, ref = scipy.signal.periodogram(x, FS, window="boxcar", detrend="constant")
    np.testing.assert_allclose(m.frequencies_hz, f, rtol=1e-14)
    for c in range(3):
        assert np.max(np.abs(m.power[c, :, 0] - ref[c])) <= 1e-12 * ref[c].sum()
    assert m.times_s[0] == n / (2 * FS)


def test_spectrum_seconds_to_samples_and_errors():
    x = NOISE[:, :200]
    assert quorvane.spectrum(x, 100.0, segment_s=0.025).power.shape[1] == 2  # 2.5 → 3 samples
    assert quorvane.spectrum(x, 100.0, segment_s=0.5).power.shape[1] == 26  # 50 samples
    with pytest.raises(ValueError, match=r"^invalid parameter `segment_len`: must be at least 2 samples$"):
        quorvane.spectrum(x, 100.0, segment_s=-1.0)
    with pytest.raises(ValueError, match=r"^signal too short: spectrum needs at least 300 samples, got 200$"):
        quorvane.spectrum(x, 100.0, segment_s=3.0)
    with pytest.raises(ValueError, match=r"^invalid parameter `overlap`: must be shorter than a segment$"):
        quorvane.spectrum(x, 100.0, segment_s=0.5, overlap_s=0.5)
    # a negative overlap counts as none
    a = quorvane.spectrum(x, 100.0, segment_s=0.5, overlap_s=-1.0)
    b = quorvane.spectrum(x, 100.0, segment_s=0.5, overlap_s=0.0)
    np.testing.assert_array_equal(a.power, b.power)
    # check order: signal, then window, then detrend
    with pytest.raises(ValueError, match=r"^window must be 'boxcar' or 'hann', got \"Hann\"$"):
        quorvane.spectrum(x, 100.0, window="Hann", detrend="LINEAR")
    with pytest.raises(ValueError, match=r"^detrend must be 'none', 'constant' or 'linear', got \"LINEAR\"$"):
        quorvane.spectrum(x, 100.0, detrend="LINEAR")
    with pytest.raises(ValueError, match="non-finite value"):
        quorvane.spectrum(np.full((1, 10), np.nan), 100.0, window="Hann")


# ---------------------------------------------------------------- CWT

def morlet_reference(x, fs, freqs, omega0, rectify):
    """The frequency-domain Morlet power and cone of influence, written out in numpy."""
    channels, t = x.shape
    dt = 1.0 / fs
    n = 1 << (t - 1).bit_length()
    kappa = 4 * np.pi / (omega0 + np.sqrt(omega0 ** 2 + 2))
    k = np.arange(n)
    w = 2 * np.pi * np.where(k < n // 2, k, k - n) / (n * dt)
    spectrum = np.fft.fft(x, n=n, axis=1)
    power = np.empty((channels, len(freqs), t))
    mask = np.empty((len(freqs), t), dtype=bool)
    edge = np.minimum(np.arange(t), t - 1 - np.arange(t)) + 0.5
    for m, f in enumerate(freqs):
        s = 1.0 / (f * kappa)
        wavelet = np.sqrt(2 * np.pi * s / dt) * np.pi ** -0.25 * np.exp(-0.5 * (w * s - omega0) ** 2)
        y = np.fft.ifft(spectrum * wavelet, axis=1)[:, :t]
        p = y.real ** 2 + y.imag ** 2
        power[:, m] = p / s if rectify else p
        mask[m] = edge * dt * kappa / np.sqrt(2) >= 1.0 / f
    return power, mask


@pytest.mark.parametrize("t, omega0, rectify", [(301, 6.0, False), (256, 5.0, True), (5, 8.0, False)])
def test_cwt_equals_numpy_transcription(t, omega0, rectify):
    x = NOISE[:, :t]
    m = quorvane.cwt(x, FS, 2.0, 50.0, 9, omega0=omega0, rectify=rectify)
    edges = 2.0 * (50.0 / 2.0) ** (np.arange(10) / 9)
    np.testing.assert_allclose(m.frequencies_hz, np.sqrt(edges[:-1] * edges[1:]), rtol=1e-13)
    power, mask = morlet_reference(x, FS, m.frequencies_hz, omega0, rectify)
    for c in range(3):
        assert np.max(np.abs(m.power[c] - power[c])) <= 1e-12 * power[c].max()
    np.testing.assert_array_equal(m.reliable, mask)
    assert m.reliable.dtype == np.bool_
    assert m.sampling_rate == FS
    np.testing.assert_allclose(m.times_s, np.arange(t) / FS, rtol=1e-15)
    assert m.method == "cwt"


@pytest.mark.parametrize("channels, t, rectify", [(4, 1200, False), (2, 1200, True), (1, 70000, False)])
def test_cwt_equals_numpy_transcription_at_working_sizes(channels, t, rectify):
    # 40 bins from 1 to 40 Hz at 100 Hz, as in common use; 70000 samples
    # (a transform length of 2^17) is long enough that the wavelet spectra are
    # not kept across channels.
    rng = np.random.default_rng(11)
    time = np.arange(t) / FS
    x = np.vstack([np.sin(2 * np.pi * (3 + 7 * c) * time) + rng.standard_normal(t) for c in range(channels)])
    x[0, : t // 3] += 50.0  # a step: strong power far from the wavelets' centres
    m = quorvane.cwt(x, FS, 1.0, 40.0, 40, rectify=rectify)
    power, mask = morlet_reference(x, FS, m.frequencies_hz, 6.0, rectify)
    for c in range(channels):
        assert np.max(np.abs(m.power[c] - power[c])) <= 1e-12 * power[c].max()
    np.testing.assert_array_equal(m.reliable, mask)


def test_cwt_checks():
    with pytest.raises(ValueError, match=r"^invalid parameter `frequency range`: need finite f_min < f_max and "
                                         r"f_min > 0, got \[0, 10\]$"):
        quorvane.cwt(NOISE, FS, 0, 10, 4)
    with pytest.raises(ValueError, match=r"^invalid parameter `n_bins`: must be at least 1$"):
        quorvane.cwt(NOISE, FS, 0, 10, 0)
    with pytest.raises(ValueError, match=r"^invalid parameter `omega0`: must be finite and >= 5"):
        quorvane.cwt(NOISE, FS, 1, 10, 4, omega0=4.9)
    quorvane.cwt(NOISE[:, :20], FS, 1, 10, 2, omega0=5)
    # frequencies outside (0, fs/2] are refused before any work, naming the centre
    with pytest.raises(ValueError, match=r"^invalid parameter `frequencies`: 12.5 Hz is outside \(0, 10\] Hz$"):
        quorvane.cwt(np.zeros((2, 64)), 20.0, 6.25, 25, 1)
    with pytest.raises(TypeError) as e:
        quorvane.cwt(NOISE, FS, 1, 10, 4, rectify=1)
    assert "while processing 'rectify'" in notes(e.value)
    # a grid that cannot be held is refused as a parameter, before it is built
    with pytest.raises(ValueError, match=r"^invalid parameter `n_bins`: 1099511627776 bins do not fit in memory$"):
        quorvane.cwt(NOISE, FS, 1, 10, 2 ** 40)


# ---------------------------------------------------------------- Hilbert

def decomposition(modes, fs=FS):
    modes = np.asarray(modes, dtype=float)
    return quorvane.Decomposition(modes, [float(k + 1) for k in range(modes.shape[0])], fs)


def frequency_reference(z, fs):
    d = np.angle(z[..., 1:] * np.conj(z[..., :-1]))
    j = np.clip(np.arange(z.shape[-1]), 1, z.shape[-1] - 2)
    return (d[..., j - 1] + d[..., j]) * fs / (2 * np.pi) * 0.5


@pytest.mark.parametrize("n", [300, 301])
def test_hilbert_equals_scipy(n):
    modes = NOISE[:2, :n].reshape(2, 1, n).repeat(2, axis=1) * [[[1.0], [0.5]]]
    d = decomposition(modes)
    plain = quorvane.hilbert(d, padding="none")
    z = scipy.signal.hilbert(modes, axis=-1)
    np.testing.assert_allclose(plain.amplitude, np.abs(z), rtol=0, atol=1e-12 * np.abs(z).max())
    np.testing.assert_allclose(plain.frequency_hz, frequency_reference(z, FS), rtol=0, atol=1e-9 * FS)
    mirrored = quorvane.hilbert(d)
    zm = scipy.signal.hilbert(np.concatenate([modes, modes[..., ::-1]], axis=-1), axis=-1)[..., :n]
    np.testing.assert_allclose(mirrored.amplitude, np.abs(zm), rtol=0, atol=1e-12 * np.abs(zm).max())
    np.testing.assert_allclose(mirrored.frequency_hz, frequency_reference(zm, FS), rtol=0, atol=1e-9 * FS)
    assert mirrored.labels == d.labels and mirrored.sampling_rate == FS
    np.testing.assert_array_equal(mirrored.centre_frequencies_hz, d.centre_frequencies_hz)


def test_hilbert_hard_values_match_numpy():
    # Silent, huge (squares and products overflow), tiny (products underflow),
    # single-impulse and alternating (increments at ±π, where either sign is
    # right) channels, odd and even lengths: the amplitude is numpy's hypot
    # of scipy's analytic signal (never overflowing), the frequency the
    # increment formula on it, NaN where its products overflow.
    for n in (33, 64):
        x = NOISE[0, :n]
        modes = np.stack([np.zeros(n), 1e300 * x, 1e-300 * x, np.eye(n)[5], (-1.0) ** np.arange(n)])[None]
        a = quorvane.hilbert(decomposition(modes))
        z = scipy.signal.hilbert(np.concatenate([modes, modes[..., ::-1]], axis=-1), axis=-1)[..., :n]
        amplitude = np.hypot(z.real, z.imag)
        assert np.isfinite(a.amplitude).all()
        peak = np.maximum(amplitude.max(axis=-1, keepdims=True), np.finfo(float).tiny)
        np.testing.assert_array_less(np.abs(a.amplitude - amplitude) / peak, 1e-12)
        assert (a.amplitude[0, 0] == 0).all()
        # the increment formula itself (numpy's complex product recovers
        # infinities where the formula's products give inf − inf = NaN)
        re, im = z.real, z.imag
        with np.errstate(over="ignore", invalid="ignore"):
            d = np.arctan2(re[..., :-1] * im[..., 1:] - im[..., :-1] * re[..., 1:],
                           re[..., :-1] * re[..., 1:] + im[..., :-1] * im[..., 1:])
        j = np.clip(np.arange(n), 1, n - 2)
        f, want = a.frequency_hz[0], ((d[..., j - 1] + d[..., j]) * FS / (2 * np.pi) * 0.5)[0]
        np.testing.assert_array_equal(np.isnan(f), np.isnan(want))
        assert np.isnan(f[1]).all()
        # the tiny channel's products underflow to signed zeros: increments
        # of 0 or ±π, as in the formula (the impulse's phase away from it is
        # that of rounding noise, so only its amplitude is compared)
        np.testing.assert_allclose(f[[0, 2]], want[[0, 2]], rtol=0, atol=1e-9 * FS)


def test_whole_period_cosine_has_amplitude_one_and_its_frequency():
    n, k = 200, 13
    t = np.arange(n)
    d = decomposition(2.5 * np.cos(2 * np.pi * k * t / n)[None, None, :])
    a = quorvane.hilbert(d, padding="none")
    np.testing.assert_allclose(a.amplitude, 2.5, rtol=1e-12)
    np.testing.assert_allclose(a.frequency_hz, k * FS / n, rtol=1e-9)


def test_hilbert_checks_and_class():
    d = decomposition(NOISE[None, :2, :50])
    with pytest.raises(TypeError) as e:
        quorvane.hilbert(quorvane.Series(NOISE, FS))
    assert "while processing 'modes'" in notes(e.value)
    with pytest.raises(ValueError, match=r"^padding must be 'mirror' or 'none', got \"Mirror\"$"):
        quorvane.hilbert(d, padding="Mirror")
    a = quorvane.hilbert(d)
    assert repr(a) == "Instantaneous(channels=2, sampling_rate=100)"
    assert type(a).__module__ == "quorvane" and type(a).__qualname__ == "Instantaneous"
    assert type(a).__doc__ == "Instantaneous amplitude and frequency of modes, each mode × channel × sample."
    assert a.amplitude is a.amplitude and a.labels is not a.labels
    with pytest.raises(AttributeError):
        a.labels = ["x", "y"]
    with pytest.raises(TypeError):
        quorvane.Instantaneous()


def test_hilbert_spectrum_bins_the_attributes():
    d = decomposition(np.stack([NOISE[:2, :120], 0.3 * NOISE[1:, :120]]))
    a = quorvane.hilbert(d)
    for scale, weight in [("linear", "power"), ("log", "amplitude")]:
        m = quorvane.hilbert_spectrum(a, 1.0, 40.0, 7, scale=scale, weight=weight)
        if scale == "linear":
            edges = 1.0 + np.arange(8) / 7 * 39.0
            centres = (edges[:-1] + edges[1:]) / 2
        else:
            edges = 1.0 * 40.0 ** (np.arange(8) / 7)
            centres = np.sqrt(edges[:-1] * edges[1:])
        np.testing.assert_allclose(m.frequencies_hz, centres, rtol=1e-13)
        ref = np.zeros((2, 7, 120))
        value = a.amplitude ** 2 if weight == "power" else a.amplitude
        for k in range(2):
            for c in range(2):
                b = np.searchsorted(edges, a.frequency_hz[k, c], side="right") - 1
                ok = (a.frequency_hz[k, c] >= edges[0]) & (a.frequency_hz[k, c] < edges[-1])
                np.add.at(ref[c], (b[ok], np.arange(120)[ok]), value[k, c][ok])
        np.testing.assert_allclose(m.power, ref, rtol=1e-12, atol=1e-300)
        assert m.sampling_rate == FS and m.method == "hilbert_spectrum" and m.reliable is None


def test_hilbert_spectrum_checks():
    a = quorvane.hilbert(decomposition(NOISE[None, :2, :50]))
    with pytest.raises(TypeError) as e:
        quorvane.hilbert_spectrum(decomposition(NOISE[None, :2, :50]), 1, 10, 3)
    assert "while processing 'attributes'" in notes(e.value)
    with pytest.raises(ValueError, match=r"^scale must be 'linear' or 'log', got \"LOG\"$"):
        quorvane.hilbert_spectrum(a, 1, 10, 0, scale="LOG", weight="x")
    with pytest.raises(ValueError, match=r"^weight must be 'power' or 'amplitude', got \"Power\"$"):
        quorvane.hilbert_spectrum(a, 1, 10, 0, weight="Power")
    with pytest.raises(ValueError, match=r"^invalid parameter `n_bins`: must be at least 1$"):
        quorvane.hilbert_spectrum(a, 1, 10, 0)
    with pytest.raises(ValueError, match=r"^invalid parameter `frequency range`: need finite f_min < f_max and "
                                         r"f_min > 0, got \[0, 10\]$"):
        quorvane.hilbert_spectrum(a, 0, 10, 3, scale="log")
    quorvane.hilbert_spectrum(a, 0, 10, 3)  # a linear grid may start at 0
    with pytest.raises(ValueError, match=r"^invalid parameter `n_bins`: 1099511627776 bins do not fit in memory$"):
        quorvane.hilbert_spectrum(a, 0, 10, 2 ** 40)
    # arrays reshaped in place are refused when read back
    b = quorvane.hilbert(decomposition(NOISE[None, :2, :50]))
    b.amplitude.shape = (2, 50)
    with pytest.raises(TypeError):
        quorvane.hilbert_spectrum(b, 0, 10, 3)
    c = quorvane.hilbert(decomposition(NOISE[None, :2, :50]))
    c.frequency_hz.shape = (2, 1, 50)
    with pytest.raises(ValueError, match=r"^inconsistent result shape: amplitude \(1, 2, 50\) and frequency "
                                         r"\(2, 1, 50\) differ$"):
        quorvane.hilbert_spectrum(c, 0, 10, 3)


def test_time_frequency_map_class():
    m = quorvane.stft(NOISE, FS, 16, 8)
    assert repr(m) == 'TimeFrequencyMap(method="stft", channels=3)'
    cls = type(m)
    assert cls is quorvane.TimeFrequencyMap
    assert cls.__module__ == "quorvane" and cls.__doc__ == "Time-frequency power of a signal."
    assert cls.power.__doc__ == "Power as channel × frequency × time."
    assert cls.sampling_rate.__doc__.startswith("Samples per second when there is one time column per sample")
    # The power array is stored once and handed over without a copy: it is
    # writeable, not a view of another array, and keeps its values alive on
    # its own after the map is gone.
    power = m.power
    assert power is m.power and power.flags.writeable and power.flags.c_contiguous
    assert not isinstance(power.base, np.ndarray)
    expected = power.copy()
    del m
    np.testing.assert_array_equal(power, expected)
    m = quorvane.stft(NOISE, FS, 16, 8)
    with pytest.raises(TypeError):
        quorvane.TimeFrequencyMap()
    with pytest.raises(TypeError):
        class Sub(quorvane.TimeFrequencyMap):  # noqa: F841
            pass
    with pytest.raises(AttributeError):
        m.method = "x"
    assert quorvane.cwt(NOISE, FS, 1, 10, 3).reliable.shape == (3, 301)


def test_pipeline_steps_equal_the_functions():
    steps = [
        {"id": "imfs", "op": "emd", "input": "signal", "params": {"max_imfs": 2}},
        {"id": "attr", "op": "hilbert", "input": "imfs.modes"},
        {"id": "hs", "op": "hilbert_spectrum", "input": "attr", "params": {"f_min": 1, "f_max": 40, "n_bins": 8}},
        {"id": "cwt", "op": "cwt", "input": "signal", "params": {"f_min": 2, "f_max": 40, "n_bins": 6}},
        {"id": "stft", "op": "stft", "input": "signal", "params": {"window_len": 32, "hop": 8}},
        {"id": "psd", "op": "spectrum", "input": "signal", "params": {"segment_s": 0.64, "window": "hann"}},
        {"id": "fc", "op": "functional_connectivity", "input": "imfs", "params": {"measure": "plv"}},
    ]
    p = quorvane.Pipeline.from_dict({"pipeline": {"name": "tf", "inputs": ["signal"]}, "step": steps})
    run = p.run({"signal": NOISE}, FS)
    d = quorvane.emd(NOISE, FS, max_imfs=2)
    attr = run.output("attr")
    assert isinstance(attr, quorvane.Instantaneous)
    np.testing.assert_array_equal(attr.amplitude, quorvane.hilbert(d).amplitude)
    expected = {
        "hs": quorvane.hilbert_spectrum(quorvane.hilbert(d), 1, 40, 8),
        "cwt": quorvane.cwt(NOISE, FS, 2, 40, 6),
        "stft": quorvane.stft(NOISE, FS, 32, 8),
        "psd": quorvane.spectrum(NOISE, FS, segment_s=0.64, window="hann"),
    }
    for step, direct in expected.items():
        got = run.output(step)
        assert isinstance(got, quorvane.TimeFrequencyMap) and got.method == step.replace("hs", "hilbert_spectrum").replace("psd", "spectrum")
        np.testing.assert_array_equal(got.power, direct.power)
        assert got.sampling_rate == direct.sampling_rate
    fc = run.output("fc")
    assert isinstance(fc, quorvane.FunctionalConnectivity)
    np.testing.assert_array_equal(fc.values, quorvane.functional_connectivity(d, "plv").values)
