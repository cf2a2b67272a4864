"""Compares the channel steps (bench_channels) with the same work in NumPy.

    python3 bench/compare_numpy_channels.py --bench build/bench/bench/bench_channels

region_average of a 400 x 20000 series over 40 regions of 10 channels
(np.mean over each group's rows), select of every other channel (fancy
indexing), region_average of a 400 x 400 Pearson matrix in Fisher z (arctanh,
then nanmean over each block without the diagonal) and epoch (a full copy of
the series plus 200 window slices). Prints quorvane's and NumPy's best times
and their ratio, and quorvane's peak resident memory.
"""
import argparse
import re
import subprocess
import time

import numpy as np


def best(f, repeat=5):
    out = 1e300
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        out = min(out, time.perf_counter() - t0)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", required=True)
    args = ap.parse_args()
    run = subprocess.run(["/usr/bin/time", "-v", args.bench], capture_output=True, text=True, check=True)
    ours = {name: float(v) for name, v in re.findall(r"^(\w+) ([0-9.]+)$", run.stdout, re.M)}
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)

    c, n = 400, 20000
    x = np.sin(0.001 * np.outer(np.arange(1, c + 1), np.arange(1, n + 1)))
    groups = [np.arange(g * 10, g * 10 + 10) for g in range(c // 10)]
    a = np.arange(c)
    r = np.where(np.equal.outer(a, a), 1.0, 0.9 * np.cos(7.0 * np.add.outer(a, a)))
    starts = (100 * (1.0 + (n / 100 - 4.0) * np.arange(200) / 200)).astype(int)

    def fisher_blocks():
        z = np.arctanh(np.where(np.equal.outer(a, a), np.nan, r))
        return np.array([[np.nanmean(z[np.ix_(p, q)]) for q in groups] for p in groups])

    def epochs():
        source = x.copy()
        return [source[:, s:s + 200] for s in starts]

    numpy = {
        "region_average_series": best(lambda: np.stack([x[g].mean(axis=0) for g in groups])),
        "select_series": best(lambda: x[::2].copy()),
        "region_average_connectivity": best(fisher_blocks),
        "epoch_series": best(epochs),
    }
    print(f"{'step':30} {'quorvane s':>11} {'numpy s':>9} {'ratio':>6}")
    for name, t in numpy.items():
        print(f"{name:30} {ours[name]:11.4f} {t:9.4f} {ours[name] / t:6.2f}")
    # NumPy advises the kernel to back large arrays with huge pages, which
    # makes the first touch of a fresh 64 MiB copy several times cheaper;
    # without that advice its copy costs what ours does.
    from numpy._core import multiarray

    if hasattr(multiarray, "_set_madvise_hugepage"):
        before = multiarray._set_madvise_hugepage(False)
        plain = best(epochs)
        multiarray._set_madvise_hugepage(before)
        print(f"{'epoch_series (no huge pages)':30} {ours['epoch_series']:11.4f} {plain:9.4f} "
              f"{ours['epoch_series'] / plain:6.2f}")
    print(f"quorvane peak resident memory: {int(peak) / 1024:.0f} MiB (the 64 MiB series, its copies and the matrices)")


if __name__ == "__main__":
    main()
