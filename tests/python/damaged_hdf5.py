"""HDF5 files damaged in a few bytes, made by patching files that h5py writes,
on which the system's HDF5 library (1.10) crashes or reads memory that is
not the dataset's. Each patch is found by its content (or checked at its
fixed place) and asserted to have hit. Shared by the tests of damaged files
and by the script that writes the HDF5 fuzz target's seeds.

Every maker writes the file at `path` holding the dataset `name`.
"""

import ctypes
import os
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


# A (6, 400) recording of the values 1 to 2400, as the reproducers of wrong
# values read without an error have it.
RECORDING = np.arange(1.0, 2401.0).reshape(6, 400)


def float_bias(bias):
    """Big-endian float64 values whose type's exponent bias (1023) is patched
    to `bias`: the system's library reads every value as 0."""
    def make(path, name="bold"):
        with h5py.File(path, "w") as f:
            f[name] = RECORDING.astype(">f8")
        # class 1 of version 1, big-endian with the leading bit implied, the
        # sign at bit 63; size, offset, precision, the exponent's and the
        # mantissa's places and sizes, then the bias
        ieee = bytes([0x11, 0x21, 0x3f, 0x00]) + struct.pack("<IHHBBBB", 8, 0, 64, 52, 11, 0, 52)
        raw = path.read_bytes()
        assert raw.count(ieee + struct.pack("<I", 1023)) == 1, "the float type is not found once"
        path.write_bytes(raw.replace(ieee + struct.pack("<I", 1023), ieee + struct.pack("<I", bias)))
    return make


def recorded_chunk_columns(columns, compression=None):
    """Chunks written as (3, 100), their dimensions recorded as (3, `columns`)
    in the layout message: the system's library reads the chunks into other
    places of the grid."""
    def make(path, name="bold"):
        with h5py.File(path, "w") as f:
            f.create_dataset(name, data=RECORDING, chunks=(3, 100), compression=compression)
        raw = path.read_bytes()
        written = struct.pack("<III", 3, 100, 8)  # chunk rows, chunk columns, element size
        assert raw.count(written) == 1, "the chunk dimensions are not found once"
        path.write_bytes(raw.replace(written, struct.pack("<III", 3, columns, 8)))
    return make


def chunk_key(column=100, size=3 * 100 * 8):
    """The B-tree key of chunk (0, 100) (its stored size, filter mask and
    offsets) given the column offset `column` and the size `size`: with the
    column 2^40 the system's library never finds the chunk and reads its
    place as zeros; with a smaller size it reads the chunk's last values from
    beyond what it read."""
    def make(path, name="bold"):
        with h5py.File(path, "w") as f:
            f.create_dataset(name, data=RECORDING, chunks=(3, 100))
        raw = path.read_bytes()
        key = struct.pack("<IIQQQ", 3 * 100 * 8, 0, 0, 100, 0)
        assert raw.count(key) == 1, "the chunk's key is not found once"
        path.write_bytes(raw.replace(key, struct.pack("<IIQQQ", size, 0, 0, column, 0)))
    return make


def btree2_chunk_column(column):
    """A dataset extendible in both dimensions, in the format of HDF5 1.10,
    whose chunks a version-2 B-tree indexes by their place in the grid: the
    record of chunk (0, 100) (its address, then its row and column in chunks)
    given the column `column`."""
    def make(path, name="bold"):
        with h5py.File(path, "w", libver=("v110", "v110")) as f:
            f.create_dataset(name, data=RECORDING, chunks=(3, 100), maxshape=(None, None))
            address = f[name].id.get_chunk_info_by_coord((0, 100)).byte_offset
        raw = bytearray(path.read_bytes())
        record = struct.pack("<QQQ", address, 0, 1)
        assert raw.count(record) == 1, "the chunk's record is not found once"
        at = raw.find(record)
        raw[at:at + len(record)] = struct.pack("<QQQ", address, 0, column)
        # The leaf holding the record: its signature, version and type, its
        # 8 records of 24 bytes, then the checksum of all that.
        leaf = raw.rfind(b"BTLF", 0, at)
        assert leaf >= 0 and raw[leaf + 5] == 10, "the record is not in a leaf of chunks"
        end = leaf + 6 + 8 * 24
        raw[end:end + 4] = struct.pack("<I", lookup3(bytes(raw[leaf:end])))
        path.write_bytes(bytes(raw))
    return make


# A (24, 50) int32 recording of the values 0 to 249, as the scale-offset
# filter stores it in chunks of (3, 50) with the number of bits it finds
# itself (h5py's scaleoffset=0): each chunk's stream is a header of 21 bytes
# (the number of bits, 4 bytes little-endian; the size of the minimum, 1
# byte; the minimum, 8 bytes little-endian; 8 unused bytes), then the 150
# values less the minimum in 8 bits each, then one spare byte.
SCALED = (np.arange(1200).reshape(24, 50) % 250).astype("<i4")


def scale_offset(values=SCALED, scaleoffset=0, libver="earliest", patch=b"", cut=0):
    """`values` through the scale-offset filter in chunks of (3, 50), the
    first chunk's stream then damaged in place: its first bytes replaced by
    `patch`, and its size as the chunk index records it made `cut` bytes
    smaller (the index of the earliest format only)."""
    def make(path, name="bold"):
        with h5py.File(path, "w", libver=libver) as f:
            f.create_dataset(name, data=values, chunks=(3, 50), scaleoffset=scaleoffset)
            info = f[name].id.get_chunk_info_by_coord((0, 0))
        raw = bytearray(path.read_bytes())
        raw[info.byte_offset:info.byte_offset + len(patch)] = patch
        if cut:
            entry = struct.pack("<IIQQQQ", info.size, 0, 0, 0, 0, info.byte_offset)
            assert raw.count(entry) == 1, "the chunk's entry is not found once"
            at = raw.find(entry)
            raw[at:at + 4] = struct.pack("<I", info.size - cut)
        path.write_bytes(bytes(raw))
    return make


def h5py_hdf5_library():
    """h5py's own HDF5 library, loaded in this process, for the few calls
    h5py does not offer (the edge-chunk option of a dataset's creation
    list); None when it cannot be told apart. Its identifiers are h5py's.
    A library bundled beside h5py comes first; any other must be of h5py's
    version."""
    wanted = h5py.version.hdf5_version_tuple[:3]
    beside = os.path.dirname(os.path.dirname(os.path.realpath(h5py.__file__))) + os.sep
    loaded = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = os.path.realpath(line.split()[-1])
            name = os.path.basename(path)
            if line.split()[-1].startswith("/") and name.startswith("libhdf5") and \
                    not name.startswith("libhdf5_hl") and path not in loaded:
                loaded.append(path)
    for path in sorted(loaded, key=lambda path: not path.startswith(beside)):
        library = ctypes.CDLL(path)
        version = [ctypes.c_uint() for _ in range(3)]
        if library.H5get_libversion(*map(ctypes.byref, version)) >= 0 and \
                tuple(v.value for v in version) == wanted:
            library.H5Pset_chunk_opts.argtypes = [ctypes.c_int64, ctypes.c_uint]
            return library
    return None


def write_scale_offset(path, values, name="bold", chunks=(2, 16), bits=0, fletcher32=False,
                       edges_unfiltered=False, libver="earliest", maxshape=None):
    """`values` (a 2-D array of the element type to store) through the
    scale-offset filter (integers: `bits` bits, 0 for the number the filter
    finds, the whole size for the values as they are; floats: `bits`
    decimal digits), then a Fletcher-32 checksum if asked, in `chunks`;
    `edges_unfiltered`: the chunks that reach past the shape stored as their
    values, unfiltered (1.10 format). h5py's own writer sets no edge-chunk
    option and refuses a checksum after this filter, hence the low-level
    calls."""
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk(chunks)
    integers = values.dtype.kind in "iu"
    dcpl.set_scaleoffset(h5py.h5z.SO_INT if integers else h5py.h5z.SO_FLOAT_DSCALE, bits)
    if fletcher32:
        dcpl.set_fletcher32()
    if edges_unfiltered:
        library = h5py_hdf5_library()
        assert library is not None, "h5py's HDF5 library is not found"
        assert library.H5Pset_chunk_opts(dcpl.id, 0x0002) >= 0  # H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS
    limits = None if maxshape is None else tuple(h5py.h5s.UNLIMITED if m is None else m for m in maxshape)
    with h5py.File(path, "w", libver=(libver, "v110")) as f:
        space = h5py.h5s.create_simple(values.shape, limits)
        dset = h5py.h5d.create(f.id, name.encode(), h5py.h5t.py_create(values.dtype), space, dcpl=dcpl)
        dset.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(values))


def scale_offset_edges_unfiltered(patch=b"", at=(0, 0)):
    """SCALED through the scale-offset filter in chunks of (3, 16), in the
    format of HDF5 1.10 with the chunks of the last column (which reach past
    its 50 columns) stored as their values, no filter applied; the first
    bytes of the chunk at `at` then replaced by `patch`."""
    def make(path, name="bold"):
        write_scale_offset(path, SCALED, name, chunks=(3, 16), edges_unfiltered=True, libver="v110")
        with h5py.File(path) as f:
            info = f[name].id.get_chunk_info_by_coord(at)
        raw = bytearray(path.read_bytes())
        raw[info.byte_offset:info.byte_offset + len(patch)] = patch
        path.write_bytes(bytes(raw))
    return make


def scale_offset_minimum_only(path, name="bold"):
    """A (6, 50) int32 dataset of the value 7 through the scale-offset
    filter, as the filter stores it where the file defines no fill value:
    its parameters say so (the eighth, 0), and each chunk's stream is a
    header that records 0 bits and the minimum 7, then the spare byte, no
    packed values. (h5py always defines a fill value, with which the filter
    packs in at least 1 bit: the parameter and the chunks are patched in.)"""
    with h5py.File(path, "w", libver="earliest") as f:
        dset = f.create_dataset(name, data=np.full((6, 50), 7, "<i4"), chunks=(3, 50), scaleoffset=0)
        stream = struct.pack("<IBq", 0, 8, 7) + bytes(8) + bytes(1)
        for row in (0, 3):
            dset.id.write_direct_chunk((row, 0), stream)
    raw = bytearray(path.read_bytes())
    assert raw.count(b"scaleoffset") == 1
    at = raw.find(b"scaleoffset\x00\x00\x00\x00\x00") + 16 + 4 * 7
    assert raw[at:at + 4] == struct.pack("<I", 1), "the fill value is not recorded as defined"
    raw[at:at + 4] = struct.pack("<I", 0)
    path.write_bytes(bytes(raw))


def lookup3(data, seed=0):
    """Bob Jenkins' lookup3 hash (hashlittle) of `data`, the checksum of the
    HDF5 format's newer metadata."""
    def rot(x, k):
        return ((x << k) | (x >> (32 - k))) & 0xffffffff

    a = b = c = (0xdeadbeef + len(data) + seed) & 0xffffffff
    rest = data
    while len(rest) > 12:
        a = (a + int.from_bytes(rest[0:4], "little")) & 0xffffffff
        b = (b + int.from_bytes(rest[4:8], "little")) & 0xffffffff
        c = (c + int.from_bytes(rest[8:12], "little")) & 0xffffffff
        a = (a - c) & 0xffffffff; a ^= rot(c, 4); c = (c + b) & 0xffffffff
        b = (b - a) & 0xffffffff; b ^= rot(a, 6); a = (a + c) & 0xffffffff
        c = (c - b) & 0xffffffff; c ^= rot(b, 8); b = (b + a) & 0xffffffff
        a = (a - c) & 0xffffffff; a ^= rot(c, 16); c = (c + b) & 0xffffffff
        b = (b - a) & 0xffffffff; b ^= rot(a, 19); a = (a + c) & 0xffffffff
        c = (c - b) & 0xffffffff; c ^= rot(b, 4); b = (b + a) & 0xffffffff
        rest = rest[12:]
    if not rest:
        return c
    tail = rest + bytes(12 - len(rest))
    a = (a + int.from_bytes(tail[0:4], "little")) & 0xffffffff
    b = (b + int.from_bytes(tail[4:8], "little")) & 0xffffffff
    c = (c + int.from_bytes(tail[8:12], "little")) & 0xffffffff
    c ^= b; c = (c - rot(b, 14)) & 0xffffffff
    a ^= c; a = (a - rot(c, 11)) & 0xffffffff
    b ^= a; b = (b - rot(a, 25)) & 0xffffffff
    c ^= b; c = (c - rot(b, 16)) & 0xffffffff
    a ^= c; a = (a - rot(c, 4)) & 0xffffffff
    b ^= a; b = (b - rot(a, 14)) & 0xffffffff
    c ^= b; c = (c - rot(b, 24)) & 0xffffffff
    return c


# ------------------------------------------------------------ storage forms
# Each writer stores `values` (a 2-D float64 array of integers from 0 to
# 249, which every element type holds) as dataset `name` in one of the forms
# the reader meets, as h5py writes them; the fuzzing of damaged copies
# starts from these.

def _dataset(libver=None, dtype="<f8", written="all", tiles=None, **create):
    """`tiles`: the chunks as the number of them along each dimension (the
    last ones partly filled where they do not divide it)."""
    def write(path, values, name="bold"):
        options = dict(create)
        if tiles is not None:
            options["chunks"] = tuple(-(-n // t) for n, t in zip(values.shape, tiles))
        with h5py.File(path, "w", libver=libver) as f:
            if written == "first rows":
                dset = f.create_dataset(name, shape=values.shape, dtype=dtype, fillvalue=0.5, **options)
                dset[: values.shape[0] // 2] = values[: values.shape[0] // 2].astype(dtype)
            else:
                f.create_dataset(name, data=values.astype(dtype), **options)
    return write


def _compact(path, values, name="bold"):
    with h5py.File(path, "w") as f:
        create = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        create.set_layout(h5py.h5d.COMPACT)
        space = h5py.h5s.create_simple(values.shape)
        h5py.h5d.create(f.id, name.encode(), h5py.h5t.IEEE_F64LE, space, create).write(
            h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(values))


V110 = ("v110", "v110")
FORMS = {
    "contiguous": _dataset(),
    "compact": _compact,
    "chunked": _dataset(tiles=(3, 8)),
    "gzip": _dataset(tiles=(3, 8), compression="gzip"),
    "shuffle gzip": _dataset(tiles=(2, 13), compression="gzip", shuffle=True),
    "fletcher32": _dataset(tiles=(3, 8), fletcher32=True),
    "scale-offset": _dataset(tiles=(3, 8), scaleoffset=4),
    "scale-offset int32": _dataset(dtype="<i4", tiles=(3, 8), scaleoffset=0),
    "scale-offset int32 gzip": _dataset(dtype="<i4", tiles=(3, 8), scaleoffset=0, compression="gzip"),
    "extendible": _dataset(tiles=(3, 8), maxshape=(None, None)),
    "sparse": _dataset(tiles=(3, 8), written="first rows"),
    "big-endian": _dataset(dtype=">f8"),
    "big-endian gzip": _dataset(dtype=">f8", tiles=(3, 8), compression="gzip"),
    "float32": _dataset(dtype="<f4"),
    "float32 chunked": _dataset(dtype="<f4", tiles=(3, 8), compression="gzip"),
    "int16": _dataset(dtype="<i2", tiles=(3, 8)),
    "uint8": _dataset(dtype="u1"),
    "int64 big-endian": _dataset(dtype=">i8"),
    "1.10 fixed array": _dataset(libver=V110, tiles=(3, 8), compression="gzip"),
    "1.10 extensible array": _dataset(libver=V110, tiles=(3, 8), maxshape=(None, 64)),
    "1.10 version-2 B-tree": _dataset(libver=V110, tiles=(3, 8), maxshape=(None, None)),
    "1.10 single chunk": _dataset(libver=V110, tiles=(1, 1), compression="gzip"),
    "1.10 scale-offset int32": _dataset(libver=V110, dtype="<i4", tiles=(3, 8), scaleoffset=0),
    # every bit of the type asked for: the filter stores the values as they are
    "scale-offset int16 every bit": _dataset(dtype="<i2", tiles=(3, 8), scaleoffset=16),
}
if h5py_hdf5_library() is not None:
    FORMS["1.10 scale-offset int32 edges unfiltered"] = lambda path, values, name="bold": write_scale_offset(
        path, values.astype("<i4"), name, chunks=(4, 5), edges_unfiltered=True, libver="v110")

# The values every form stores (as channels x samples; transposed for the
# time_by_channels layout).
FORM_VALUES = np.arange(6 * 64, dtype=np.float64).reshape(6, 64) % 250


def _chunk_btree_leaf(raw):
    """The place of the version-1 B-tree leaf of chunks in `raw`, and its
    number of entries (keys of 32 bytes and addresses of 8 in turn, after a
    head of 24 bytes)."""
    at = raw.find(b"TREE\x01\x00")
    assert at >= 0 and raw.find(b"TREE\x01", at + 1) < 0, "not one leaf of chunks"
    return at, struct.unpack_from("<H", raw, at + 6)[0]


def chunk_bound_row(row):
    """The last key of the B-tree leaf of a (6, 400) dataset of chunks
    (3, 100), which bounds its chunks from above, given the row offset `row`:
    the library decodes every key to places of the grid, and misses the
    chunks the bound no longer covers."""
    def make(path, name="bold"):
        with h5py.File(path, "w") as f:
            f.create_dataset(name, data=RECORDING, chunks=(3, 100))
        raw = bytearray(path.read_bytes())
        leaf, entries = _chunk_btree_leaf(raw)
        bound = leaf + 24 + entries * 40
        raw[bound + 8:bound + 16] = struct.pack("<Q", row)
        path.write_bytes(bytes(raw))
    return make


def chunk_address_moved(move):
    """The address of chunk (0, 100) in its B-tree entry moved to
    `move(address, file size)`: its values are read from other bytes of the
    file."""
    def make(path, name="bold"):
        with h5py.File(path, "w") as f:
            f.create_dataset(name, data=RECORDING, chunks=(3, 100))
            address = f[name].id.get_chunk_info_by_coord((0, 100)).byte_offset
        raw = path.read_bytes()
        entry = struct.pack("<IIQQQQ", 3 * 100 * 8, 0, 0, 100, 0, address)
        assert raw.count(entry) == 1, "the chunk's entry is not found once"
        moved = move(address, len(raw))
        path.write_bytes(raw.replace(entry, struct.pack("<IIQQQQ", 3 * 100 * 8, 0, 0, 100, 0, moved)))
    return make


def filter_message_emptied(path, name="bold"):
    """The filter pipeline message of a gzip-compressed dataset (the header
    of an object header message of version 1: its type 0x000b, size, flags
    and 3 reserved bytes) made an empty message of type 0: the rest of the
    block is read as other messages, and without the pipeline the library
    takes the compressed bytes for values."""
    import re
    with h5py.File(path, "w") as f:
        f.create_dataset(name, data=RECORDING, chunks=(3, 100), compression="gzip")
    raw = bytearray(path.read_bytes())
    found = [m.start() for m in re.finditer(rb"\x0b\x00..[\x00-\x01]\x00\x00\x00\x01\x01", bytes(raw), re.DOTALL)]
    assert len(found) == 1, "the filter pipeline message is not found once"
    raw[found[0]:found[0] + 8] = bytes(8)
    path.write_bytes(bytes(raw))
