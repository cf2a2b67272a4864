"""HDF5 files damaged in a few bytes, on which the system's HDF5 library
crashes or reads memory that is not the dataset's. The library runs in a
reader process apart, so such a file costs its own read only: read_hdf5
raises the reader's error naming the file, the interpreter lives and prints
nothing, and a batch fails that recording alone.

The damaged files are h5py's own files with bytes patched in place
(damaged_hdf5.py).
"""

import json
import struct
import subprocess
import sys

import numpy as np
import pytest
from test_hostile_inputs import READ_HDF5
from test_results_batch import stored_array

h5py = pytest.importorskip("h5py")

from damaged_hdf5 import (  # noqa: E402
    BOLD, CHUNKED, FORM_VALUES, FORMS, RECORDING, btree2_chunk_column, chunk_address_moved, chunk_bound_row,
    chunk_dims, chunk_key, contiguous, filter_message_emptied, float_bias, layout_bytes,
    recorded_chunk_columns, root_heap_address, scale_offset, scale_offset_edges_unfiltered,
    scale_offset_minimum_only, SCALED)

LIMIT_S = 60


def read_in_child(path, dataset):
    return subprocess.run([sys.executable, "-c", READ_HDF5, str(path), dataset], capture_output=True, text=True,
                          timeout=LIMIT_S)


# (case, maker, what the reason after 'cannot read dataset "bold": ' starts with,
#  {path} standing for the file)
CASES = [
    ("lookup crash", root_heap_address, "the HDF5 library failed on {path} (signal "),
    ("read crash", layout_bytes, "the HDF5 library failed on {path} (signal "),
    ("chunk dims far beyond the dataset", chunk_dims(65536), "the HDF5 library failed on {path} (signal "),
]


@pytest.mark.parametrize("make, reason", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_library_crash_is_the_reader_error(tmp_path, make, reason):
    path = tmp_path / "run.h5"
    make(path)
    child = read_in_child(path, "bold")
    assert child.returncode == 0, child.stderr  # the interpreter lived to print the error
    start = 'ValueError: cannot read dataset "bold": '
    assert child.stdout.startswith(start), child.stdout
    # A crash the reader reports as such; a check that refuses the file
    # first names the file too.
    assert child.stdout[len(start):].startswith(reason.format(path=path)) or str(path) in child.stdout, child.stdout
    assert child.stderr == ""


def test_chunk_dims_beyond_the_dataset_are_refused(tmp_path):
    path = tmp_path / "run.h5"
    chunk_dims(1024)(path)
    child = read_in_child(path, "bold")
    assert child.returncode == 0 and child.stderr == ""
    assert child.stdout.startswith('ValueError: cannot read dataset "bold": ') and str(path) in child.stdout, \
        child.stdout


def test_the_damaged_files_read_well_undamaged(tmp_path):
    """The patches are what breaks the files: unpatched, they read as numpy has them."""
    import quorvane
    contiguous(tmp_path / "plain.h5")
    np.testing.assert_array_equal(np.asarray(quorvane.read_hdf5(tmp_path / "plain.h5", "bold", 10.0).data), BOLD)
    chunk_dims(4)(tmp_path / "chunked.h5")
    np.testing.assert_array_equal(np.asarray(quorvane.read_hdf5(tmp_path / "chunked.h5", "bold", 10.0).data),
                                  CHUNKED)


def test_many_failed_reads_leave_no_process_and_print_nothing(tmp_path):
    """Every read's reader is gone when the call returns, crashed or not."""
    root_heap_address(tmp_path / "lookup.h5")
    contiguous(tmp_path / "good.h5")
    script = f"""
import os, quorvane
for _ in range(20):
    for name in ("lookup.h5", "good.h5"):
        try:
            quorvane.read_hdf5({str(tmp_path)!r} + "/" + name, "bold", 10.0)
        except ValueError:
            pass
children = open(f"/proc/{{os.getpid()}}/task/{{os.getpid()}}/children").read().split()
print(len(children))
"""
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=LIMIT_S)
    assert (child.stdout, child.stderr, child.returncode) == ("0\n", "", 0)


# ------------------------------------------------------------------ a batch

GOOD = ["01", "03", "05"]
DAMAGED = {"02": root_heap_address, "04": layout_bytes, "06": chunk_dims(65536)}


def test_a_batch_fails_only_the_damaged_recordings(tmp_path):
    for subject in GOOD + sorted(DAMAGED):
        folder = tmp_path / "data" / f"sub-{subject}"
        folder.mkdir(parents=True)
        if subject in DAMAGED:
            DAMAGED[subject](folder / "rec.h5")
        else:
            with h5py.File(folder / "rec.h5", "w") as f:
                f["bold"] = BOLD * int(subject)
    (tmp_path / "dataset.toml").write_text(
        'root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}/rec.h5"\n'
        'format = "hdf5"\ndataset = "bold"\nsampling_rate_hz = 10\n')
    (tmp_path / "pipeline.toml").write_text('[pipeline]\nname = "inputs_only"\ninputs = ["bold"]\n')
    results = tmp_path / "results"
    child = subprocess.run(
        [sys.executable, "-m", "quorvane", "run", "pipeline.toml", "--dataset", "dataset.toml",
         "--out", str(results), "--workers", "8"],
        capture_output=True, text=True, timeout=LIMIT_S * 2, cwd=tmp_path)
    assert child.returncode == 2, child.stdout + child.stderr
    assert child.stderr == ""
    lines = child.stdout.splitlines()
    assert lines[0] == "inputs_only: 6 recordings found"
    assert sorted(line for line in lines if line.startswith("  ok      ")) == \
        [f"  ok      subject-{s} (0/0 steps cached)" for s in GOOD]
    failed = sorted(line for line in lines if line.startswith("  FAILED  "))
    assert len(failed) == 3
    for line, subject in zip(failed, sorted(DAMAGED)):
        assert line.startswith(f'  FAILED  subject-{subject}: loading failed: input "bold": cannot read dataset "bold": '), \
            line
        assert f"data/sub-{subject}/rec.h5" in line  # the file, as the dataset's root gives it
    assert lines[-1].startswith("3 succeeded, 3 failed in ")
    assert len(lines) == 8
    # Every recording is recorded: a run record for each good one, holding
    # numpy's values, and the summary's failure texts for the others.
    runs = results / "runs" / "inputs_only"
    assert sorted(p.stem for p in runs.glob("*.json")) == [f"subject-{s}" for s in GOOD]
    for subject in GOOD:
        record = json.loads((runs / f"subject-{subject}.json").read_text())
        np.testing.assert_array_equal(stored_array(results, record["inputs"]["bold"], "data"), BOLD * int(subject))
    summary = json.loads((runs / "summaries" / "all.json").read_text())
    assert summary["succeeded"] == [f"subject-{s}" for s in GOOD]
    assert {f"  FAILED  {k}: {v}" for k, v in summary["failed"].items()} == set(failed)


# ------------------------------------------------- values, whichever way read

def test_values_read_as_numpy_has_them_however_stored(tmp_path):
    """Plain little-endian float64 values are taken from the file directly
    after the reader's checks; every other storage goes through the library.
    Both give numpy's values, in either layout."""
    import quorvane
    rng = np.random.default_rng(3)
    values = rng.standard_normal((3, 50))
    cases = {  # name: (h5py file options, dataset options, the values written, the values expected)
        "plain": ({}, {}, values, values),
        "after a user block": ({"userblock_size": 512}, {}, values, values),
        "big-endian": ({}, {"dtype": ">f8"}, values, values),
        "float32": ({}, {"dtype": "<f4"}, values, values.astype(np.float32).astype(np.float64)),
        "chunked": ({}, {"chunks": (1, 10)}, values, values),
        "never written": ({}, {"shape": values.shape, "dtype": "<f8"}, None, np.zeros(values.shape)),
    }
    for name, (file_options, dataset_options, written, expected) in cases.items():
        path = tmp_path / f"{name}.h5"
        with h5py.File(path, "w", **file_options) as f:
            f.create_dataset("bold", data=written, **dataset_options)
        for layout, want in (("channels_by_time", expected), ("time_by_channels", expected.T)):
            series = quorvane.read_hdf5(path, "bold", 10.0, layout=layout)
            np.testing.assert_array_equal(np.asarray(series.data), want, err_msg=f"{name}, {layout}")



# --------------------------------------- read wrong by the library, refused

DAMAGED_TEXT = "its values in {path} are damaged: "
OFF_GRID = DAMAGED_TEXT + "its chunk index records a chunk at [0, 100], off its grid of chunks of [3, {columns}]"
GRID_PLACES = DAMAGED_TEXT + "its chunk index finds 7 of its 8 stored chunks at the places of its grid of chunks of " \
                             "[3, 100] over its shape [6, 400]"
# h5py's library (HDF5 2.0) refuses these files too; earlier ones read them.
H5PY_REFUSES = h5py.version.hdf5_version_tuple >= (2, 0, 0)

# (case, maker, the reason after 'cannot read dataset "bold": ', or None when
#  the file reads as RECORDING; whether h5py refuses the file too)
MISREAD = [
    ("float type as written", float_bias(1023), None, False),
    ("exponent bias 0x803ff", float_bias(0x803ff),
     DAMAGED_TEXT + "its element type biases its exponent of 11 bits by 525311 where IEEE's is 1023", True),
    ("exponent bias 0xffffffff", float_bias(0xffffffff),
     DAMAGED_TEXT + "its element type biases its exponent of 11 bits by 4294967295 where IEEE's is 1023", True),
    # h5py converts by the bias given and reads other values
    ("exponent bias 1022", float_bias(1022),
     DAMAGED_TEXT + "its element type biases its exponent of 11 bits by 1022 where IEEE's is 1023", False),
    ("chunks as written", recorded_chunk_columns(100), None, False),
    ("chunks as written, gzip", recorded_chunk_columns(100, "gzip"), None, False),
    ("chunks recorded wider", recorded_chunk_columns(101), OFF_GRID.replace("{columns}", "101"), True),
    ("chunks recorded wider, gzip", recorded_chunk_columns(101, "gzip"), OFF_GRID.replace("{columns}", "101"), True),
    ("chunks recorded narrower", recorded_chunk_columns(99), OFF_GRID.replace("{columns}", "99"), True),
    ("chunks recorded narrower, gzip", recorded_chunk_columns(99, "gzip"), OFF_GRID.replace("{columns}", "99"), True),
    ("chunks recorded a third wider", recorded_chunk_columns(133), OFF_GRID.replace("{columns}", "133"), True),
    ("chunks recorded a third wider, gzip", recorded_chunk_columns(133, "gzip"), OFF_GRID.replace("{columns}", "133"),
     True),
    ("chunk key as written", chunk_key(), None, False),
    ("chunk key at column 2^40", chunk_key(column=2**40),
     DAMAGED_TEXT + "its chunk index records a chunk at [0, 1099511627776], outside its shape [6, 400]", True),
    ("chunk key at column 150", chunk_key(column=150),
     DAMAGED_TEXT + "its chunk index records a chunk at [0, 150], off its grid of chunks of [3, 100]", True),
    # h5py reads the chunk's place as fill values
    ("chunk key at column 400, past the shape", chunk_key(column=400),
     DAMAGED_TEXT + "its chunk index records a chunk at [0, 400], outside its shape [6, 400]", False),
    ("chunk bound as written", chunk_bound_row(6), None, False),
    ("chunk bound off the grid", chunk_bound_row(5),
     DAMAGED_TEXT + "its chunk index records a chunk at [5, 300], off its grid of chunks of [3, 100]", True),
    # h5py reads other bytes as the chunk's values
    ("chunk address moved over the next chunk", chunk_address_moved(lambda address, size: address + 8),
     DAMAGED_TEXT + "its chunk index puts the chunks at [0, 100] and [0, 200] over one another in the file", False),
    ("chunk address moved to the next chunk", chunk_address_moved(lambda address, size: address + 2400),
     DAMAGED_TEXT + "its chunk index puts the chunks at [0, 100] and [0, 200] over one another in the file", False),
    ("chunk address near the end of the file", chunk_address_moved(lambda address, size: size - 100),
     DAMAGED_TEXT + "its chunk index puts the chunk at [0, 100] at bytes 23116 to 25515, past the end of the file at "
                    "byte 23216", True),
    ("chunk address at the superblock", chunk_address_moved(lambda address, size: 0),
     DAMAGED_TEXT + "its chunk index puts the chunk at [0, 100] over the file's metadata at bytes 0 to 7", False),
    ("filter pipeline message emptied", filter_message_emptied,
     DAMAGED_TEXT + "its object header holds 9 messages where it records 6", True),
    # h5py reads the chunk by the size its dimensions give
    ("chunk key one byte short", chunk_key(size=2399),
     DAMAGED_TEXT + "its chunk index records the chunk at [0, 100] as 2399 bytes where its chunks hold 2400", False),
    ("chunk record by place as written", btree2_chunk_column(1), None, False),
    ("chunk record by place past the shape", btree2_chunk_column(1000), GRID_PLACES, False),
    ("chunk record by place on another's", btree2_chunk_column(3), GRID_PLACES, False),
]


@pytest.mark.parametrize("make, reason, h5py_refuses", [c[1:] for c in MISREAD], ids=[c[0] for c in MISREAD])
def test_metadata_the_library_would_misread_is_refused(tmp_path, make, reason, h5py_refuses):
    """The system's library reads these files without an error, giving
    zeros or values from other places; the reader refuses them before it
    reads, naming the file."""
    import quorvane
    path = tmp_path / "run.h5"
    make(path)
    if reason is None:
        np.testing.assert_array_equal(np.asarray(quorvane.read_hdf5(path, "bold", 10.0).data), RECORDING)
        return
    child = read_in_child(path, "bold")
    assert (child.stdout, child.stderr) == (f'ValueError: cannot read dataset "bold": {reason.format(path=path)}\n', "")
    if h5py_refuses and H5PY_REFUSES:
        with pytest.raises((OSError, KeyError, ValueError, TypeError)), h5py.File(path) as f:
            f["bold"][()]


# ------------------------------- scale-offset chunks, unpacked by their header

# Values that need every bit of an int32, which the filter stores as they are.
EVERY_BIT = np.tile(np.array([-2**31, 2**31 - 1], dtype="<i4"), (24, 25))
FLOATS = np.arange(1200.0).reshape(24, 50) / 7
SCALE_OFFSET_CHUNK = DAMAGED_TEXT + "its scale-offset chunk at [0, 0] "

# (case, maker, the number of bits the first chunk's header records, the
#  reason after 'cannot read dataset "bold": ' or None when the file reads as
#  h5py reads it, whether h5py refuses the file too)
SCALE_OFFSET = [
    ("as written", scale_offset(), 8, None, False),
    ("as written, 1.10 format", scale_offset(libver="v110"), 8, None, False),
    ("every bit: the values as they are", scale_offset(EVERY_BIT), 32, None, False),
    ("no bits: every value the minimum", scale_offset_minimum_only, 0, None, False),
    ("its spare byte cut", scale_offset(cut=1), 8, None, False),
    ("float64 as written", scale_offset(FLOATS, scaleoffset=2), 12, None, False),
    # Every bit of the type asked for: the filter hands the values on as they
    # are, with no header; the first value (1000) is where a header's number
    # of bits would be.
    ("every bit asked: the values alone", scale_offset(SCALED + 1000, scaleoffset=32), 1000, None, False),
    # The chunks reaching past the shape stored unfiltered: only the others
    # are streams.
    ("edges unfiltered, as written", scale_offset_edges_unfiltered(), 7, None, False),
    ("edges unfiltered, an edge chunk's first byte 0xff", scale_offset_edges_unfiltered(b"\xff", at=(0, 48)), 7,
     None, False),
    ("edges unfiltered, first byte 0xff", scale_offset_edges_unfiltered(b"\xff"), 255,
     SCALE_OFFSET_CHUNK + "packs its values in 255 bits where they have 32", True),
    ("first byte 0xff", scale_offset(patch=b"\xff"), 255,
     SCALE_OFFSET_CHUNK + "packs its values in 255 bits where they have 32", True),
    ("first byte 0xff, 1.10 format", scale_offset(libver="v110", patch=b"\xff"), 255,
     SCALE_OFFSET_CHUNK + "packs its values in 255 bits where they have 32", True),
    ("a bit more than the values have", scale_offset(patch=struct.pack("<I", 33)), 33,
     SCALE_OFFSET_CHUNK + "packs its values in 33 bits where they have 32", True),
    # h5py reads memory past the chunk as values
    ("every bit recorded over values packed in 8", scale_offset(patch=struct.pack("<I", 32)), 32,
     SCALE_OFFSET_CHUNK + "holds 172 bytes where its header and 150 values of 32 bits need 621", False),
    ("a byte short", scale_offset(cut=2), 8,
     SCALE_OFFSET_CHUNK + "holds 170 bytes where its header and 150 values of 8 bits need 171", False),
    ("cut within its header", scale_offset(cut=152), 8,
     SCALE_OFFSET_CHUNK + "holds 20 bytes, fewer than the 21 of its header", False),
    ("float64, a bit more than the values have", scale_offset(FLOATS, scaleoffset=2, patch=struct.pack("<I", 65)),
     65, SCALE_OFFSET_CHUNK + "packs its values in 65 bits where they have 64", True),
    ("float32, first byte 0xff", scale_offset(FLOATS.astype("<f4"), scaleoffset=2, patch=b"\xff"), 255,
     SCALE_OFFSET_CHUNK + "packs its values in 255 bits where they have 32", True),
]


@pytest.mark.parametrize("make, bits, reason, h5py_refuses", [c[1:] for c in SCALE_OFFSET],
                         ids=[c[0] for c in SCALE_OFFSET])
def test_a_scale_offset_chunk_is_read_only_where_its_header_fits_it(tmp_path, make, bits, reason, h5py_refuses):
    """The system's library unpacks a scale-offset chunk by the number of
    bits its header records, whatever the values' own bits and the chunk's
    bytes: the reader refuses a chunk whose header asks for more, naming the
    file; every chunk the filter can write reads as h5py reads it."""
    import quorvane
    path = tmp_path / "run.h5"
    make(path)
    with h5py.File(path) as f:
        _, stream = f["bold"].id.read_direct_chunk((0, 0))
        expected = None if reason else f["bold"][()].astype(np.float64)
    assert struct.unpack_from("<I", stream)[0] == bits
    if reason is None:
        np.testing.assert_array_equal(np.asarray(quorvane.read_hdf5(path, "bold", 10.0).data), expected)
        return
    with pytest.raises(ValueError) as refused:
        quorvane.read_hdf5(path, "bold", 10.0)
    assert str(refused.value) == f'cannot read dataset "bold": {reason.format(path=path)}'
    if h5py_refuses and H5PY_REFUSES:
        with pytest.raises(OSError), h5py.File(path) as f:
            f["bold"][()]


@pytest.mark.parametrize("form", FORMS)
def test_every_storage_form_reads_as_h5py_reads_it(tmp_path, form):
    import quorvane
    path = tmp_path / "run.h5"
    for layout, stored in (("channels_by_time", FORM_VALUES), ("time_by_channels", FORM_VALUES.T)):
        FORMS[form](path, np.ascontiguousarray(stored))
        with h5py.File(path) as f:
            expected = f["bold"][()].astype(np.float64)
        if layout == "time_by_channels":
            expected = expected.T
        series = quorvane.read_hdf5(path, "bold", 10.0, layout=layout)
        np.testing.assert_array_equal(np.asarray(series.data), expected, err_msg=layout)
