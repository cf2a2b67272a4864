"""Compares quorvane's VMD and MVMD with vmdpy (VMD, one channel at a time)
and PySDKit's MVMD, on 64 channels x 1200 samples with the same settings on
both sides: 4 modes, alpha 2000, tau 0, zero start, tolerance 1e-7, at most
500 iterations (vmdpy's fixed cap). Each measurement runs in a fresh process,
pinned to one core with `taskset -c 0` for the one-core figures; peak memory
is the growth of the process's maximum resident size during the call.

    pip install vmdpy PySDKit   # only for this comparison
    eval "$(scripts/devpy.sh build/dev)"
    python3 bench/compare_vmd.py [--memory-samples 60000] [--only quorvane-vmd vmdpy]

The results are approximate: they depend on the machine and on its load.
"""
import argparse
import json
import resource
import shutil
import subprocess
import sys
import time

import numpy as np

CHANNELS, SAMPLES, FS = 64, 1200, 250.0
K, ALPHA, TAU, TOL, CAP = 4, 2000.0, 0.0, 1e-7, 500


def signal(channels=CHANNELS, samples=SAMPLES):
    rng = np.random.default_rng(2026)
    t = np.arange(samples) / FS
    rows = [
        np.sin(2 * np.pi * 2.0 * t + 0.1 * c)
        + 0.5 * np.sin(2 * np.pi * 12.0 * t + 0.2 * c)
        + 0.3 * np.sin(2 * np.pi * 40.0 * t)
        + 0.2 * rng.normal(size=samples)
        for c in range(channels)
    ]
    return np.ascontiguousarray(np.vstack(rows))


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure(impl, samples, iterations):
    """Runs one implementation in this process; returns seconds and peak growth."""
    x = signal(samples=samples)
    if impl.startswith("quorvane"):
        import quorvane

        fn = quorvane.vmd if impl == "quorvane-vmd" else quorvane.mvmd
        fn(x[:1, :64], FS, K, ALPHA)  # load the module's code before measuring
        base = peak_kib()
        start = time.perf_counter()
        d = fn(x, FS, K, ALPHA, tau=TAU, tolerance=TOL, max_iterations=iterations)
        seconds = time.perf_counter() - start
        result = d.modes.nbytes
    elif impl == "vmdpy":
        from vmdpy import VMD

        base = peak_kib()
        start = time.perf_counter()
        modes = [VMD(x[c], ALPHA, TAU, K, 0, 0, TOL)[0] for c in range(x.shape[0])]
        seconds = time.perf_counter() - start
        result = sum(m.nbytes for m in modes)
    elif impl == "pysdkit-mvmd":
        from pysdkit import MVMD

        base = peak_kib()
        start = time.perf_counter()
        modes = MVMD(alpha=ALPHA, K=K, tau=TAU, init="zero", DC=False, tol=TOL, max_iter=iterations).fit_transform(x)
        seconds = time.perf_counter() - start
        result = np.asarray(modes).nbytes
    else:
        raise ValueError(impl)
    growth = (peak_kib() - base) * 1024
    return {"seconds": seconds, "peak_bytes": growth, "result_bytes": result}


def run(impl, one_core, samples=SAMPLES, iterations=CAP):
    cmd = [sys.executable, __file__, "--measure", impl, "--samples", str(samples), "--iterations", str(iterations)]
    if one_core:
        cmd = [shutil.which("taskset"), "-c", "0"] + cmd
    env = None
    if one_core:
        import os

        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure")
    parser.add_argument("--samples", type=int, default=SAMPLES)
    parser.add_argument("--iterations", type=int, default=CAP)
    parser.add_argument("--memory-samples", type=int, default=60000)
    parser.add_argument("--only", nargs="*", help="implementations to time (default: all four)")
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.measure, args.samples, args.iterations)))
        return

    print(f"{CHANNELS} channels x {SAMPLES} samples, K={K}, alpha={ALPHA}, tau={TAU}, tol={TOL}, cap={CAP}")
    rows = {}
    for impl in args.only or ("quorvane-vmd", "vmdpy", "quorvane-mvmd", "pysdkit-mvmd"):
        for one_core in (True, False):
            try:
                r = run(impl, one_core)
            except subprocess.CalledProcessError as e:
                print(f"{impl}: failed: {e.stderr.strip().splitlines()[-1] if e.stderr else e}")
                continue
            rows[(impl, one_core)] = r
            print(
                f"{impl:14s} {'1 core ' if one_core else 'all    '} {r['seconds']:9.3f} s   "
                f"peak +{r['peak_bytes'] / 2**20:8.1f} MiB   result {r['result_bytes'] / 2**20:6.2f} MiB"
            )
    for ours, peer in (("quorvane-vmd", "vmdpy"), ("quorvane-mvmd", "pysdkit-mvmd")):
        for one_core in (True, False):
            if (ours, one_core) in rows and (peer, one_core) in rows:
                ratio = rows[(peer, one_core)]["seconds"] / rows[(ours, one_core)]["seconds"]
                print(f"{ours} vs {peer} ({'1 core' if one_core else 'all cores'}): {ratio:.1f}x faster")

    n = args.memory_samples
    print(f"\nmemory at {CHANNELS} x {n} samples (20 iterations), one core:")
    for impl in ("quorvane-vmd", "quorvane-mvmd"):
        r = run(impl, True, samples=n, iterations=20)
        print(
            f"{impl:14s} peak +{r['peak_bytes'] / 2**20:8.1f} MiB   result {r['result_bytes'] / 2**20:8.1f} MiB   "
            f"ratio {r['peak_bytes'] / r['result_bytes']:.2f} (includes the input copy and the NumPy copy of the result)"
        )


if __name__ == "__main__":
    main()
