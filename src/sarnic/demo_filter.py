"""Filtering step of the demonstration: design a lowpass, filter a noisy two-tone signal and
measure how much of the out-of-band tone survives, and how fast."""

from __future__ import annotations

import time

import numpy as np

from sarnic.filter import FIR, MovingAverage, design_lowpass


def _tone_power(y: np.ndarray, f: float) -> float:
    """Power of the complex tone at f cycles/sample, by correlation."""
    n = np.arange(len(y))
    return float(np.abs(np.vdot(np.exp(2j * np.pi * f * n), y) / len(y)) ** 2)


def filter_demo(n: int = 1 << 18, seed: int = 1) -> dict:
    fpass, fstop, atten = 0.2, 0.3, 70.0  # Nyquist-normalised band edges
    h = design_lowpass(fpass, fstop, atten)
    f_in, f_out = 0.05, 0.3  # cycles/sample: 0.1 and 0.6 of Nyquist
    rng = np.random.default_rng(seed)
    k = np.arange(n)
    x = (np.exp(2j * np.pi * f_in * k) + np.exp(2j * np.pi * f_out * k)
         + 0.01 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    fir = FIR(h)
    y = fir.execute(x)[len(h):]  # drop the start-up transient
    rejection = 10 * np.log10(_tone_power(y, f_in) / _tone_power(y, f_out))
    out = np.empty_like(x)
    t0 = time.perf_counter()
    reps = 20
    for _ in range(reps):
        fir.execute(x, out=out)
    fir_rate = reps * n / (time.perf_counter() - t0) / 1e6
    ma = MovingAverage(16)
    t0 = time.perf_counter()
    for _ in range(reps):
        ma.steps(x, out=out)
    ma_rate = reps * n / (time.perf_counter() - t0) / 1e6
    print("[filter] Kaiser lowpass: fpass=%.2f fstop=%.2f atten=%.0f dB -> %d real taps" % (fpass, fstop, atten, len(h)))
    print("[filter] two tones at 0.1 and 0.6 of Nyquist + noise: stop-band tone rejected by %.1f dB" % rejection)
    print("[filter] throughput: FIR %.0f Msamples/s, MovingAverage(16) %.0f Msamples/s" % (fir_rate, ma_rate))
    return {"taps": len(h), "rejection_db": rejection, "fir_msps": fir_rate, "ma_msps": ma_rate}
