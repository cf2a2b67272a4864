"""Direct calls under address-space limits swept across the least that lets
them run: below it a call raises MemoryError with the module's own text,
never NumPy's ("Unable to allocate ..."), and from it on every call returns.
Every array a call allocates, NumPy's included (its conversions of
arguments, the arrays of results, values gathered for them), is held from
the budget before it is made, so that the budget refuses what cannot fit
rather than NumPy after the work.

One child per case runs the sweep: it starts under a wide limit, as a
process started under `ulimit -v` (the allocator settles for it when the
module is imported), then lowers the limit before each attempt to what it
has mapped plus a margin, so that attempts differ by the margin alone."""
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

# argv: the case's setup (statements), its call (an expression) and the
# margins (JSON); prints the outcome of each attempt: "ok" or the
# MemoryError's text.
SWEEP = PRELUDE + """
import json, sys, time
limit_address_space(1500 << 20, resource.RLIM_INFINITY)
import numpy as np
import quorvane as q

rng = np.random.default_rng(0)
exec(sys.argv[1])
call = eval("lambda: " + sys.argv[2])
outcomes = []
for margin in json.loads(sys.argv[3]):
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    # The budget grants small requests on a reading of the limits taken up
    # to 20 ms before: one taken under the previous limit has aged by now.
    time.sleep(0.025)
    limit_address_space(margin, resource.RLIM_INFINITY)
    try:
        call()
        outcomes.append("ok")
    except MemoryError as e:
        outcomes.append(str(e))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(outcomes))
"""

# (setup, call, the bytes of the arrays the call must hold, the margins
# around them in steps of 256 KiB). The sweeps reach the windows where,
# before every such array was held, NumPy's own allocation failed.
CASES = {
    # The Hilbert spectrum of 2 modes x 2 channels x 200,000 samples on 4
    # bins: the copies of the amplitude and frequency, and the map; its
    # time axis (1.53 MiB) was copied into NumPy after the work, outside
    # what the call held.
    "hilbert_spectrum": (
        "att = q.hilbert(q.Decomposition(rng.standard_normal((2, 2, 200_000)), [2.0, 1.0], 100.0))",
        "q.hilbert_spectrum(att, 0.5, 40.0, 4)",
        2 * (2 * 2 * 200_000 * 8) + 2 * 4 * 200_000 * 8,
        range(-4, 21)),
    # A float32 signal: NumPy's float64 conversion of it, then the copy.
    "Series of float32": (
        "x = rng.standard_normal((4, 100_000)).astype(np.float32)",
        "q.Series(x, 100.0)",
        2 * 4 * 100_000 * 8,
        range(-16, 5)),
    # A stored array copied for its attribute, with no computation.
    "FeatureTable.values": (
        "t = q.FeatureTable(rng.standard_normal((400, 1000)), [f'f{i}' for i in range(1000)],"
        " [f'r{i}' for i in range(400)])",
        "t.values",
        400 * 1000 * 8,
        range(-8, 5)),
    # Values gathered from 200,000 events.
    "Events.onsets_s": (
        "ev = q.Events(np.arange(200_000) * 0.5, np.zeros(200_000), ['a'] * 200_000)",
        "ev.onsets_s",
        200_000 * 8,
        range(-4, 13)),
}


@linux_only
@pytest.mark.parametrize("setup, call, need, steps", CASES.values(), ids=CASES.keys())
def test_calls_below_their_memory_fail_with_the_modules_error_and_above_it_return(setup, call, need, steps):
    margins = [need + step * 256 * KIB for step in steps]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", SWEEP, setup, call, json.dumps(margins)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    outcomes = json.loads(done.stdout.splitlines()[-1])
    table = [f"{margin / MIB:.2f} MiB: {outcome}" for margin, outcome in zip(margins, outcomes)]
    assert set(outcomes) <= {"ok", NOT_ENOUGH}, table
    # The sweep reaches both sides, and once a limit lets the call run, every
    # wider one does.
    returned = outcomes.index("ok") if "ok" in outcomes else len(outcomes)
    assert 0 < returned < len(outcomes), table
    assert outcomes[returned:] == ["ok"] * (len(outcomes) - returned), table
