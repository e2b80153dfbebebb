"""Acquisition step of the demonstration: a burst of a repeated QPSK preamble arrives in noise at
a stated C/N0 and Doppler offset; BurstAcquisition finds where it starts and at what frequency,
then a few hundred bursts at random alignment, Doppler and phase measure the detection
probability beside the engine's own prediction."""

from __future__ import annotations

import time
import warnings

import numpy as np

from sarnic.acquire import BurstAcquisition, bin_to_signed


def _preamble(n: int, seed: int = 11) -> np.ndarray:
    r = np.random.default_rng(seed)
    return np.exp(1j * np.pi / 4 * (2 * r.integers(0, 4, n) + 1)).astype(np.complex64)


def _frac_delay(p: np.ndarray, tau: float) -> np.ndarray:
    """One period delayed by tau samples (periodic, band-limited)."""
    k = np.fft.fftfreq(len(p)) * len(p)
    return np.fft.ifft(np.fft.fft(p) * np.exp(-2j * np.pi * k * tau / len(p)))


def _burst_stream(pre, reps, start, tail, f, fs, cn0_dbhz, rng, tau=0.0):
    """Unit-power complex noise with a burst of `reps` preamble periods starting at sample
    `start` (plus a fraction tau of a sample), carried at f Hz with a random phase, at C/N0
    cn0_dbhz (the preamble's mean power over the noise density fs)."""
    L = len(pre)
    pre = _frac_delay(pre, tau) if tau else pre
    n = start + reps * L + tail
    x = np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    amp = np.sqrt(10 ** (cn0_dbhz / 10) / fs)
    t = np.arange(reps * L)
    x[start:start + reps * L] += amp * np.tile(pre, reps) * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 2 * np.pi)))
    return x.astype(np.complex64)


def acquire_demo(bursts: int = 300, L: int = 256, reps: int = 8, fs: float = 1.0e6, cn0_dbhz: float = 47.0,
                 doppler_hz: float = 1200.0, doppler_uncertainty: float = 1500.0, seed: int = 5) -> dict:
    """Find one burst, then measure Pd over `bursts` bursts; print and return the figures."""
    rng = np.random.default_rng(seed)
    pre = _preamble(L)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        acq = BurstAcquisition(pre, reps=reps, fs=fs, cn0_dbhz=cn0_dbhz, doppler_uncertainty=doppler_uncertainty)
    D = acq.doppler_bins
    print(f"acquire: {L}-sample QPSK preamble x {reps} at fs {fs / 1e6:g} MHz, C/N0 {cn0_dbhz:g} dB-Hz, "
          f"Doppler uncertainty +-{doppler_uncertainty:g} Hz")
    print(f"  grid: D = {D} periods per dwell, {acq.doppler_res_hz:.1f} Hz bins, threshold {acq.threshold:.3f}, "
          f"pd_predicted {acq.pd_predicted:.3f}, pd_burst {acq.pd_burst:.3f}"
          + (" (under-powered)" if caught else ""))

    # One burst at a stated offset.
    start = 3 * L + 77
    x = _burst_stream(pre, reps, start, D * L, doppler_hz, fs, cn0_dbhz, rng)
    hits = acq.push(x)
    found = None
    if hits:
        b, cp, peak, noise, stat, cn0_est, consumed = hits[0]
        f_hz = bin_to_signed(b, D) * acq.doppler_res_hz
        found = dict(code_phase=cp, doppler_hz=f_hz, cn0_dbhz=cn0_est, samples_consumed=consumed)
        print(f"  one burst starting at sample {start} (delay {start % L} in the period) at {doppler_hz:+g} Hz: "
              f"found delay {cp}, Doppler {f_hz:+.1f} Hz, C/N0 estimate {cn0_est:.1f} dB-Hz, "
              f"statistic {stat:.2f}, decided after {consumed} samples")
    else:
        print(f"  one burst starting at sample {start}: not found in this realisation")

    # Monte Carlo over bursts at random alignment (whole and fractional samples), Doppler and
    # phase: the conditions the prediction averages over.
    detected = 0
    for _ in range(bursts):
        acq.reset()
        start = int(rng.integers(0, D * L))
        f = rng.uniform(-doppler_uncertainty, doppler_uncertainty)
        y = _burst_stream(pre, reps, start, D * L, f, fs, cn0_dbhz, rng, rng.uniform(-0.5, 0.5))
        want = start % L
        if any(min((h[1] - want) % L, (want - h[1]) % L) <= 1 for h in acq.push(y)):
            detected += 1
    pd_measured = detected / bursts
    sigma = np.sqrt(max(pd_measured * (1 - pd_measured), 1e-12) / bursts)
    print(f"  {bursts} bursts at random alignment, Doppler and phase: measured Pd {pd_measured:.3f} "
          f"(+-{sigma:.3f}) beside pd_burst {acq.pd_burst:.3f}")

    # Speed: time to decide one dwell against the stream time that dwell covers.
    acq.reset()
    noise = (np.sqrt(0.5) * (rng.standard_normal(64 * D * L) + 1j * rng.standard_normal(64 * D * L))).astype(np.complex64)
    acq.push(noise)
    t0 = time.perf_counter()
    for _ in range(5):
        acq.push(noise)
    dwell_s = (time.perf_counter() - t0) / (5 * 64)
    span_s = D * L / fs
    print(f"  one dwell ({D * L} samples, {span_s * 1e3:.3f} ms of stream) takes {dwell_s * 1e6:.1f} us: "
          f"{span_s / dwell_s:.1f}x real time")
    return dict(D=D, pd_predicted=acq.pd_predicted, pd_burst=acq.pd_burst, pd_measured=pd_measured, bursts=bursts,
                found=found, doppler_hz=doppler_hz, start=3 * L + 77, dwell_s=dwell_s, realtime=span_s / dwell_s)
