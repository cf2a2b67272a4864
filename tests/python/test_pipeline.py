"""Pipelines from Python: building, running in memory, caching and reading outputs."""

import inspect
import json
import os

import numpy as np
import pytest

import quorvane

EMD_THEN_RECONSTRUCT = """
[pipeline]
name = "demo"
inputs = ["signal"]

[[step]]
id = "recon"
op = "reconstruct"
input = { modes = "imfs.modes" }
params = { modes = [0, 2] }

[[step]]
id = "imfs"
op = "emd"
input = "signal"
params = { max_imfs = 2 }
"""

RATE = 200.0


def two_tones(channels=2, n=1000):
    t = np.arange(n) / RATE
    rows = [np.sin(2 * np.pi * 4.0 * t + c) + 0.4 * np.sin(2 * np.pi * 35.0 * t) for c in range(channels)]
    return np.vstack(rows)


def spec(steps, inputs=("signal",), name="p"):
    return {"pipeline": {"name": name, "inputs": list(inputs)}, "step": steps}


# ---------------------------------------------------------------- building


def test_pipeline_attributes_and_execution_order():
    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    assert p.name == "demo"
    assert p.inputs == ["signal"]
    # "recon" comes first in the text but consumes the output of "imfs"
    assert p.steps == ["imfs", "recon"]
    assert p.steps is not p.steps


def test_from_dict_matches_from_toml():
    d = {
        "pipeline": {"name": "demo", "inputs": ["signal"]},
        "step": [
            {"id": "recon", "op": "reconstruct", "input": {"modes": "imfs.modes"}, "params": {"modes": [0, 2]}},
            {"id": "imfs", "op": "emd", "input": "signal", "params": {"max_imfs": 2}},
        ],
    }
    a = quorvane.Pipeline.from_dict(d)
    b = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    assert (a.name, a.inputs, a.steps) == (b.name, b.inputs, b.steps)


def test_from_file_reads_toml_whatever_the_extension(tmp_path):
    good = tmp_path / "p.toml"
    good.write_text(EMD_THEN_RECONSTRUCT, encoding="utf-8")
    assert quorvane.Pipeline.from_file(good).steps == ["imfs", "recon"]
    assert quorvane.Pipeline.from_file(str(good)).name == "demo"
    as_json = tmp_path / "x.json"
    as_json.write_text(json.dumps(spec([{"id": "imfs", "op": "emd", "input": "signal"}])), encoding="utf-8")
    with pytest.raises(ValueError) as e:
        quorvane.Pipeline.from_file(as_json)
    assert str(e.value).startswith("cannot read pipeline spec: ")
    with pytest.raises(FileNotFoundError):
        quorvane.Pipeline.from_file(tmp_path / "missing.toml")
    bad = tmp_path / "bad.toml"
    bad.write_bytes(b"\xff\xfe")
    with pytest.raises(OSError):
        quorvane.Pipeline.from_file(bad)


def test_from_file_takes_the_file_system_bytes_of_the_path(tmp_path):
    good = tmp_path / "p.toml"
    good.write_text(EMD_THEN_RECONSTRUCT, encoding="utf-8")
    # An embedded NUL must not cut the path short and open "p.toml".
    with pytest.raises(ValueError, match="null"):
        quorvane.Pipeline.from_file(str(good) + "\0.other")
    # Bytes paths and names that are not UTF-8 (surrogate-escaped) are paths too.
    assert quorvane.Pipeline.from_file(bytes(good)).name == "demo"
    odd = tmp_path / os.fsdecode(b"\xff.toml")
    odd.write_text(EMD_THEN_RECONSTRUCT, encoding="utf-8")
    assert quorvane.Pipeline.from_file(odd).name == "demo"
    assert quorvane.Pipeline.from_file(str(odd)).name == "demo"


@pytest.mark.parametrize(
    "call",
    [
        lambda: quorvane.Pipeline(),
        lambda: quorvane.Pipeline.from_toml(b"[pipeline]"),
        lambda: quorvane.Pipeline.from_dict([("pipeline", {})]),
        lambda: quorvane.Pipeline.from_file(3),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_from_dict_passes_json_errors_through():
    with pytest.raises(TypeError, match="not JSON serializable"):
        quorvane.Pipeline.from_dict({"pipeline": {"name": object()}})


@pytest.mark.parametrize(
    "steps, message",
    [
        ([{"id": "a", "op": "nope", "input": "signal"}], 'step "a": unknown operation "nope"'),
        (
            [{"id": "imfs", "op": "emd", "input": "signal", "params": {"seed": 1}}],
            'step "imfs": `trials` and `seed` only apply to eemd and ceemdan',
        ),
        (
            [{"id": "imfs", "op": "emd", "input": "signal", "params": {"stop": "Rilling"}}],
            'step "imfs": unknown variant `Rilling`, expected one of `rilling`, `s_number`, `fixed`',
        ),
        (
            [{"id": "imfs", "op": "memd", "input": "signal", "params": {"num_directions": 5}}],
            'step "imfs": invalid parameter `num_directions`: must be at least 6',
        ),
        (
            [{"id": "imfs", "op": "eemd", "input": "signal", "params": {"sd": 0.1}}],
            'step "imfs": only the chosen stop\'s settings apply: sd, sd2 and tol for rilling, count for '
            "s_number, siftings for fixed",
        ),
        (
            [
                {"id": "imfs", "op": "emd", "input": "signal"},
                {"id": "recon", "op": "reconstruct", "input": "imfs"},
            ],
            'step "recon": missing field `modes`',
        ),
        (
            [
                {"id": "imfs", "op": "emd", "input": "signal"},
                {"id": "recon", "op": "reconstruct", "input": "imfs", "params": {"modes": [-1]}},
            ],
            'step "recon": invalid value: integer `-1`, expected u64',
        ),
    ],
)
def test_planning_errors(steps, message):
    with pytest.raises(ValueError) as e:
        quorvane.Pipeline.from_dict(spec(steps))
    assert e.value.args == (message,)


def test_unknown_top_level_key_is_refused():
    d = spec([{"id": "imfs", "op": "emd", "input": "signal"}])
    d["extra"] = 1
    with pytest.raises(ValueError, match="^cannot read pipeline spec: "):
        quorvane.Pipeline.from_dict(d)


# ---------------------------------------------------------------- running


def test_run_matches_direct_emd_and_reruns_from_the_cache():
    x = two_tones()
    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    store = quorvane.MemoryStore()
    assert len(store) == 0
    run = p.run({"signal": x}, sampling_rate=RATE, store=store)
    assert run.outputs == ["imfs.modes", "recon.signal"]
    assert run.cached == {"imfs": False, "recon": False}
    stored = len(store)
    assert stored == 3  # the input and the two kept outputs

    again = p.run({"signal": x}, RATE, store=store)
    assert again.cached == {"imfs": True, "recon": True}
    assert len(store) == stored

    direct = quorvane.emd(x, RATE, max_imfs=2)
    recon = run.output("recon")
    assert isinstance(recon, quorvane.Series)
    assert recon.labels == ["ch0", "ch1"]
    assert recon.sampling_rate == RATE
    np.testing.assert_array_equal(recon.data, direct.modes[0] + direct.modes[2])
    np.testing.assert_array_equal(again.output("recon.signal").data, recon.data)

    modes = run.output("imfs")
    assert isinstance(modes, quorvane.Decomposition)
    assert modes.method == "emd"
    np.testing.assert_array_equal(modes.modes, direct.modes)


def test_every_mode_gives_back_the_input():
    x = two_tones(channels=3)
    # two IMFs and the residual: the mode count is known in advance
    assert quorvane.emd(x, RATE, max_imfs=2).n_modes == 3
    p = quorvane.Pipeline.from_dict(
        spec(
            [
                {"id": "imfs", "op": "emd", "input": "signal", "params": {"max_imfs": 2}},
                {"id": "recon", "op": "reconstruct", "input": "imfs", "params": {"modes": [2, 0, 1]}},
            ]
        )
    )
    recon = p.run({"signal": x}, sampling_rate=RATE).output("recon")
    np.testing.assert_allclose(recon.data, x, rtol=0, atol=1e-10)


def test_equal_canonical_parameters_share_the_step_key():
    x = two_tones()
    store = quorvane.MemoryStore()
    steps = lambda sd: [{"id": "imfs", "op": "emd", "input": "signal", "params": {"sd": sd, "max_imfs": 1}}]
    first = quorvane.Pipeline.from_dict(spec(steps(1))).run({"signal": x}, RATE, store=store)
    second = quorvane.Pipeline.from_dict(spec(steps(1.0))).run({"signal": x}, RATE, store=store)
    assert first.cached == {"imfs": False}
    assert second.cached == {"imfs": True}
    assert first.manifest["steps"][0]["params"] == {"stop": "rilling", "sd": 1.0, "sd2": 0.5, "tol": 0.05, "max_imfs": 1}


def test_manifest_and_series_inputs():
    x = two_tones()
    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    series = quorvane.Series(x, RATE, labels=["left", "right"])
    run = p.run({"signal": series})
    m = run.manifest
    assert list(m) == ["pipeline", "quorvane_version", "inputs", "steps"]
    assert m["pipeline"] == "demo"
    assert m["quorvane_version"] == "0.2.0"
    assert [s["id"] for s in m["steps"]] == ["imfs", "recon"]
    assert m["steps"][0]["params"] == {"stop": "rilling", "sd": 0.05, "sd2": 0.5, "tol": 0.05, "max_imfs": 2}
    assert m["steps"][1]["params"] == {"modes": [0, 2]}
    assert run.output("recon").labels == ["left", "right"]


def test_plain_array_labels():
    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    run = p.run({"signal": two_tones().tolist()}, RATE, labels={"signal": ["a", "b"]})
    assert run.output("recon").labels == ["a", "b"]


def test_each_run_without_a_store_gets_its_own():
    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    x = two_tones()
    assert p.run({"signal": x}, RATE).cached == {"imfs": False, "recon": False}
    assert p.run({"signal": x}, RATE).cached == {"imfs": False, "recon": False}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"inputs": {"x": [[1.0, 2.0]]}}, 'input "x" is a plain array; pass sampling_rate or wrap it in quorvane.Series'),
        (
            {"inputs": {"signal": "series"}, "labels": {"signal": ["a"]}},
            'input "signal" is a Series and already has labels',
        ),
        (
            {"inputs": {"signal": "array"}, "sampling_rate": RATE, "labels": {"b": ["x"], "a": ["y"]}},
            'labels given for unknown input "a"',
        ),
        ({"inputs": {}, "sampling_rate": RATE}, 'pipeline input "signal" was not provided'),
        (
            {"inputs": {"signal": "array", "other": "array"}, "sampling_rate": RATE},
            '"other" is not a declared pipeline input',
        ),
        ({"inputs": {"signal": "array"}, "sampling_rate": 0.0}, "sampling rate must be finite and positive, got 0"),
        (
            {"inputs": {"signal": "array"}, "sampling_rate": RATE, "labels": {"signal": ["a"]}},
            "expected 2 channel labels, got 1",
        ),
    ],
)
def test_input_errors(kwargs, message):
    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    values = {"series": quorvane.Series(two_tones(), RATE), "array": two_tones()}
    kwargs = dict(kwargs)
    kwargs["inputs"] = {k: values.get(v, v) if isinstance(v, str) else v for k, v in kwargs["inputs"].items()}
    with pytest.raises(ValueError) as e:
        p.run(**kwargs)
    assert e.value.args == (message,)


def test_run_argument_types():
    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    x = two_tones()
    with pytest.raises(TypeError):
        p.run([("signal", x)], RATE)
    with pytest.raises(TypeError):
        p.run({"signal": x}, RATE, store={})
    with pytest.raises(TypeError):
        p.run({1: x}, RATE)
    with pytest.raises(TypeError):
        p.run({"signal": np.zeros(10)}, RATE)  # a signal is 2-D
    with pytest.raises(TypeError):
        p.run({"signal": x}, RATE, {"signal": ["a", "b"]})  # labels are keyword-only


@pytest.mark.parametrize(
    "steps, channels, message",
    [
        (
            [
                {"id": "imfs", "op": "emd", "input": "signal"},
                {"id": "recon", "op": "reconstruct", "input": "imfs", "params": {"modes": []}},
            ],
            2,
            'step "recon" failed: invalid parameter `modes`: choose at least one mode',
        ),
        (
            [
                {"id": "imfs", "op": "emd", "input": "signal", "params": {"max_imfs": 2}},
                {"id": "recon", "op": "reconstruct", "input": "imfs", "params": {"modes": [9, 9]}},
            ],
            2,
            'step "recon" failed: invalid parameter `modes`: mode 9 does not exist; there are 3 modes',
        ),
        (
            [
                {"id": "imfs", "op": "emd", "input": "signal"},
                {"id": "recon", "op": "reconstruct", "input": "imfs", "params": {"modes": [1, 1]}},
            ],
            2,
            'step "recon" failed: invalid parameter `modes`: mode 1 is listed twice',
        ),
        (
            [{"id": "imfs", "op": "memd", "input": "signal"}],
            2,
            'step "imfs" failed: invalid parameter `signal`: MEMD needs at least 3 channels; use emd for fewer',
        ),
    ],
)
def test_step_failures_are_runtime_errors(steps, channels, message):
    p = quorvane.Pipeline.from_dict(spec(steps))
    with pytest.raises(RuntimeError) as e:
        p.run({"signal": two_tones(channels)}, RATE)
    assert e.value.args == (message,)


def test_output_lookup_errors():
    p = quorvane.Pipeline.from_dict(
        spec(
            [
                {"id": "imfs", "op": "emd", "input": "signal", "keep": False, "params": {"max_imfs": 1}},
                {"id": "recon", "op": "reconstruct", "input": "imfs", "params": {"modes": [0]}},
            ]
        )
    )
    run = p.run({"signal": two_tones()}, RATE)
    assert run.cached == {"imfs": False, "recon": False}
    with pytest.raises(KeyError) as e:
        run.output("nothing")
    assert e.value.args == ('no output "nothing"; outputs are ["imfs.modes", "recon.signal"]',)
    with pytest.raises(ValueError) as e:
        run.output("imfs.modes")
    assert e.value.args == ('step "imfs" has keep = false, so its output "imfs.modes" was not stored',)
    assert isinstance(run.output("recon"), quorvane.Series)
    with pytest.raises(TypeError):
        run.output(1)


# ---------------------------------------------------------------- classes


@pytest.mark.parametrize("cls", [quorvane.Pipeline, quorvane.MemoryStore, quorvane.PipelineRun])
def test_classes_present_as_the_package(cls):
    assert cls.__module__ == "quorvane"
    assert "." not in cls.__qualname__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_docstrings_and_signatures():
    P = quorvane.Pipeline
    assert P.__doc__ == "A checked pipeline of named steps."
    assert str(inspect.signature(P.from_toml)) == "(text)"
    assert str(inspect.signature(P.from_file)) == "(path)"
    assert str(inspect.signature(P.from_dict)) == "(spec)"
    assert P.from_dict.__doc__ == 'Same layout as the TOML file: {"pipeline": {...}, "step": [{...}, ...]}.'
    assert P.run.__text_signature__ == "($self, inputs, sampling_rate=None, *, labels=None, store=None)"
    assert P.steps.__doc__ == "Step ids in the order they run."
    assert quorvane.MemoryStore.__doc__ == "Keeps step results in memory so reruns skip unchanged steps."
    assert str(inspect.signature(quorvane.MemoryStore)) == "()"
    R = quorvane.PipelineRun
    assert R.__doc__ == "Outcome of one pipeline run."
    assert R.output.__text_signature__ == "($self, reference)"
    assert R.outputs.__doc__ == "Output names, as `step.output`."
    assert R.cached.__doc__ == "Which steps were reused from the store instead of computed."
    assert R.manifest.__doc__ == "Provenance record: operations, parameters, data keys and timings."
    with pytest.raises(TypeError):
        quorvane.PipelineRun()
    with pytest.raises(TypeError):
        quorvane.MemoryStore(1)


def test_attributes_are_read_only():
    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    with pytest.raises(AttributeError):
        p.name = "other"
    with pytest.raises(AttributeError):
        p.anything = 1


def test_registration_order():
    names = quorvane._core.__all__
    assert names.index("MemoryStore") + 1 == names.index("Pipeline") == names.index("PipelineRun") - 1
    assert names.index("Decomposition") < names.index("MemoryStore")


def test_inputs_changed_during_conversion_are_refused():
    class Sneaky:
        """An array-like whose conversion adds an entry to the inputs."""

        def __init__(self, inputs):
            self.inputs = inputs

        def __array__(self, dtype=None, copy=None):
            self.inputs["late"] = 1
            return two_tones()

    p = quorvane.Pipeline.from_toml(EMD_THEN_RECONSTRUCT)
    inputs = {}
    inputs["signal"] = Sneaky(inputs)
    with pytest.raises(RuntimeError, match="changed while its values were converted"):
        p.run(inputs, RATE)
