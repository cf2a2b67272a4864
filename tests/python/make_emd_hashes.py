"""Writes emd_hashes.json beside this file: the digests of the results of
decompositions that give many IMFs before they end by themselves.
test_emd_outputs.py checks today's results against them.

Run it with the extension of the reference build on PYTHONPATH:

    python3 tests/python/make_emd_hashes.py [--out FILE]

The digests in the file were taken from commit c73170e, whose extraction
ends only by the rules of the sifting itself.
"""
import hashlib
import json
import sys
import time
from pathlib import Path

import numpy as np

import quorvane

OUT = Path(__file__).with_name("emd_hashes.json")

# MEMD of three channels of noise under thresholds that are seldom met, so
# that many IMFs are sifted to the sifting limit. Samples per channel and the
# seeds taken at that length; the signal of a seed s at length n comes from
# the generator seeded with s * 1000 + n. They are the quickest at each
# length (a few hundredths to about half a second) among 24 seeds, each
# giving 8 to 59 modes.
MEMD_OPTIONS = {"num_directions": 6, "thresholds": (1e-9, 1e-8, 1e-6)}
MEMD_GRID = {
    8: (11, 12, 13, 14, 22),
    12: (7, 8, 10, 11, 13),
    16: (12, 14, 18, 19, 23),
    20: (0, 5, 6, 11, 23),
    24: (8, 16, 21),
    32: (20, 21, 22),
    40: (15, 17, 18),
    48: (17, 19, 21),
}

# EMD of one channel of noise at 1e-320, whose arithmetic is sub-normal: its
# rounding noise keeps giving IMFs, here 17 to some 1,700 before the residue's
# extrema run out. (seed, n, options), the seed taken as the MEMD grid's.
SUBNORMAL_SCALE = 1e-320
SUBNORMAL = [
    (1, 24, {"stop": "s_number", "count": 1}),
    (2, 24, {"stop": "s_number", "count": 1}),
    (1, 24, {"stop": "s_number"}),
    (2, 32, {"stop": "s_number"}),
    (3, 64, {"stop": "fixed"}),
]


def cases():
    """Every case as (call, generator seed, channels, samples, scale,
    options)."""
    yield "memd", 16, 3, 16, 1.0, MEMD_OPTIONS  # 26 modes
    for n, seeds in MEMD_GRID.items():
        for seed in seeds:
            yield "memd", seed * 1000 + n, 3, n, 1.0, MEMD_OPTIONS
    for seed, n, options in SUBNORMAL:
        yield "emd", seed * 1000 + n, 1, n, SUBNORMAL_SCALE, options


def signal(case):
    return case["scale"] * np.random.default_rng(case["seed"]).standard_normal((case["channels"], case["n"]))


def decompose(case):
    options = {k: tuple(v) if isinstance(v, list) else v for k, v in case["options"].items()}
    return getattr(quorvane, case["call"])(signal(case), 1.0, **options)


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
    for call, seed, channels, n, scale, options in cases():
        case = {"call": call, "seed": seed, "channels": channels, "n": n, "scale": scale, "options": options}
        start = time.perf_counter()
        d = decompose(case)
        took = time.perf_counter() - start
        print(f"{call} seed {seed:6d}, n {n:2d}, {options}: {d.modes.shape[0]:4d} modes, {took:.3f} s", flush=True)
        rows.append(dict(case, shape=list(d.modes.shape), sha256=digest(d)))
    lines = ",\n".join(json.dumps(row) for row in rows)
    out.write_text(f"[\n{lines}\n]\n")
    print(f"{len(rows)} cases written to {out}")


if __name__ == "__main__":
    main()
