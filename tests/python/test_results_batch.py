"""Batch runs over a dataset into a results folder, as separate processes.

The C++ program tests/cpp/results/batch_driver.cpp runs the EMD-then-
reconstruct pipeline over a dataset of HDF5 recordings (made here with h5py)
into a results folder; it can kill itself after a number of finished
recordings, as an operator stopping the batch would. The results are read
back with the json module and zarr-python.

The program is looked up in $QUORVANE_BATCH_DRIVER, then in the C++ test
build folder build/cpp (the one scripts/test.sh builds).
"""

import json
import pathlib
import signal
import subprocess

import numpy as np
import pytest
from cpp_programs import find_cpp_program

h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr", minversion="3")

PIPELINE_FOLDER = "emd_band"  # "emd band" sanitised
SUBJECTS = [f"{i:02d}" for i in range(10)]


DRIVER = find_cpp_program("QUORVANE_BATCH_DRIVER", "results", "batch_driver")
pytestmark = pytest.mark.skipif(
    DRIVER is None,
    reason="batch_driver is not built: build the C++ tests (build/cpp) or set QUORVANE_BATCH_DRIVER",
)


def recording_data(subject):
    # The last subject repeats the data of the one before, so two recordings
    # share their content keys.
    index = min(int(subject), 8)
    t = np.arange(256) / 64.0
    rows = [np.sin(2 * np.pi * (1.0 + 0.1 * index) * t) + 0.5 * np.sin(2 * np.pi * (9.0 + c) * t) for c in range(3)]
    return np.array(rows)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    base = tmp_path_factory.mktemp("dataset")
    for subject in SUBJECTS:
        folder = base / "data" / f"sub-{subject}"
        folder.mkdir(parents=True)
        with h5py.File(folder / f"sub-{subject}_task-rest.h5", "w") as f:
            f["bold"] = recording_data(subject)
    spec = base / "dataset.toml"
    spec.write_text(
        'root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}/sub-{subject}_task-rest.h5"\n'
        'format = "hdf5"\ndataset = "bold"\nsampling_rate_hz = 64\n'
    )
    return spec


def run(folder, dataset, shard="all", workers=2, stop_after=0):
    return subprocess.Popen([str(DRIVER), str(folder), shard, str(workers), str(stop_after), str(dataset)])


def records(folder):
    runs = pathlib.Path(folder) / "runs" / PIPELINE_FOLDER
    return {p.stem: json.loads(p.read_text()) for p in sorted(runs.glob("*.json"))}


def outputs(record):
    return {f"{step['id']}.{name}": key for step in record["steps"] for name, key in step["outputs"].items()}


def stored_array(folder, key, name):
    return zarr.open_array(store=str(pathlib.Path(folder) / "store"), path=f"{key[:2]}/{key}/{name}", mode="r")[...]


@pytest.fixture(scope="module")
def reference(tmp_path_factory, dataset):
    folder = tmp_path_factory.mktemp("reference") / "results"
    assert run(folder, dataset, workers=1).wait() == 0
    return folder


def test_reference_outputs_match_numpy(reference):
    found = records(reference)
    assert sorted(found) == [f"subject-{s}" for s in SUBJECTS]
    for recording, record in found.items():
        keys = outputs(record)
        data = stored_array(reference, record["inputs"]["bold"], "data")
        np.testing.assert_array_equal(data, recording_data(recording.split("-")[1]))
        modes = stored_array(reference, keys["modes.modes"], "modes")
        band = stored_array(reference, keys["band.signal"], "data")
        np.testing.assert_allclose(band, modes[1] + modes[2], rtol=1e-12, atol=1e-12)
    assert outputs(found["subject-08"]) == outputs(found["subject-09"])


def expect_same_results(folder, reference):
    mine, expected = records(folder), records(reference)
    assert sorted(mine) == sorted(expected)
    for recording in expected:
        assert outputs(mine[recording]) == outputs(expected[recording]), recording
        key = outputs(mine[recording])["band.signal"]
        np.testing.assert_array_equal(stored_array(folder, key, "data"), stored_array(reference, key, "data"))


def test_killed_part_way_then_rerun(tmp_path, dataset, reference):
    folder = tmp_path / "results"
    killed = run(folder, dataset, workers=2, stop_after=3)
    assert killed.wait() == -signal.SIGKILL
    before = records(folder)  # every record on disk is whole
    assert 2 <= len(before) < len(SUBJECTS)
    assert not (folder / "runs" / PIPELINE_FOLDER / "summaries" / "all.json").exists()

    assert run(folder, dataset, workers=2).wait() == 0
    after = records(folder)
    for recording in before:
        assert all(step["cached"] for step in after[recording]["steps"]), recording
    expect_same_results(folder, reference)
    summary = json.loads((folder / "runs" / PIPELINE_FOLDER / "summaries" / "all.json").read_text())
    assert summary == {
        "pipeline": "emd band",
        "shard": None,
        "succeeded": [f"subject-{s}" for s in SUBJECTS],
        "failed": {},
    }


def test_two_shards_at_once(tmp_path, dataset, reference):
    folder = tmp_path / "results"
    first = run(folder, dataset, shard="1/2")
    second = run(folder, dataset, shard="2/2")
    assert first.wait() == 0
    assert second.wait() == 0
    summaries = folder / "runs" / PIPELINE_FOLDER / "summaries"
    assert sorted(p.name for p in summaries.iterdir()) == ["shard-1-of-2.json", "shard-2-of-2.json"]
    shard_one = json.loads((summaries / "shard-1-of-2.json").read_text())
    assert shard_one["succeeded"] == [f"subject-{s}" for s in SUBJECTS[0::2]]
    assert shard_one["shard"] == [1, 2]
    expect_same_results(folder, reference)
