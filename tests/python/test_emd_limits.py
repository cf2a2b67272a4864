"""The EMD family under limits: working storage that cannot fit is refused
before it is allocated, and every finite input ends.

Each case runs in a child process: the memory cases under an address-space
limit, so that a regression fails the test rather than exhausting the
machine; the ending cases with a time limit, so that a hang fails instead of
blocking the run."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from child_memory import PRELUDE

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")

BUDGET = 2 << 30  # address space the child may still map beyond what it has mapped at the start

# Runs one call under the limit and prints a JSON line: the outcome, and the
# growth of the child's peak resident size (VmHWM) during the call.
CAPPED = PRELUDE + """
import json, sys
import numpy as np
import quorvane

call = sys.argv[1]
args = json.loads(sys.argv[2])
x = np.random.default_rng(0).standard_normal(tuple(args.pop("shape")))
fn = getattr(quorvane, call)
start = status("VmHWM")
limit_address_space(int(sys.argv[3]))
try:
    d = fn(x, 10.0, **args)
    outcome = "ok"
    err = float(np.abs(np.asarray(d.modes).sum(axis=0) - x).max())
except MemoryError:
    outcome, err = "MemoryError", 0.0
print(json.dumps({"outcome": outcome, "growth": status("VmHWM") - start, "err": err}))
"""


def run_capped(call, args, budget=BUDGET):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CAPPED, call, json.dumps(args), str(budget)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout.splitlines()[-1])


# Signals of tens of megabytes whose decompositions need several gigabytes
# (the sifting's splines and envelopes, the ensembles' trials, the IMFs),
# even on a single thread: a call short of memory for all its threads runs
# on fewer, so only what cannot fit on one is refused.
@linux_only
@pytest.mark.parametrize("call, args", [
    ("emd", {"shape": [1, 8_000_000], "max_imfs": 2}),
    ("emd", {"shape": [24, 400_000]}),
    ("eemd", {"shape": [1, 4_000_000], "trials": 4}),
    ("ceemdan", {"shape": [1, 4_000_000], "trials": 4, "max_imfs": 2}),
    ("memd", {"shape": [3, 4_000_000], "max_imfs": 2}),
])
def test_storage_beyond_the_address_space_is_refused_before_it_is_taken(call, args):
    got = run_capped(call, args)
    signal_bytes = 8 * int(np.prod(args["shape"]))
    assert got["outcome"] == "MemoryError", got
    # The input and its copy into a series, not the working storage.
    assert got["growth"] < 2 * signal_bytes + (256 << 20), got


@linux_only
@pytest.mark.parametrize("call, args", [
    ("emd", {"shape": [1, 20_000], "max_imfs": 2}),
    ("emd", {"shape": [24, 4_000]}),
    ("eemd", {"shape": [1, 5_000], "trials": 4}),
    # Too large for all the pool's threads at once, not for fewer.
    ("eemd", {"shape": [1, 1_000_000], "trials": 4}),
    ("ceemdan", {"shape": [1, 3_000], "trials": 4}),
    ("memd", {"shape": [3, 2_000], "num_directions": 16}),
])
def test_sizes_that_fit_still_run_under_the_limit(call, args):
    got = run_capped(call, args)
    assert got["outcome"] == "ok", got
    if call != "eemd":  # the ensemble mean keeps the mean of its noise
        assert got["err"] < 1e-12


PIPELINE = (
    '[pipeline]\nname = "imfs"\ninputs = { bold = "series" }\n'
    '[[step]]\nid = "modes"\nop = "emd"\ninput = "bold"\nparams = { max_imfs = 2 }\n'
)

# A batch over two recordings, one of which declares a large shape that no
# chunk fills (a small file): its decomposition is refused, the other runs.
BATCH = PRELUDE + """
import sys
import quorvane

start = status("VmHWM")
limit_address_space(int(sys.argv[4]))
code = quorvane.cli(["quorvane", "run", sys.argv[1], "--dataset", sys.argv[2], "--out", sys.argv[3], "--workers", "1"])
sys.stdout.flush()
print("code", code, "growth", status("VmHWM") - start)
"""


@linux_only
def test_a_recording_whose_decomposition_cannot_fit_fails_alone(tmp_path):
    h5py = pytest.importorskip("h5py")
    for subject, shape in (("big", (2, 8_000_000)), ("small", None)):
        folder = tmp_path / "data" / f"sub-{subject}"
        folder.mkdir(parents=True)
        with h5py.File(folder / f"sub-{subject}_task-rest.h5", "w") as f:
            if shape is None:
                f["bold"] = np.random.default_rng(1).standard_normal((2, 512))
            else:
                f.create_dataset("bold", shape=shape, dtype="f8", chunks=(1, 65536))  # nothing written
    assert (tmp_path / "data" / "sub-big" / "sub-big_task-rest.h5").stat().st_size < 64 << 10
    dataset = tmp_path / "dataset.toml"
    dataset.write_text(
        'root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}/sub-{subject}_task-rest.h5"\n'
        'format = "hdf5"\ndataset = "bold"\nsampling_rate_hz = 10\n'
    )
    pipeline = tmp_path / "pipeline.toml"
    pipeline.write_text(PIPELINE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", BATCH, str(pipeline), str(dataset), str(tmp_path / "out"),
                           str(BUDGET)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    lines = done.stdout.splitlines()
    code, growth = int(lines[-1].split()[1]), int(lines[-1].split()[3])
    assert code == 2, done.stdout
    assert any(line.split()[:2] == ["FAILED", "subject-big:"] for line in lines), done.stdout
    # The failure names the step, the input and the file whose data asked for the memory.
    big = tmp_path / "data" / "sub-big" / "sub-big_task-rest.h5"
    failed = next(line for line in lines if line.split()[:2] == ["FAILED", "subject-big:"])
    assert failed.startswith("  FAILED  subject-big: step ") and failed.endswith(f'(input "bold": {big})'), failed
    assert any(line.split()[:2] == ["ok", "subject-small"] for line in lines), done.stdout
    # The recording's 128 MB and its copies, not the decomposition's storage.
    assert growth < 512 << 20, growth


# Signals that must end: (name, call, keyword arguments, channels x samples).
T = np.arange(1000) / 100
TONES = np.round(1000 * (np.sin(2 * np.pi * 12 * T) + np.sin(2 * np.pi * 1.3 * T)))
ENDING = """
import json, sys
import numpy as np
import quorvane
x = np.load(sys.argv[1])
kwargs = {k: tuple(v) if isinstance(v, list) else v for k, v in json.loads(sys.argv[3]).items()}
d = getattr(quorvane, sys.argv[2])(x, float(sys.argv[4]), **kwargs)
np.save(sys.argv[5], np.asarray(d.modes))
"""


def subnormal(rows):
    return 1e-320 * rows


@pytest.mark.parametrize("name, call, kwargs, x, rate", [
    ("subnormal tones, fixed", "emd", {"stop": "fixed"}, subnormal(TONES[None]), 100.0),
    ("subnormal tones, s_number", "emd", {"stop": "s_number"}, subnormal(TONES[None, :400]), 100.0),
    ("subnormal channels side by side", "emd", {"stop": "fixed"}, subnormal(np.tile(TONES[:300], (40, 1))), 100.0),
    ("subnormal memd", "memd", {"stop": "fixed", "num_directions": 16},
     subnormal(np.vstack([TONES[:600], np.roll(TONES[:600], 37), np.round(100 * np.sin(np.arange(600) * 0.7))])),
     100.0),
    ("subnormal eemd", "eemd", {"trials": 4}, subnormal(TONES[None, :500]), 100.0),
    ("subnormal ceemdan", "ceemdan", {"trials": 4}, subnormal(TONES[None, :500]), 100.0),
    # A small sd is not met along many directions: without max_imfs the same
    # walk gives very many IMFs, slowly.
    ("memd with a small sd, bounded by max_imfs", "memd", {"thresholds": [1e-6, 0.75, 0.075], "max_imfs": 4},
     np.random.default_rng(0).standard_normal((4, 256)).cumsum(1), 10.0),
])
def test_every_finite_signal_ends(tmp_path, name, call, kwargs, x, rate):
    np.save(tmp_path / "x.npy", x)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # A few seconds each; the bound only catches a hang.
    subprocess.run([sys.executable, "-c", ENDING, str(tmp_path / "x.npy"), call, json.dumps(kwargs), str(rate),
                    str(tmp_path / "modes.npy")], check=True, timeout=120, env=env)
    modes = np.load(tmp_path / "modes.npy")
    assert 1 <= modes.shape[0] <= np.log2(x.shape[1]) + 4, (name, modes.shape)
    # The modes sum back to the input: up to rounding relative to the input's
    # size, and, below the normal range, up to a few of its smallest steps.
    bound = 8 * np.finfo(float).eps * np.abs(x).max() + modes.shape[0] * np.finfo(float).smallest_subnormal
    np.testing.assert_allclose(modes.sum(axis=0), x, rtol=0, atol=bound)
