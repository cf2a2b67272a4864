"""Compares quorvane.cwt with PyWavelets' FFT method using the same Morlet
wavelet at the same scales, on one core.

quorvane's Morlet with omega0 = 6 is PyWavelets' complex Morlet
"cmor2.0-<omega0 / 2pi>" (bandwidth 2, centre frequency omega0 / 2pi) up to a
constant factor. The analysis frequencies f_m are the centres of a
logarithmic grid; quorvane's scale of f_m is 1 / (f_m * kappa) seconds with
kappa = 4pi / (omega0 + sqrt(omega0^2 + 2)), i.e. fs / (f_m * kappa) samples,
which is the scale handed to pywt.cwt. Both sides' times include the power
|coef|^2. Before timing, the bench checks once, inside the cone of
influence, that PyWavelets' power at those scales is quorvane's times the
factor of the two normalisations, 1 / (2 sqrt(pi)): within 3% and with
deviations below 8% of each row's peak up to fs/10, where PyWavelets'
differenced integral of the wavelet (its own discretisation) is accurate;
towards Nyquist that differencing lowers its power (to about 0.6 of the
factor at 0.38 fs). The check runs PyWavelets with precision=14; the timed
runs use its default, which gives the same FFT sizes.

The process pins itself to one processor before anything is imported, so
quorvane's thread pool (sized from the processors it may use) and numpy both
run on that core. The two sides
alternate, and each keeps its best of several runs.

    pip install PyWavelets   # only for this comparison
    eval "$(scripts/devpy.sh build/dev)"; python3 bench/compare_cwt.py [--core N]

The figures depend on the machine and on its load (printed with them).
"""
import argparse
import os
import sys
import time

FS, SAMPLES, F_MIN, F_MAX, BINS, OMEGA0 = 100.0, 1200, 1.0, 40.0, 40, 6.0
CHANNELS = (8, 64)
REPEATS = 7


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", type=int, help="processor to pin to (default: the first allowed)")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    args = parser.parse_args()
    core = args.core if args.core is not None else sorted(os.sched_getaffinity(0))[0]
    os.sched_setaffinity(0, {core})
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"

    import numpy as np
    import pywt

    import quorvane

    kappa = 4 * np.pi / (OMEGA0 + np.sqrt(OMEGA0**2 + 2))
    edges = F_MIN * (F_MAX / F_MIN) ** (np.arange(BINS + 1) / BINS)
    centres = np.sqrt(edges[:-1] * edges[1:])
    scales = FS / (centres * kappa)
    wavelet = f"cmor2.0-{OMEGA0 / (2 * np.pi)!r}"

    def signal(channels):
        rng = np.random.default_rng(2026)
        t = np.arange(SAMPLES) / FS
        return np.vstack(
            [np.sin(2 * np.pi * (2 + c % 30) * t) + 0.5 * rng.standard_normal(SAMPLES) for c in range(channels)]
        )

    def ours(x):
        return quorvane.cwt(x, FS, F_MIN, F_MAX, BINS, omega0=OMEGA0).power

    def theirs(x):
        coef, _ = pywt.cwt(x, scales, wavelet, sampling_period=1 / FS, method="fft", axis=-1)
        return np.abs(coef) ** 2

    # Same transform on both sides. PyWavelets' Morlet is quorvane's times
    # pi^(1/4) / sqrt(2 pi), so its power is quorvane's times 1 / (2 sqrt(pi)),
    # less its own discretisation: the differenced integral of the wavelet
    # loses some power near Nyquist, and its sampled integral is coarse at large
    # scales unless `precision` is raised (which leaves the FFT sizes, hence
    # its time, as they are). Checked once, inside the cone of influence, row
    # by row: the best factor and the largest deviation from it relative to
    # the row's peak.
    x = signal(CHANNELS[0])
    result = quorvane.cwt(x, FS, F_MIN, F_MAX, BINS, omega0=OMEGA0)
    np.testing.assert_allclose(result.frequencies_hz, centres, rtol=1e-12)
    a = np.asarray(result.power)
    coef, _ = pywt.cwt(x, scales, wavelet, sampling_period=1 / FS, method="fft", axis=-1, precision=14)
    b = np.moveaxis(np.abs(coef) ** 2, 0, 1)  # pywt: scales x channels x samples
    reliable = np.asarray(result.reliable, dtype=bool)
    factors, deviations = [], []
    for m in range(BINS):
        am, bm = a[:, m, reliable[m]], b[:, m, reliable[m]]
        if am.size == 0:
            continue
        f = (am * bm).sum() / (am * am).sum()
        factors.append(f * 2 * np.sqrt(np.pi))
        deviations.append(np.abs(bm / f - am).max() / am.max())
    low = centres[: len(factors)] <= FS / 10
    factors, deviations = np.array(factors), np.array(deviations)
    print(
        f"check: pywt power over quorvane's / (2 sqrt(pi)), per row: {factors[low].min():.3f}..{factors[low].max():.3f} "
        f"up to fs/10, down to {factors.min():.3f} near Nyquist (pywt's differencing); largest deviation from the "
        f"row's factor {deviations[low].max():.3f} (up to fs/10), {deviations.max():.3f} (all), of the row's peak"
    )
    if not (np.all(np.abs(factors[low] - 1) < 0.03) and deviations[low].max() < 0.08 and factors.min() > 0.5
            and deviations.max() < 0.2):
        sys.exit("the two sides do not compute the same transform")

    load = os.getloadavg()
    print(
        f"one core (processor {core}); {SAMPLES} samples at {FS:g} Hz, {BINS} log bins {F_MIN:g}-{F_MAX:g} Hz, "
        f"omega0 {OMEGA0:g}; best of {args.repeats}, interleaved"
    )
    print(f"load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} processors")
    print(f"{'channels':>8} {'quorvane ms':>12} {'pywt ms':>9} {'ratio':>7}")
    for channels in CHANNELS:
        x = signal(channels)
        ours(x)
        theirs(x)
        best = [float("inf"), float("inf")]
        for _ in range(args.repeats):
            for side, fn in enumerate((ours, theirs)):
                start = time.perf_counter()
                fn(x)
                best[side] = min(best[side], time.perf_counter() - start)
        print(f"{channels:8d} {best[0] * 1e3:12.2f} {best[1] * 1e3:9.2f} {best[1] / best[0]:7.2f}")
    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


if __name__ == "__main__":
    main()
