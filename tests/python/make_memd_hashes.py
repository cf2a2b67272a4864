"""Writes memd_hashes.json beside this file: the digests of MEMD's results for
small three-channel noise signals under thresholds that are seldom met, so
that many of their IMFs are sifted to the sifting limit. test_memd_outputs.py
checks today's results against them.

Run it with the extension of the reference build on PYTHONPATH:

    python3 tests/python/make_memd_hashes.py [--out FILE]

The digests in the file were taken from commit c73170e, whose MEMD ends only
by the rules of the sifting itself.
"""
import hashlib
import json
import sys
import time
from pathlib import Path

import numpy as np

import quorvane

THRESHOLDS = (1e-9, 1e-8, 1e-6)
NUM_DIRECTIONS = 6
OUT = Path(__file__).with_name("memd_hashes.json")

# Samples per channel and the seeds taken at that length; the signal of a
# seed s at length n comes from the generator seeded with s * 1000 + n. They
# are the quickest at each length (a few hundredths to about half a second)
# among 24 seeds, each giving 8 to 59 modes.
GRID = {
    8: (11, 12, 13, 14, 22),
    12: (7, 8, 10, 11, 13),
    16: (12, 14, 18, 19, 23),
    20: (0, 5, 6, 11, 23),
    24: (8, 16, 21),
    32: (20, 21, 22),
    40: (15, 17, 18),
    48: (17, 19, 21),
}


def cases():
    """(generator seed, samples) of every case."""
    yield 16, 16  # 26 modes
    for n, seeds in GRID.items():
        for seed in seeds:
            yield seed * 1000 + n, n


def signal(rng_seed, n):
    return np.random.default_rng(rng_seed).standard_normal((3, n))


def decompose(rng_seed, n):
    return quorvane.memd(signal(rng_seed, n), 1.0, num_directions=NUM_DIRECTIONS, thresholds=THRESHOLDS)


def digest(d):
    """SHA-256 over the modes' shape, the modes' bytes and the centre
    frequencies' bytes (float64, little-endian, C order)."""
    modes = np.ascontiguousarray(d.modes, dtype="<f8")
    centres = np.ascontiguousarray(d.centre_frequencies_hz, dtype="<f8")
    h = hashlib.sha256()
    h.update(json.dumps(list(modes.shape)).encode())
    h.update(modes.tobytes())
    h.update(centres.tobytes())
    return h.hexdigest()


def main():
    out = Path(sys.argv[sys.argv.index("--out") + 1]) if "--out" in sys.argv else OUT
    rows = []
    for rng_seed, n in cases():
        start = time.perf_counter()
        d = decompose(rng_seed, n)
        took = time.perf_counter() - start
        print(f"seed {rng_seed:6d}, n {n:2d}: {d.modes.shape[0]:3d} modes, {took:.3f} s", flush=True)
        rows.append({"seed": rng_seed, "n": n, "shape": list(d.modes.shape), "sha256": digest(d)})
    head = json.dumps({"thresholds": THRESHOLDS, "num_directions": NUM_DIRECTIONS})[:-1]
    lines = ",\n".join("  " + json.dumps(row) for row in rows)
    out.write_text(f'{head}, "cases": [\n{lines}\n]}}\n')
    print(f"{len(rows)} cases written to {out}")


if __name__ == "__main__":
    main()
