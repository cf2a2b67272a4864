"""A batch under an address-space limit ends as a command should, whatever
the limit and the number of workers: with exit code 0, 1 or 2, never by a
signal; a batch that started prints its totals and writes its summary; a
pool whose threads cannot all start ends with the workers' error line.

Each run is a child process that limits the space it may still map beyond
what it has mapped once the module is loaded, then runs the command (or
`Pipeline.run_dataset`) in itself, on a small example made by the script
that makes the README's example."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest
from child_memory import PRELUDE

ROOT = pathlib.Path(__file__).resolve().parents[2]
MB = 1 << 20

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")

# argv: margin in bytes, workers, pipeline, dataset, results folder, runner.
CHILD = PRELUDE + """
import sys
import quorvane

margin, workers, pipeline, dataset, out, runner = sys.argv[1:]
limit_address_space(int(margin))
if runner == "command":
    code = quorvane.cli(["quorvane", "run", pipeline, "--dataset", dataset, "--out", out, "--workers", workers])
    sys.stdout.flush()
    sys.exit(code)
try:
    batch = quorvane.Pipeline.from_file(pipeline).run_dataset(quorvane.Dataset.from_file(dataset), out,
                                                              workers=int(workers), progress=False)
except Exception as error:
    print("raised", type(error).__name__, error)
    sys.exit(1)
print("ran", len(batch.succeeded), len(batch.failed))
"""

TOTALS = re.compile(r"(\d+) succeeded, (\d+) failed in \S+\. Results: .*")


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    data = tmp_path_factory.mktemp("example") / "data"
    subprocess.run([sys.executable, str(ROOT / "scripts" / "make_example.py"), str(data), "--subjects", "2",
                    "--timepoints", "600"], check=True, capture_output=True)
    return ROOT / "examples" / "emd_reconstruct.toml", data / "dataset.toml", 4


def run_child(example, tmp_path, margin, workers, runner="command"):
    pipeline, dataset, _ = example
    out = tmp_path / f"out-{margin}-{workers}-{runner}"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(margin), str(workers), str(pipeline), str(dataset),
                           str(out), runner], capture_output=True, text=True, env=env, timeout=120)
    return done, out


@linux_only
@pytest.mark.parametrize("margin", [16 * MB, 48 * MB, 96 * MB, 192 * MB, 384 * MB])
@pytest.mark.parametrize("workers", [1, 8, 24])
def test_every_limit_ends_the_command_with_its_code_and_no_signal(example, tmp_path, margin, workers):
    done, out = run_child(example, tmp_path, margin, workers)
    recordings = example[2]
    assert done.returncode in (0, 1, 2), (done.returncode, done.stderr[-3000:])
    lines = done.stdout.splitlines()
    if done.returncode == 1:
        # Refused before any recording ran (the pool, or memory for the
        # command's own set-up): one error line, no recording line, no totals.
        assert len(done.stderr.splitlines()) == 1 and done.stderr.startswith("error: "), done.stderr
        assert len(lines) <= 1, lines
        if "cannot start" in done.stderr:
            assert done.stderr.startswith(f"error: cannot read pipeline spec: cannot start {workers} workers: ")
        return
    totals = TOTALS.fullmatch(lines[-1])
    assert totals, lines
    succeeded, failed = int(totals[1]), int(totals[2])
    assert succeeded + failed == recordings and (done.returncode == 2) == (failed > 0)
    summary = json.loads((out / "runs" / "emd_band" / "summaries" / "all.json").read_text())
    assert len(summary["succeeded"]) == succeeded and len(summary["failed"]) == failed


@linux_only
def test_threads_that_cannot_start_end_the_batch_with_the_workers_line(example, tmp_path):
    # The pool has a thread per processor at least (beyond that, no more
    # than the recordings): 8 stacks of 4 MB, or more, do not fit.
    done, _ = run_child(example, tmp_path, 16 * MB, 24)
    assert done.returncode == 1 and re.fullmatch(
        r"error: cannot read pipeline spec: cannot start 24 workers: .+\n", done.stderr), done.stderr
    done, _ = run_child(example, tmp_path, 16 * MB, 24, runner="run_dataset")
    assert done.returncode == 1 and "cannot start 24 workers: " in done.stdout, (done.stdout, done.stderr)


@linux_only
def test_a_batch_with_room_runs_every_recording(example, tmp_path):
    for workers in (1, 8, 24):
        done, _ = run_child(example, tmp_path, 768 * MB, workers)
        assert done.returncode == 0, (workers, done.stdout[-2000:], done.stderr[-2000:])
