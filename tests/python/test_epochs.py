"""Events and epochs from Python: building and reading event lists, and epochs cut by pipeline steps."""

import numpy as np
import pytest

import quorvane

RATE = 10.0


# ---------------------------------------------------------------- Events


def test_events_sorted_by_onset_and_stable():
    e = quorvane.Events([2.0, 1.0, 2.0], [0.5, 0.0, 1.5], ["b", "a", "c"])
    assert len(e) == 3
    assert repr(e) == "Events(3 events)"
    np.testing.assert_array_equal(e.onsets_s, [1.0, 2.0, 2.0])
    np.testing.assert_array_equal(e.durations_s, [0.0, 0.5, 1.5])
    assert e.labels == ["a", "b", "c"]
    assert e.onsets_s.dtype == np.float64
    assert e.onsets_s is not e.onsets_s
    e.onsets_s[0] = 99.0  # a new array each time
    assert e.onsets_s[0] == 1.0
    # keywords, tuples and numpy arrays
    k = quorvane.Events(labels=("x",), durations_s=np.array([1]), onsets_s=np.array([0.5], dtype=np.float32))
    assert k.labels == ["x"] and k.onsets_s.tolist() == [0.5]
    empty = quorvane.Events([], [], [])
    assert len(empty) == 0 and repr(empty) == "Events(0 events)" and empty.onsets_s.shape == (0,)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([1, 2], [1, 2], ["a"]), ValueError, "onsets_s, durations_s and labels must have the same length, got 2, 2 and 1"),
        (([0, float("nan")], [1, 1], ["a", "b"]), ValueError, "event 1: onset must be finite, got NaN"),
        (([0], [-1], ["a"]), ValueError, "event 0: duration must be finite and >= 0, got -1"),
        (([0], [0], [""]), ValueError, "event 0: label must not be empty"),
    ],
)
def test_events_refusals(args, error, message):
    with pytest.raises(error) as info:
        quorvane.Events(*args)
    assert info.value.args == (message,)


def test_events_argument_types():
    with pytest.raises(TypeError):
        quorvane.Events("1", [1], ["a"])
    with pytest.raises(TypeError):
        quorvane.Events([1], [1], "a")
    with pytest.raises(TypeError):
        quorvane.Events([1], [1], [2])
    with pytest.raises(TypeError):
        quorvane.Events(["x"], [1], ["a"])
    with pytest.raises(TypeError):
        quorvane.Events([1], [1])
    with pytest.raises(TypeError):
        type("Sub", (quorvane.Events,), {})
    e = quorvane.Events([1], [1], ["a"])
    with pytest.raises(AttributeError):
        e.labels = []
    assert type(e).__module__ == "quorvane" and type(e).__qualname__ == "Events"


def test_events_docs():
    assert quorvane.Events.__text_signature__ == "(onsets_s, durations_s, labels)"
    assert quorvane.read_events_tsv.__text_signature__ == '(path, *, label_column="trial_type")'
    assert quorvane.read_events_tsv.__doc__ == "Reads a BIDS events.tsv file (columns onset, duration and a label column)."
    assert quorvane.Epochs.data.__text_signature__ == "($self, i)"


# ---------------------------------------------------------------- read_events_tsv


def test_read_events_tsv(tmp_path):
    path = tmp_path / "events.tsv"
    path.write_bytes(b"trial_type\tonset\tduration\tcond\r\n\r\nB\t5\t1\tx\r\nA\t1\t.5\ty\r\n\nC\t5\t0\tz\r\n")
    e = quorvane.read_events_tsv(path)
    assert e.labels == ["A", "B", "C"]
    np.testing.assert_array_equal(e.onsets_s, [1, 5, 5])
    np.testing.assert_array_equal(e.durations_s, [0.5, 1, 0])
    assert quorvane.read_events_tsv(str(path), label_column="cond").labels == ["y", "x", "z"]


def test_read_events_tsv_errors(tmp_path):
    with pytest.raises(OSError) as info:
        quorvane.read_events_tsv(tmp_path)
    assert info.value.args == (f"no events file at {tmp_path}",)
    missing = tmp_path / "none.tsv"
    with pytest.raises(OSError) as info:
        quorvane.read_events_tsv(str(missing))
    assert info.value.args == (f"no events file at {missing}",)
    path = tmp_path / "e.tsv"
    path.write_text("onset\tduration\ttrial_type\n1\t1\tA\nn/a\t1\tB\n")
    with pytest.raises(ValueError) as info:
        quorvane.read_events_tsv(path, label_column="kind")
    assert info.value.args == (f'{path} has no "kind" column (columns: onset, duration, trial_type)',)
    with pytest.raises(ValueError) as info:
        quorvane.read_events_tsv(path)
    assert info.value.args == (f"{path} row 2: onset is n/a; such rows cannot be epoched",)
    path.write_text("onset\tduration\ttrial_type\n1\t-1\tA\n")
    with pytest.raises(ValueError) as info:
        quorvane.read_events_tsv(path)
    assert info.value.args == (f"{path}: event 0: duration must be finite and >= 0, got -1",)
    with pytest.raises(TypeError):
        quorvane.read_events_tsv(path, "trial_type")


# ---------------------------------------------------------------- epochs from pipeline steps


def epoch_pipeline(params, data_kind="series"):
    params_toml = ", ".join(f"{k} = {v}" for k, v in params.items())
    return quorvane.Pipeline.from_toml(
        f"""
[pipeline]
name = "ep"
inputs = {{ signal = "{data_kind}", events = "events" }}

[[step]]
id = "cut"
op = "epoch"
input = {{ data = "signal", events = "events" }}
params = {{ {params_toml} }}
"""
    )


def series(channels=3, n=100):
    s = np.arange(n) / RATE
    return np.vstack([np.sin(0.7 * (c + 1) * s) + 10 * c for c in range(channels)])


def test_epochs_of_a_series_with_lag_durations_and_drops():
    x = series()
    events = quorvane.Events([1.0, 3.0, 4.0, 9.5], [2.0, 0.0, 0.5, 1.0], ["A", "B", "A", "A"])
    run = epoch_pipeline({"lag_s": 0.25}).run({"signal": quorvane.Series(x, RATE), "events": events})
    e = run.output("cut")
    assert type(e) is quorvane.Epochs
    assert repr(e) == "Epochs(2 kept, 2 dropped, lag_s=0.25)"
    assert len(e) == 2
    assert e.start_sample.dtype == np.uint64 and e.end_sample.dtype == np.uint64
    # windows [onset + lag, onset + lag + duration], ends rounded up, end exclusive
    np.testing.assert_array_equal(e.start_sample, [13, 43])
    np.testing.assert_array_equal(e.end_sample, [33, 48])
    np.testing.assert_array_equal(e.event_onsets_s, [1.0, 4.0])
    assert e.labels == ["A", "A"]
    np.testing.assert_allclose(e.durations_s, [2.0, 0.5])
    assert e.resolvable is None
    assert e.dropped == [
        {"label": "B", "event_onset_s": 3.0, "reason": "window holds 0 sample(s); at least 2 are needed"},
        {"label": "A", "event_onset_s": 9.5, "reason": "window ends at 10.750 s, after the recording (10.000 s)"},
    ]
    assert list(e.dropped[0]) == ["label", "event_onset_s", "reason"]
    assert e.lag_s == 0.25 and e.min_cycles == 1.0
    np.testing.assert_array_equal(e.data(0), x[:, 13:33])
    np.testing.assert_array_equal(e.data(1), x[:, 43:48])
    d = e.data(1)
    d[:] = 0  # a copy, never a view
    np.testing.assert_array_equal(e.data(1), x[:, 43:48])
    with pytest.raises(IndexError) as info:
        e.data(2)
    assert info.value.args == ("epoch 2 does not exist; there are 2",)
    with pytest.raises(OverflowError):
        e.data(-1)
    with pytest.raises(TypeError):
        e.data(1.0)
    src = e.source
    assert type(src) is quorvane.Series and src is not e.source
    np.testing.assert_array_equal(src.data, x)
    with pytest.raises(TypeError):
        quorvane.Epochs()


def test_epochs_fixed_windows_conditions_and_merge_gaps():
    x = series(1)
    events = quorvane.Events([1.0, 2.5, 4.0, 6.0], [1.0, 1.0, 1.0, 0.5], ["T", "T", "T", "R"])
    fixed = epoch_pipeline({"lag_s": -0.5, "window": "{ tmin_s = -0.2, tmax_s = 0.3 }", "conditions": '["T"]'})
    e = fixed.run({"signal": quorvane.Series(x, RATE), "events": events}).output("cut")
    assert repr(e) == "Epochs(3 kept, 0 dropped, lag_s=-0.5)"
    np.testing.assert_array_equal(e.start_sample, [3, 18, 33])
    np.testing.assert_array_equal(e.end_sample, [8, 23, 38])
    merged = epoch_pipeline({"lag_s": 0, "merge_gap_s": 0.5})
    m = merged.run({"signal": quorvane.Series(x, RATE), "events": events}).output("cut")
    assert m.labels == ["T", "R"]
    np.testing.assert_array_equal(m.start_sample, [10, 60])
    np.testing.assert_array_equal(m.end_sample, [50, 65])
    none = epoch_pipeline({"lag_s": 0, "conditions": "[]"})
    n = none.run({"signal": quorvane.Series(x, RATE), "events": events}).output("cut")
    assert len(n) == 0 and n.dropped == [] and n.start_sample.shape == (0,)


def test_epochs_of_a_decomposition_with_resolvable_modes():
    x = series(2)
    p = quorvane.Pipeline.from_toml(
        """
[pipeline]
name = "ep"
inputs = { signal = "series", events = "events" }

[[step]]
id = "imfs"
op = "emd"
input = "signal"
params = { max_imfs = 2 }

[[step]]
id = "cut"
op = "epoch"
input = { data = "imfs.modes", events = "events" }
params = { lag_s = 0, window = { tmin_s = 0, tmax_s = 1.5 }, min_cycles = 2 }
"""
    )
    run = p.run({"signal": quorvane.Series(x, RATE), "events": quorvane.Events([1.0, 5.0], [0, 0], ["a", "b"])})
    e = run.output("cut")
    modes = run.output("imfs")
    src = e.source
    assert type(src) is quorvane.Decomposition and src.method == ""
    np.testing.assert_array_equal(src.modes, modes.modes)
    np.testing.assert_array_equal(e.data(1), modes.modes[:, :, 50:65])
    # resolvable: centre frequency × duration >= min_cycles
    expected = np.outer(e.durations_s, modes.centre_frequencies_hz) >= 2.0
    np.testing.assert_array_equal(e.resolvable, expected)
    assert e.resolvable.dtype == np.bool_


def test_epoch_step_refuses_bad_settings_when_planned():
    with pytest.raises(ValueError) as info:
        epoch_pipeline({"lag_s": 0, "merge_gap_s": -0.1})
    assert info.value.args == ('step "cut": merge_gap_s must be finite and >= 0, got -0.1',)
    with pytest.raises(ValueError) as info:
        epoch_pipeline({"lag_s": 0, "window": '"Duration"'})
    assert info.value.args == ('step "cut": data did not match any variant of untagged enum WindowParam',)
    with pytest.raises(ValueError) as info:
        epoch_pipeline({"min_cycles": 1})
    assert info.value.args == ('step "cut": missing field `lag_s`',)
