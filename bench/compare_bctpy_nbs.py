"""Compares quorvane's network-based statistic with bctpy's nbs_bct.

Both test 100 subjects (two groups of 50) over the 3160 edges of 80 nodes
with a two-sample t threshold of 3.0 on |t| and 5000 permutations; a
component of 12 nodes differs between the groups. quorvane is timed by the
bench_nbs program (configure with -DQUORVANE_BENCH=ON) on one core and on all
cores. nbs_bct computes the t statistics one edge at a time in Python, so it
is timed at a few permutation counts and its time per permutation is
extrapolated to 5000 (its setup and observed components are timed apart).

    pip install bctpy   # only for this comparison
    python3 bench/compare_bctpy_nbs.py --bench build/bench/bench/bench_nbs

The results are approximate: they depend on the machine and on its load.
"""
import argparse
import os
import subprocess
import tempfile
import time

import numpy as np

SUBJECTS, NODES, FIRST, THRESHOLD, PERMUTATIONS = 100, 80, 50, 3.0, 5000


def data():
    rng = np.random.default_rng(2026)
    iu = np.triu_indices(NODES, 1)
    edges = rng.normal(size=(SUBJECTS, len(iu[0])))
    planted = (iu[0] < 12) & (iu[1] < 12)
    edges[:FIRST, planted] += 0.9
    return edges, iu


def run_bct(edges, iu, k):
    import bct

    x = np.zeros((NODES, NODES, FIRST))
    y = np.zeros((NODES, NODES, SUBJECTS - FIRST))
    for s in range(SUBJECTS):
        m = np.zeros((NODES, NODES))
        m[iu] = edges[s]
        m = m + m.T
        if s < FIRST:
            x[:, :, s] = m
        else:
            y[:, :, s - FIRST] = m
    start = time.perf_counter()
    pval, adj, null = bct.nbs_bct(x, y, THRESHOLD, k=k, tail="both", seed=1)
    return time.perf_counter() - start, pval, adj


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--bct-permutations", type=int, nargs="+", default=[5, 25])
    args = parser.parse_args()
    edges, iu = data()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "edges.f64")
        edges.astype("<f8").tofile(path)
        out = subprocess.run(
            [args.bench, path, str(SUBJECTS), str(NODES), str(FIRST), str(THRESHOLD), str(PERMUTATIONS)],
            check=True, capture_output=True, text=True).stdout
    print(out, end="")
    ours = {int(parts[1]): float(parts[2]) for parts in (line.split() for line in out.splitlines()) if parts[0] == "nbs"}
    timings = []
    for k in args.bct_permutations:
        seconds, pval, adj = run_bct(edges, iu, k)
        timings.append((k, seconds))
        print(f"bctpy k={k}: {seconds:.2f} s; component sizes "
              f"{[int((np.triu(adj, 1) == c + 1).sum()) for c in range(len(pval))]}")
    (k0, t0), (k1, t1) = timings[0], timings[-1]
    per_permutation = (t1 - t0) / (k1 - k0)
    setup = max(t0 - k0 * per_permutation, 0.0)
    bct_total = setup + PERMUTATIONS * per_permutation
    print(f"bctpy estimated for {PERMUTATIONS} permutations: {bct_total:.1f} s "
          f"({per_permutation * 1e3:.1f} ms per permutation)")
    for threads, seconds in sorted(ours.items()):
        label = "one core" if threads == 1 else "all cores"
        print(f"quorvane {label}: {seconds:.3f} s, {bct_total / seconds:.0f} times faster than bctpy (one core)")


if __name__ == "__main__":
    main()
