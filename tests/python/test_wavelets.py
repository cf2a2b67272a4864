"""quorvane.modwt_mra against an independent FFT computation of the MODWT
multiresolution analysis with PyWavelets' filters."""
import inspect

import numpy as np
import pytest
import pywt

import quorvane

NAMES = ["haar"] + [f"db{i}" for i in range(1, 11)] + [f"sym{i}" for i in range(2, 11)] + [f"coif{i}" for i in range(1, 6)]


def signal(channels=2, n=1000, fs=100.0):
    t = np.arange(n) / fs
    rng = np.random.default_rng(5)
    return np.vstack([np.sin(2 * np.pi * 3 * t + c) + 0.5 * np.cos(2 * np.pi * 23 * t) + 0.2 * rng.standard_normal(n) + c for c in range(channels)])


def fft_mra(x, name, levels):
    """D1 … DJ and SJ of a periodic MODWT, by transfer functions: D_j = |H_j(f)|² X(f)."""
    g = np.asarray(pywt.Wavelet(name).rec_lo) / np.sqrt(2)
    h = np.array([(-1) ** l * g[len(g) - 1 - l] for l in range(len(g))])
    n = x.shape[-1]
    k = np.arange(n)

    def transfer(filt, shift):
        taps = np.arange(len(filt))
        return (filt[None, :] * np.exp(-2j * np.pi * np.outer(k, taps * shift) / n)).sum(axis=1)

    xf = np.fft.fft(x)
    smooth = np.ones(n, complex)
    details = []
    for j in range(1, levels + 1):
        s = 2 ** (j - 1)
        hj = transfer(h, s) * smooth
        details.append(np.fft.ifft(np.abs(hj) ** 2 * xf).real)
        smooth = smooth * transfer(g, s)
    return details, np.fft.ifft(np.abs(smooth) ** 2 * xf).real


def test_signature_and_docstring():
    assert str(inspect.signature(quorvane.modwt_mra)) == "(signal, sampling_rate, *, wavelet='sym4', levels=None, boundary='periodic', labels=None)"
    assert quorvane.modwt_mra.__doc__ == "MODWT multiresolution analysis of each channel."


def test_default_depths_and_smooth_first():
    x = signal()
    haar = quorvane.modwt_mra(x, 100.0, wavelet="haar")
    sym4 = quorvane.modwt_mra(x, 100.0)
    assert haar.n_modes == 10 and sym4.n_modes == 8
    assert sym4.method == "modwt_mra" and sym4.aligned_across_channels is True
    details, smooth = fft_mra(x, "sym4", 7)
    np.testing.assert_allclose(sym4.modes[0], smooth, atol=1e-10 * np.abs(x).max())
    np.testing.assert_allclose(sym4.modes[-1], details[0], atol=1e-10 * np.abs(x).max())


@pytest.mark.parametrize("name", NAMES)
def test_every_filter_sums_back_and_matches_the_fft_computation(name):
    x = signal(n=700)
    scale = np.abs(x).max()
    for boundary in ("periodic", "reflection"):
        d = quorvane.modwt_mra(x, 100.0, wavelet=name, boundary=boundary)
        np.testing.assert_allclose(d.modes.sum(axis=0), x, rtol=0, atol=1e-10 * scale)
    d = quorvane.modwt_mra(x, 100.0, wavelet=name, levels=4)
    details, smooth = fft_mra(x, name, 4)
    np.testing.assert_allclose(d.modes[0], smooth, rtol=0, atol=1e-10 * scale)
    for i in range(1, 5):
        np.testing.assert_allclose(d.modes[i], details[4 - i], rtol=0, atol=1e-10 * scale)


def test_reflection_analyses_the_mirrored_series():
    x = signal(n=300)
    d = quorvane.modwt_mra(x, 100.0, wavelet="db4", levels=3, boundary="reflection")
    mirrored = np.concatenate([x, x[:, ::-1]], axis=1)
    details, smooth = fft_mra(mirrored, "db4", 3)
    np.testing.assert_allclose(d.modes[0], smooth[:, :300], atol=1e-10 * np.abs(x).max())
    np.testing.assert_allclose(d.modes[3], details[0][:, :300], atol=1e-10 * np.abs(x).max())


def test_messages_and_check_order():
    x = signal(n=100)
    with pytest.raises(ValueError) as e:
        quorvane.modwt_mra(np.full((1, 3), np.nan), 0.0, boundary="Periodic")
    assert e.value.args == ("boundary must be 'periodic' or 'reflection', got \"Periodic\"",)
    # the boundary outranks a signal that is not even a 2-D array
    for bad in (np.zeros(5), "abc", np.zeros((1, 2, 3))):
        with pytest.raises(ValueError) as e:
            quorvane.modwt_mra(bad, 100.0, boundary="Periodic")
        assert e.value.args == ("boundary must be 'periodic' or 'reflection', got \"Periodic\"",)
    with pytest.raises(ValueError) as e:
        quorvane.modwt_mra(x, 100.0, wavelet="Sym4")
    assert e.value.args == ('invalid parameter `wavelet`: unknown "Sym4"; choose one of ' + ", ".join(NAMES),)
    with pytest.raises(ValueError) as e:
        quorvane.modwt_mra(x, 100.0, levels=0)
    assert e.value.args == ("invalid parameter `levels`: must be at least 1",)
    with pytest.raises(ValueError) as e:
        quorvane.modwt_mra(x, 100.0, wavelet="haar", levels=7)
    assert e.value.args == ("invalid parameter `levels`: at most ⌊log₂ n⌋ = 6 for 100 samples",)
    assert quorvane.modwt_mra(x, 100.0, wavelet="haar", levels=6).n_modes == 7
    with pytest.raises((TypeError, OverflowError, ValueError)):
        quorvane.modwt_mra(x, 100.0, levels=-1)
