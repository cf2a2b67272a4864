"""Compares quorvane's EMD family with the PyPI package EMD-signal (PyEMD 1.10).

By default two cases, both libraries in this one process, the runs of the two
sides interleaved and the best of --repeat runs kept:

  eemd  EEMD of 4 channels x 1200 samples, 50 trials, noise 0.2, the fixed
        stop rule of 10 siftings, seed 1.
  emd   EMD of 64 random walks x 1200 samples with the fixed rule of 10
        siftings. quorvane's time is also given per sample, sifting and IMF:
        time / (samples x 10 x the IMFs extracted over all channels, residues
        excluded), which is time / (channels x samples x 10 x IMFs per channel).

Pin the process to one core for the one-core figures (the machine's load is
printed with the results):

    pip install "EMD-signal==1.10.*"   # only for this comparison
    eval "$(scripts/devpy.sh build/dev)"
    taskset -c 2 python3 bench/compare_pyemd.py [--repeat 5] [--pyemd-walks 16]

--full prints instead the older table of EMD, EEMD (100 trials) and CEEMDAN
(100 trials) on 64 channels, on one core and on all cores; quorvane is timed
there by the bench_emd program (configure with -DQUORVANE_BENCH=ON) and PyEMD on
a subset of the channels, scaled to 64:

    python3 bench/compare_pyemd.py --full --bench build/bench/bench/bench_emd [--pyemd-channels 2]

The results are approximate: they depend on the machine and on its load.
"""
import argparse
import os
import subprocess
import tempfile
import time

import numpy as np

CHANNELS, SAMPLES, FS = 64, 1200, 250.0
SIFTINGS = 10
EEMD_CHANNELS, EEMD_TRIALS, EEMD_NOISE, EEMD_SEED = 4, 50, 0.2, 1
WALKS = 64


def signal(channels=CHANNELS):
    rng = np.random.default_rng(2026)
    t = np.arange(SAMPLES) / FS
    rows = []
    for c in range(channels):
        phase = 0.1 * c
        rows.append(
            np.sin(2 * np.pi * 0.05 * t + phase)
            + 0.5 * np.sin(2 * np.pi * 1.3 * t + 2 * phase)
            + 0.3 * np.sin(2 * np.pi * 11.0 * t)
            + 0.2 * rng.normal(size=SAMPLES)
        )
    return np.ascontiguousarray(np.vstack(rows), dtype="<f8")


def random_walks(channels=WALKS):
    rng = np.random.default_rng(7)
    return np.ascontiguousarray(np.cumsum(rng.standard_normal((channels, SAMPLES)), axis=1))


def seconds(work):
    start = time.perf_counter()
    out = work()
    return time.perf_counter() - start, out


def extracted_imfs(modes):
    """IMFs of every channel, residue excluded: the modes after the residue
    (mode 0) that are not the zero padding of a channel with fewer IMFs."""
    return int(np.count_nonzero(np.any(modes[1:] != 0.0, axis=2)))


def interleaved(repeat, sides):
    """Runs each side once per round, for `repeat` rounds; the best time of each."""
    best = {name: float("inf") for name in sides}
    outs = {}
    for _ in range(repeat):
        for name, work in sides.items():
            s, outs[name] = seconds(work)
            best[name] = min(best[name], s)
    return best, outs


def focused(args):
    import quorvane
    from PyEMD import EEMD, EMD

    t = np.arange(SAMPLES) / FS
    x = signal(EEMD_CHANNELS)
    walks = random_walks()
    their_walks = walks[: args.pyemd_walks]

    def pyemd_eemd():
        for c in range(EEMD_CHANNELS):
            eemd = EEMD(trials=EEMD_TRIALS, noise_width=EEMD_NOISE, ext_EMD=EMD(FIXE=SIFTINGS), parallel=False)
            eemd.noise_seed(EEMD_SEED)
            eemd.eemd(x[c], t)

    def pyemd_emd():
        for row in their_walks:
            EMD(FIXE=SIFTINGS).emd(row, t)

    sides = {
        "quorvane eemd": lambda: quorvane.eemd(
            x, FS, trials=EEMD_TRIALS, noise_sd=EEMD_NOISE, seed=EEMD_SEED, stop="fixed", siftings=SIFTINGS
        ),
        "PyEMD eemd": pyemd_eemd,
        "quorvane emd": lambda: quorvane.emd(walks, FS, stop="fixed", siftings=SIFTINGS),
        "PyEMD emd": pyemd_emd,
    }
    quorvane.emd(walks[:1, :64], FS)  # load the module's code before measuring
    best, outs = interleaved(args.repeat, sides)
    best["PyEMD emd"] *= WALKS / len(their_walks)

    imfs = extracted_imfs(np.asarray(outs["quorvane emd"].modes))
    per = best["quorvane emd"] / (SAMPLES * SIFTINGS * imfs) * 1e9
    cores = len(os.sched_getaffinity(0))
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"best of {args.repeat} interleaved runs, {cores} core(s) allowed, load average {load}")
    print(f"{'case':6} {'quorvane s':>11} {'PyEMD s':>9} {'ratio':>8}")
    for case in ("eemd", "emd"):
        q, p = best[f"quorvane {case}"], best[f"PyEMD {case}"]
        print(f"{case:6} {q:11.4f} {p:9.3f} {p / q:7.1f}x")
    scaled = "" if len(their_walks) == WALKS else f" (PyEMD on {len(their_walks)} walks, scaled to {WALKS})"
    print(
        f"eemd: {EEMD_CHANNELS} channels x {SAMPLES} samples, {EEMD_TRIALS} trials, noise {EEMD_NOISE}, "
        f"fixed {SIFTINGS} siftings, seed {EEMD_SEED}"
    )
    print(f"emd: {WALKS} random walks x {SAMPLES} samples, fixed {SIFTINGS} siftings{scaled}")
    print(
        f"emd: {imfs} IMFs extracted ({imfs / WALKS:.2f} per channel, residues excluded): "
        f"{per:.2f} ns per sample, sifting and IMF"
    )


def time_quorvane(bench, data):
    with tempfile.NamedTemporaryFile(suffix=".f64", delete=False) as f:
        f.write(data.tobytes())
        path = f.name
    try:
        out = subprocess.run([bench, path, str(CHANNELS), str(SAMPLES)], check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    times = {}
    for line in out.stdout.splitlines():
        name, threads, secs = line.split()[:3]
        times[(name, threads)] = float(secs)
    return times


def time_pyemd(data, channels, parallel):
    from PyEMD import CEEMDAN, EEMD, EMD

    t = np.arange(SAMPLES) / FS
    methods = {
        "emd": lambda x: EMD(FIXE=10).emd(x, t),
        "eemd": lambda x: EEMD(trials=100, noise_width=0.2, ext_EMD=EMD(FIXE=10), parallel=parallel).eemd(x, t),
        "ceemdan": lambda x: CEEMDAN(trials=100, epsilon=0.2, ext_EMD=EMD(FIXE=10), parallel=parallel).ceemdan(x, t),
    }
    times = {}
    for name, run in methods.items():
        start = time.perf_counter()
        for c in range(channels):
            run(data[c])
        times[name] = (time.perf_counter() - start) * CHANNELS / channels
    return times


def full(args):
    data = signal()
    ours = time_quorvane(args.bench, data)
    theirs = {"1": time_pyemd(data, args.pyemd_channels, parallel=False)}
    theirs["all"] = time_pyemd(data, args.pyemd_channels, parallel=True)
    theirs["all"]["emd"] = theirs["1"]["emd"] / (os.cpu_count() or 1)  # PyEMD's EMD has no parallel mode: ideal split

    print(f"{CHANNELS} channels x {SAMPLES} samples, fixed rule of 10 siftings, {os.cpu_count()} cores")
    print(f"{'method':8} {'cores':>5} {'quorvane s':>11} {'PyEMD s':>9} {'ratio':>7}")
    for threads in ("1", "all"):
        for name in ("emd", "eemd", "ceemdan"):
            q = ours[(name, threads)]
            p = theirs[threads][name]
            print(f"{name:8} {threads:>5} {q:11.3f} {p:9.1f} {p / q:6.0f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="interleaved runs of each side (the best is kept)")
    parser.add_argument("--pyemd-walks", type=int, default=WALKS, help="random walks PyEMD decomposes (scaled to 64)")
    parser.add_argument("--full", action="store_true", help="the table of all methods on one and on all cores")
    parser.add_argument("--bench", default="build/bench/bench/bench_emd", help="path of the bench_emd program")
    parser.add_argument("--pyemd-channels", type=int, default=2, help="--full: channels PyEMD decomposes")
    args = parser.parse_args()
    if args.full:
        full(args)
    else:
        focused(args)


if __name__ == "__main__":
    main()
