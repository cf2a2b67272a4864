"""quorvane.Series and quorvane.Decomposition: construction, attributes, reprs."""
import math

import numpy as np
import pytest

import quorvane


def test_series_from_array_without_labels():
    data = np.arange(3000, dtype=float).reshape(3, 1000)
    s = quorvane.Series(data, 250.0)
    assert s.labels == ["ch0", "ch1", "ch2"]
    assert s.data is not data
    np.testing.assert_array_equal(s.data, data)
    assert repr(s) == "Series(channels=3, sampling_rate=250)"
    assert repr(quorvane.Series(data, 1000.5)) == "Series(channels=3, sampling_rate=1000.5)"
    assert s.sampling_rate == 250.0


def test_series_attributes_stored_and_built():
    s = quorvane.Series([[1, 2, 3], [4, 5, 6]], 10.0, labels=["a", "b"])
    assert s.data is s.data
    assert s.data.dtype == np.float64
    assert s.labels == s.labels and s.labels is not s.labels
    with pytest.raises(AttributeError):
        s.labels = ["x", "y"]
    with pytest.raises(AttributeError):
        s.other = 1


@pytest.mark.parametrize(
    "data, rate, labels, message",
    [
        (np.zeros((0, 100)), 1.0, None, "series needs at least one channel"),
        (np.zeros((3, 1)), 1.0, None, "series needs at least 2 samples, got 1"),
        (np.zeros((3, 1)), 0.0, None, "sampling rate must be finite and positive, got 0"),
        (np.zeros((3, 4)), float("nan"), None, "sampling rate must be finite and positive, got NaN"),
        (np.zeros((3, 4)), 1.0, ["a", "b"], "expected 3 channel labels, got 2"),
        (np.zeros((2, 4)), 1.0, ["a", "a"], 'duplicate channel label "a"'),
        (np.array([[0.0, 1.0, np.nan]]), 1.0, None, "non-finite value at channel 0, sample 2"),
    ],
)
def test_series_errors(data, rate, labels, message):
    with pytest.raises(ValueError) as info:
        quorvane.Series(data, rate, labels)
    assert info.value.args == (message,)


def test_text_argument_of_a_type_whose_name_runs_python_code():
    # Naming the wrong type in the TypeError must not run Python code while
    # an exception is already pending (that surfaced as SystemError).
    class Meta(type):
        @property
        def __name__(cls):
            return "Odd"

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(TypeError) as info:
        quorvane.Series(np.zeros((2, 4)), 1.0, labels=[Odd(), "b"])
    assert "Odd" in str(info.value)
    assert info.value.__notes__ == ["while processing 'labels'"]


def test_series_subnormal_rate_passes_and_classes_are_final():
    quorvane.Series(np.zeros((1, 3)), 5e-324)
    assert quorvane.Series.__module__ == "quorvane"
    assert quorvane.Series.__qualname__ == "Series"
    with pytest.raises(TypeError):

        class Derived(quorvane.Series):  # noqa: F841
            pass


def test_decomposition_constructor_and_repr():
    modes = np.random.default_rng(1).normal(size=(3, 2, 50))
    d = quorvane.Decomposition(modes, [1.0, 2.0, 3.0], 100.0)
    assert repr(d) == 'Decomposition(method="external", modes=3, channels=2)'
    assert d.aligned_across_channels is True
    assert d.channel_centre_frequencies_hz is None
    assert d.n_modes == 3 and d.labels == ["ch0", "ch1"] and d.method == "external"
    assert d.modes is d.modes and d.modes is not modes
    np.testing.assert_array_equal(d.centre_frequencies_hz, [1.0, 2.0, 3.0])
    named = quorvane.Decomposition(modes, (1, 2, 3), 100.0, ["x", "y"], "mine")
    assert repr(named) == 'Decomposition(method="mine", modes=3, channels=2)'
    assert quorvane.Decomposition.modes.__doc__ == "Modes as mode × channel × sample, sorted by centre frequency."


def test_decomposition_per_channel_frequencies():
    modes = np.zeros((2, 3, 10))
    ccf = np.array([[5.0, np.nan, 7.0], [1.0, 2.0, 4.0]])
    d = quorvane.Decomposition(modes, None, 10.0, channel_centre_frequencies_hz=ccf)
    assert d.aligned_across_channels is False
    np.testing.assert_array_equal(d.centre_frequencies_hz, [6.0, 2.0])
    np.testing.assert_array_equal(d.channel_centre_frequencies_hz, ccf)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(centre_frequencies_hz=None), "give exactly one of centre_frequencies_hz or channel_centre_frequencies_hz"),
        (
            dict(centre_frequencies_hz=[1.0, 2.0], channel_centre_frequencies_hz=np.zeros((2, 3))),
            "give exactly one of centre_frequencies_hz or channel_centre_frequencies_hz",
        ),
        (dict(centre_frequencies_hz=None, sampling_rate=0.0), "sampling rate must be finite and positive, got 0"),
        (dict(centre_frequencies_hz=[1.0]), "inconsistent result shape: 2 modes but 1 centre frequencies"),
        (
            dict(centre_frequencies_hz=None, channel_centre_frequencies_hz=np.zeros((2, 2))),
            "inconsistent result shape: 2 modes and 3 channels, but channel centre frequencies are (2, 2)",
        ),
    ],
)
def test_decomposition_errors(kwargs, message):
    args = dict(modes=np.zeros((2, 3, 10)), sampling_rate=10.0)
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        quorvane.Decomposition(**args)
    assert info.value.args == (message,)


def test_decomposition_wrong_dimensions_is_a_conversion_error():
    with pytest.raises(TypeError) as info:
        quorvane.Decomposition(np.zeros((2, 3)), [1.0, 2.0], 1.0)
    assert "while processing 'modes'" in getattr(info.value, "__notes__", [])


def test_decomposition_from_a_function_has_per_channel_frequencies():
    t = np.arange(500) / 100.0
    x = np.vstack([np.sin(2 * math.pi * 10 * t), np.sin(2 * math.pi * 3 * t) + 0.5 * np.sin(2 * math.pi * 20 * t)])
    d = quorvane.emd(x, 100.0)
    assert d.channel_centre_frequencies_hz.shape == (d.n_modes, 2)
    assert d.modes.flags.writeable and d.modes.flags.owndata


def test_class_signatures_and_docstrings():
    import inspect

    assert str(inspect.signature(quorvane.Series)) == "(data, sampling_rate, labels=None)"
    assert quorvane.Series.__doc__ == "Signals laid out as channels × samples."
    assert str(inspect.signature(quorvane.Decomposition)) == (
        "(modes, centre_frequencies_hz, sampling_rate, labels=None, method='external', *, "
        "channel_centre_frequencies_hz=None)"
    )
    assert quorvane.Decomposition.__doc__ == "Result of a mode decomposition."
    assert quorvane.Decomposition.aligned_across_channels.__doc__ == (
        "True when mode k means the same oscillation in every channel."
    )
