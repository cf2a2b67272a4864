"""Epochs of instantaneous attributes and time-frequency maps as pipeline steps, connectivity of epochs, and region
averages of connectivity matrices."""

import numpy as np
import scipy.signal
import pytest

import quorvane

RATE = 50.0
N = 500


def signal(channels=3):
    t = np.arange(N) / RATE
    rng = np.random.default_rng(3)
    rows = [np.sin(2 * np.pi * (2.0 + c) * t + c) + 0.5 * np.sin(2 * np.pi * 9.0 * t) for c in range(channels)]
    return np.vstack(rows) + 0.05 * rng.standard_normal((channels, N))


EVENTS = quorvane.Events([1.0, 4.0, 9.5], [2.0, 1.0, 2.0], ["go", "go", "go"])

STEPS = """
[pipeline]
name = "maps"
inputs = { signal = "series", events = "events" }

[[step]]
id = "imfs"
op = "emd"
input = "signal"
params = { max_imfs = 2 }

[[step]]
id = "attrs"
op = "hilbert"
input = { modes = "imfs.modes" }

[[step]]
id = "hs"
op = "hilbert_spectrum"
input = { attributes = "attrs.attributes" }
params = { f_min = 0.5, f_max = 20, n_bins = 8 }

[[step]]
id = "wavelet"
op = "cwt"
input = "signal"
params = { f_min = 1, f_max = 20, n_bins = 6 }

[[step]]
id = "cut_attrs"
op = "epoch"
input = { data = "attrs.attributes", events = "events" }
params = { lag_s = 0, min_cycles = 2 }

[[step]]
id = "cut_hs"
op = "epoch"
input = { data = "hs.power", events = "events" }
params = { lag_s = 0, window = { tmin_s = -0.5, tmax_s = 0.4 } }

[[step]]
id = "cut_cwt"
op = "epoch"
input = { data = "wavelet.power", events = "events" }
params = { lag_s = 0.2 }
"""


def test_epochs_of_instantaneous_attributes_and_maps():
    run = quorvane.Pipeline.from_toml(STEPS).run({"signal": quorvane.Series(signal(), RATE), "events": EVENTS})
    attrs = run.output("attrs")
    a = run.output("cut_attrs")
    assert type(a.source) is quorvane.Instantaneous
    np.testing.assert_array_equal(a.source.frequency_hz, attrs.frequency_hz)
    np.testing.assert_array_equal(a.start_sample, [50, 200])
    np.testing.assert_array_equal(a.end_sample, [150, 250])
    assert a.dropped == [
        {"label": "go", "event_onset_s": 9.5, "reason": "window ends at 11.500 s, after the recording (10.000 s)"}
    ]
    d = a.data(1)
    assert list(d) == ["amplitude", "frequency_hz"]
    np.testing.assert_array_equal(d["amplitude"], attrs.amplitude[:, :, 200:250])
    np.testing.assert_array_equal(d["frequency_hz"], attrs.frequency_hz[:, :, 200:250])
    expected = np.outer(a.durations_s, attrs.centre_frequencies_hz) >= 2
    np.testing.assert_array_equal(a.resolvable, expected)

    hs = run.output("hs")
    h = run.output("cut_hs")
    assert type(h.source) is quorvane.TimeFrequencyMap and h.source.method == ""
    np.testing.assert_array_equal(h.start_sample, [25, 175, 450])
    np.testing.assert_array_equal(h.data(2), hs.power[:, :, 450:495])
    expected = np.outer(h.durations_s, hs.frequencies_hz) >= 1
    np.testing.assert_array_equal(h.resolvable, expected)

    wavelet = run.output("wavelet")
    c = run.output("cut_cwt")
    np.testing.assert_array_equal(c.data(0), wavelet.power[:, :, 60:160])
    # the cone of influence: resolvable only where the mask holds over the whole epoch
    for i, (start, end) in enumerate(zip(c.start_sample, c.end_sample)):
        cycles = wavelet.frequencies_hz * c.durations_s[i] >= 1
        inside = wavelet.reliable[:, start:end].all(axis=1)
        np.testing.assert_array_equal(c.resolvable[i], cycles & inside)


def test_frame_maps_plan_but_are_refused_when_run():
    p = quorvane.Pipeline.from_toml(
        """
[pipeline]
name = "frames"
inputs = { signal = "series", events = "events" }

[[step]]
id = "frames"
op = "stft"
input = "signal"
params = { window_len = 32, hop = 8 }

[[step]]
id = "cut"
op = "epoch"
input = { data = "frames.power", events = "events" }
params = { lag_s = 0 }
"""
    )
    with pytest.raises(RuntimeError) as info:
        p.run({"signal": quorvane.Series(signal(), RATE), "events": EVENTS})
    assert info.value.args == (
        'step "cut" failed: a time-frequency map can only be epoched when it has one time column per sample '
        "(CWT, Hilbert spectrum), not frames (STFT)",
    )


def test_region_average_refuses_epochs_of_instantaneous_attributes():
    table = quorvane.ChannelTable.from_records([{"name": f"ch{i}", "region": "R"} for i in range(3)])
    p = quorvane.Pipeline.from_toml(
        STEPS.replace('inputs = { signal = "series", events = "events" }',
                      'inputs = { signal = "series", events = "events", atlas = "channels" }')
        + """
[[step]]
id = "mean"
op = "region_average"
input = { data = "cut_attrs", channels = "atlas" }
params = { by = "region" }
"""
    )
    with pytest.raises(RuntimeError) as info:
        p.run({"signal": quorvane.Series(signal(), RATE), "events": EVENTS, "atlas": table})
    assert info.value.args == ('step "mean" failed: averaging instantaneous frequency across channels is not meaningful',)


def epochs_of(data_kind_step, params="lag_s = 0"):
    p = quorvane.Pipeline.from_toml(
        f"""
[pipeline]
name = "ep"
inputs = {{ signal = "series", events = "events" }}

[[step]]
id = "imfs"
op = "emd"
input = "signal"
params = {{ max_imfs = 2 }}

[[step]]
id = "attrs"
op = "hilbert"
input = {{ modes = "imfs.modes" }}

[[step]]
id = "cut"
op = "epoch"
input = {{ data = "{data_kind_step}", events = "events" }}
params = {{ {params} }}
"""
    )
    run = p.run({"signal": quorvane.Series(signal(), RATE), "events": EVENTS})
    return run.output("cut"), run


def test_functional_connectivity_of_epochs():
    e, _ = epochs_of("signal")
    fc = quorvane.functional_connectivity(e)
    assert fc.values.shape == (2, 1, 3, 3)
    assert fc.window_labels == ["go", "go"]
    np.testing.assert_array_equal(fc.window_onsets_s, [1.0, 4.0])
    for w in range(2):
        np.testing.assert_allclose(fc.values[w, 0], np.corrcoef(e.data(w)), atol=1e-12)
    z = quorvane.functional_connectivity(e, fisher_z=True)
    assert z.measure == "pearson_fisher_z"

    d, run = epochs_of("imfs.modes", "lag_s = 0, min_cycles = 3")
    fcd = quorvane.functional_connectivity(d, "plv")
    modes = run.output("imfs")
    assert fcd.values.shape == (2, modes.n_modes, 3, 3)
    np.testing.assert_array_equal(fcd.resolvable, d.resolvable)
    np.testing.assert_array_equal(fcd.centre_frequencies_hz, modes.centre_frequencies_hz)
    # phases come from the mirrored analytic signal of the whole mode, then are cut to each window
    n = modes.modes.shape[-1]
    whole = np.angle(scipy.signal.hilbert(np.concatenate([modes.modes, modes.modes[..., ::-1]], axis=-1))[..., :n])
    for w in range(2):
        cut = whole[..., d.start_sample[w]:d.end_sample[w]]
        ref = np.abs(np.exp(1j * (cut[:, :, None, :] - cut[:, None, :, :])).mean(axis=-1))
        np.testing.assert_allclose(fcd.values[w], ref, rtol=0, atol=1e-12)

    i, _ = epochs_of("attrs.attributes")
    with pytest.raises(ValueError) as info:
        quorvane.functional_connectivity(i)
    assert info.value.args == (
        "invalid parameter `data`: functional connectivity needs epochs of a series or a decomposition",
    )


def test_region_average_of_connectivity_in_fisher_z():
    table = quorvane.ChannelTable.from_records(
        [{"name": "ch0", "region": "A"}, {"name": "ch1", "region": "A"}, {"name": "ch2", "region": "B"},
         {"name": "ch3", "region": "B"}]
    )
    p = quorvane.Pipeline.from_toml(
        """
[pipeline]
name = "fc"
inputs = { signal = "series", events = "events", atlas = "channels" }

[[step]]
id = "cut"
op = "epoch"
input = { data = "signal", events = "events" }
params = { lag_s = 0 }

[[step]]
id = "fc"
op = "functional_connectivity"
input = { data = "cut" }
params = { measure = "pearson" }

[[step]]
id = "blocks"
op = "region_average"
input = { data = "fc.matrices", channels = "atlas" }
params = { by = "region" }
"""
    )
    x = signal(4)
    run = p.run({"signal": quorvane.Series(x, RATE), "events": EVENTS, "atlas": table})
    blocks = run.output("blocks")
    assert type(blocks) is quorvane.FunctionalConnectivity
    assert blocks.measure == "pearson_fisher_z" and blocks.labels == ["A", "B"]
    assert blocks.window_labels == ["go", "go"]
    e = run.output("cut")
    for w in range(2):
        r = np.corrcoef(e.data(w))
        np.fill_diagonal(r, np.nan)
        z = np.arctanh(r)
        groups = [[0, 1], [2, 3]]
        for r in range(2):
            for c in range(2):
                expected = np.nanmean(z[np.ix_(groups[r], groups[c])])
                np.testing.assert_allclose(blocks.values[w, 0, r, c], expected, rtol=1e-12)
