"""The HDF5 export as h5py reads it, for every artifact kind.

A small C++ program (tests/cpp/results/export_fixtures.cpp with
export_sample.hpp) writes a results folder whose one run record has a step
per artifact kind and the export's special cases, then exports it. Element i
(C order) of an array with seed s is s + 0.25 * i, so the expected values are
computed here independently.

The program is looked up in $QUORVANE_EXPORT_FIXTURES, then in the C++ test
build folder build/cpp (the one scripts/test.sh builds).
"""

import json
import subprocess

import numpy as np
import pytest
from cpp_programs import find_cpp_program

h5py = pytest.importorskip("h5py")

PROGRAM = find_cpp_program("QUORVANE_EXPORT_FIXTURES", "results", "export_fixtures")
pytestmark = pytest.mark.skipif(
    PROGRAM is None,
    reason="export_fixtures is not built: build the C++ tests (build/cpp) or set QUORVANE_EXPORT_FIXTURES",
)

NAN, INF = float("nan"), float("inf")
CH = ["ch0", "ch1", "ch2"]


def ramp(shape, seed):
    return seed + 0.25 * np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape)


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    folder = tmp_path_factory.mktemp("export")
    done = subprocess.run([str(PROGRAM), str(folder / "results"), str(folder / "h5")], check=True,
                          capture_output=True, text=True)
    assert done.stdout == f"{folder / 'h5' / 'sub-01.h5'}\n"
    with h5py.File(folder / "h5" / "sub-01.h5", "r") as f:
        yield f, folder / "results"


def texts(dataset):
    return [x.decode() for x in dataset[()]]


def check_members(group, expected):
    """`expected`: member name -> value; arrays compared exactly (NaN equal), texts as lists, scalars as attributes."""
    for name, value in expected.items():
        if name.startswith("@"):
            got = group.attrs[name[1:]]
            if isinstance(value, str):
                assert got == value.encode(), name
            else:
                assert got == value, name
        elif isinstance(value, list) and (not value or isinstance(value[0], str)):
            assert texts(group[name]) == value, name
        else:
            data = group[name]
            assert data.dtype == np.asarray(value).dtype, name
            np.testing.assert_array_equal(data[()], value, err_msg=name)


def test_root_attributes_and_steps(exported):
    f, results = exported
    assert f.attrs["recording"] == b"sub-01" and f.attrs["pipeline"] == b"kinds"
    record = (results / "runs" / "kinds" / "sub-01.json").read_text()
    assert f.attrs["manifest"].decode() == record and len(record) > 65536
    steps = [s["id"] for s in json.loads(record)["steps"]]
    assert sorted(f) == sorted(steps)
    assert list(f["transient"]) == []  # kept nothing


def test_every_kind(exported):
    f, _ = exported
    expected = {
        "series": {"@kind": "series", "data": ramp((3, 16), 1.0), "@sampling_rate_hz": 100.0, "labels": CH},
        "decomposition": {"@kind": "decomposition", "modes": ramp((2, 3, 16), 2.0),
                          "centre_frequencies_hz": np.array([2.0, NAN]),
                          "channel_centre_frequencies_hz": np.array([[1.0, 2.0, 4.0], [NAN] * 3]),
                          "@sampling_rate_hz": 100.0, "labels": CH},
        "time_frequency": {"@kind": "time_frequency", "power": ramp((3, 4, 16), 3.0),
                           "frequencies_hz": np.array([1.0, 2.0, 4.0, 8.0]), "times_s": np.arange(16) / 100.0,
                           "reliable": (np.arange(64).reshape(4, 16) % 3 == 0).astype(np.uint8),
                           "@sampling_rate_hz": 100.0, "labels": CH},
        "events": {"@kind": "events", "onset_s": np.array([0.01, 0.05, 0.1]),
                   "duration_s": np.array([0.0, 0.02, 0.03]), "event_labels": ["stop", "go", "go"]},
        "epochs": {"@kind": "epochs", "start_sample": np.array([4, 7], dtype=np.uint64),
                   "end_sample": np.array([9, 12], dtype=np.uint64), "event_onset_s": np.array([0.05, 0.08]),
                   "epoch_labels": ["go", "go"], "dropped_onset_s": np.array([0.15]), "dropped_labels": ["go"],
                   "dropped_reasons": ["window leaves the recording"], "@lag_s": 0.01, "@min_cycles": 1.5,
                   "@window": "fixed [-0.02, 0.03) s"},
        "instantaneous": {"@kind": "instantaneous", "amplitude": ramp((2, 3, 16), 4.0),
                          "frequency_hz": ramp((2, 3, 16), 5.0), "centre_frequencies_hz": np.array([NAN, INF]),
                          "@sampling_rate_hz": 100.0, "labels": CH},
        "loadings": {"@kind": "loadings", "values": ramp((2, 3), 6.0), "latent_labels": ["l0", "l1"], "labels": CH},
        "functional_connectivity": {"@kind": "functional_connectivity", "values": ramp((2, 2, 3, 3), 7.0),
                                    "@measure": "plv", "centre_frequencies_hz": np.array([0.5, -INF]),
                                    "window_labels": ["go", "stop"], "window_onsets_s": np.array([0.05, 0.01]),
                                    "resolvable": np.array([[1, 0], [0, 1]], dtype=np.uint8), "labels": CH},
        "channels": {"@kind": "channels", "regions": ["", "V1", ""], "hemispheres": ["", "left", "right"],
                     "tag_a": ["", "", "2"], "tag_net": ["", "vis", ""], "tag_z": ["", "", "1"], "labels": CH},
    }
    for step, members in expected.items():
        group = f[step]["value"]
        check_members(group, members)
        datasets = [name for name in members if not name.startswith("@")]
        assert sorted(group) == sorted(datasets + (["source"] if step == "epochs" else [])), step
    source = f["epochs/value/source"]
    check_members(source, expected["series"])
    assert "resolvable" not in f["epochs/value"]


def test_special_cases(exported):
    f, _ = exported
    epochs = f["epochs_of_modes/value"]
    check_members(epochs["source"], {"@kind": "decomposition", "modes": ramp((2, 3, 16), 2.0), "labels": CH})
    check_members(epochs, {"@window": "duration", "@min_cycles": 2.0,
                           "resolvable": np.zeros((2, 2), dtype=np.uint8), "epoch_labels": ["go", "stop"]})
    assert not {"dropped_onset_s", "dropped_labels", "dropped_reasons"} & set(epochs)

    bare = f["bare_map/value"]
    assert sorted(bare) == ["frequencies_hz", "labels", "power", "times_s"]
    assert "sampling_rate_hz" not in bare.attrs
    np.testing.assert_array_equal(bare["times_s"][()], [0.0, 0.5, 1.5, 2.0, 4.0])

    no_events = f["no_events/value"]
    assert no_events["onset_s"].shape == (0,) and no_events["duration_s"].shape == (0,)
    assert no_events["event_labels"].shape == (0,) and no_events["event_labels"].dtype.itemsize == 1

    labels = f["labels/value/labels"]
    assert labels.dtype.itemsize == 6  # bytes of the longest label
    tid = labels.id.get_type()
    assert tid.get_strpad() == h5py.h5t.STR_NULLPAD and tid.get_cset() == h5py.h5t.CSET_UTF8
    assert labels[()].tolist() == [b"a", b"longer", "\u00fc\u65e5".encode()]
    assert f["labels/value"].attrs["sampling_rate_hz"] == 2.5
