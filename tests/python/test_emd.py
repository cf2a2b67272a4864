"""quorvane.emd, eemd, ceemdan and memd from Python."""
import hashlib
import inspect
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvane

FS = 250.0


def tones(channels=2, n=1000):
    t = np.arange(n) / FS
    return np.vstack(
        [np.sin(2 * math.pi * 40 * t + 0.3 * c) + 2 * np.sin(2 * math.pi * 5 * t + 0.7 * c) for c in range(channels)]
    )


def notes(exc):
    return getattr(exc, "__notes__", [])


@pytest.mark.parametrize(
    "fn, signature",
    [
        (quorvane.emd, '(signal, sampling_rate, *, stop=\'rilling\', thresholds=None, count=2, siftings=10, max_imfs=None, labels=None)'),
        (quorvane.eemd, "(signal, sampling_rate, *, trials=100, noise_sd=0.2, seed=0, stop='fixed', thresholds=None, count=2, siftings=10, max_imfs=None, labels=None)"),
        (quorvane.ceemdan, "(signal, sampling_rate, *, trials=100, epsilon=0.2, seed=0, stop='rilling', thresholds=None, count=2, siftings=10, max_imfs=None, labels=None)"),
        (quorvane.memd, "(signal, sampling_rate, *, num_directions=64, stop='rilling', thresholds=None, count=2, siftings=10, max_imfs=None, labels=None)"),
    ],
)
def test_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature


def test_emd_two_tones_and_reconstruction():
    x = tones()
    d = quorvane.emd(x, FS)
    assert d.method == "emd" and d.aligned_across_channels is False
    np.testing.assert_allclose(d.modes.sum(axis=0), x, rtol=0, atol=1e-10 * np.abs(x).max())
    assert abs(d.centre_frequencies_hz[-1] - 40.0) < 4.0
    assert abs(d.centre_frequencies_hz[-2] - 5.0) < 1.0


def test_ceemdan_reconstruction_and_names():
    x = tones(n=600)
    d = quorvane.ceemdan(x, FS, trials=10, seed=3)
    assert d.method == "ceemdan" and d.aligned_across_channels is False
    np.testing.assert_allclose(d.modes.sum(axis=0), x, rtol=0, atol=1e-10 * np.abs(x).max())


def test_memd_is_aligned():
    x = tones(channels=3, n=500)
    d = quorvane.memd(x, FS, num_directions=16)
    assert d.method == "memd" and d.aligned_across_channels is True
    np.testing.assert_allclose(d.modes.sum(axis=0), x, rtol=0, atol=1e-10 * np.abs(x).max())


def test_eemd_defaults_reproducible_and_seeded():
    x = tones(n=300)
    a = quorvane.eemd(x, FS, trials=12)
    b = quorvane.eemd(x, FS, trials=12)
    assert a.method == "eemd"
    np.testing.assert_array_equal(a.modes, b.modes)
    c = quorvane.eemd(x, FS, trials=12, seed=1)
    assert a.modes.shape != c.modes.shape or not np.array_equal(a.modes, c.modes)
    d = quorvane.ceemdan(x, FS, trials=6, seed=2**64 - 1)
    e = quorvane.ceemdan(x, FS, trials=6, seed=2**64 - 1)
    np.testing.assert_array_equal(d.modes, e.modes)


def test_eemd_with_no_options_uses_fixed_ten_siftings_and_one_hundred_trials():
    x = tones(channels=1, n=200)
    default = quorvane.eemd(x, FS)
    explicit = quorvane.eemd(x, FS, trials=100, noise_sd=0.2, seed=0, stop="fixed", siftings=10)
    np.testing.assert_array_equal(default.modes, explicit.modes)
    assert default.n_modes <= 7 + 1  # at most floor(log2 200) - 1 IMFs


def test_array_likes_are_converted():
    ints = [[0, 3, -1, 4, -2, 5, 0, 2], [1, -1, 2, -2, 3, -3, 4, -4]]
    expected = quorvane.emd(np.array(ints, dtype=float), 10.0)
    for signal in (ints, np.array(ints, dtype=np.int32), np.array(ints, dtype=np.float32), np.array(ints) > 0):
        d = quorvane.emd(signal, 10.0)
        if signal is ints or getattr(signal, "dtype", None) != bool:
            np.testing.assert_array_equal(d.modes, expected.modes)
        assert d.modes.dtype == np.float64


def test_input_array_is_copied():
    x = tones(channels=1, n=200)
    d = quorvane.emd(x, FS)
    before = d.modes.copy()
    x[:] = 0
    np.testing.assert_array_equal(d.modes, before)


@pytest.mark.parametrize(
    "kwargs, name, exc",
    [
        (dict(signal=np.zeros(10)), "signal", TypeError),
        (dict(signal=np.zeros((1, 2, 3))), "signal", TypeError),
        (dict(signal="abc"), "signal", None),
        (dict(sampling_rate="fast"), "sampling_rate", TypeError),
        (dict(stop=3), "stop", TypeError),
        (dict(thresholds=[0.05, 0.5, 0.05]), "thresholds", TypeError),
        (dict(thresholds=(0.05, 0.5)), "thresholds", TypeError),
        (dict(thresholds=(0.05, "x", 0.05)), "thresholds", TypeError),
        (dict(count=-1), "count", OverflowError),
        (dict(siftings=2.5), "siftings", TypeError),
        (dict(max_imfs=-1), "max_imfs", OverflowError),
        (dict(labels="ab"), "labels", TypeError),
    ],
)
def test_argument_conversion_errors_name_the_argument(kwargs, name, exc):
    args = dict(signal=tones(n=50), sampling_rate=FS)
    args.update(kwargs)
    with pytest.raises(Exception) as info:
        quorvane.emd(**args)
    if exc is not None:
        assert isinstance(info.value, exc)
    assert f"while processing '{name}'" in notes(info.value)


@pytest.mark.parametrize(
    "fn, kwargs, name",
    [
        (quorvane.eemd, dict(trials=-1), "trials"),
        (quorvane.eemd, dict(seed=2**64), "seed"),
        (quorvane.eemd, dict(seed=-1), "seed"),
        (quorvane.eemd, dict(noise_sd="x"), "noise_sd"),
        (quorvane.ceemdan, dict(epsilon=None), "epsilon"),
        (quorvane.ceemdan, dict(trials=1.0), "trials"),
        (quorvane.memd, dict(num_directions=-6), "num_directions"),
    ],
)
def test_ensemble_and_memd_conversion_errors(fn, kwargs, name):
    with pytest.raises((TypeError, OverflowError)) as info:
        fn(tones(channels=3, n=50), FS, **kwargs)
    assert f"while processing '{name}'" in notes(info.value)


# Counts are unsigned: a negative one, or one beyond 64 bits, is the
# interpreter's OverflowError (as docs/emd.md says), never a ValueError, and
# fails before anything runs, whatever the stop rule reads.
COUNTS = {
    quorvane.emd: ("max_imfs", "siftings", "count"),
    quorvane.memd: ("max_imfs", "siftings", "count", "num_directions"),
    quorvane.eemd: ("max_imfs", "siftings", "count", "trials", "seed"),
    quorvane.ceemdan: ("max_imfs", "siftings", "count", "trials", "seed"),
}


@pytest.mark.parametrize("value", [-1, -(2**70), 2**64, 2**100])
@pytest.mark.parametrize(
    "fn, name", [(fn, name) for fn, names in COUNTS.items() for name in names], ids=lambda v: getattr(v, "__name__", v)
)
def test_counts_out_of_the_unsigned_range_raise_overflow_error(fn, name, value):
    with pytest.raises(OverflowError) as info:
        fn(tones(channels=3, n=50), FS, **{name: value})
    assert f"while processing '{name}'" in notes(info.value)


STOP_MESSAGE = "stop must be 'rilling', 's_number' or 'fixed', got {}"


@pytest.mark.parametrize(
    "fn, kwargs, message",
    [
        (quorvane.emd, dict(stop="Rilling"), STOP_MESSAGE.format('"Rilling"')),
        (quorvane.emd, dict(stop="s-number"), STOP_MESSAGE.format('"s-number"')),
        (quorvane.emd, dict(stop='a"b'), STOP_MESSAGE.format('"a\\"b"')),
        (quorvane.emd, dict(stop="s_number", count=0), "invalid parameter `stop`: the count must be at least 1"),
        (quorvane.emd, dict(stop="fixed", siftings=0), "invalid parameter `stop`: the count must be at least 1"),
        (quorvane.emd, dict(thresholds=(0.05, 0.0, 0.05)), "invalid parameter `stop`: rilling thresholds must be finite and positive"),
        (quorvane.emd, dict(thresholds=(0.05, 0.5, float("nan"))), "invalid parameter `stop`: rilling thresholds must be finite and positive"),
        (quorvane.emd, dict(max_imfs=0), "invalid parameter `max_imfs`: must be at least 1"),
        (quorvane.emd, dict(stop="fixed", siftings=0, max_imfs=0), "invalid parameter `stop`: the count must be at least 1"),
        (quorvane.eemd, dict(trials=0, noise_sd=0.0), "invalid parameter `trials`: must be at least 1"),
        (quorvane.eemd, dict(max_imfs=0, trials=0), "invalid parameter `max_imfs`: must be at least 1"),
        (quorvane.eemd, dict(noise_sd=float("inf")), "invalid parameter `noise_sd`: must be finite and positive"),
        (quorvane.eemd, dict(noise_sd=-0.1), "invalid parameter `noise_sd`: must be finite and positive"),
        (quorvane.ceemdan, dict(epsilon=0.0), "invalid parameter `epsilon`: must be finite and positive"),
        (quorvane.ceemdan, dict(trials=0), "invalid parameter `trials`: must be at least 1"),
        (quorvane.memd, dict(num_directions=5), "invalid parameter `num_directions`: must be at least 6"),
    ],
)
def test_value_errors_in_order(fn, kwargs, message):
    with pytest.raises(ValueError) as info:
        fn(tones(channels=3, n=60), FS, **kwargs)
    assert info.value.args == (message,)


def test_series_error_outranks_stop_text():
    with pytest.raises(ValueError) as info:
        quorvane.emd(np.zeros((1, 1)), FS, stop="nope")
    assert info.value.args == ("series needs at least 2 samples, got 1",)
    with pytest.raises(ValueError) as info:
        quorvane.emd(np.zeros((1, 1)), 0.0, stop="nope")
    assert info.value.args == ("sampling rate must be finite and positive, got 0",)
    with pytest.raises(ValueError) as info:
        quorvane.emd(np.zeros((2, 5)), FS, labels=["a"], stop="nope")
    assert info.value.args == ("expected 2 channel labels, got 1",)
    with pytest.raises(ValueError) as info:
        quorvane.emd(np.zeros((2, 5)), FS, stop="nope", max_imfs=0)
    assert info.value.args == (STOP_MESSAGE.format('"nope"'),)


def test_options_of_other_rules_are_ignored():
    x = tones(n=200)
    base = quorvane.emd(x, FS, stop="fixed")
    same = quorvane.emd(x, FS, stop="fixed", thresholds=(1.0, 2.0, 3.0), count=0)
    np.testing.assert_array_equal(base.modes, same.modes)
    quorvane.emd(x, FS, stop="rilling", count=0, siftings=0)


def test_default_thresholds():
    x = tones(channels=3, n=400)
    np.testing.assert_array_equal(
        quorvane.emd(x, FS).modes, quorvane.emd(x, FS, thresholds=(0.05, 0.5, 0.05)).modes
    )
    np.testing.assert_array_equal(
        quorvane.memd(x, FS, num_directions=8).modes,
        quorvane.memd(x, FS, num_directions=8, thresholds=(0.075, 0.75, 0.075)).modes,
    )


def test_memd_needs_three_channels():
    with pytest.raises(ValueError) as info:
        quorvane.memd(tones(channels=2, n=100), FS)
    assert info.value.args == ("invalid parameter `signal`: MEMD needs at least 3 channels; use emd for fewer",)


def test_labels_reach_the_result():
    d = quorvane.emd(tones(n=100), FS, labels=["left", "right"])
    assert d.labels == ["left", "right"]
    assert d.sampling_rate == FS


@pytest.mark.parametrize(
    "call",
    [
        lambda x: quorvane.eemd(x, FS, trials=2**50),
        lambda x: quorvane.ceemdan(x, FS, trials=2**50),
        lambda x: quorvane.memd(np.vstack([x, x + 1, x - 1]), FS, num_directions=2**62),
    ],
)
def test_requests_too_large_for_memory_raise(call):
    with pytest.raises(MemoryError):
        call(tones(channels=1, n=1000))


def test_huge_max_imfs_is_only_a_cap():
    x = tones(channels=1, n=300)
    np.testing.assert_array_equal(quorvane.emd(x, FS, max_imfs=2**63).modes, quorvane.emd(x, FS).modes)


def test_lock_is_released_during_the_work():
    import threading

    x = tones(channels=4, n=2000)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    th = threading.Thread(target=ticker)
    th.start()
    try:
        before = len(ticks)
        quorvane.ceemdan(x, FS, trials=60)
        during = len(ticks) - before
    finally:
        stop.set()
        th.join()
    # Holding the lock for the whole call would leave the other thread no turn.
    assert during >= 2


# Signals whose residue becomes an offset carrying rounding wiggles: it keeps
# enough extrema and stays far above the residue threshold, so without a stop
# on IMFs of rounding size each further IMF is rounding noise again, without
# end. They run in a child process so that a hang fails the test.
ROUNDING_RESIDUES = """
import sys
import numpy as np
import quorvane
noise = 1.0 + 1e-11 * np.random.default_rng(1).standard_normal((1, 500))
tone = (100 + np.sin(2 * np.pi * np.arange(1200) / 25))[None, :]
noise0 = 1.0 + 1e-11 * np.random.default_rng(0).standard_normal((1, 500))
offsets = np.array([[1.0], [2.0], [3.0]]) + 1e-11 * np.random.default_rng(2).standard_normal((3, 400))
runs = {
    "emd_noise": (noise, quorvane.emd(noise, 10.0)),
    "emd_tone": (tone, quorvane.emd(tone, 1.0)),
    "emd_tone_500": (tone, quorvane.emd(tone, 1.0, max_imfs=500)),
    "ceemdan": (noise0, quorvane.ceemdan(noise0, 10.0, seed=0)),
    "memd": (offsets, quorvane.memd(offsets, 10.0)),
    "eemd": (noise, quorvane.eemd(noise, 10.0, trials=20)),
}
arrays = {}
for name, (x, d) in runs.items():
    arrays[name + ".x"] = x
    arrays[name + ".modes"] = d.modes
np.savez(sys.argv[1], **arrays)
"""


def test_residues_of_offset_and_rounding_wiggles_end_the_extraction(tmp_path):
    out = tmp_path / "modes.npz"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    # Each call takes a fraction of a second; the bound only catches a hang.
    subprocess.run([sys.executable, "-c", ROUNDING_RESIDUES, str(out)], check=True, timeout=60, env=env)
    got = np.load(out)
    eps = np.finfo(float).eps
    for name in ("emd_noise", "emd_tone", "emd_tone_500", "ceemdan", "memd"):
        x, modes = got[name + ".x"], got[name + ".modes"]
        level = 100 * eps * np.abs(x).max(axis=1) * (1 + 1e-9)
        sizes = np.abs(modes).max(axis=2)  # modes x channels
        # Mode 1 is the last IMF extracted: rounding noise in every channel,
        # and no IMF before it is.
        assert 3 <= modes.shape[0] <= 30, name
        assert np.all(sizes[1] <= level), name
        assert np.all(np.any(sizes[2:] > level, axis=1)), name
        np.testing.assert_allclose(modes.sum(axis=0), x, rtol=0, atol=4 * eps * np.abs(x).max())
    # The tone is the fastest IMF and the offset the residue; a limit of 500
    # IMFs changes nothing.
    modes = got["emd_tone.modes"]
    assert modes.shape[0] == 3
    np.testing.assert_allclose(modes[2, 0], np.sin(2 * np.pi * np.arange(1200) / 25), rtol=0, atol=1e-12)
    np.testing.assert_allclose(modes[0, 0], 100.0, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(got["emd_tone_500.modes"], modes)
    # EEMD stays within its cap of floor(log2 500) - 1 IMFs.
    assert got["eemd.modes"].shape[0] <= 8 + 1


def test_tones_far_below_a_large_offset_are_still_extracted():
    # 1e-11 of the offset, far above its rounding: the tones are the first two
    # IMFs, with the very bits this call gave before extraction could stop on
    # an IMF of rounding noise (the SHA-256 of the modes' bytes).
    t = np.arange(1200.0)
    fast = 0.5e-5 * np.sin(2 * np.pi * t / 13 + 1)
    slow = 1e-5 * np.sin(2 * np.pi * t / 50 + 0.3)
    d = quorvane.emd((1e6 + slow + fast)[None, :], 1.0, max_imfs=3)
    modes = np.asarray(d.modes)
    assert modes.shape == (4, 1, 1200)
    inner = slice(100, -100)
    assert np.corrcoef(modes[3, 0, inner], fast[inner])[0, 1] > 0.999
    assert np.corrcoef(modes[2, 0, inner], slow[inner])[0, 1] > 0.999
    assert hashlib.sha256(modes.tobytes()).hexdigest() == (
        "8498eb457e2ad35786f37e8c2d2108f212fb03efd6ee9fbe6934c7f353ef132b"
    )
