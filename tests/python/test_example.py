"""The example pipeline keeps the modes of the resting-state band (0.01 to
0.1 Hz) on the example's BOLD runs, as its comment says; the example's
participants table joins every subject of its recordings."""
import collections
import csv
import pathlib
import subprocess
import sys
import tomllib

import nibabel as nib
import numpy as np

import quorvane

REPO = pathlib.Path(__file__).resolve().parents[2]
PIPELINE = REPO / "examples" / "emd_reconstruct.toml"


def region_series(folder):
    """The first run's region means (z-scored, as the dataset asks), by nibabel."""
    atlas = np.asarray(nib.load(folder / "atlas" / "regions.nii.gz").dataobj).reshape(-1)
    image = nib.load(next(folder.glob("sub-*/func/*_bold.nii.gz")))
    data = np.asarray(image.dataobj, dtype=float).reshape(-1, image.shape[-1])
    means = np.array([data[atlas == label].mean(axis=0) for label in range(1, atlas.max() + 1)])
    means = (means - means.mean(axis=1, keepdims=True)) / means.std(axis=1, ddof=1, keepdims=True)
    return means, 1.0 / float(image.header.get_zooms()[3])


def test_example_pipeline_sums_the_resting_state_band(tmp_path):
    subprocess.run([sys.executable, str(REPO / "scripts" / "make_example.py"), str(tmp_path),
                    "--subjects", "2", "--tasks", "rest", "--grid", "4,4,2", "--blocks", "2,2,2"],
                   check=True, capture_output=True)
    chosen = tomllib.loads(PIPELINE.read_text())["step"][1]["params"]["modes"]
    pipeline = quorvane.Pipeline.from_file(PIPELINE)
    series, rate = region_series(tmp_path)
    centres = pipeline.run({"bold": series}, rate).output("modes").centre_frequencies_hz
    picked = [centres[m] for m in chosen]
    assert all(0.01 <= f <= 0.1 for f in picked), (chosen, picked)
    # The modes next to them lie outside the band (drift below, faster above).
    assert centres[min(chosen) - 1] < 0.015 and centres[max(chosen) + 1] > 0.1, centres


def test_example_participants_join_every_subject(tmp_path):
    subprocess.run([sys.executable, str(REPO / "scripts" / "make_example.py"), str(tmp_path),
                    "--subjects", "12", "--tasks", "rest,nback", "--timepoints", "16", "--grid", "2,2,2",
                    "--blocks", "1,1,2"], check=True, capture_output=True)
    with open(tmp_path / "participants.tsv", newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    assert [r["participant_id"] for r in rows] == [f"sub-{s:02d}" for s in range(1, 13)]
    assert collections.Counter(r["group"] for r in rows) == {"patient": 6, "control": 6}
    assert len({float(r["age"]) for r in rows}) > 1
    # The BIDS ids (sub-01) join the subjects of the recordings (01).
    dataset = quorvane.Dataset.from_file(tmp_path / "dataset.toml")
    people = dataset.participants
    assert people.subjects == sorted({dataset.entities(r)["subject"] for r in dataset.recordings})
    for r in rows:
        subject = r["participant_id"].removeprefix("sub-")
        assert (people.value(subject, "group"), people.value(subject, "age")) == (r["group"], r["age"])
