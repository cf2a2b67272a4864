#!/usr/bin/env python3
"""The HDF5 export against h5py writing the same arrays.

    python3 bench/export_bench.py [--recordings 8] [--channels 200] [--samples 1200] [--repeat 3]

Runs a one-step EMD pipeline over synthetic HDF5 recordings into a results
folder, then times `Results.export_hdf5` against a plain h5py loop that reads
each recording's saved decomposition with `Results.output` beforehand and
writes its modes, centre frequencies and labels into one file per recording
(the reading is not timed for h5py; it is timed on its own). Also reports the peak resident memory
growth of the export, which is bounded by one recording's saved outputs.
Needs the package importable (installed, or a development build on
PYTHONPATH) and h5py.
"""

import argparse
import pathlib
import resource
import tempfile
import time

import h5py
import numpy as np

import quorvane

PIPELINE = """
[pipeline]
name = "bench"
inputs = { bold = "series" }
[[step]]
id = "emd"
op = "emd"
input = "bold"
[step.params]
max_imfs = 6
"""


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recordings", type=int, default=8)
    ap.add_argument("--channels", type=int, default=200)
    ap.add_argument("--samples", type=int, default=1200)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    folder = pathlib.Path(tempfile.mkdtemp())
    rng = np.random.default_rng(0)
    for r in range(args.recordings):
        (folder / "data").mkdir(exist_ok=True)
        with h5py.File(folder / "data" / f"sub-{r:02d}.h5", "w") as f:
            f["bold"] = rng.normal(size=(args.channels, args.samples)).cumsum(axis=1)
    dataset = quorvane.Dataset.from_toml(
        'root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}.h5"\nformat = "hdf5"\n'
        'dataset = "bold"\nsampling_rate_hz = 1\n', base=folder)
    batch = quorvane.Pipeline.from_toml(PIPELINE).run_dataset(dataset, folder / "results", progress=False)
    results = batch.results
    recordings = results.recordings("bench")
    outputs = [results.output("bench", r, "emd") for r in recordings]
    size_mib = sum(o.modes.nbytes for o in outputs) / 2**20

    before = peak_mib()
    ours = []
    for i in range(args.repeat):
        start = time.perf_counter()
        results.export_hdf5("bench", folder / f"ours{i}")
        ours.append(time.perf_counter() - start)
    growth = peak_mib() - before

    theirs = []
    for i in range(args.repeat):
        target = folder / f"h5py{i}"
        target.mkdir()
        start = time.perf_counter()
        for recording, d in zip(recordings, outputs):
            with h5py.File(target / f"{recording}.h5", "w") as f:
                g = f.create_group("emd").create_group("modes")
                g.attrs["kind"] = "decomposition"
                g["modes"] = d.modes
                g["centre_frequencies_hz"] = np.asarray(d.centre_frequencies_hz)
                g["labels"] = np.array([x.encode() for x in d.labels])
        theirs.append(time.perf_counter() - start)

    reads = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        for r in recordings:
            results.output("bench", r, "emd")
        reads.append(time.perf_counter() - start)

    print(f"{len(recordings)} recordings, {size_mib:.1f} MiB of modes in all")
    print(f"reading the saved outputs alone (Results.output): best {min(reads):.3f} s")
    print(f"export_hdf5: best {min(ours):.3f} s; h5py loop: best {min(theirs):.3f} s; "
          f"ratio {min(ours) / min(theirs):.2f}")
    print(f"peak resident growth during the export: {growth:.1f} MiB "
          f"(one recording's modes: {size_mib / len(recordings):.1f} MiB)")


if __name__ == "__main__":
    main()
