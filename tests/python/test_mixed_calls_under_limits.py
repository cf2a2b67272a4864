"""Many Python threads making direct calls of every decomposition and
analysis at once, mixed, in a process started under an address-space limit
(`ulimit -v`): every call returns or raises MemoryError with the module's
own text. What other threads map once a call was admitted is no
reservation's, so an allocation may still fail after admission (NumPy's
result arrays): it fails with the module's MemoryError all the same, never
with NumPy's "Unable to allocate ..." or another text, and the process is
never ended.

Each run is a child process started under the limit, as the shell starts a
command under `ulimit -v`. Measured by hand at 64 threads of four calls on
4 x 50,000 or 4 x 12,500 samples, on 8 processors: under 800M about half
the calls are refused, under 1000M a few; under 720M the 64 threads only
just start."""
import json
import os
import subprocess
import sys

import pytest

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")

MiB = 1 << 20
NOT_ENOUGH = "MemoryError: not enough memory for the requested computation"

# argv: threads, calls per thread, the module's MemoryError as shown below.
# Prints how many calls ended in each way: "ok", or the exception's class
# and text, with the operation's name where it is not the module's
# MemoryError.
MIXED = """
import collections, json, sys, threading
import numpy as np
import quorvane as q

threads, rounds, not_enough = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(1)
x = rng.standard_normal((4, 50_000)).cumsum(axis=1)
y = np.ascontiguousarray(x[:, :12_500])
modes = q.Decomposition(rng.standard_normal((3, 4, 50_000)), [8.0, 2.0, 0.5], 100.0)
attributes = q.hilbert(modes)
OPS = {
    "emd": lambda: q.emd(x, 100.0, stop="fixed", siftings=4, max_imfs=4),
    "eemd": lambda: q.eemd(y, 100.0, trials=3, siftings=2, max_imfs=3),
    "ceemdan": lambda: q.ceemdan(y, 100.0, trials=3, stop="fixed", siftings=2, max_imfs=3),
    "memd": lambda: q.memd(y, 100.0, num_directions=8, stop="fixed", siftings=2, max_imfs=3),
    "vmd": lambda: q.vmd(x, 100.0, 3, 2000.0, max_iterations=10),
    "mvmd": lambda: q.mvmd(x, 100.0, 3, 2000.0, max_iterations=10),
    "na_mvmd": lambda: q.na_mvmd(y, 100.0, 3, 2000.0, max_iterations=10),
    "vlmd": lambda: q.vlmd(y, 100.0, 3, max_iterations=10),
    "modwt_mra": lambda: q.modwt_mra(x, 100.0, levels=5),
    "cwt": lambda: q.cwt(y, 100.0, 1.0, 20.0, 16),
    "stft": lambda: q.stft(x, 100.0, 256, 64),
    "spectrum": lambda: q.spectrum(x, 100.0, segment_s=20.0),
    "hilbert": lambda: q.hilbert(modes),
    "hilbert_spectrum": lambda: q.hilbert_spectrum(attributes, 0.5, 40.0, 16),
    "functional_connectivity": lambda: q.functional_connectivity(modes, "plv"),
}
NAMES = list(OPS)
ended = collections.Counter()
lock = threading.Lock()
go = threading.Event()

def work(t):
    go.wait()
    for r in range(rounds):
        name = NAMES[(t + r) % len(NAMES)]
        try:
            OPS[name]()
            outcome = "ok"
        except BaseException as e:
            outcome = f"{type(e).__name__}: {e}"
            if outcome != not_enough:
                outcome += f" ({name})"
        with lock:
            ended[outcome] += 1

# Every thread exists (its stack mapped) before the first call; where one
# cannot start, those that did still run, and the child fails. Their stacks
# are the usual 8 MiB whatever the stack limit is here (without one, glibc
# gives each thread 32 MiB: 64 of them would not fit under the limits).
threading.stack_size(8 << 20)
workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
try:
    for w in workers:
        w.start()
finally:
    go.set()
for w in workers:
    w.join()
print(json.dumps(ended))
"""


def under_limit(limit, *args):
    """The child run as the shell runs a command under `ulimit -v`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    return subprocess.run(["sh", "-c", 'ulimit -v "$0" && exec "$@"', str(limit // 1024), sys.executable, "-c", MIXED,
                           *map(str, args)], capture_output=True, text=True, env=env, timeout=120)


@linux_only
@pytest.mark.parametrize("limit", [800 * MiB, 1000 * MiB], ids=["800M", "1000M"])
def test_mixed_calls_on_64_threads_return_or_raise_the_modules_memory_error(limit):
    ended = {}
    for _ in range(2):
        done = under_limit(limit, 64, 4, NOT_ENOUGH)
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
        for outcome, count in json.loads(done.stdout.splitlines()[-1]).items():
            ended[outcome] = ended.get(outcome, 0) + count
    assert set(ended) <= {"ok", NOT_ENOUGH}, ended
    assert ended.get("ok", 0) > 0, ended
