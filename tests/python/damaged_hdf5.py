"""HDF5 files damaged in a few bytes, made by patching files that h5py writes,
on which the system's HDF5 library (1.10) crashes or reads memory that is
not the dataset's. Each patch is found by its content (or checked at its
fixed place) and asserted to have hit. Shared by the tests of damaged files
and by the script that writes the HDF5 fuzz target's seeds.

Every maker writes the file at `path` holding the dataset `name`.
"""

import struct

import h5py
import numpy as np

BOLD = (np.arange(128.0).reshape(2, 64) / 7) - 3
CHUNKED = np.arange(32.0).reshape(2, 16)


def contiguous(path, name="bold"):
    with h5py.File(path, "w") as f:
        f[name] = BOLD


def root_heap_address(path, name="bold"):
    """The root group's local-heap address (bytes 128 to 135 of an h5py file
    of the default format) set to all ones: the lookup crashes."""
    contiguous(path, name)
    raw = bytearray(path.read_bytes())
    assert raw[:8] == b"\x89HDF\r\n\x1a\n"
    assert struct.unpack_from("<Q", raw, 128)[0] < len(raw), "bytes 128-135 are not an address in the file"
    raw[128:136] = b"\xff" * 8
    path.write_bytes(bytes(raw))


def layout_bytes(path, name="bold"):
    """Bytes 565 and 920 set to 1 (in the dataset's layout message and its
    data): the read crashes."""
    contiguous(path, name)
    raw = bytearray(path.read_bytes())
    assert len(raw) > 920 and (raw[565], raw[920]) != (1, 1)
    raw[565] = raw[920] = 1
    path.write_bytes(bytes(raw))


def chunk_dims(n):
    """A chunked, gzip-compressed dataset whose chunk dimensions (2, 4) are
    patched to (2, n): the library reads past its chunk buffer."""
    def make(path, name="bold"):
        with h5py.File(path, "w", libver=("earliest", "v110")) as f:
            f.create_dataset(name, data=CHUNKED, chunks=(2, 4), compression="gzip")
        raw = path.read_bytes()
        triple = struct.pack("<III", 2, 4, 8)  # chunk rows, chunk columns, element size
        assert raw.count(triple) == 1, "the chunk dimensions are not found once"
        path.write_bytes(raw.replace(triple, struct.pack("<III", 2, n, 8)))
    return make
