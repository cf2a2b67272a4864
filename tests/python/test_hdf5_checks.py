"""HDF5 files whose metadata contradicts itself (the layout of the values,
their chunks, their element type), made by patching a few bytes of files that
h5py writes: the HDF5 library of this system would take memory past its
buffers (or past the end of the file) for values, crash or not finish, so the
reader refuses them before reading. Also: a long path through links costs
time in proportion to its length, a declared shape with no channel or no
sample is refused before anything is built for it, and a filter recorded as
optional refuses only the chunks that were stored with it.

Every read of a damaged file runs in a child process with a time limit, so
that a crash or a hang fails its case instead of the test run.
"""

import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest
from child_memory import PRELUDE
from test_hostile_inputs import READ_HDF5

import quorvane

h5py = pytest.importorskip("h5py")

LIMIT_S = 30
VALUES = np.arange(32.0).reshape(2, 16) / 7 - 3


def read_in_child(path, dataset):
    try:
        return subprocess.run([sys.executable, "-c", READ_HDF5, str(path), dataset], capture_output=True, text=True,
                              timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        pytest.fail("read_hdf5 did not return")


def patch(path, old, new):
    """Replaces the one occurrence of `old` in the file by `new` (as long)."""
    raw = path.read_bytes()
    assert raw.count(old) == 1, f"{raw.count(old)} occurrences of {old.hex()}"
    assert len(old) == len(new)
    path.write_bytes(raw.replace(old, new))


# ------------------------------------------------------- writers and patches
# Each writer makes the dataset "data" holding VALUES; each patch changes the
# written file in place.

def contiguous(path):
    with h5py.File(path, "w") as f:
        f["data"] = VALUES
        return f["data"].id.get_offset()


def compact(path):
    with h5py.File(path, "w") as f:
        create = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        create.set_layout(h5py.h5d.COMPACT)
        space = h5py.h5s.create_simple(VALUES.shape)
        h5py.h5d.create(f.id, b"data", h5py.h5t.IEEE_F64LE, space, create).write(h5py.h5s.ALL, h5py.h5s.ALL, VALUES)


def chunked(maxshape=None):
    """Chunks of (2, 4) with gzip, in the layout message of version 3 that
    records chunk dimensions as 32-bit numbers."""
    def write(path):
        with h5py.File(path, "w", libver=("earliest", "v110")) as f:
            f.create_dataset("data", data=VALUES, chunks=(2, 4), compression="gzip", maxshape=maxshape)
    return write


# The layout message of a contiguous dataset: version 3, class 1, the
# address and the size of its values.
def contiguous_message(address, version=3):
    return struct.pack("<BBQQ", version, 1, address, VALUES.nbytes)


def contiguous_address(new):
    """`new` computes the new address from the old one and the file size."""
    def change(path, address):
        patch(path, contiguous_message(address), contiguous_message(new(address, path.stat().st_size)))
    return change


def layout_version_1(path, address):
    """The version byte of the layout message set to 1: the rest of the
    message is read in the old format, as compact storage of 0 bytes."""
    patch(path, contiguous_message(address), contiguous_message(address, version=1))


def compact_size(size):
    def change(path, _):
        patch(path, struct.pack("<BBH", 3, 0, VALUES.nbytes), struct.pack("<BBH", 3, 0, size))
    return change


# The chunk dimensions of a version-3 layout message: rows, columns and the
# element size.
def chunk_dims(rows, columns):
    def change(path, _):
        patch(path, struct.pack("<III", 2, 4, 8), struct.pack("<III", rows, columns, 8))
    return change


def chunk_rank(rank):
    """The dimensionality byte before the chunk index address."""
    def change(path, _):
        raw = bytearray(path.read_bytes())
        at = raw.find(struct.pack("<III", 2, 4, 8)) - 9
        assert raw[at] == 3
        raw[at] = rank + 1
        path.write_bytes(bytes(raw))
    return change


def scale_offset(path):
    """Chunks of (2, 4) through the scale-offset filter, whose parameters
    record the values of a chunk (third) and their size (fifth)."""
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=VALUES, chunks=(2, 4), scaleoffset=6)


def scale_offset_parameter(index, old, new):
    def change(path, _):
        raw = bytearray(path.read_bytes())
        assert raw.count(b"scaleoffset") == 1
        at = raw.find(b"scaleoffset\x00\x00\x00\x00\x00") + 16 + 4 * index
        assert raw[at:at + 4] == struct.pack("<I", old)
        raw[at:at + 4] = struct.pack("<I", new)
        path.write_bytes(bytes(raw))
    return change


def dataspace_rows(rows, max_rows):
    """The dataspace message records the shape, then the maximum shape."""
    def change(path, _):
        patch(path, struct.pack("<QQQQ", 2, 16, 2, 16), struct.pack("<QQQQ", rows, 16, max_rows, 16))
    return change


def integers(path):
    with h5py.File(path, "w") as f:
        f["data"] = VALUES.astype("<i8")


# The datatype message of a little-endian float64 (class 1, version 1; the
# sign at bit 63) and of a little-endian int64 (class 0, signed): their bit
# fields after the size (offset, precision; then for floats the exponent's
# place and size, the mantissa's and the exponent bias).
def float_type(sign=63, offset=0, precision=64, exponent=(52, 11), mantissa=(0, 52)):
    return bytes([0x11, 0x20, sign, 0x00]) + struct.pack("<IHHBBBBI", 8, offset, precision, *exponent, *mantissa, 1023)


def integer_type(offset=0, precision=64):
    return bytes([0x10, 0x08, 0x00, 0x00]) + struct.pack("<IHH", 8, offset, precision)


def element_type(message, **fields):
    def change(path, _):
        patch(path, message(), message(**fields))
    return change


DAMAGED = "its values in {path} are damaged: "

# (case, writer, patch or None, the reason after 'cannot read dataset "data": ';
# None: the values read as VALUES)
CASES = [
    ("contiguous as written", contiguous, None, None),
    ("contiguous one byte past the end", contiguous, contiguous_address(lambda a, size: size - VALUES.nbytes + 1),
     DAMAGED + "its storage of 256 bytes at byte {end_plus_1} runs past the end of the file at byte {size}"),
    ("contiguous far past the end", contiguous, contiguous_address(lambda a, size: 2**63),
     DAMAGED + "its storage of 256 bytes at byte 9223372036854775808 runs past the end of the file at byte {size}"),
    ("contiguous at the last address", contiguous, contiguous_address(lambda a, size: 2**64 - 16),
     DAMAGED + "its storage of 256 bytes at byte 18446744073709551600 runs past the end of the file at byte {size}"),
    ("layout message of version 1", contiguous, layout_version_1,
     DAMAGED + "its compact storage holds 0 bytes where its shape needs 256"),
    ("compact as written", compact, None, None),
    ("compact storage one byte short", compact, compact_size(255),
     DAMAGED + "its compact storage holds 255 bytes where its shape needs 256"),
    ("compact storage of one value", compact, compact_size(8),
     DAMAGED + "its compact storage holds 8 bytes where its shape needs 256"),
    ("chunked as written", chunked(), None, None),
    ("extendible chunked as written", chunked((2, None)), None, None),
    ("chunk columns 1024", chunked(), chunk_dims(2, 1024),
     DAMAGED + "its chunk dimensions [2, 1024] exceed its maximum dimensions [2, 16]"),
    ("chunk columns 65536", chunked(), chunk_dims(2, 65536),
     DAMAGED + "its chunk dimensions [2, 65536] exceed its maximum dimensions [2, 16]"),
    ("chunk rows 3", chunked(), chunk_dims(3, 4),
     DAMAGED + "its chunk dimensions [3, 4] exceed its maximum dimensions [2, 16]"),
    ("chunks as wide as the dataset", chunked(), chunk_dims(2, 16),
     DAMAGED + "it stores 4 chunks where its shape has places for 1"),
    ("extendible, chunk columns 1024", chunked((2, None)), chunk_dims(2, 1024),
     DAMAGED + "it stores 4 chunks where its shape has places for 1"),
    ("extendible, chunk size wrapping around 64 bits", chunked((None, None)), chunk_dims(2**31, 2**31),
     DAMAGED + "its chunks of [2147483648, 2147483648] values of 8 bytes exceed the 4 GiB a chunk can hold"),
    ("chunks of three dimensions", chunked(), chunk_rank(3),
     DAMAGED + "its chunks have 3 dimensions where its shape has 2"),
    ("more rows than the maximum", chunked(), dataspace_rows(3, 2),
     DAMAGED + "its shape [3, 16] exceeds its maximum dimensions [2, 16]"),
    ("a maximum below the rows", chunked(), dataspace_rows(2, 1),
     DAMAGED + "its shape [2, 16] exceeds its maximum dimensions [1, 16]"),
    ("scale-offset as written", scale_offset, None, None),
    ("scale-offset chunks of 2 values", scale_offset, scale_offset_parameter(2, 8, 2),
     DAMAGED + "its filter 6 records chunks of 2 values where its chunks hold 8"),
    ("scale-offset values of 4 bytes", scale_offset, scale_offset_parameter(4, 8, 4),
     DAMAGED + "its filter 6 records values of 4 bytes where its element type has 8"),
    ("float exponent over the sign", contiguous, element_type(float_type, exponent=(53, 11)),
     DAMAGED + "its element type puts its exponent at bits 53 to 63, over its sign at bit 63"),
    ("float mantissa over the exponent", contiguous, element_type(float_type, mantissa=(44, 12)),
     DAMAGED + "its element type puts its mantissa at bits 44 to 55, over its exponent at bits 52 to 62"),
    ("float sign past the element", contiguous, element_type(float_type, sign=200),
     DAMAGED + "its element type puts its sign at bit 200, outside its 64 bits of precision"),
    ("float exponent past the element", contiguous, element_type(float_type, exponent=(200, 11)),
     DAMAGED + "its element type puts its exponent at bits 200 to 210, outside its 64 bits of precision"),
    ("float exponent of no bits", contiguous, element_type(float_type, exponent=(52, 0)),
     DAMAGED + "its element type gives its exponent no bits"),
    ("float precision past the element", contiguous, element_type(float_type, offset=8),
     DAMAGED + "its element type has 64 bits of precision from bit 8, beyond its 64 bits"),
    ("integers as written", integers, None, None),
    ("integer of no precision", integers, element_type(integer_type, precision=0),
     DAMAGED + "its element type has no bits of precision"),
    ("integer precision past the element", integers, element_type(integer_type, precision=128),
     DAMAGED + "its element type has 128 bits of precision from bit 0, beyond its 64 bits"),
]


@pytest.mark.parametrize("write, change, reason", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_storage_that_contradicts_the_shape_is_refused(tmp_path, write, change, reason):
    path = tmp_path / "recording.h5"
    address = write(path)
    if change is not None:
        change(path, address)
    child = read_in_child(path, "data")
    assert child.stderr == ""
    if reason is None:
        assert child.stdout == "read\n"
        with h5py.File(path) as f:
            np.testing.assert_array_equal(np.asarray(quorvane.read_hdf5(path, "data", 1.0).data), f["data"][()])
        return
    size = path.stat().st_size
    reason = reason.format(path=path, size=size, end_plus_1=size - VALUES.nbytes + 1)
    assert child.stdout == f'ValueError: cannot read dataset "data": {reason}\n'


# -------------------------------------------------------------- long paths

def deep_links(end):
    """/x holds VALUES, /g/u is a hard link back to the root group, and
    "bold" a soft link through it 8000 times to `end`."""
    def write(f):
        f["x"] = VALUES
        f.create_group("g")["u"] = f["/"]
        f["outside"] = h5py.ExternalLink("absent.h5", "/x")
        f["bold"] = h5py.SoftLink("/" + "g/u/" * 8000 + end)
    return write


@pytest.mark.parametrize("end, reason", [
    ("x", None),
    ("outside", "its values are stored outside {path} (external link)"),
    ("missing", ""),  # the library's own reason
])
def test_a_path_of_many_links_costs_its_length(tmp_path, end, reason):
    """Today's cost is linear; asking the library about the whole path for
    each component took 297 s for this file."""
    path = tmp_path / "deep.h5"
    with h5py.File(path, "w") as f:
        deep_links(end)(f)
    try:
        child = subprocess.run([sys.executable, "-c", READ_HDF5, str(path), "bold"], capture_output=True, text=True,
                               timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("a path of 16001 components took more than 10 s")
    assert child.stderr == ""
    if reason is None:
        assert child.stdout == "read\n"
        np.testing.assert_array_equal(np.asarray(quorvane.read_hdf5(path, "bold", 1.0).data), VALUES)
    else:
        assert child.stdout.startswith('ValueError: cannot read dataset "bold": ' + reason.format(path=path))


# ------------------------------------------------------------ empty shapes

# Reads one dataset under an address-space limit and prints the error's text
# and the growth of the child's peak resident size.
EMPTY = PRELUDE + """
import json, sys
import quorvane
start = status("VmHWM")
limit_address_space(256 << 20)
try:
    quorvane.read_hdf5(sys.argv[1], "bold", 1.0, layout=sys.argv[2])
    outcome = "read"
except Exception as error:
    outcome = f"{type(error).__name__}: {error}"
print(json.dumps({"outcome": outcome, "growth": status("VmHWM") - start}))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")
@pytest.mark.parametrize("shape, layout, message", [
    ((10**9, 0), "channels_by_time", "series needs at least 2 samples, got 0"),
    ((10**9, 0), "time_by_channels", "series needs at least one channel"),
    ((0, 10**9), "channels_by_time", "series needs at least one channel"),
    ((0, 10**9), "time_by_channels", "series needs at least 2 samples, got 0"),
    ((10**6, 1), "channels_by_time", "series needs at least 2 samples, got 1"),
])
def test_a_declared_empty_shape_is_refused_before_names_are_built(tmp_path, shape, layout, message):
    path = tmp_path / "empty.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("bold", shape=shape, dtype="f8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", EMPTY, str(path), layout], capture_output=True, text=True,
                           timeout=LIMIT_S, env=env)
    assert child.stderr == ""
    result = json.loads(child.stdout)
    assert result["outcome"] == f"ValueError: {message}"
    # A million channels of one sample are read (8 MB) before the refusal;
    # no name is built for any of them.
    assert result["growth"] < 32 << 20


# --------------------------------------------------------- optional filters

def optional_filter(f, name, written):
    """A dataset recording filter 32001 (not available here) as optional,
    as h5py records a filter it does not know: "all" chunks stored without
    it (their filter mask says so), "none" never written, "one" chunk stored
    as if the filter had been applied."""
    dset = f.create_dataset(name, shape=VALUES.shape, dtype="f8", chunks=(1, 8), compression=32001,
                            allow_unknown_filter=True, fillvalue=2.5)
    if written == "all":
        dset[...] = VALUES
    elif written == "one":
        dset[0] = VALUES[0]
        dset.id.write_direct_chunk((1, 8), VALUES[1, 8:].tobytes(), filter_mask=0)


@pytest.mark.parametrize("written, expected", [
    ("all", VALUES),
    ("none", np.full(VALUES.shape, 2.5)),
    ("one", "its values need filter 32001, which is not available"),
])
def test_an_optional_filter_refuses_only_chunks_stored_with_it(tmp_path, written, expected):
    path = tmp_path / "recording.h5"
    with h5py.File(path, "w") as f:
        optional_filter(f, "data", written)
    with h5py.File(path) as f:
        masks = [f["data"].id.get_chunk_info(i).filter_mask for i in range(f["data"].id.get_num_chunks())]
    assert masks == {"all": [1, 1, 1, 1], "none": [], "one": [1, 1, 0]}[written]
    child = read_in_child(path, "data")
    assert child.stderr == ""
    if isinstance(expected, str):
        assert child.stdout == f'ValueError: cannot read dataset "data": {expected}\n'
        return
    assert child.stdout == "read\n"
    with h5py.File(path) as f:
        np.testing.assert_array_equal(f["data"][()], expected)
    np.testing.assert_array_equal(np.asarray(quorvane.read_hdf5(path, "data", 1.0).data), expected)
