"""Writes the seeds of the HDF5 fuzz target (tests/fuzz/corpus/hdf5): small
files that h5py writes, read well, and the damaged copies on which the HDF5
library crashes or misreads (tests/python/damaged_hdf5.py). Each seed is the
target's mode byte (hdf5.cpp) followed by the file.

  python tests/fuzz/make_hdf5_corpus.py
"""

import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

import damaged_hdf5 as damaged  # noqa: E402

# seed name: (mode byte, maker); mode bit 0 transposes, bits 1-2 pick the name
SEEDS = {
    "contiguous": (0, damaged.contiguous),
    "contiguous_time_by_channels": (1, damaged.contiguous),
    "chunked_gzip": (0, damaged.chunk_dims(4)),
    "root_heap_address_damaged": (0, damaged.root_heap_address),
    "layout_damaged": (0, damaged.layout_bytes),
    "chunk_dims_1024": (0, damaged.chunk_dims(1024)),
    "chunk_dims_65536": (1, damaged.chunk_dims(65536)),
    "float_bias_damaged": (0, damaged.float_bias(0x803ff)),
    "chunks_recorded_narrower": (0, damaged.recorded_chunk_columns(99, "gzip")),
    "chunk_key_far_outside": (1, damaged.chunk_key(column=2**40)),
    "filter_message_emptied": (0, damaged.filter_message_emptied),
    "scale_offset": (0, damaged.scale_offset()),
    "scale_offset_bits_damaged": (0, damaged.scale_offset(patch=b"\xff")),
    "scale_offset_cut_short": (1, damaged.scale_offset(cut=2)),
}


def main():
    out = HERE / "corpus" / "hdf5"
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, (mode, make) in SEEDS.items():
            path = pathlib.Path(tmp) / f"{name}.h5"
            make(path)
            (out / f"{name}.bin").write_bytes(bytes([mode]) + path.read_bytes())


if __name__ == "__main__":
    main()
