"""Legal files of the scale-offset filter, every way HDF5 stores their chunks:
a stream of a header and packed values, the values as they are behind the
header (the filter found they need every bit), the values alone with no
header (every bit asked for), and, in the 1.10 format with the edge-chunk
option, the chunks reaching past the shape stored unfiltered. Each reads as
h5py reads it, whichever chunk index holds the chunks.
"""

import struct

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from damaged_hdf5 import h5py_hdf5_library, write_scale_offset  # noqa: E402

EDGE_OPTION = h5py_hdf5_library() is not None
needs_edge_option = pytest.mark.skipif(not EDGE_OPTION, reason="h5py's HDF5 library is not found for its edge option")


def read_both(path, name="d"):
    import quorvane
    with h5py.File(path) as f:
        expected = f[name][()].astype(np.float64)
    return np.asarray(quorvane.read_hdf5(path, "/" + name, 10.0).data), expected


def test_int16_at_its_full_bits_reads_as_h5py_reads_it(tmp_path):
    path = tmp_path / "so_full_bits.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("d", data=(np.arange(100, dtype="int16") + 1000).reshape(2, 50), chunks=(2, 50),
                         scaleoffset=16)
        mask, chunk = f["d"].id.read_direct_chunk((0, 0))
    # the values alone: 1000, 1001, ... with no header before them
    assert (mask, len(chunk), chunk[:4]) == (0, 200, struct.pack("<hh", 1000, 1001))
    got, expected = read_both(path)
    np.testing.assert_array_equal(got, expected)


@needs_edge_option
def test_an_unfiltered_edge_chunk_reads_as_h5py_reads_it(tmp_path):
    path = tmp_path / "so_edge.h5"
    write_scale_offset(path, (np.arange(150, dtype="int32") * 1000).reshape(3, 50), "d", chunks=(2, 16),
                       edges_unfiltered=True, libver="v110")
    with h5py.File(path) as f:
        mask, chunk = f["d"].id.read_direct_chunk((0, 48))
        _, inner = f["d"].id.read_direct_chunk((0, 0))
    assert (mask, len(chunk), chunk[:4]) == (0, 2 * 16 * 4, struct.pack("<i", 48000))
    assert len(inner) < 2 * 16 * 4  # the inner chunks are packed
    got, expected = read_both(path)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(got, np.arange(150.0).reshape(3, 50) * 1000)


# chunk index kind: (lowest file format, chunks of the (3, 50) values, maximum shape)
INDEXES = {
    "version-1 B-tree": ("earliest", (2, 16), None),
    "fixed array": ("v110", (2, 16), None),
    "extensible array": ("v110", (2, 16), (None, 50)),
    "version-2 B-tree": ("v110", (2, 16), (None, None)),
    "single chunk": ("v110", (3, 50), None),
}


def ramp(dtype):
    """150 values of `dtype` spread over a good part of its range."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return (np.arange(150.0) / 7 - 3).astype(dtype).reshape(3, 50)
    info = np.iinfo(dtype)
    values = np.linspace(0, 1, 150) * (float(info.max) / 4)
    if info.min < 0:
        values -= float(info.max) / 8
    return np.round(values).astype(dtype).reshape(3, 50)


def extremes(dtype):
    """Values a step apart from both ends of `dtype`'s range, none the fill
    value 0 (which the filter leaves out of the range it packs)."""
    info = np.iinfo(dtype)
    return np.tile(np.array([info.min + 1, info.max], dtype=dtype), 75).reshape(3, 50)


# (case, values, bits: for integers the number asked for, 0 for the filter's
#  own; for floats the decimal digits kept)
WIDTHS = ["<i1", "<u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8"]
VALUE_FORMS = [(f"{np.dtype(t).name} every bit", ramp(t), 8 * np.dtype(t).itemsize) for t in WIDTHS] + [
    ("int16 bits found", ramp("<i2"), 0),
    ("uint32 bits found", ramp("<u4"), 0),
    ("int64 bits found", ramp("<i8"), 0),
    ("uint8 bits found, every bit needed", extremes("<u1"), 0),
    ("int32 bits found, every bit needed", extremes("<i4"), 0),
    ("uint8 in 3 bits", ramp("<u1"), 3),
    ("int16 in 15 bits", ramp("<i2"), 15),
    ("int32 in 20 bits", ramp("<i4"), 20),
    ("uint64 in 63 bits", ramp("<u8"), 63),
    ("float32 to 2 decimals", ramp("<f4"), 2),
    ("float64 to 3 decimals", ramp("<f8"), 3),
    ("float64 to whole numbers", ramp("<f8"), 0),
]
# Fletcher-32 after the filter; the edge chunks unfiltered
CHUNK_FORMS = [
    pytest.param(False, False, id="alone"),
    pytest.param(True, False, id="then Fletcher-32"),
    pytest.param(False, True, id="edges unfiltered", marks=needs_edge_option),
    pytest.param(True, True, id="edges unfiltered, then Fletcher-32", marks=needs_edge_option),
]


@pytest.mark.parametrize("values, bits", [f[1:] for f in VALUE_FORMS], ids=[f[0] for f in VALUE_FORMS])
@pytest.mark.parametrize("fletcher32, edges_unfiltered", CHUNK_FORMS)
def test_every_legal_scale_offset_form_reads_as_h5py_reads_it(tmp_path, values, bits, fletcher32, edges_unfiltered):
    for index, (libver, chunks, maxshape) in INDEXES.items():
        path = tmp_path / f"{index}.h5"
        write_scale_offset(path, values, "d", chunks=chunks, bits=bits, fletcher32=fletcher32,
                           edges_unfiltered=edges_unfiltered, libver=libver, maxshape=maxshape)
        got, expected = read_both(path)
        np.testing.assert_array_equal(got, expected, err_msg=index)
