"""HDF5 files whose dataset takes its values from somewhere else: an external
link (at the dataset or at a group on its path, directly or behind soft
links), a virtual dataset, external raw storage, and a filter the library
cannot load. The reader takes values only from the file it is given: each
such dataset is refused with its own reason, whether the other file is a
FIFO, missing, a regular file or any readable system file.

The files are made with h5py. Every read runs in a child process with a time
limit, so that a read waiting on a FIFO fails its case instead of hanging
the test run.
"""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from test_hostile_inputs import READ_HDF5
from test_results_batch import stored_array

h5py = pytest.importorskip("h5py")

VALUES = np.arange(20.0).reshape(2, 10) / 8.0
LIMIT_S = 30


def other_file(folder, name):
    """What a dataset's values point at: "pipe" a FIFO, "source.h5" a regular
    HDF5 file holding VALUES as /x, "short.raw" a file shorter than VALUES;
    any other name is left as it is (missing, or a system file)."""
    if name == "pipe":
        os.mkfifo(folder / name)
    elif name == "source.h5":
        with h5py.File(folder / name, "w") as f:
            f["x"] = VALUES
    elif name == "short.raw":
        (folder / name).write_bytes(VALUES.tobytes()[:16])


def external_link(target, path="/x", name="bold"):
    def make(folder, f):
        other_file(folder, target)
        f[name] = h5py.ExternalLink(target, path)
        return name
    return make


def soft_links_into_external_link(folder, f):
    external_link("pipe")(folder, f)
    f["first"] = h5py.SoftLink("/second")
    f["second"] = h5py.SoftLink("/bold")
    return "first"


def external_group_on_the_path(folder, f):
    return external_link("source.h5", "/", "outside")(folder, f) + "/x"


def relative_soft_link_to_a_group_holding_an_external_link(folder, f):
    other_file(folder, "pipe")
    f.create_group("inner")["link"] = h5py.ExternalLink("pipe", "/x")
    f["alias"] = h5py.SoftLink("inner")
    return "alias/link"


def virtual(source, unlimited=False):
    """A virtual dataset mapping /x of `source`; an unlimited mapping makes
    the dataset's extent depend on the source's, so that merely asking for
    the shape opens the source."""
    def make(folder, f):
        other_file(folder, source)
        if unlimited:
            layout = h5py.VirtualLayout(shape=VALUES.shape, maxshape=(2, None), dtype="f8")
            mapped = h5py.VirtualSource(source, "x", shape=VALUES.shape, maxshape=(2, None))
            layout[:, :h5py.h5s.UNLIMITED] = mapped[:, :h5py.h5s.UNLIMITED]
        else:
            layout = h5py.VirtualLayout(shape=VALUES.shape, dtype="f8")
            layout[:] = h5py.VirtualSource(source, "x", shape=VALUES.shape)
        f.create_virtual_dataset("bold", layout, fillvalue=0)
        return "bold"
    return make


def external_storage(name, size=VALUES.nbytes, dtype="f8", shape=VALUES.shape):
    def make(folder, f):
        other_file(folder, name)
        f.create_dataset("bold", shape, dtype, external=[(name, 0, size)])
        return "bold"
    return make


def unavailable_filter(filter_id, options=()):
    """Chunks written as if the filter had been applied, which the library
    cannot undo without the filter."""
    def make(folder, f):
        dset = f.create_dataset("bold", VALUES.shape, "f8", chunks=VALUES.shape, compression=filter_id,
                                compression_opts=options or None, allow_unknown_filter=True)
        dset.id.write_direct_chunk((0, 0), VALUES.tobytes(), filter_mask=0)
        return "bold"
    return make


def soft_links_inside_the_file(folder, f):
    f.create_group("grp")["data"] = VALUES
    f["grp/alias"] = h5py.SoftLink("data")
    f["top"] = h5py.SoftLink("/grp/./alias")
    return "top"


# {{path}}: the file that was read, filled in where it is known
OUTSIDE = "its values are stored outside {{path}} ({})"

# (case, maker writing the dataset into an open file and returning its name,
# the reason after "cannot read dataset {:?}: "; None: the dataset reads)
CASES = [
    ("external link to a FIFO", external_link("pipe"), OUTSIDE.format("external link")),
    ("external link to a missing file", external_link("absent.h5"), OUTSIDE.format("external link")),
    ("external link to a regular file", external_link("source.h5"),
     OUTSIDE.format("external link")),
    ("external link by absolute path", external_link("/etc/passwd"), OUTSIDE.format("external link")),
    ("soft links into an external link", soft_links_into_external_link, OUTSIDE.format("external link")),
    ("external link as a group on the path", external_group_on_the_path, OUTSIDE.format("external link")),
    ("relative soft link to a group with an external link", relative_soft_link_to_a_group_holding_an_external_link,
     OUTSIDE.format("external link")),
    ("virtual dataset, FIFO source", virtual("pipe"), OUTSIDE.format("virtual dataset")),
    ("virtual dataset, unlimited mapping onto a FIFO", virtual("pipe", unlimited=True),
     OUTSIDE.format("virtual dataset")),
    ("virtual dataset, missing source", virtual("absent.h5"), OUTSIDE.format("virtual dataset")),
    ("virtual dataset, present source", virtual("source.h5"),
     OUTSIDE.format("virtual dataset")),
    ("virtual dataset, source in the same file", virtual("."), OUTSIDE.format("virtual dataset")),
    ("external storage in a FIFO", external_storage("pipe"), OUTSIDE.format("external raw storage")),
    ("external storage in a short file", external_storage("short.raw"), OUTSIDE.format("external raw storage")),
    ("external storage in /etc/passwd", external_storage("/etc/passwd", size=20, dtype="u1", shape=(2, 10)),
     OUTSIDE.format("external raw storage")),
    ("Blosc filter", unavailable_filter(32001), "its values need filter 32001, which is not available"),
    ("LZ4 filter", unavailable_filter(32004, (0,)), "its values need filter 32004, which is not available"),
    ("soft links inside the file still read", soft_links_inside_the_file, None),
]


def read_in_child(folder, path, dataset):
    try:
        return subprocess.run([sys.executable, "-c", READ_HDF5, str(path), dataset], capture_output=True, text=True,
                              timeout=LIMIT_S, cwd=folder)
    except subprocess.TimeoutExpired:
        pytest.fail("read_hdf5 did not return: it waits on a file outside the one it was given")


@pytest.mark.parametrize("make, reason", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_values_outside_the_file_are_refused(tmp_path, make, reason):
    with h5py.File(tmp_path / "recording.h5", "w") as f:
        dataset = make(tmp_path, f)
    child = read_in_child(tmp_path, tmp_path / "recording.h5", dataset)
    expected = "read\n" if reason is None else \
        f'ValueError: cannot read dataset "{dataset}": {reason.format(path=tmp_path / "recording.h5")}\n'
    assert child.stdout == expected, child.stderr
    # The library prints nothing of its own, the plugin folders it searched included.
    assert child.stderr == ""


def test_a_filter_name_recorded_in_the_file_is_named(tmp_path):
    """A filter pipeline written by hand, as a writer that had the filter
    registered under a name records it."""
    path = tmp_path / "recording.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("bold", data=VALUES, chunks=VALUES.shape, compression="gzip")
    # The pipeline message of version 1 records each filter's name: the
    # deflate entry (id 1, a name of 8 bytes, any flags, one option, the
    # name) is rewritten in place as filter 32001 named "blosc".
    raw = bytearray(path.read_bytes())
    found = re.search(rb"\x01\x00\x08\x00..\x01\x00deflate\x00", bytes(raw), re.DOTALL)
    assert found, "no filter pipeline recording the deflate filter's name"
    at = found.start()
    raw[at:at + 2] = (32001).to_bytes(2, "little")
    raw[at + 8:at + 16] = b"blosc\x00\x00\x00"
    path.write_bytes(bytes(raw))
    child = read_in_child(tmp_path, path, "bold")
    assert child.stdout == 'ValueError: cannot read dataset "bold": ' \
                           'its values need filter 32001 ("blosc"), which is not available\n'
    assert child.stderr == ""


# ------------------------------------------------------------------ a batch

GOOD = ["01", "03", "05"]
BAD = {  # subject: (maker, the reason its recording fails)
    "02": (external_link("pipe"), OUTSIDE.format("external link")),
    "04": (virtual("pipe"), OUTSIDE.format("virtual dataset")),
    "06": (external_storage("pipe"), OUTSIDE.format("external raw storage")),
    "07": (virtual("absent.h5"), OUTSIDE.format("virtual dataset")),
    "08": (external_storage("/etc/passwd", size=20, dtype="u1", shape=(2, 10)),
           OUTSIDE.format("external raw storage")),
    "09": (unavailable_filter(32001), "its values need filter 32001, which is not available"),
}


def good_values(subject):
    return VALUES * int(subject)


def test_a_batch_fails_only_the_recordings_with_values_elsewhere(tmp_path):
    for subject in GOOD + sorted(BAD):
        folder = tmp_path / "data" / f"sub-{subject}"
        folder.mkdir(parents=True)
        with h5py.File(folder / "rec.h5", "w") as f:
            if subject in BAD:
                assert BAD[subject][0](folder, f) == "bold"
            else:
                f["bold"] = good_values(subject)
    (tmp_path / "dataset.toml").write_text(
        'root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}/rec.h5"\n'
        'format = "hdf5"\ndataset = "bold"\nsampling_rate_hz = 10\n')
    (tmp_path / "pipeline.toml").write_text('[pipeline]\nname = "inputs_only"\ninputs = ["bold"]\n')
    results = tmp_path / "results"
    try:
        child = subprocess.run(
            [sys.executable, "-m", "quorvane", "run", "pipeline.toml", "--dataset", "dataset.toml",
             "--out", str(results), "--workers", "2"],
            capture_output=True, text=True, timeout=LIMIT_S * 2, cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail("the batch did not end: a recording waits on a file outside its own")
    output = child.stdout + child.stderr
    assert child.returncode == 2, output
    assert "Traceback" not in output
    for subject, (_, reason) in BAD.items():
        reason = reason.format(path=f"data/sub-{subject}/rec.h5")  # the root as the dataset file gives it
        assert f'  FAILED  subject-{subject}: loading failed: input "bold": cannot read dataset "bold": {reason}\n' \
            in output
    assert f"{len(GOOD)} succeeded, {len(BAD)} failed in " in output
    runs = results / "runs" / "inputs_only"
    assert sorted(p.stem for p in runs.glob("*.json")) == [f"subject-{s}" for s in GOOD]
    for subject in GOOD:
        record = json.loads((runs / f"subject-{subject}.json").read_text())
        np.testing.assert_array_equal(stored_array(results, record["inputs"]["bold"], "data"), good_values(subject))
    summary = json.loads((runs / "summaries" / "all.json").read_text())
    assert summary["succeeded"] == [f"subject-{s}" for s in GOOD]
    assert sorted(summary["failed"]) == [f"subject-{s}" for s in sorted(BAD)]
