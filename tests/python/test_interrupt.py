"""Ctrl-C (SIGINT) during a batch.

The command, started as `python -m quorvane` or through the console script's
function `quorvane.__main__.main`, ends at once on SIGINT with an interrupt
status and no traceback, whatever step is running. From one's own code,
`quorvane.cli(["quorvane", "run", ...])` and `Pipeline.run_dataset` stop the
batch once the running steps end and raise KeyboardInterrupt (or whatever the
signal handler raised) instead of returning. Either way everything stored
stays readable (checked with zarr-python and quorvane.Results), no summary is
written, and running the same batch again reuses the finished recordings and
completes the rest. A SIGINT that the parent set to be ignored stays ignored,
and a handler that does not raise lets the batch run to its end.

Each batch runs in a child process; the studies below take a few seconds for
their recordings, so a signal sent after the first recording has finished
arrives while most of the work is still ahead.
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
SHORT_RECORDINGS = [f"subject-{i:02d}" for i in range(16)]
PIPELINE = "slow"

# The two ways the command starts: `python -m quorvane`, and the function the
# installed console script calls (the script sets sys.argv and exits with
# what main() returns).
ENTRIES = {
    "python -m quorvane": ["-m", "quorvane"],
    "console script": ["-c", "import sys; from quorvane.__main__ import main; sys.argv = sys.argv[1:]; "
                             "sys.exit(main())", "quorvane"],
}
# A batch from one's own code, with the arguments of run_args: the command
# through quorvane.cli, or Pipeline.run_dataset.
OWN_CODE = {
    "quorvane.cli": "code = quorvane.cli(['quorvane', *sys.argv[1:]])",
    "run_dataset": "args = sys.argv[1:]\n"
                   "    pipeline = quorvane.Pipeline.from_file(args[1])\n"
                   "    dataset = quorvane.Dataset.from_file(args[args.index('--dataset') + 1])\n"
                   "    shard = tuple(map(int, args[args.index('--shard') + 1].split('/'))) if '--shard' in args else None\n"
                   "    code = pipeline.run_dataset(dataset, args[args.index('--out') + 1], workers=2, shard=shard)",
}


def own_code(call, handler=""):
    """A child's arguments for the batch `call` of OWN_CODE, after `handler`
    (code that sets the SIGINT handler; none keeps the interpreter's own).
    What the call raises is caught and named with the time it came, from the
    clock that time.monotonic() reads in every process; a call that returns
    says what it returned."""
    return ["-u", "-c", "import signal, sys, time, quorvane\n"
                        f"{handler}\n"
                        "try:\n"
                        f"    {OWN_CODE[call]}\n"
                        "except BaseException as e:\n"
                        "    print(f'raised {type(e).__name__} at {time.monotonic()!r}')\n"
                        "    sys.exit(42)\n"
                        "print(f'returned {code!r}')\n"]


INTERRUPTED = (130, -signal.SIGINT)
CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
HANG_LIMIT_S = 120.0  # a child still running after this long has hung


def make_study(folder, recordings, trials):
    """HDF5 recordings of two channels x 6000 samples, and a pipeline of two
    kept steps: an EEMD of `trials` trials and a reconstruction of two of its
    modes."""
    (folder / "data").mkdir()
    rng = np.random.default_rng(7)
    t = np.arange(6000) / 100.0
    for i in range(len(recordings)):
        rows = [np.sin(2 * np.pi * (1 + i) * t + c) + 0.5 * np.sin(2 * np.pi * 7 * t) + 0.1 * rng.standard_normal(t.size)
                for c in range(2)]
        with h5py.File(folder / "data" / f"sub-{i:02d}.h5", "w") as f:
            f["ts"] = np.array(rows)
    dataset = folder / "dataset.toml"
    dataset.write_text('root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}.h5"\nformat = "hdf5"\n'
                       'dataset = "ts"\nlayout = "channels_by_time"\nsampling_rate_hz = 100\n')
    pipeline = folder / "pipeline.toml"
    pipeline.write_text(f'[pipeline]\nname = "{PIPELINE}"\ninputs = ["bold"]\n'
                        f'[[step]]\nid = "modes"\nop = "eemd"\ninput = "bold"\nparams = {{ trials = {trials}, max_imfs = 4 }}\n'
                        '[[step]]\nid = "band"\nop = "reconstruct"\ninput = "modes"\nparams = { modes = [1, 2] }\n')
    return pipeline, dataset


@pytest.fixture(scope="module")
def slow_study(tmp_path_factory):
    """Eight recordings whose EEMD of 200 trials takes about half a second
    each."""
    return make_study(tmp_path_factory.mktemp("slow_study"), RECORDINGS, 200)


@pytest.fixture(scope="module")
def short_study(tmp_path_factory):
    """Sixteen recordings of short steps: an EEMD of 40 trials, about a tenth
    of a second each."""
    return make_study(tmp_path_factory.mktemp("short_study"), SHORT_RECORDINGS, 40)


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
    for the end. Returns the whole standard output, standard error, the
    seconds from the signal to the end and the time.monotonic() of the
    signal."""
    lines = []
    while not lines or not lines[-1].lstrip(" ").startswith("ok      "):
        line = proc.stdout.readline()
        assert line, f"the batch ended before any recording finished: {''.join(lines)}{proc.stderr.read()}"
        lines.append(line)
    proc.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, err = proc.communicate()
    return "".join(lines) + out, err, time.monotonic() - sent, sent


def ok_recordings(out):
    """The recordings of the progress lines that say ok: the command indents
    them by two spaces, run_dataset prints them as they are."""
    return {line.split()[1] for line in out.splitlines() if line.lstrip(" ").startswith("ok      ")}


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
        out, err, after_signal, _ = interrupt_after_first_recording(proc)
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
        out, err, _, _ = interrupt_after_first_recording(proc)
    assert proc.returncode == 0 and err == ""
    assert ok_recordings(out) == set(RECORDINGS[0::2])
    assert out.splitlines()[-1].startswith("4 succeeded, 0 failed in ")


def check_rerun_completes(study, out_dir, recordings, finished, rerun_args):
    """A rerun into the same folder reports the finished recordings cached,
    runs the rest and writes the summary; the store then reads whole."""
    rerun = subprocess.run([sys.executable, *rerun_args, *run_args(study, out_dir)], capture_output=True, text=True,
                           env=CHILD_ENV, timeout=HANG_LIMIT_S)
    assert rerun.returncode == 0 and rerun.stderr == "", (rerun.stdout, rerun.stderr)
    lines = [line.lstrip(" ") for line in rerun.stdout.splitlines()]
    assert ok_recordings(rerun.stdout) == set(recordings)
    for recording in finished:
        assert f"ok      {recording} (2/2 steps cached)" in lines
    assert check_store_reads(out_dir) == set(recordings)
    assert (out_dir / "runs" / PIPELINE / "summaries" / "all.json").exists()
    return lines


@pytest.mark.parametrize("call", OWN_CODE.keys())
def test_sigint_stops_a_batch_from_own_code_and_a_rerun_completes_it(tmp_path, short_study, call):
    # The call stops the batch and raises KeyboardInterrupt within a second:
    # no recording starts after the signal, the running steps end first.
    out_dir = tmp_path / "results"
    with child([*own_code(call), *run_args(short_study, out_dir)]) as proc:
        out, err, _, sent = interrupt_after_first_recording(proc)
    assert proc.returncode == 42 and err == "", (out, err)
    raised = [line.split() for line in out.splitlines() if line.startswith("raised ")]
    assert len(raised) == 1 and raised[0][1] == "KeyboardInterrupt", out
    assert float(raised[0][3]) - sent < 1.0
    finished = ok_recordings(out)
    assert 1 <= len(finished) < len(SHORT_RECORDINGS)
    assert "succeeded" not in out and "returned" not in out and "FAILED" not in out
    # No summary for a batch cut short; what it saved reads back whole, and
    # each recording that printed its line has its run record.
    assert not (out_dir / "runs" / PIPELINE / "summaries").exists()
    assert finished <= check_store_reads(out_dir)

    lines = check_rerun_completes(short_study, out_dir, SHORT_RECORDINGS, finished, own_code(call))
    assert lines[-1].startswith("returned 0" if call == "quorvane.cli" else "returned BatchRun(succeeded=16, failed=0)")


@pytest.mark.parametrize("handler, stops", [
    ("signal.signal(signal.SIGINT, lambda signum, frame: None)", None),  # a handler that returns: the batch goes on
    ("signal.signal(signal.SIGINT, signal.SIG_IGN)", None),              # ignored: stays ignored
    ("def stop(signum, frame):\n    raise RuntimeError('stop')\n"
     "signal.signal(signal.SIGINT, stop)", "RuntimeError"),                # its exception comes out of the call
], ids=["returning handler", "ignored", "raising handler"])
def test_the_callers_handler_decides(tmp_path, slow_study, handler, stops):
    out_dir = tmp_path / "results"
    with child([*own_code("quorvane.cli", handler), *run_args(slow_study, out_dir, "--shard", "1/2")]) as proc:
        out, err, _, _ = interrupt_after_first_recording(proc)
    if stops is None:
        assert proc.returncode == 0 and err == "", (out, err)
        assert ok_recordings(out) == set(RECORDINGS[0::2])
        assert out.splitlines()[-2].startswith("4 succeeded, 0 failed in ")
        assert out.splitlines()[-1] == "returned 0"
    else:
        assert proc.returncode == 42 and err == "", (out, err)
        assert out.splitlines()[-1].startswith(f"raised {stops} at ")
        assert len(ok_recordings(out)) < 4 and "succeeded" not in out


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


# A script whose main thread returns while daemon threads of its own are
# inside the library: one running a batch, two making direct calls. At its
# exit the interpreter ends such threads where they take its lock back, by
# an unwinding that the library's frames cannot pass; the process then ended
# with "terminate called without an active exception". Now the batch stops
# at its next step, the direct calls end, and the process exits as the
# script asked, with everything stored readable.
EXITING = """
import pathlib, sys, threading, time
import numpy as np
import quorvane
args = sys.argv[1:]
out = pathlib.Path(args[args.index('--out') + 1])
def batch():
    {call}
def calls():
    x = np.random.default_rng(0).standard_normal((2, 6000))
    while True:
        quorvane.emd(x, 100.0)
threads = [threading.Thread(target=batch, daemon=True)] + [threading.Thread(target=calls, daemon=True) for _ in range(2)]
for thread in threads:
    thread.start()
while not list((out / "runs" / "{pipeline}").glob("*.json")):
    time.sleep(0.01)
print("returning", flush=True)
"""


@pytest.mark.parametrize("call", OWN_CODE.keys())
def test_a_script_that_returns_beside_daemon_threads_in_the_library_exits(tmp_path, slow_study, call):
    out_dir = tmp_path / "results"
    script = EXITING.format(call=OWN_CODE[call], pipeline=PIPELINE)
    with child(["-c", script, *run_args(slow_study, out_dir)]) as proc:
        out, err = proc.communicate(timeout=HANG_LIMIT_S)
    assert (proc.returncode, err) == (0, ""), (proc.returncode, out, err)
    assert "returning" in out
    saved = check_store_reads(out_dir)
    assert 1 <= len(saved) < len(RECORDINGS)
    check_rerun_completes(slow_study, out_dir, RECORDINGS, saved, own_code(call))
