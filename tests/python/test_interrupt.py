"""Ctrl-C (SIGINT) during `quorvane run`.

The command, started as `python -m quorvane` or through the console script's
function `quorvane.__main__.main`, ends at once on SIGINT with an interrupt
status and no traceback, whatever step is running. Everything it stored stays
readable (checked with zarr-python and quorvane.Results), and running the same
command again reuses the finished recordings and completes the rest. A SIGINT
that the parent set to be ignored stays ignored, and `quorvane.cli` called from
one's own code keeps the interpreter's handling.

Each batch runs in a child process; the slow study below takes a few seconds
for its eight recordings, so a signal sent after the first recording has
finished arrives while most of the work is still ahead.
"""

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import quorvane
from quorvane import __main__ as entry

h5py = pytest.importorskip("h5py")
zarr = pytest.importorskip("zarr", minversion="3")

RECORDINGS = [f"subject-{i:02d}" for i in range(8)]
PIPELINE = "slow"

# The two ways the command starts: `python -m quorvane`, and the function the
# installed console script calls (the script sets sys.argv and exits with
# what main() returns).
ENTRIES = {
    "python -m quorvane": ["-m", "quorvane"],
    "console script": ["-c", "import sys; from quorvane.__main__ import main; sys.argv = sys.argv[1:]; "
                             "sys.exit(main())", "quorvane"],
}
# The command from one's own code: the interpreter's KeyboardInterrupt comes
# once the call has returned.
OWN_CODE = ["-c", "import sys, quorvane\n"
                  "try:\n"
                  "    quorvane.cli(['quorvane', *sys.argv[1:]])\n"
                  "except KeyboardInterrupt:\n"
                  "    sys.exit(42)\n"]

INTERRUPTED = (130, -signal.SIGINT)
CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
HANG_LIMIT_S = 120.0  # a child still running after this long has hung


@pytest.fixture(scope="module")
def slow_study(tmp_path_factory):
    """Eight HDF5 recordings of two channels x 6000 samples, and a pipeline of
    two kept steps: an EEMD of 200 trials (about half a second per recording)
    and a reconstruction of two of its modes."""
    folder = tmp_path_factory.mktemp("slow_study")
    (folder / "data").mkdir()
    rng = np.random.default_rng(7)
    t = np.arange(6000) / 100.0
    for i in range(len(RECORDINGS)):
        rows = [np.sin(2 * np.pi * (1 + i) * t + c) + 0.5 * np.sin(2 * np.pi * 7 * t) + 0.1 * rng.standard_normal(t.size)
                for c in range(2)]
        with h5py.File(folder / "data" / f"sub-{i:02d}.h5", "w") as f:
            f["ts"] = np.array(rows)
    dataset = folder / "dataset.toml"
    dataset.write_text('root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}.h5"\nformat = "hdf5"\n'
                       'dataset = "ts"\nlayout = "channels_by_time"\nsampling_rate_hz = 100\n')
    pipeline = folder / "pipeline.toml"
    pipeline.write_text(f'[pipeline]\nname = "{PIPELINE}"\ninputs = ["bold"]\n'
                        '[[step]]\nid = "modes"\nop = "eemd"\ninput = "bold"\nparams = { trials = 200, max_imfs = 4 }\n'
                        '[[step]]\nid = "band"\nop = "reconstruct"\ninput = "modes"\nparams = { modes = [1, 2] }\n')
    return pipeline, dataset


def run_args(study, out, *extra):
    pipeline, dataset = study
    return ["run", str(pipeline), "--dataset", str(dataset), "--out", str(out), "--workers", "2", *extra]


@contextlib.contextmanager
def child(args, **popen):
    """A child interpreter with the given arguments, killed if it outlives
    HANG_LIMIT_S, so that a hang fails the test instead of blocking the run."""
    proc = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=CHILD_ENV, **popen)
    watchdog = threading.Timer(HANG_LIMIT_S, proc.kill)
    watchdog.start()
    try:
        yield proc
    finally:
        watchdog.cancel()
        proc.kill()
        proc.communicate()


def interrupt_after_first_recording(proc):
    """Waits for the first finished recording's line, sends SIGINT and waits
    for the end. Returns the whole standard output, standard error and the
    seconds from the signal to the end."""
    lines = []
    while not lines or not lines[-1].startswith("  ok      "):
        line = proc.stdout.readline()
        assert line, f"the batch ended before any recording finished: {''.join(lines)}{proc.stderr.read()}"
        lines.append(line)
    proc.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, err = proc.communicate()
    return "".join(lines) + out, err, time.monotonic() - sent


def ok_recordings(out):
    return {line.split()[1] for line in out.splitlines() if line.startswith("  ok      ")}


def check_store_reads(out_dir):
    """Every artifact group with its metadata document reads with
    zarr-python, every other group folder reads as absent, and every saved
    run record leads to readable outputs. Returns the recordings with a run
    record."""
    store = out_dir / "store"
    for prefix in (p for p in store.iterdir() if p.is_dir()):
        for group in prefix.iterdir():
            path = f"{prefix.name}/{group.name}"
            if (group / "zarr.json").exists():
                node = zarr.open_group(store=str(store), path=path, mode="r")
                assert "quorvane" in node.attrs
                with warnings.catch_warnings():
                    # A temporary file left by a write that the signal cut
                    # short is not a Zarr node; zarr-python says so and skips it.
                    warnings.simplefilter("ignore", zarr.errors.ZarrUserWarning)
                    arrays = dict(node.arrays())
                assert arrays
                for array in arrays.values():
                    assert np.all(np.isfinite(array[...]))
            else:
                with pytest.raises(FileNotFoundError):
                    zarr.open_group(store=str(store), path=path, mode="r")
    results = quorvane.Results(out_dir)
    saved = results.recordings(PIPELINE)
    for recording in saved:
        modes = results.output(PIPELINE, recording, "modes")
        band = results.output(PIPELINE, recording, "band")
        # The band is the sum of modes 1 and 2, for both channels.
        np.testing.assert_allclose(np.asarray(band.data), np.asarray(modes.modes)[1:3].sum(axis=0),
                                   rtol=0, atol=1e-12)
    return set(saved)


@pytest.mark.parametrize("entry_args", ENTRIES.values(), ids=ENTRIES.keys())
def test_sigint_ends_the_command_and_a_rerun_completes_the_batch(tmp_path, slow_study, entry_args):
    out_dir = tmp_path / "results"
    with child([*entry_args, *run_args(slow_study, out_dir)]) as proc:
        out, err, after_signal = interrupt_after_first_recording(proc)
    assert proc.returncode in INTERRUPTED, (proc.returncode, out, err)
    assert err == ""
    assert after_signal < 2.0
    finished = ok_recordings(out)
    assert 1 <= len(finished) < len(RECORDINGS)
    assert "succeeded" not in out
    # The interrupted batch wrote no summary; what it saved reads back whole.
    assert not (out_dir / "runs" / PIPELINE / "summaries" / "all.json").exists()
    # A run record is saved just before its recording's line is written.
    assert finished <= check_store_reads(out_dir)

    rerun = subprocess.run([sys.executable, *entry_args, *run_args(slow_study, out_dir)], capture_output=True,
                           text=True, env=CHILD_ENV, timeout=HANG_LIMIT_S)
    assert rerun.returncode == 0 and rerun.stderr == ""
    lines = rerun.stdout.splitlines()
    assert lines[-1].startswith(f"{len(RECORDINGS)} succeeded, 0 failed in ")
    assert ok_recordings(rerun.stdout) == set(RECORDINGS)
    for recording in finished:
        assert f"  ok      {recording} (2/2 steps cached)" in lines
    assert check_store_reads(out_dir) == set(RECORDINGS)
    assert (out_dir / "runs" / PIPELINE / "summaries" / "all.json").exists()


@pytest.mark.parametrize("entry_args", ENTRIES.values(), ids=ENTRIES.keys())
def test_ignored_sigint_stays_ignored(tmp_path, slow_study, entry_args):
    out_dir = tmp_path / "results"
    ignore = lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)  # noqa: E731  (as nohup or `cmd &` leave it)
    with child([*entry_args, *run_args(slow_study, out_dir, "--shard", "1/2")], preexec_fn=ignore) as proc:
        out, err, _ = interrupt_after_first_recording(proc)
    assert proc.returncode == 0 and err == ""
    assert ok_recordings(out) == set(RECORDINGS[0::2])
    assert out.splitlines()[-1].startswith("4 succeeded, 0 failed in ")


def test_cli_from_own_code_keeps_the_interpreters_handling(tmp_path, slow_study):
    # The command runs to its end; the interpreter raises KeyboardInterrupt
    # once the call has returned.
    out_dir = tmp_path / "results"
    with child([*OWN_CODE, *run_args(slow_study, out_dir, "--shard", "1/2")]) as proc:
        out, err, _ = interrupt_after_first_recording(proc)
    assert proc.returncode == 42 and err == ""
    assert ok_recordings(out) == set(RECORDINGS[0::2])
    assert out.splitlines()[-1].startswith("4 succeeded, 0 failed in ")


def custom_handler(signum, frame):
    pass


@pytest.mark.parametrize("before, during", [
    (signal.default_int_handler, signal.SIG_DFL),  # the interpreter's own: the signal ends the process
    (signal.SIG_IGN, signal.SIG_IGN),              # ignored by the parent: stays ignored
    (custom_handler, custom_handler),              # installed by the caller: kept
])
def test_main_sets_the_disposition_only_while_the_command_runs(monkeypatch, before, during):
    seen = []
    monkeypatch.setattr(quorvane, "cli", lambda args: seen.append(signal.getsignal(signal.SIGINT)) or 0)
    monkeypatch.setattr(sys, "argv", ["quorvane", "--version"])
    previous = signal.signal(signal.SIGINT, before)
    try:
        assert entry.main() == 0
        assert signal.getsignal(signal.SIGINT) is before
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen == [during]


def test_main_outside_the_main_thread_leaves_signals_alone(monkeypatch):
    seen = []
    monkeypatch.setattr(quorvane, "cli", lambda args: seen.append(signal.getsignal(signal.SIGINT)) or 0)
    monkeypatch.setattr(sys, "argv", ["quorvane", "--version"])
    codes = []
    worker = threading.Thread(target=lambda: codes.append(entry.main()))
    worker.start()
    worker.join()
    assert codes == [0] and seen == [signal.getsignal(signal.SIGINT)]
