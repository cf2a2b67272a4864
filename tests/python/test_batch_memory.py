"""Batches that share one memory budget: recordings that do not all fit at
once wait for each other rather than fail, memory a finished recording gave
back is used again, the stores do not depend on the number of workers, and a
recording that could never fit fails at once instead of waiting behind the
others.

Each batch runs in a child process under an address-space limit (a margin
beyond what the child has mapped when it starts), so that a regression fails
the test rather than exhausting the machine. The recordings are a fifth of
the size of the batches measured by hand (16 recordings of 4 x 10^6 samples
under 3G for emd, 7G for eemd), with margins scaled to match."""
import hashlib
import os
import re
import subprocess
import sys

import pytest
from child_memory import PRELUDE
from h5_study import write_study

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")

MiB = 1 << 20
RECORDINGS = 8
SAMPLES = 200_000

# Runs the batch under the limit; prints the exit code, the growth of the
# peak resident size (VmHWM) and of the peak address space (VmPeak).
BATCH = PRELUDE + """
import sys
import quorvane

start, peak = status("VmHWM"), status("VmSize")
limit_address_space(int(sys.argv[4]))
code = quorvane.cli(["quorvane", "run", sys.argv[1], "--dataset", sys.argv[2], "--out", sys.argv[3],
                     "--workers", sys.argv[5]])
sys.stdout.flush()
print("code", code, "growth", status("VmHWM") - start, "mapped", status("VmPeak") - peak)
"""

PIPELINES = {
    "emd": 'params = { max_imfs = 2, stop = "fixed" }',
    "eemd": "params = { trials = 4, max_imfs = 2 }",
}


def write_pipelines(folder, pipelines):
    """One pipeline spec per entry of `pipelines` (name: operation and its
    params line), each a single step on the input "bold"."""
    for name, (op, params) in pipelines.items():
        (folder / f"{name}.toml").write_text(
            f'[pipeline]\nname = "{name}"\ninputs = {{ bold = "series" }}\n'
            f'[[step]]\nid = "modes"\nop = "{op}"\ninput = "bold"\n{params}\n')
    return folder


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    pytest.importorskip("h5py")
    folder = write_study(tmp_path_factory.mktemp("batch_memory"), [SAMPLES] * RECORDINGS)
    return write_pipelines(folder, {op: (op, params) for op, params in PIPELINES.items()})


def run_batch(study, op, margin, workers, out):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", BATCH, str(study / f"{op}.toml"), str(study / "dataset.toml"),
                           str(out), str(margin), str(workers)], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    lines = done.stdout.splitlines()
    words = lines[-1].split()
    failed = [line for line in lines if "FAILED" in line]
    return int(words[1]), int(words[3]), int(words[5]), failed


def store_digest(out):
    digest = hashlib.sha256()
    for path in sorted((out / "store").rglob("*")):
        if path.is_file():
            digest.update(str(path.relative_to(out)).encode())
            digest.update(path.read_bytes())
    return digest.hexdigest()


# (pipeline, margin): the eight recordings on eight workers do not fit at
# once, each fits alone.
@linux_only
@pytest.mark.parametrize("op, margin", [("emd", 500 * MiB), ("eemd", 800 * MiB)])
def test_recordings_that_do_not_fit_together_wait_for_each_other(tmp_path, study, op, margin):
    code, growth, mapped, failed = run_batch(study, op, margin, 8, tmp_path / "eight")
    assert (code, failed) == (0, []), failed[:2]
    assert growth < margin and mapped < margin
    if op == "emd":
        # One worker under the same limit: one recording after another, each
        # using what the one before gave back; the same bytes in the store.
        code, growth, mapped, failed = run_batch(study, op, margin, 1, tmp_path / "one")
        assert (code, failed) == (0, []), failed[:2]
        assert store_digest(tmp_path / "one") == store_digest(tmp_path / "eight")


# Recordings of mixed sizes (4 x n), the largest just fitting alone under
# the limit, so that they do not fit together: a fifth of the sizes of the
# batches measured by hand (24 recordings from 2 x 10^4 to 2 x 10^6 samples
# under 800M to 3000M), where a limit close to what the largest needs alone
# made a batch of 8 or 24 workers fail some of them.
MIXED = {
    350 * MiB: [20_000, 40_000, 80_000, 150_000, 200_000, 200_000, 200_000, 200_000],
    600 * MiB: [40_000, 80_000, 150_000, 300_000, 400_000, 400_000, 400_000, 400_000],
}


@linux_only
@pytest.mark.parametrize("margin", sorted(MIXED))
def test_no_recording_that_fits_alone_fails_in_the_batch(tmp_path, margin):
    pytest.importorskip("h5py")
    mixed = write_pipelines(write_study(tmp_path / "study", MIXED[margin], seed=11),
                            {"emd": ("emd", 'params = { max_imfs = 3, stop = "fixed", siftings = 3 }')})
    stores = {}
    for workers in (1, 8, 24):
        out = tmp_path / f"workers-{workers}"
        code, _, _, failed = run_batch(mixed, "emd", margin, workers, out)
        # With one worker every recording runs alone, and fits.
        assert (code, failed) == (0, []), (workers, failed[:2])
        stores[workers] = store_digest(out)
    assert stores[1] == stores[8] == stores[24]


# Runs `Pipeline.run_dataset` under the limit, each progress line stamped
# with the seconds since the batch started.
STAMPED = PRELUDE + """
import sys
import time
import quorvane

pipeline = quorvane.Pipeline.from_file(sys.argv[1])
dataset = quorvane.Dataset.from_file(sys.argv[2])
limit_address_space(int(sys.argv[4]))


class Stamped:
    def __init__(self, out):
        self.out = out

    def write(self, text):
        if text.strip():
            self.out.write(f"{time.monotonic() - start:.3f} {text.strip()}\\n")
        return len(text)

    def flush(self):
        self.out.flush()


out = sys.stdout
sys.stdout = Stamped(out)
start = time.monotonic()
pipeline.run_dataset(dataset, sys.argv[3], workers=int(sys.argv[5]))
sys.stdout = out
print("done", f"{time.monotonic() - start:.3f}")
"""

GIANT = 600_000
SMALL = 12


@pytest.fixture(scope="module")
def study_with_a_giant(tmp_path_factory):
    """Twelve recordings like the study's and, first, one three times as long,
    which does not fit under the limit even alone, but would seem to fit
    beside the reservations of the others were they all allocated."""
    pytest.importorskip("h5py")
    folder = write_study(tmp_path_factory.mktemp("batch_giant"), [GIANT] + [SAMPLES] * SMALL, seed=11)
    return write_pipelines(folder, {op: (op, params) for op, params in PIPELINES.items()})


@linux_only
def test_a_recording_that_could_never_fit_fails_without_waiting(tmp_path, study_with_a_giant):
    workers = 8
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", STAMPED, str(study_with_a_giant / "emd.toml"),
                           str(study_with_a_giant / "dataset.toml"), str(tmp_path / "out"), str(500 * MiB),
                           str(workers)], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    lines = [re.fullmatch(r"(\S+) (ok|FAILED) +subject-(\d+)\b.*", line) for line in done.stdout.splitlines()[:-1]]
    assert all(lines) and len(lines) == SMALL + 1, done.stdout
    failed = [(i, line) for i, line in enumerate(lines) if line[2] == "FAILED"]
    # The others all finish; the giant fails on its first request, within two
    # seconds of the start and before half of the others are done, rather
    # than once enough of them gave their memory back.
    assert [line[3] for _, line in failed] == ["00"], done.stdout
    position, line = failed[0]
    assert "not enough memory for the requested computation" in done.stdout.splitlines()[position]
    assert float(line[1]) < 2.0 and position <= SMALL // 2, done.stdout


# A recording that could never fit (4 x 1,340,038 samples) beside one that
# fits alone (4 x 180,947), with a pipeline of EMD, connectivity of its modes
# and a CWT of the series. The giant's data, read and given back while the
# small one's request was judged, made that request seem never to fit, and
# it failed for good without running alone; under these margins it must
# fail only where it fails alone.
PAIR_PIPELINE = (
    '[pipeline]\nname = "pair"\ninputs = { bold = "series" }\n'
    '[[step]]\nid = "modes"\nop = "emd"\ninput = "bold"\nparams = { max_imfs = 3, stop = "fixed", siftings = 3 }\n'
    '[[step]]\nid = "fc"\nop = "functional_connectivity"\ninput = "modes"\nparams = { measure = "pearson" }\n'
    '[[step]]\nid = "tf"\nop = "cwt"\ninput = "bold"\nparams = { f_min = 2, f_max = 40, n_bins = 4 }\n')


@linux_only
@pytest.mark.parametrize("margin", [240 * MiB, 300 * MiB])
def test_a_refusal_beside_a_recording_that_never_fits_is_not_final(tmp_path, margin):
    pytest.importorskip("h5py")
    pair = write_study(tmp_path / "study", [1_340_038, 180_947], seed=3)
    (pair / "pair.toml").write_text(PAIR_PIPELINE)
    for workers in (1, 2):
        code, _, _, failed = run_batch(pair, "pair", margin, workers, tmp_path / f"workers-{workers}")
        assert code == 2  # the giant failed
        assert [line.split()[1] for line in failed] == ["subject-00:"], (workers, failed)
