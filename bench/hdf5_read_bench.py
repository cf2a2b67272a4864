"""Cost of reading HDF5 recordings, the reader process included.

  (a) a batch: N small HDF5 recordings (4 x 256 float64) through
      `quorvane run` with a pipeline of inputs only, at 8 workers; the time is
      the batch's own figure from the totals line;
  (b) one (64, 10^6) float64 dataset (512 MB, in the page cache after the
      first read) through `quorvane.read_hdf5` against h5py, each read in a
      process of its own, timed inside it (imports excluded), the two sides
      alternated. The little-endian dataset is read from the file by the
      caller; with `--forms all`, also a big-endian one (read by the HDF5
      library into shared memory, then taken over) and the transposed
      (10^6, 64) one read with layout "time_by_channels" (h5py's side there
      also makes the channels x samples copy).

Every figure comes from sides run interleaved in one run of this script.
`--baseline PYTHONPATH` (repeatable) adds another build of the package (for
example a development build of the main branch, `scripts/devpy.sh` there) as
a side of both comparisons; "added per file" is against the first.

  python bench/hdf5_read_bench.py [--recordings 1000] [--rounds 4] [--baseline PATH]... [--forms all]
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

import h5py
import numpy as np

READ = """
import sys, time
path, side, layout = sys.argv[1], sys.argv[2], sys.argv[3]
if side == "h5py":
    import h5py, numpy as np
    start = time.perf_counter()
    with h5py.File(path, "r") as f:
        values = f["bold"][...]
    if layout == "time_by_channels":
        values = np.ascontiguousarray(values.T)
else:
    import numpy as np, quorvane
    start = time.perf_counter()
    values = np.asarray(quorvane.read_hdf5(path, "bold", 1.0, layout=layout).data)
elapsed = time.perf_counter() - start
assert values.shape == (64, 1000000) and values[63, 999999] == 63 * 1000000 + 999999
print(elapsed)
"""


def environment(pythonpath):
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    return env


def make_batch(folder, recordings):
    rng = np.random.default_rng(7)
    for i in range(recordings):
        sub = folder / "data" / f"sub-{i:04d}"
        sub.mkdir(parents=True)
        with h5py.File(sub / "rec.h5", "w") as f:
            f["bold"] = rng.standard_normal((4, 256))
    (folder / "dataset.toml").write_text(
        'root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}/rec.h5"\n'
        'format = "hdf5"\ndataset = "bold"\nsampling_rate_hz = 10\n')
    (folder / "pipeline.toml").write_text('[pipeline]\nname = "inputs_only"\ninputs = ["bold"]\n')


def batch_seconds(folder, pythonpath, round_no, recordings):
    out = folder / f"results-{round_no}-{abs(hash(pythonpath))}"
    child = subprocess.run(
        [sys.executable, "-m", "quorvane", "run", "pipeline.toml", "--dataset", "dataset.toml", "--out", str(out),
         "--workers", "8"], capture_output=True, text=True, cwd=folder, env=environment(pythonpath), check=True)
    found = re.search(rf"{recordings} succeeded, 0 failed in ([0-9.]+)(s|ms)\.", child.stdout)
    assert found, child.stdout[-500:]
    return float(found[1]) / (1000 if found[2] == "ms" else 1)


def read_seconds(path, side, pythonpath, layout):
    child = subprocess.run([sys.executable, "-c", READ, str(path), side, layout], capture_output=True, text=True,
                           env=environment(pythonpath), check=True)
    return float(child.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recordings", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--baseline", action="append", default=[],
                        help="PYTHONPATH of another build of the package (repeatable)")
    parser.add_argument("--forms", choices=["plain", "all"], default="plain")
    args = parser.parse_args()
    sides = {"this build": None}
    for i, path in enumerate(args.baseline, start=1):
        sides[f"baseline {i}"] = path

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        make_batch(folder, args.recordings)
        times = {name: [] for name in sides}
        for r in range(args.rounds):
            for name, pythonpath in sides.items():
                times[name].append(batch_seconds(folder, pythonpath, r, args.recordings))
        print(f"(a) {args.recordings} recordings, inputs only, 8 workers (median of {args.rounds}):")
        for name, t in times.items():
            print(f"    {name:12s} {statistics.median(t):.3f} s  (all: {', '.join(f'{x:.3f}' for x in t)})")
        if args.baseline:
            added = (statistics.median(times["this build"]) - statistics.median(times["baseline 1"])) / args.recordings
            print(f"    added per file: {added * 1e3:.2f} ms")

        values = np.arange(64 * 1000000, dtype=np.float64).reshape(64, 1000000)
        forms = [("(64, 10^6) float64", "<f8", False, "channels_by_time")]
        if args.forms == "all":
            forms += [("(64, 10^6) big-endian float64", ">f8", False, "channels_by_time"),
                      ("(10^6, 64) float64, time_by_channels", "<f8", True, "time_by_channels")]
        for title, dtype, transposed, layout in forms:
            big = folder / "big.h5"
            with h5py.File(big, "w") as f:
                f.create_dataset("bold", data=values.T if transposed else values, dtype=dtype)
            read_seconds(big, "h5py", None, layout)  # into the page cache
            reads = {"h5py": []} | {name: [] for name in sides}
            for _ in range(args.rounds):
                reads["h5py"].append(read_seconds(big, "h5py", None, layout))
                for name, pythonpath in sides.items():
                    reads[name].append(read_seconds(big, "quorvane", pythonpath, layout))
            h5py_median = statistics.median(reads["h5py"])
            print(f"(b) {title}, one process per read (median of {args.rounds}):")
            for name, t in reads.items():
                print(f"    {name:12s} {statistics.median(t):.3f} s  x{statistics.median(t) / h5py_median:.2f} of h5py"
                      f"  (all: {', '.join(f'{x:.3f}' for x in t)})")
            big.unlink()


if __name__ == "__main__":
    main()
