"""The end of a script whose threads are inside the library.

A script's exit callbacks run while its threads go on running their Python
code, as they do without quorvane: a callback that joins a worker returns
once the worker's calls end, whether it was registered before or after the
import. Once the interpreter finalizes, it ends every other thread where the
thread takes its lock back, by an unwinding of the thread's stack; that
unwinding passes through the library's frames (a call converting its
arguments, an argument's own `__array__`, a call whose work just ended), and
the process exits with the script's status and nothing on standard error.

Each script runs in a child interpreter, killed if it outlives HANG_LIMIT_S.
"""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

HANG_LIMIT_S = 90.0
CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def run_children(scripts, env=None, at_once=4):
    """Runs each script in a child interpreter, `at_once` at a time; returns
    (exit code, standard output, standard error) for each, in order. A child
    still running after HANG_LIMIT_S is killed (exit code -9)."""
    results = [None] * len(scripts)
    for start in range(0, len(scripts), at_once):
        procs = []
        for i in range(start, min(start + at_once, len(scripts))):
            proc = subprocess.Popen([sys.executable, "-c", scripts[i]], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=dict(CHILD_ENV, **(env or {})))
            watchdog = threading.Timer(HANG_LIMIT_S, proc.kill)
            watchdog.start()
            procs.append((i, proc, watchdog))
        for i, proc, watchdog in procs:
            out, err = proc.communicate()
            watchdog.cancel()
            results[i] = (proc.returncode, out, err)
    return results


# A worker (a daemon thread) that makes two calls and queues their results,
# joined by an exit callback that the script registered before it imported
# quorvane: the callbacks run last registered first, so the library's runs
# before it.
JOINED = """
import atexit, queue, threading
results = queue.Queue()
worker = None
def stop():
    worker.join()
    print(f"worker joined, {{results.qsize()}} results", flush=True)
atexit.register(stop)
import numpy as np
import quorvane
x = np.random.default_rng(0).standard_normal((4, 20000))
def work():
    for _ in range(2):
        results.put({call})
worker = threading.Thread(target=work, daemon=True)
worker.start()
"""

JOINED_CALLS = {
    "emd": "quorvane.emd(x, 1.25, max_imfs=6)",
    "vmd": "quorvane.vmd(x, 1.25, 3, 2000.0)",
}


@pytest.mark.parametrize("call", JOINED_CALLS.values(), ids=JOINED_CALLS.keys())
def test_an_exit_callback_joins_a_worker_that_calls_the_library(call):
    [(code, out, err)] = run_children([JOINED.format(call=call)])
    assert (code, out, err) == (0, "worker joined, 2 results\n", ""), (code, out, err)


# A batch in a worker joined by an exit callback registered before the
# import: it runs to its end while the callbacks run (its progress lines are
# dropped: its threads no longer take the interpreter's lock), and its
# results are stored.
JOINED_BATCH = """
import atexit, pathlib, sys, threading
import numpy as np
import h5py
root = pathlib.Path(sys.argv[1])
outcome = []
worker = None
def stop():
    worker.join()
    print("worker joined:", *outcome, flush=True)
atexit.register(stop)
import quorvane
(root / "data").mkdir()
rng = np.random.default_rng(3)
for i in range(4):
    with h5py.File(root / "data" / f"sub-{i}.h5", "w") as f:
        f["ts"] = rng.standard_normal((2, 3000))
(root / "dataset.toml").write_text(
    'root = "data"\\n[[input]]\\nname = "bold"\\npattern = "sub-{subject}.h5"\\nformat = "hdf5"\\n'
    'dataset = "ts"\\nlayout = "channels_by_time"\\nsampling_rate_hz = 100\\n')
pipeline = quorvane.Pipeline.from_toml(
    '[pipeline]\\nname = "p"\\ninputs = ["bold"]\\n'
    '[[step]]\\nid = "modes"\\nop = "eemd"\\ninput = "bold"\\nparams = { trials = 60, max_imfs = 4 }\\n')
dataset = quorvane.Dataset.from_file(root / "dataset.toml")
def work():
    run = pipeline.run_dataset(dataset, root / "results", workers=2, progress=False)
    outcome.append(len(quorvane.Results(root / "results").recordings("p")))
worker = threading.Thread(target=work, daemon=True)
worker.start()
"""


def test_an_exit_callback_joins_a_worker_running_a_batch(tmp_path):
    pytest.importorskip("h5py")
    script = JOINED_BATCH.replace("sys.argv[1]", repr(str(tmp_path)))
    [(code, out, err)] = run_children([script])
    assert (code, out, err) == (0, "worker joined: 4\n", ""), (code, out, err)


# Four daemon threads inside the library when the main thread returns, after
# a pause that differs from run to run so that the end finds them at
# different places.
RETURNING = """
import threading, time
import numpy as np
import quorvane
{setup}
def loop():
    while True:
        try:
            {call}
        except Exception:
            pass
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep({pause})
"""

RETURNING_CASES = {
    # NumPy converts the argument to float64 with its lock released.
    "float32 arguments": ("x = np.random.default_rng(0).standard_normal((4, 2_000_000)).astype(np.float32)",
                          "quorvane.spectrum(x, 1.25, segment_s=200.0, overlap_s=100.0, window='hann')"),
    # The argument's own code releases the lock while it works.
    "an __array__ that sleeps": (textwrap.dedent("""
        class Slow:
            def __array__(self, dtype=None, copy=None):
                for _ in range(200):
                    time.sleep(0.001)
                return np.zeros((2, 500))
        """), "quorvane.emd(Slow(), 1.25)"),
    "an __array__ that multiplies matrices": (textwrap.dedent("""
        a = np.random.default_rng(0).standard_normal((300, 300))
        class Products:
            def __array__(self, dtype=None, copy=None):
                m = a
                for _ in range(20):
                    m = (m @ a) / 300.0
                return m[:2, :]
        """), "quorvane.emd(Products(), 1.25)"),
    # Work with the lock released by the library itself.
    "direct calls": ("x = np.random.default_rng(0).standard_normal((2, 6000))", "quorvane.emd(x, 100.0)"),
}
RUNS = 20


@pytest.mark.parametrize("case", RETURNING_CASES.keys())
def test_a_script_returning_beside_daemon_threads_in_the_library_exits(case):
    setup, call = RETURNING_CASES[case]
    scripts = [RETURNING.format(setup=setup, call=call, pause=0.05 + 0.45 * i / RUNS) for i in range(RUNS)]
    # OpenBLAS's own threads can hang the end of a process whose daemon
    # thread was ended inside a matrix product, quorvane or not: one thread.
    outcomes = run_children(scripts, env={"OPENBLAS_NUM_THREADS": "1"})
    failed = [(i, code, err[-500:]) for i, (code, _, err) in enumerate(outcomes) if (code, err) != (0, "")]
    assert not failed, failed
