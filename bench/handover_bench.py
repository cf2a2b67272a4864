#!/usr/bin/env python3
"""`quorvane.read_hdf5` against h5py on one large float64 dataset.

    python3 bench/handover_bench.py [--shape 64 1000000] [--rounds 5] [--build NAME=PYTHONPATH ...]

Writes a (64, 10^6) float64 dataset (512 MB) once, reads it through once so
it sits in the page cache, then times one read per fresh process: h5py
(`f["data"][()]`) and `read_hdf5` of every build given, alternated round by
round so that drifts of the machine fall on every side alike. A fresh process
per read is the point: the reader's cost is dominated by first-touch page
faults on newly mapped memory, which a warm process reusing its heap would
hide. Only the call itself is timed (imports and the file's metadata are not).

`--build NAME=PYTHONPATH` adds a build of the package to compare, for example
the same commit before and after a change; without it the package found on
the current PYTHONPATH is timed as "quorvane". Prints each side's median and
minimum, their ratios to h5py's, and the peak resident growth of the read.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

import h5py
import numpy as np

CHILD = r'''
import json, sys, time
side, path = sys.argv[1], sys.argv[2]


def rss(key):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(key + ":")) * 1024


if side == "h5py":
    import h5py
    f = h5py.File(path, "r")
    dataset = f["data"]
    base = rss("VmRSS")
    start = time.perf_counter()
    values = dataset[()]
    elapsed = time.perf_counter() - start
else:
    import quorvane
    base = rss("VmRSS")
    start = time.perf_counter()
    values = quorvane.read_hdf5(path, "data", 1.0).data
    elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "peak": rss("VmHWM") - base, "checksum": float(values[:, ::4099].sum())}))
'''


def run_side(side, pythonpath, path):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    done = subprocess.run([sys.executable, "-c", CHILD, side, str(path)], capture_output=True, text=True, env=env,
                          check=True)
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shape", type=int, nargs=2, default=[64, 1_000_000])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build", action="append", default=[], metavar="NAME=PYTHONPATH")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("quorvane", os.environ.get("PYTHONPATH"))]

    folder = pathlib.Path(tempfile.mkdtemp())
    path = folder / "large.h5"
    rows, columns = args.shape
    with h5py.File(path, "w") as f:
        dataset = f.create_dataset("data", shape=(rows, columns), dtype=np.float64)
        for row in range(rows):
            dataset[row] = np.sin(np.arange(columns) * (row + 1) * 1e-4)
    size_mb = rows * columns * 8 / 1e6
    path.read_bytes()  # into the page cache

    sides = [("h5py", "h5py", None)] + [(name, "quorvane", pythonpath) for name, pythonpath in builds]
    times = {name: [] for name, _, _ in sides}
    peaks = {name: [] for name, _, _ in sides}
    checksums = set()
    for _ in range(args.rounds):
        for name, side, pythonpath in sides:
            got = run_side(side, pythonpath, path)
            times[name].append(got["seconds"])
            peaks[name].append(got["peak"])
            checksums.add(got["checksum"])
    path.unlink()
    folder.rmdir()
    if len(checksums) != 1:
        sys.exit(f"the sides read different values: {sorted(checksums)}")

    # Minima are the steadier figure on a busy machine; both are shown.
    reference = statistics.median(times["h5py"]), min(times["h5py"])
    print(f"dataset ({rows}, {columns}) float64, {size_mb:.0f} MB, {args.rounds} rounds, one fresh process per read")
    print(f"{'side':<14}{'median s':>10}{'min s':>9}{'median/h5py':>13}{'min/h5py':>10}{'peak MB':>10}")
    for name, _, _ in sides:
        median, least = statistics.median(times[name]), min(times[name])
        print(f"{name:<14}{median:>10.3f}{least:>9.3f}{median / reference[0]:>13.2f}{least / reference[1]:>10.2f}"
              f"{statistics.median(peaks[name]) / 1e6:>10.0f}")


if __name__ == "__main__":
    main()
