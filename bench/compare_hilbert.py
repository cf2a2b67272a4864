"""Compares quorvane.hilbert with scipy.signal on a decomposition of
7 modes x 64 channels x 1200 samples at 250 Hz, mirror padding.

The scipy side does the same work: scipy.signal.hilbert of each mode and
channel extended by its mirror image (x, then x reversed), the first 1200
values kept; np.hypot for the amplitude; and the frequency from the principal
value of each phase increment, each interior sample taking the mean of the
increments before and after it.

Both sides run interleaved in one process (ours, theirs, ours, ...) and the
best of N runs is kept, once pinned to one processor (taskset, before
anything is imported) and once on all processors. Run with the development
build on PYTHONPATH:

    eval "$(scripts/devpy.sh build/dev)"; python3 bench/compare_hilbert.py [--repeats N]

The figures depend on the machine and on its load; the load average is
printed with them.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

MODES, CHANNELS, SAMPLES, FS = 7, 64, 1200, 250.0


def worker(repeats):
    import numpy as np
    import scipy.signal

    import quorvane

    rng = np.random.default_rng(2026)
    t = np.arange(SAMPLES) / FS
    modes = np.stack([
        np.vstack([(1 + 0.1 * k) * np.sin(2 * np.pi * (40.0 / (k + 1) + c % 5) * t + c)
                   + 0.1 * rng.standard_normal(SAMPLES) for c in range(CHANNELS)])
        for k in range(MODES)])
    decomposition = quorvane.Decomposition(modes, [40.0 / (k + 1) for k in range(MODES)], FS)
    j = np.clip(np.arange(SAMPLES), 1, SAMPLES - 2)

    def ours():
        a = quorvane.hilbert(decomposition, padding="mirror")
        return a.amplitude, a.frequency_hz

    def theirs():
        z = scipy.signal.hilbert(np.concatenate([modes, modes[..., ::-1]], axis=-1), axis=-1)[..., :SAMPLES]
        amplitude = np.hypot(z.real, z.imag)
        d = np.angle(z[..., 1:] * np.conj(z[..., :-1]))
        return amplitude, (d[..., j - 1] + d[..., j]) * FS / (2 * np.pi) * 0.5

    (a1, f1), (a2, f2) = ours(), theirs()
    agreement = {
        "amplitude": float(np.max(np.abs(a1 - a2) / np.abs(a2).max(axis=-1, keepdims=True))),
        "frequency": float(np.max(np.abs(f1 - f2)) / FS),
    }
    best_ours = best_theirs = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        ours()
        best_ours = min(best_ours, time.perf_counter() - start)
        start = time.perf_counter()
        theirs()
        best_theirs = min(best_theirs, time.perf_counter() - start)
    print(json.dumps({"ours": best_ours, "theirs": best_theirs, "agreement": agreement,
                      "processors": len(os.sched_getaffinity(0))}))


def run_worker(one_core, repeats):
    command = [sys.executable, __file__, "--worker", "--repeats", str(repeats)]
    if one_core:
        cpu = sorted(os.sched_getaffinity(0))[0]
        if shutil.which("taskset") is None:
            sys.exit("taskset (util-linux) is needed to pin the one-core run")
        command = ["taskset", "-c", str(cpu)] + command
    # Neither side uses BLAS: keep OpenBLAS's idle threads off the processors.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    run = subprocess.run(command, check=True, capture_output=True, text=True, env=env)
    return json.loads(run.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    if args.worker:
        worker(args.repeats)
        return
    load_before = os.getloadavg()
    results = {"one": run_worker(True, args.repeats), "all": run_worker(False, args.repeats)}
    load_after = os.getloadavg()
    print(f"hilbert of {MODES} modes x {CHANNELS} channels x {SAMPLES} samples, mirror padding; "
          f"best of {args.repeats} interleaved runs")
    print(f"load average (1 min) before {load_before[0]:.1f}, after {load_after[0]:.1f}, on {os.cpu_count()} processors")
    print(f"{'cores':5} {'quorvane ms':>12} {'scipy ms':>9} {'ratio':>6}")
    for mode, r in results.items():
        cores = "1" if mode == "one" else str(r["processors"])
        print(f"{cores:5} {r['ours'] * 1e3:12.2f} {r['theirs'] * 1e3:9.2f} {r['theirs'] / r['ours']:6.2f}")
    agreement = results["all"]["agreement"]
    print(f"largest difference: amplitude {agreement['amplitude']:.1e} of the channel's peak, "
          f"frequency {agreement['frequency']:.1e} of the sampling rate")


if __name__ == "__main__":
    main()
