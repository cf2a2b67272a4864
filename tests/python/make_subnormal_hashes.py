"""Writes subnormal_hashes.json beside this file: the digests of the results
of decompositions of sub-normal signals that end by themselves.
test_subnormal_outputs.py checks today's results against them.

Run it with the extension of the reference build on PYTHONPATH:

    python3 tests/python/make_subnormal_hashes.py [--out FILE] [--limit SECONDS] [--jobs N]

Each case runs in a child process under a time limit (60 s unless told):
the arithmetic of sub-normal values rounds to fixed steps, so their rounding
noise keeps giving IMFs, and an extraction ends only when its residue happens
to lose its extrema, after a few IMFs or tens of thousands, or practically
never. The cases that end within the limit are written with their digest and
the time they took; those that do not are listed apart.

    python3 tests/python/make_subnormal_hashes.py --check [--limit SECONDS] [--jobs N]

runs every recorded case (whatever it took) with the extension on
PYTHONPATH and prints those whose result differs.

The digests in the file were taken from commit c73170e, whose extraction of
sub-normal signals ends only by the rules of the sifting itself.
"""
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import quorvane
from make_memd_hashes import digest

OUT = Path(__file__).with_name("subnormal_hashes.json")

T = np.arange(1000) / 100
TONES = np.round(1000 * (np.sin(2 * np.pi * 12 * T) + np.sin(2 * np.pi * 1.3 * T)))
STOPS = ({"stop": "fixed"}, {"stop": "s_number"}, {"stop": "s_number", "count": 1}, {"stop": "rilling"})


def cases():
    """Every case: the call, the signal (see signal) and the options."""
    # One channel of noise at 1e-320 and 1e-316; the signal of a seed s at
    # length n comes from the generator seeded with s * 1000 + n.
    for scale in (1e-320, 1e-316):
        for n in (16, 24, 32, 48, 64, 96, 128, 256):
            for s in range(4):
                for options in STOPS if n < 256 else (STOPS[0], STOPS[3]):
                    yield {"call": "emd", "signal": "noise", "seed": s * 1000 + n, "channels": 1, "n": n,
                           "scale": scale, "options": options}
    # Two tones rounded to integers, at 1e-320.
    for n in (100, 200, 300, 400, 1000):
        for options in STOPS:
            yield {"call": "emd", "signal": "tones", "n": n, "scale": 1e-320, "options": options}
    for n in (64, 128):
        for s in range(2):
            for options in ({"stop": "fixed"}, {"stop": "s_number"}, {"stop": "rilling"}):
                yield {"call": "ceemdan", "signal": "noise", "seed": s * 1000 + n, "channels": 1, "n": n,
                       "scale": 1e-320, "options": dict(options, trials=4)}
    for n in (300, 500):
        yield {"call": "ceemdan", "signal": "tones", "n": n, "scale": 1e-320, "options": {"trials": 4}}
    # Three channels of noise, all at 1e-320 ("tiny": 3) or only the first
    # ("tiny": 1).
    for tiny in (3, 1):
        for n in (32, 64, 128):
            for s in range(2):
                for options in ({"stop": "fixed"}, {"stop": "s_number"}, {"stop": "rilling"}):
                    yield {"call": "memd", "signal": "noise", "seed": s * 1000 + n, "channels": 3, "n": n,
                           "scale": 1e-320, "tiny": tiny, "options": dict(options, num_directions=16)}


def signal(case):
    if case["signal"] == "tones":
        return case["scale"] * TONES[None, :case["n"]]
    x = np.random.default_rng(case["seed"]).standard_normal((case["channels"], case["n"]))
    x[:case.get("tiny", case["channels"])] *= case["scale"]
    return x


def decompose(case):
    return getattr(quorvane, case["call"])(signal(case), 1.0, **case["options"])


CHILD = """
import json, sys, time
sys.path.insert(0, sys.argv[2])
from make_subnormal_hashes import decompose, digest
case = json.loads(sys.argv[1])
start = time.perf_counter()
d = decompose(case)
took = time.perf_counter() - start
print(json.dumps({"shape": list(d.modes.shape), "sha256": digest(d), "seconds": round(took, 3)}))
"""


def run(case, limit):
    """The case's shape, digest and time from a child process; None when it
    runs past `limit` seconds."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case), str(Path(__file__).parent)],
                              capture_output=True, text=True, timeout=limit, env=env)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.splitlines()[-1])


def option(name, default):
    return type(default)(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def main():
    out = Path(option("--out", str(OUT)))
    limit = option("--limit", 60.0)
    jobs = option("--jobs", 3)
    if "--check" in sys.argv:
        recorded = json.loads(OUT.read_text())["cases"]
        keys = ("call", "signal", "seed", "channels", "n", "scale", "tiny", "options")
        with ThreadPoolExecutor(jobs) as pool:
            now = list(pool.map(lambda row: run({k: row[k] for k in keys if k in row}, limit), recorded))
        changed = [(row, got) for row, got in zip(recorded, now)
                   if got is None or (got["shape"], got["sha256"]) != (row["shape"], row["sha256"])]
        for row, got in changed:
            print("changed:", json.dumps(row), "->", json.dumps(got))
        print(f"{len(recorded) - len(changed)} of {len(recorded)} cases as recorded")
        return
    todo = list(cases())
    start = time.perf_counter()
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda case: run(case, limit), todo))
    rows = [dict(case, **got) for case, got in zip(todo, results) if got is not None]
    ran_on = [case for case, got in zip(todo, results) if got is None]
    lines = ",\n".join("  " + json.dumps(row) for row in rows)
    past = ",\n".join("  " + json.dumps(case) for case in ran_on)
    out.write_text(f'{{"limit": {limit}, "cases": [\n{lines}\n],\n"ran_on": [\n{past}\n]}}\n')
    print(f"{len(rows)} cases written to {out}, {len(ran_on)} ran past {limit} s "
          f"({time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
