"""Direct calls under address-space limits swept across the least that lets
them run: below it a call raises MemoryError with the module's own text,
never NumPy's ("Unable to allocate ..."), and from it on every call returns.
Every array a call allocates, NumPy's included (its conversions of
arguments, the arrays of results, values gathered for them), is held from
the budget before it is made, so that the budget refuses what cannot fit
rather than NumPy after the work; and what the budget admits, a block's
pages included, can be mapped in what the limit leaves.

One child per case runs the sweep: it starts under a wide limit, as a
process started under `ulimit -v` (the allocator settles for it when the
module is imported), then lowers the limit before each attempt to what it
has mapped plus a margin, so that attempts differ by the margin alone. The
least margin that lets a call run depends on the machine (the working
storage of a parallel loop is counted for each thread that runs it), so the
sweep finds it: up from a margin where the call's arrays cannot fit, in
coarse steps until a call returns, then across the last coarse step in
steps of a page, where a block of the call's arrays fits its bytes but not
its pages, and a few coarse steps wider."""
import json
import os
import subprocess
import sys

import pytest
from child_memory import PRELUDE

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")

KIB = 1 << 10
MIB = 1 << 20
NOT_ENOUGH = "not enough memory for the requested computation"
COARSE = 256 * KIB
FINE = 4 * KIB
# How far above the arrays' bytes the coarse steps go looking for a margin
# that lets the call run.
FARTHEST = 64 * MIB

# argv: the case's setup (statements), its call (an expression) and the
# sweep (JSON: the arrays' bytes, the first margin below them, the steps and
# the farthest margin above them); prints each margin tried with its
# outcome, "ok" or the MemoryError's text, in the order of the margins.
SWEEP = PRELUDE + """
import ctypes, json, sys, time
limit_address_space(1500 << 20, resource.RLIM_INFINITY)
# glibc's: gives back the free top of the allocator's first arena.
malloc_trim = getattr(ctypes.CDLL(None), "malloc_trim", None)
import numpy as np
import quorvane as q

rng = np.random.default_rng(0)
exec(sys.argv[1])
call = eval("lambda: " + sys.argv[2])
need, below, coarse, fine, farthest = json.loads(sys.argv[3])
unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
outcomes = {}

def attempt(margin):
    if margin in outcomes:
        return outcomes[margin]
    resource.setrlimit(resource.RLIMIT_AS, unlimited)
    # The budget grants small requests on a reading of the limits taken up
    # to 20 ms before: one taken under the previous limit has aged by now
    # (a sleep never ends early, however busy the machine).
    time.sleep(0.025)
    # A block the limit leaves no room to map on its own can still come
    # from free space at the top of that arena, as much as earlier attempts
    # left there; without it, every attempt has only the margin.
    if malloc_trim is not None:
        malloc_trim(0)
    limit_address_space(margin, resource.RLIM_INFINITY)
    try:
        call()
        outcome = "ok"
    except MemoryError as e:
        outcome = str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
    outcomes[margin] = outcome
    return outcome

margin = need - below
while margin <= need + farthest and attempt(margin) != "ok":
    margin += coarse
if outcomes.get(margin) == "ok":
    for finer in range(margin - coarse + fine, margin + 8 * fine, fine):
        attempt(finer)
    for wider in range(1, 5):
        attempt(margin + wider * coarse)
print(json.dumps(sorted(outcomes.items())))
"""

# (setup, call, the bytes of the arrays the call must hold, how far below
# them the sweep starts: where not even those arrays fit). The sweeps reach
# the windows where, before every such array was held, NumPy's own
# allocation failed, and where, before a block's pages were counted, a call
# alone was admitted by a few KiB that NumPy then lacked.
CASES = {
    # The Hilbert spectrum of 2 modes x 2 channels x 200,000 samples on 4
    # bins: the copies of the amplitude and frequency, and the map; its
    # time axis (1.53 MiB) was copied into NumPy after the work, outside
    # what the call held.
    "hilbert_spectrum": (
        "att = q.hilbert(q.Decomposition(rng.standard_normal((2, 2, 200_000)), [2.0, 1.0], 100.0))",
        "q.hilbert_spectrum(att, 0.5, 40.0, 4)",
        2 * (2 * 2 * 200_000 * 8) + 2 * 4 * 200_000 * 8,
        4 * COARSE),
    # A float32 signal: NumPy's float64 conversion of it, then the copy.
    "Series of float32": (
        "x = rng.standard_normal((4, 100_000)).astype(np.float32)",
        "q.Series(x, 100.0)",
        2 * 4 * 100_000 * 8,
        16 * COARSE),
    # A stored array copied for its attribute, with no computation.
    "FeatureTable.values": (
        "t = q.FeatureTable(rng.standard_normal((400, 1000)), [f'f{i}' for i in range(1000)],"
        " [f'r{i}' for i in range(400)])",
        "t.values",
        400 * 1000 * 8,
        8 * COARSE),
    # Values gathered from 200,000 events.
    "Events.onsets_s": (
        "ev = q.Events(np.arange(200_000) * 0.5, np.zeros(200_000), ['a'] * 200_000)",
        "ev.onsets_s",
        200_000 * 8,
        4 * COARSE),
}


@linux_only
@pytest.mark.parametrize("setup, call, need, below", CASES.values(), ids=CASES.keys())
def test_calls_below_their_memory_fail_with_the_modules_error_and_above_it_return(setup, call, need, below):
    sweep = [need, below, COARSE, FINE, FARTHEST]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", SWEEP, setup, call, json.dumps(sweep)], capture_output=True,
                          text=True, env=env, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    tried = json.loads(done.stdout.splitlines()[-1])
    outcomes = [outcome for _, outcome in tried]
    table = [f"{(margin - need) / KIB:+.0f} KiB: {outcome}" for margin, outcome in tried]
    assert set(outcomes) <= {"ok", NOT_ENOUGH}, table
    # The sweep reaches both sides, and once a limit lets the call run, every
    # wider one does.
    returned = outcomes.index("ok") if "ok" in outcomes else len(outcomes)
    assert 0 < returned < len(outcomes), table
    assert outcomes[returned:] == ["ok"] * (len(outcomes) - returned), table
