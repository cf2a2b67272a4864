#!/usr/bin/env python3
"""Speed-up of `quorvane run` from one worker to all cores on the example.

    python3 bench/cli_speedup.py [--data build/example/data] [--repeat 3]

Generates the example dataset when it is missing (scripts/make_example.py),
then runs the example pipeline into fresh results folders with --workers 1
and --workers 0 (all cores), each several times, and prints the best batch
time of each (the time the command reports in its totals line) and their
ratio. Needs the package importable (installed, or a development build on
PYTHONPATH).
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
UNITS = {"s": 1.0, "ms": 1e-3, "\u00b5s": 1e-6, "ns": 1e-9}


def batch_seconds(stdout):
    m = re.search(r"(\d+) succeeded, (\d+) failed in (\d+\.\d)(s|ms|\u00b5s|ns)\.", stdout)
    if not m or m.group(2) != "0":
        raise SystemExit(f"unexpected output:\n{stdout}")
    return float(m.group(3)) * UNITS[m.group(4)], int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=pathlib.Path, default=REPO / "build" / "example" / "data")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    spec = args.data / "dataset.toml"
    if not spec.exists():
        subprocess.run([sys.executable, str(REPO / "scripts" / "make_example.py"), str(args.data)], check=True)
    best = {}
    for workers in ("1", "0"):
        for _ in range(args.repeat):
            out = pathlib.Path(tempfile.mkdtemp(prefix="quorvane-bench-"))
            try:
                done = subprocess.run(
                    [sys.executable, "-m", "quorvane", "run", str(REPO / "examples" / "emd_reconstruct.toml"),
                     "--dataset", str(spec), "--out", str(out / "results"), "--workers", workers],
                    capture_output=True, text=True)
            finally:
                shutil.rmtree(out)
            if done.returncode != 0:
                raise SystemExit(f"quorvane run failed ({done.returncode}):\n{done.stderr}")
            seconds, count = batch_seconds(done.stdout)
            best[workers] = min(best.get(workers, seconds), seconds)
    print(f"{count} recordings, {os.cpu_count()} cores")
    print(f"--workers 1: {best['1']:.3f} s")
    print(f"--workers 0: {best['0']:.3f} s")
    print(f"speed-up: {best['1'] / best['0']:.1f}x")


if __name__ == "__main__":
    main()
