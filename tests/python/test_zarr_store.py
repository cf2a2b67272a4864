"""The artifact store as the standard Zarr tools see it.

A small C++ program (tests/cpp/store-zarr/zarr_fixtures.cpp) writes one
artifact of every kind into a folder; zarr-python then opens the store and
reads every array. Element i (C order) of an array with seed s is
s + 0.25 * i, so the expected values are computed here independently.

The program is looked up in $QUORVANE_ZARR_FIXTURES, then in the C++ test
build folder build/cpp (the one scripts/test.sh builds).
"""

import json
import pathlib
import subprocess

import numpy as np
import pytest
from cpp_programs import find_cpp_program

zarr = pytest.importorskip("zarr", minversion="3")



PROGRAM = find_cpp_program("QUORVANE_ZARR_FIXTURES", "store-zarr", "zarr_fixtures")
pytestmark = pytest.mark.skipif(
    PROGRAM is None,
    reason="zarr_fixtures is not built: build the C++ tests (build/cpp) or set QUORVANE_ZARR_FIXTURES",
)


def ramp(shape, seed):
    return seed + 0.25 * np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape)


def chunks_for(shape):
    """First axis cut to at most 4 MiB per chunk; every other axis whole (1 if empty)."""
    rest = [s if s > 0 else 1 for s in shape[1:]]
    step = 8 * int(np.prod(rest)) if rest else 8
    first = min(4194304 // step, max(shape[0], 1)) if step <= 4194304 else 1
    return (first, *rest)


# name -> [(array path inside the group, expected values, dimension names)]
EXPECTED = {
    "series": [("data", ramp((3, 16), 1.0), ("channel", "time"))],
    "decomposition": [
        ("modes", ramp((2, 3, 16), 2.0), ("mode", "channel", "time")),
        ("channel_centre_frequencies_hz", np.array([[1.0, 2.0, 4.0], [np.nan] * 3]), ("mode", "channel")),
    ],
    "time_frequency": [
        ("power", ramp((3, 4, 16), 3.0), ("channel", "frequency", "time")),
        ("reliable", (np.arange(64).reshape(4, 16) % 3 == 0).astype(np.float64), ("frequency", "time")),
    ],
    "events": [],
    "epochs": [("source/data", ramp((3, 16), 1.0), ("channel", "time"))],
    "instantaneous": [
        ("amplitude", ramp((2, 3, 16), 4.0), ("mode", "channel", "time")),
        ("frequency_hz", ramp((2, 3, 16), 5.0), ("mode", "channel", "time")),
    ],
    "loadings": [("values", ramp((2, 3), 6.0), ("latent", "channel"))],
    "functional_connectivity": [
        ("values", ramp((2, 2, 3, 3), 7.0), ("window", "component", "channel", "channel")),
        ("resolvable", np.array([[1.0, 0.0], [0.0, 1.0]]), ("window", "component")),
    ],
    "channels": [],
    "series_large": [("data", ramp((64, 10000), 1.0), ("channel", "time"))],
}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    folder = tmp_path_factory.mktemp("zarr") / "store"
    subprocess.run([str(PROGRAM), str(folder)], check=True)
    keys = json.loads((folder / "fixtures.json").read_text())
    return folder, keys


def group_path(key):
    return f"{key[:2]}/{key}"


def test_root_is_a_zarr_v3_group(store):
    folder, _ = store
    root = zarr.open_group(store=str(folder), mode="r")
    assert root.metadata.zarr_format == 3
    assert dict(root.attrs) == {}


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_arrays_read_by_zarr_python(store, name):
    folder, keys = store
    group = zarr.open_group(store=str(folder), path=group_path(keys[name]), mode="r")
    kind = "series" if name == "series_large" else name
    assert group.attrs["quorvane"]["kind"] == kind
    for array_name, values, dims in EXPECTED[name]:
        array = zarr.open_array(store=str(folder), path=f"{group_path(keys[name])}/{array_name}", mode="r")
        assert array.dtype == np.float64
        assert array.shape == values.shape
        assert array.chunks == chunks_for(values.shape)
        assert array.metadata.dimension_names == dims
        np.testing.assert_array_equal(array[...], values)
        document = json.loads((folder / group_path(keys[name]) / array_name / "zarr.json").read_text())
        assert document["codecs"] == [{"name": "bytes", "configuration": {"endian": "little"}}]
        assert document["fill_value"] == 0.0
        assert document["chunk_key_encoding"] == {"name": "default", "configuration": {"separator": "/"}}


def test_large_series_is_cut_along_channels(store):
    folder, keys = store
    array = zarr.open_array(store=str(folder), path=f"{group_path(keys['series_large'])}/data", mode="r")
    assert array.chunks == (52, 10000)
    chunk_files = sorted(p.relative_to(folder / group_path(keys["series_large"]) / "data").as_posix()
                         for p in (folder / group_path(keys["series_large"]) / "data" / "c").rglob("*")
                         if p.is_file())
    assert chunk_files == ["c/0/0", "c/1/0"]


def test_attribute_objects(store):
    folder, keys = store

    def attrs(name, child=""):
        path = group_path(keys[name]) + (f"/{child}" if child else "")
        return zarr.open_group(store=str(folder), path=path, mode="r").attrs["quorvane"]

    # Reals that are not finite inside number lists are stored as strings.
    assert attrs("decomposition")["centre_frequencies_hz"] == [2.0, "NaN"]
    assert attrs("decomposition")["has_channel_centre_frequencies"] is True
    assert attrs("instantaneous")["centre_frequencies_hz"] == ["NaN", "Infinity"]
    assert attrs("functional_connectivity")["centre_frequencies_hz"] == [0.5, "-Infinity"]
    assert attrs("time_frequency")["sampling_rate_hz"] == 100.0
    assert attrs("time_frequency")["frequencies_hz"] == [1.0, 2.0, 4.0, 8.0]
    assert attrs("events") == {
        "kind": "events",
        "onsets_s": [0.01, 0.05, 0.1],
        "durations_s": [0.0, 0.02, 0.03],
        "labels": ["stop", "go", "go"],
    }
    epochs = attrs("epochs")
    assert list(epochs) == ["kind", "params", "windows", "dropped"]
    assert epochs["params"] == {
        "lag_s": 0.01,
        "window": {"type": "fixed", "tmin_s": -0.02, "tmax_s": 0.03},
        "conditions": ["go"],
        "min_cycles": 1.5,
    }
    assert epochs["windows"][1] == {"label": "go", "event_onset_s": 0.08, "start": 7, "end": 12}
    assert attrs("epochs", "source")["kind"] == "series"
    assert attrs("channels")["channels"][1] == {"name": "ch1", "region": "V1", "hemisphere": "left", "tags": {"net": "vis"}}
