"""Compares quorvane's spectral methods with scipy.signal and PyWavelets.

On 64 channels x 1200 samples at 250 Hz:
  welch    quorvane.spectrum (Hann, 256-sample segments, half overlap) vs scipy.signal.welch
  stft     quorvane.stft (128-sample frames, hop 32) vs scipy.signal.stft, then |Z|^2
  hilbert  quorvane.hilbert (amplitude and frequency, no padding) vs scipy.signal.hilbert
           followed by the same amplitude and frequency
  cwt      quorvane.cwt (32 log-spaced frequencies, 1 to 100 Hz, omega0 6) vs pywt.cwt(method="fft")
           with the same Morlet ("cmor2.0-<omega0 / 2pi>") at the same scales, then |W|^2
           (bench/compare_cwt.py checks that both compute the same transform and
           times the sizes the CWT is tuned for)
each on one core (the process pinned to one processor before anything is
imported) and on all cores. Run with the development build on PYTHONPATH:

    pip install PyWavelets   # only for this comparison
    eval "$(scripts/devpy.sh build/dev)"; python3 bench/compare_spectral.py

The figures depend on the machine and on its load.
"""
import json
import os
import subprocess
import sys
import time

CHANNELS, SAMPLES, FS = 64, 1200, 250.0
FREQS = (1.0, 100.0, 32)


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def worker(one_core):
    if one_core:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import numpy as np
    import pywt
    import scipy.signal

    import quorvane

    rng = np.random.default_rng(2026)
    t = np.arange(SAMPLES) / FS
    x = np.vstack([np.sin(2 * np.pi * (3 + c % 20) * t) + 0.5 * rng.standard_normal(SAMPLES) for c in range(CHANNELS)])
    modes = quorvane.Decomposition(x[None], [10.0], FS)
    lo, hi, n = FREQS
    edges = lo * (hi / lo) ** (np.arange(n + 1) / n)
    centres = np.sqrt(edges[:-1] * edges[1:])
    omega0 = 6.0
    wavelet = f"cmor2.0-{omega0 / (2 * np.pi)!r}"
    kappa = 4 * np.pi / (omega0 + np.sqrt(omega0**2 + 2))
    scales = FS / (centres * kappa)

    def scipy_hilbert():
        z = scipy.signal.hilbert(x, axis=-1)
        amplitude = np.abs(z)
        d = np.angle(z[:, 1:] * np.conj(z[:, :-1]))
        j = np.clip(np.arange(SAMPLES), 1, SAMPLES - 2)
        return amplitude, (d[:, j - 1] + d[:, j]) * FS / (2 * np.pi) * 0.5

    def pywt_cwt():
        coef, _ = pywt.cwt(x, scales, wavelet, sampling_period=1 / FS, method="fft", axis=-1)
        return np.abs(coef) ** 2

    pairs = {
        "welch": (lambda: quorvane.spectrum(x, FS, segment_s=256 / FS, overlap_s=128 / FS, window="hann"),
                  lambda: scipy.signal.welch(x, FS, window="hann", nperseg=256, noverlap=128, detrend="constant")),
        "stft": (lambda: quorvane.stft(x, FS, 128, 32),
                 lambda: np.abs(scipy.signal.stft(x, FS, window="hann", nperseg=128, noverlap=96, boundary=None,
                                                  padded=False)[2]) ** 2),
        "hilbert": (lambda: quorvane.hilbert(modes, padding="none"), scipy_hilbert),
        "cwt": (lambda: quorvane.cwt(x, FS, lo, hi, n), pywt_cwt),
    }
    out = {}
    for name, (ours, theirs) in pairs.items():
        ours()
        theirs()
        repeats = 5 if name == "cwt" else 20
        out[name] = (best_of(ours, repeats), best_of(theirs, repeats))
    print(json.dumps(out))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2] == "one")
        return
    results = {}
    for mode in ("one", "all"):
        run = subprocess.run([sys.executable, __file__, "--worker", mode], check=True, capture_output=True, text=True)
        results[mode] = json.loads(run.stdout)
    print(f"{CHANNELS} channels x {SAMPLES} samples; best times in ms; ratio = peer / quorvane")
    print(f"{'method':8} {'cores':5} {'quorvane':>9} {'peer':>9} {'ratio':>7}")
    for mode in ("one", "all"):
        for name, (ours, theirs) in results[mode].items():
            print(f"{name:8} {mode:5} {ours * 1e3:9.2f} {theirs * 1e3:9.2f} {theirs / ours:7.1f}")


if __name__ == "__main__":
    main()
