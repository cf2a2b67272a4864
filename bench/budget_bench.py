#!/usr/bin/env python3
"""What the memory budget costs: this build against a build from before it.

    python3 bench/budget_bench.py --base ../base/build/dev/pkg [--build build/dev/pkg]
                                  [--calls 300] [--runs 10] [--data build/example/data]

`--base` and `--build` are folders holding a `quorvane` package with its
extension, as scripts/devpy.sh makes them. For the commit before the budget:

    git worktree add ../base 601d3ee && (cd ../base && scripts/devpy.sh build/dev)

Three measures, each of both builds interleaved in the same run:

1. Small direct calls (`spectrum`, `stft`, `cwt` on 1 x 256, `hilbert` of the
   three modes of an EMD of it, `emd` and `functional_connectivity` on
   8 x 1200), the best of `--calls` calls each, in one process pinned to one
   processor that loads both extensions under two names, calls alternating.
2. The README's example (`quorvane run examples/emd_reconstruct.toml` on the
   data of scripts/make_example.py) at --workers 8 into a fresh folder: the
   median of `--runs` whole processes of each, alternating.
3. The files a loop of 1,000 direct calls (of the kinds above) opens after a
   first call of each kind, counted with `strace -f -e trace=openat,open`
   (skipped without strace).

Prints the figures and the ratios this build / base.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]


def load_core(pkg, name):
    """The extension of the package in `pkg` as the module `name`._core."""
    path = str(next((pathlib.Path(pkg) / "quorvane").glob("_core*.so")))
    loader = importlib.machinery.ExtensionFileLoader(f"{name}._core", path)
    spec = importlib.util.spec_from_file_location(f"{name}._core", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def calls_of(q, np):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((1, 256)).cumsum(axis=1)
    x8 = rng.standard_normal((8, 1200)).cumsum(axis=1)
    modes = q.emd(x, 100.0, max_imfs=2)
    series = q.Series(x8, 100.0)
    return {
        "spectrum 1x256": lambda: q.spectrum(x, 100.0),
        "stft 1x256": lambda: q.stft(x, 100.0, window_len=64, hop=16),
        "hilbert 3x1x256": lambda: q.hilbert(modes),
        "cwt 1x256": lambda: q.cwt(x, 100.0, f_min=1.0, f_max=40.0, n_bins=16),
        "emd 8x1200": lambda: q.emd(x8, 100.0),
        "functional_connectivity 8x1200": lambda: q.functional_connectivity(series),
    }


def small_calls(args):
    """Runs in a child pinned to one processor; prints one line per call."""
    import numpy as np

    builds = {"base": load_core(args.base, "qv_base"), "build": load_core(args.build, "qv_build")}
    calls = {name: calls_of(q, np) for name, q in builds.items()}
    for op in calls["base"]:
        best = {name: float("inf") for name in builds}
        for i in range(args.calls):
            order = list(builds) if i % 2 == 0 else list(reversed(builds))
            for name in order:
                f = calls[name][op]
                start = time.perf_counter()
                f()
                best[name] = min(best[name], time.perf_counter() - start)
        print(f"{op:32s} base {best['base'] * 1e6:9.1f} us   build {best['build'] * 1e6:9.1f} us   "
              f"ratio {best['build'] / best['base']:.3f}", flush=True)


def example(args):
    spec = args.data / "dataset.toml"
    if not spec.exists():
        subprocess.run([sys.executable, str(REPO / "scripts" / "make_example.py"), str(args.data)], check=True,
                       capture_output=True)
    pipeline = REPO / "examples" / "emd_reconstruct.toml"
    seconds = {"base": [], "build": []}
    batch = {"base": [], "build": []}
    for i in range(args.runs):
        for name in (["base", "build"] if i % 2 == 0 else ["build", "base"]):
            out = pathlib.Path(tempfile.mkdtemp(prefix="quorvane-budget-"))
            env = dict(os.environ, PYTHONPATH=str(getattr(args, name)))
            try:
                start = time.perf_counter()
                done = subprocess.run([sys.executable, "-m", "quorvane", "run", str(pipeline), "--dataset", str(spec),
                                       "--out", str(out / "results"), "--workers", "8"],
                                      capture_output=True, text=True, env=env)
                seconds[name].append(time.perf_counter() - start)
            finally:
                shutil.rmtree(out)
            totals = re.search(r"(\d+) succeeded, 0 failed in (\d+\.\d+)(m?s)\.", done.stdout)
            if done.returncode != 0 or not totals:
                raise SystemExit(f"{name}: quorvane run failed ({done.returncode}):\n{done.stdout}{done.stderr}")
            batch[name].append(float(totals[2]) * (1e-3 if totals[3] == "ms" else 1.0))
    for what, figures in (("whole process", seconds), ("batch (totals line)", batch)):
        base, build = statistics.median(figures["base"]), statistics.median(figures["build"])
        print(f"example --workers 8, {what:20s} median of {args.runs}: base {base:.3f} s   build {build:.3f} s   "
              f"ratio {build / base:.3f}")


# A loop of direct calls of six kinds; the marker file's opening divides the
# first call of each kind from the thousand after them in the trace.
LOOP = """
import sys
import numpy as np
import quorvane as q
rng = np.random.default_rng(0)
x = rng.standard_normal((1, 256)).cumsum(axis=1)
x8 = rng.standard_normal((8, 1200)).cumsum(axis=1)
series = q.Series(x8, 100.0)
def call(i):
    [lambda: q.spectrum(x, 100.0), lambda: q.stft(x, 100.0, window_len=64, hop=16),
     lambda: q.hilbert(q.emd(x, 100.0, max_imfs=2)), lambda: q.cwt(x, 100.0, f_min=1.0, f_max=40.0, n_bins=16),
     lambda: q.emd(x8[:2], 100.0, max_imfs=2), lambda: q.functional_connectivity(series)][i % 6]()
for i in range(6):
    call(i)
open(sys.argv[1], "w").close()
for i in range(1000):
    call(i)
"""


def opened_files(args):
    if shutil.which("strace") is None:
        print("strace not found: file count skipped")
        return
    for name in ("base", "build"):
        with tempfile.TemporaryDirectory() as folder:
            marker = pathlib.Path(folder) / "first-call-done"
            trace = pathlib.Path(folder) / "trace"
            env = dict(os.environ, PYTHONPATH=str(getattr(args, name)))
            subprocess.run(["strace", "-f", "-e", "trace=openat,open", "-o", str(trace), sys.executable, "-c", LOOP,
                            str(marker)], check=True, env=env, capture_output=True)
            lines = [line for line in trace.read_text().splitlines() if "open" in line and "resumed" not in line]
            first = next(i for i, line in enumerate(lines) if str(marker) in line)
            after = lines[first + 1:]
            print(f"{name}: files opened up to the first call of each kind: {first}; by the 1000 calls after: "
                  f"{len(after)}")
            for line in after[:5]:
                print("   ", line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--base", type=pathlib.Path, required=True)
    ap.add_argument("--build", type=pathlib.Path, default=REPO / "build" / "dev" / "pkg")
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--data", type=pathlib.Path, default=REPO / "build" / "example" / "data")
    ap.add_argument("--cpu", type=int, default=None, help="the processor of the one-core measure")
    ap.add_argument("--only", choices=["calls", "example", "files"], default=None)
    ap.add_argument("--small-calls", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.base, args.build = args.base.resolve(), args.build.resolve()
    if args.small_calls:
        small_calls(args)
        return
    if args.only in (None, "calls"):
        cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
        command = [sys.executable, __file__, "--small-calls", "--base", str(args.base), "--build", str(args.build),
                   "--calls", str(args.calls)]
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        print(f"small direct calls, best of {args.calls}, one processor ({cpu}):", flush=True)
        subprocess.run(["taskset", "-c", str(cpu)] + command if shutil.which("taskset") else command, check=True,
                       env=env)
    if args.only in (None, "example"):
        example(args)
    if args.only in (None, "files"):
        opened_files(args)


if __name__ == "__main__":
    main()
