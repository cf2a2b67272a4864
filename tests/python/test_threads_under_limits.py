"""Many threads entering the library at once under an address-space limit:
Python threads of direct calls, and the command's workers beside them. No
lack of memory or of threads ends the process (the dynamic linker's
"cannot allocate memory for thread-local data", a oneTBB worker that cannot
start its thread); a call fails with MemoryError only where it fails alone
under the same limit, the other threads started and waiting.

Each scenario runs in a child process under the limit (a margin beyond what
the child has mapped once the module is imported). Measured by hand at
16 threads x 3 calls on (4, 10^5) under 800M, 1000M and 1500M; the calls
here are that size once, else a quarter of it, on fewer rounds."""
import os
import subprocess
import sys

import numpy as np
import pytest
from child_memory import PRELUDE
from h5_study import write_study

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")

MiB = 1 << 20

CALLS = """
import threading
import numpy as np
import quorvane as q

import os
x = np.random.default_rng(1).standard_normal((4, int(os.environ.get("SAMPLES", "25000")))).cumsum(axis=1)
OPS = {
    "emd": lambda: q.emd(x, 100.0, stop="fixed", siftings=4, max_imfs=4),
    "eemd": lambda: q.eemd(x, 100.0, trials=3, siftings=2, max_imfs=3),
    "cwt": lambda: q.cwt(x[:, :12_500], 100.0, 1.0, 20.0, 16),
    "vmd": lambda: q.vmd(x, 100.0, 3, 2000.0, max_iterations=10),
}
NAMES = sorted(OPS)
"""

# Each operation alone, then THREADS threads of ROUNDS calls each; prints the
# operations that failed alone and those that failed among the threads.
DIRECT = PRELUDE + CALLS + """
import sys
threads, rounds = int(sys.argv[2]), int(sys.argv[3])
limit_address_space(int(sys.argv[1]))
# A first call settles the allocator for the limit, as the import does in a
# process started under it, before the threads make their arenas.
q.emd(x[:1, :64], 100.0, max_imfs=1)
together = set()
lock = threading.Lock()
go = threading.Event()
def work(t):
    go.wait()
    for r in range(rounds):
        name = NAMES[(t + r) % len(NAMES)]
        try:
            OPS[name]()
        except MemoryError:
            with lock:
                together.add(name)
# The threads exist (their stacks mapped) while each operation runs alone.
workers = [threading.Thread(target=work, args=(t,), daemon=True) for t in range(threads)]
try:
    for w in workers:
        w.start()
finally:
    go.set() if not all(w.is_alive() for w in workers) else None
alone = set()
for name in NAMES:
    try:
        OPS[name]()
    except MemoryError:
        alone.add(name)
go.set()
for w in workers:
    w.join()
print("alone", ",".join(sorted(alone)) or "-", "together", ",".join(sorted(together)) or "-")
"""

# The command with 24 workers while four threads loop direct calls.
BESIDE = PRELUDE + CALLS + """
import sys
limit_address_space(int(sys.argv[1]))
stop = threading.Event()
def loop(t):
    i = t
    while not stop.is_set():
        try:
            OPS[NAMES[i % len(NAMES)]]()
        except MemoryError:
            pass
        i += 1
loops = [threading.Thread(target=loop, args=(t,)) for t in range(4)]
for t in loops:
    t.start()
code = q.cli(["quorvane", "run", sys.argv[2], "--dataset", sys.argv[3], "--out", sys.argv[4], "--workers", "24"])
stop.set()
for t in loops:
    t.join()
print("code", code, flush=True)
"""


def child(script, *args, samples=25_000):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1", SAMPLES=str(samples))
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=300)


# (margin, samples, runs): limits where the sixteen threads do not all fit at
# once, and one where they nearly do; the second is the hand-measured size,
# where, before the calls held their arguments and results and shared one
# allocator arena under the limit, EMDs that ran alone failed together.
@linux_only
@pytest.mark.parametrize(("margin", "samples", "runs"),
                         [(250 * MiB, 25_000, 2), (300 * MiB, 100_000, 1), (600 * MiB, 25_000, 2)])
def test_direct_calls_on_many_threads_end_in_results_or_memory_errors(margin, samples, runs):
    for _ in range(runs):
        done = child(DIRECT, margin, 16, 2 if samples < 100_000 else 3, samples=samples)
        # Neither an exit of the dynamic linker (127) nor a signal.
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
        words = done.stdout.split()
        alone = set(words[1].split(",")) - {"-"}
        together = set(words[3].split(",")) - {"-"}
        assert together <= alone, done.stdout


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    pytest.importorskip("h5py")
    folder = write_study(tmp_path_factory.mktemp("threads_study"), np.geomspace(5_000, 60_000, 24))
    (folder / "emd.toml").write_text(
        '[pipeline]\nname = "emd"\ninputs = { bold = "series" }\n[[step]]\nid = "modes"\nop = "emd"\n'
        'input = "bold"\nparams = { max_imfs = 3, stop = "fixed", siftings = 3 }\n')
    return folder


@linux_only
def test_the_command_with_24_workers_beside_direct_calls_never_aborts(study, tmp_path):
    for run in range(2):
        out = tmp_path / f"out{run}"
        done = child(BESIDE, 700 * MiB, study / "emd.toml", study / "dataset.toml", out)
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
        assert "terminate called" not in done.stderr
        # The command's own codes: a run whose workers could not start says
        # so ("cannot start 24 workers") and returns 1.
        code = int(done.stdout.split()[-1])
        assert code in (0, 1), done.stdout + done.stderr[-2000:]
        if code == 1:
            assert "cannot start 24 workers" in done.stderr or "FAILED" in done.stdout + done.stderr
