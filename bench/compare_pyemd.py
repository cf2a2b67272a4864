"""Compares quorvane's EMD family with the PyPI package EMD-signal (PyEMD).

Both decompose the same 64 channels x 1200 samples with the fixed stop rule of
10 siftings: EMD, EEMD (100 trials, noise 0.2) and CEEMDAN (100 trials,
epsilon 0.2), on one core and on all cores. quorvane is timed by the bench_emd
program (configure with -DQUORVANE_BENCH=ON); PyEMD is timed on a subset of the
channels and scaled to 64, since it takes minutes per method.

    pip install EMD-signal   # only for this comparison
    python3 bench/compare_pyemd.py --bench build/bench/bench/bench_emd [--pyemd-channels 2]

The results are approximate: they depend on the machine and on its load.
"""
import argparse
import os
import subprocess
import tempfile
import time

import numpy as np

CHANNELS, SAMPLES, FS = 64, 1200, 250.0


def signal():
    rng = np.random.default_rng(2026)
    t = np.arange(SAMPLES) / FS
    rows = []
    for c in range(CHANNELS):
        phase = 0.1 * c
        rows.append(
            np.sin(2 * np.pi * 0.05 * t + phase)
            + 0.5 * np.sin(2 * np.pi * 1.3 * t + 2 * phase)
            + 0.3 * np.sin(2 * np.pi * 11.0 * t)
            + 0.2 * rng.normal(size=SAMPLES)
        )
    return np.ascontiguousarray(np.vstack(rows), dtype="<f8")


def time_quorvane(bench, data):
    with tempfile.NamedTemporaryFile(suffix=".f64", delete=False) as f:
        f.write(data.tobytes())
        path = f.name
    try:
        out = subprocess.run([bench, path, str(CHANNELS), str(SAMPLES)], check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    times = {}
    for line in out.stdout.splitlines():
        name, threads, seconds = line.split()[:3]
        times[(name, threads)] = float(seconds)
    return times


def time_pyemd(data, channels, parallel):
    from PyEMD import CEEMDAN, EEMD, EMD

    t = np.arange(SAMPLES) / FS
    methods = {
        "emd": lambda x: EMD(FIXE=10).emd(x, t),
        "eemd": lambda x: EEMD(trials=100, noise_width=0.2, ext_EMD=EMD(FIXE=10), parallel=parallel).eemd(x, t),
        "ceemdan": lambda x: CEEMDAN(trials=100, epsilon=0.2, ext_EMD=EMD(FIXE=10), parallel=parallel).ceemdan(x, t),
    }
    times = {}
    for name, run in methods.items():
        start = time.perf_counter()
        for c in range(channels):
            run(data[c])
        times[name] = (time.perf_counter() - start) * CHANNELS / channels
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default="build/bench/bench/bench_emd", help="path of the bench_emd program")
    parser.add_argument("--pyemd-channels", type=int, default=2, help="channels PyEMD decomposes (scaled to 64)")
    args = parser.parse_args()

    data = signal()
    ours = time_quorvane(args.bench, data)
    theirs = {"1": time_pyemd(data, args.pyemd_channels, parallel=False)}
    theirs["all"] = time_pyemd(data, args.pyemd_channels, parallel=True)
    theirs["all"]["emd"] = theirs["1"]["emd"] / (os.cpu_count() or 1)  # PyEMD's EMD has no parallel mode: ideal split

    print(f"{CHANNELS} channels x {SAMPLES} samples, fixed rule of 10 siftings, {os.cpu_count()} cores")
    print(f"{'method':8} {'cores':>5} {'quorvane s':>11} {'PyEMD s':>9} {'ratio':>7}")
    for threads in ("1", "all"):
        for name in ("emd", "eemd", "ceemdan"):
            q = ours[(name, threads)]
            p = theirs[threads][name]
            print(f"{name:8} {threads:>5} {q:11.3f} {p:9.1f} {p / q:6.0f}x")


if __name__ == "__main__":
    main()
