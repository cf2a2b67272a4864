"""Frequency grids and maps too large for memory, through quorvane.cwt,
quorvane.hilbert_spectrum and pipeline steps: each ends in its error without
first building what only a later check needs. Every case runs in a child
whose address space is capped, so that a regression fails instead of
exhausting the machine; the child reports the growth of its peak resident
memory (VmHWM) during the call, and a time limit turns a hang into a failure."""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvane

GIB = 1 << 30

CHILD = r"""
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), resource.getrlimit(resource.RLIMIT_AS)[1]))
import numpy as np
import quorvane

rng = np.random.default_rng(0)


def peak_kib():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))


def signal(channels=3, samples=200):
    return rng.standard_normal((channels, samples))


def attributes(channels=3, samples=200):
    return quorvane.hilbert(quorvane.Decomposition(rng.standard_normal((1, channels, samples)), [1.0], 100.0))


def step(op, params, rate, channels=3, samples=200):
    steps = [{"id": "s", "op": op, "input": "signal", "params": params}]
    if op == "hilbert_spectrum":
        steps = [
            {"id": "imfs", "op": "emd", "input": "signal", "params": {"max_imfs": 1}},
            {"id": "attr", "op": "hilbert", "input": "imfs"},
            {"id": "s", "op": op, "input": "attr", "params": params},
        ]
    spec = {"pipeline": {"name": "p", "inputs": ["signal"]}, "step": steps}
    return quorvane.Pipeline.from_dict(spec).run({"signal": signal(channels, samples)}, rate)


call = eval("lambda: " + sys.argv[2])
before = peak_kib()
try:
    call()
    outcome = ["returned", ""]
except Exception as e:
    outcome = [type(e).__name__, str(e)]
print(json.dumps(outcome + [(peak_kib() - before) * 1024]))
"""


def log_centre(i, f_min, f_max, n_bins):
    """Centre i of a logarithmic grid: the geometric mean of its edges."""
    edge = lambda j: f_min * math.pow(f_max / f_min, j / n_bins)  # noqa: E731
    return math.sqrt(edge(i) * edge(i + 1))


def first_centre_above(nyquist, f_min, f_max, n_bins):
    lo, hi = 0, n_bins - 1
    while lo < hi:
        mid = (lo + hi) // 2
        if log_centre(mid, f_min, f_max, n_bins) > nyquist:
            hi = mid
        else:
            lo = mid + 1
    assert log_centre(lo - 1, f_min, f_max, n_bins) <= nyquist < log_centre(lo, f_min, f_max, n_bins)
    return log_centre(lo, f_min, f_max, n_bins)


def outside(centre, nyquist):
    return f"invalid parameter `frequencies`: {centre!r} Hz is outside (0, {nyquist}] Hz"


def too_many(n_bins):
    return f"invalid parameter `n_bins`: {n_bins} bins do not fit in memory"


NO_MEMORY = "not enough memory for the requested computation"
BINS = 2**28  # 2 GiB of edges: a grid that fits under the 8 GiB cap, whose map does not

CASES = [
    # the filed report: f_min above Nyquist, so no grid is needed to say so
    ("signal(), 0.5, 2.0, 3.0, 2**28", "cwt", 8, "ValueError", outside(log_centre(0, 2.0, 3.0, BINS), 0.25)),
    # the first centre above Nyquist lies inside the grid
    ("signal(), 100.0, 1.0, 400.0, 2**28", "cwt", 8, "ValueError",
     outside(first_centre_above(50.0, 1.0, 400.0, BINS), 50)),
    ("signal(), 0.5, 2.0, 3.0, 2**31", "cwt", 8, "ValueError", too_many(2**31)),
    ("signal(), 100.0, 1.0, 40.0, 2**62", "cwt", 8, "ValueError", too_many(2**62)),
    ("signal(), 100.0, 1.0, 40.0, 2**28", "cwt", 8, "MemoryError", NO_MEMORY),
    # a grid of 0.5 MiB whose map (4 GiB) fits the machine but not the cap
    ("signal(2, 4096), 100.0, 1.0, 40.0, 2**16", "cwt", 2, "MemoryError", NO_MEMORY),
    ("attributes(), 0.0, 40.0, 2**28", "hilbert_spectrum", 8, "MemoryError", NO_MEMORY),
    ("attributes(), 1.0, 40.0, 2**28, scale='log'", "hilbert_spectrum", 8, "MemoryError", NO_MEMORY),
    ("attributes(), 0.0, 40.0, 2**31", "hilbert_spectrum", 8, "ValueError", too_many(2**31)),
    ("attributes(), 0.0, 40.0, 2**62", "hilbert_spectrum", 8, "ValueError", too_many(2**62)),
    ("attributes(2, 4096), 0.0, 40.0, 2**16", "hilbert_spectrum", 2, "MemoryError", NO_MEMORY),
]

STEPS = [
    ('"cwt", {"f_min": 2.0, "f_max": 3.0, "n_bins": 2**28}, 0.5', 8, "RuntimeError",
     'step "s" failed: ' + outside(log_centre(0, 2.0, 3.0, BINS), 0.25)),
    ('"cwt", {"f_min": 1.0, "f_max": 40.0, "n_bins": 2**28}, 100.0', 8, "RuntimeError", f'step "s" failed: {NO_MEMORY}'),
    ('"cwt", {"f_min": 1.0, "f_max": 40.0, "n_bins": 2**16}, 100.0, 2, 4096', 2, "RuntimeError",
     f'step "s" failed: {NO_MEMORY}'),
    ('"cwt", {"f_min": 2.0, "f_max": 3.0, "n_bins": 2**31}, 0.5', 8, "ValueError", 'step "s": ' + too_many(2**31)),
    ('"hilbert_spectrum", {"f_min": 0.0, "f_max": 40.0, "n_bins": 2**28}, 100.0', 8, "RuntimeError",
     f'step "s" failed: {NO_MEMORY}'),
    ('"hilbert_spectrum", {"f_min": 0.0, "f_max": 40.0, "n_bins": 2**62}, 100.0', 8, "ValueError",
     'step "s": ' + too_many(2**62)),
]


def run_capped(expression, cap_gib):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(cap_gib * GIB), expression],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    kind, message, growth = json.loads(done.stdout)
    return [kind, message, growth]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")
@pytest.mark.parametrize("arguments, function, cap_gib, kind, message", CASES)
def test_functions_refuse_grids_and_maps_before_building_them(arguments, function, cap_gib, kind, message):
    got = run_capped(f"quorvane.{function}({arguments})", cap_gib)
    assert got[:2] == [kind, message]
    assert got[2] < 256 << 20, f"the peak grew by {got[2] >> 20} MiB"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")
@pytest.mark.parametrize("arguments, cap_gib, kind, message", STEPS)
def test_pipeline_steps_refuse_grids_and_maps_before_building_them(arguments, cap_gib, kind, message):
    got = run_capped(f"step({arguments})", cap_gib)
    assert got[:2] == [kind, message]
    assert got[2] < 256 << 20, f"the peak grew by {got[2] >> 20} MiB"


def test_ordinary_grids_are_unchanged():
    """The analysed frequencies are the grid centres computed from the edge
    formulas, to the last bit."""
    x = np.random.default_rng(1).standard_normal((2, 300))
    m = quorvane.cwt(x, 100.0, 1.0, 40.0, 40)
    assert m.frequencies_hz.tolist() == [log_centre(i, 1.0, 40.0, 40) for i in range(40)]
    a = quorvane.hilbert(quorvane.Decomposition(x[None], [1.0], 100.0))
    edges = [i / 7 * (40.0 - 1.5) + 1.5 for i in range(8)]
    h = quorvane.hilbert_spectrum(a, 1.5, 40.0, 7)
    assert h.frequencies_hz.tolist() == [(lo + hi) * 0.5 for lo, hi in zip(edges, edges[1:])]
    # the highest centre at Nyquist passes; just above it fails, naming it
    assert quorvane.cwt(x, 20.0, 4.0, 25.0, 1).frequencies_hz.tolist() == [10.0]
    top = log_centre(0, 4.0, 25.000001, 1)
    with pytest.raises(ValueError) as e:
        quorvane.cwt(x, 20.0, 4.0, 25.000001, 1)
    assert e.value.args == (outside(top, 10),)
