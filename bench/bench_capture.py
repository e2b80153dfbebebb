"""Burst capture throughput (one grid: a 62-sample preamble, reps 5, D = 2 coherent periods,
one tile): BurstCapture.push on noise against, in the same run, its own engine's
BurstAcquisition.push on the same grid and a batched NumPy/SciPy search of that grid; then
BurstCapture.push on a stream with a burst every 20,000 samples, and the file-backed
PersistentBurstCapture on both streams against the anonymous history."""

import os
import tempfile
import warnings

import numpy as np
import scipy.fft

from run import best_time

L, REPS, D, BURST_LEN = 62, 5, 2, 4096
N = 1 << 21
BATCH = 64


def _preamble(seed=1):
    r = np.random.default_rng(seed)
    return (r.standard_normal(L) + 1j * r.standard_normal(L)).astype(np.complex64)


def _noise(n, seed=0):
    r = np.random.default_rng(seed)
    return ((r.standard_normal(n) + 1j * r.standard_normal(n)) * np.sqrt(0.5)).astype(np.complex64)


def _with_bursts(x, pre, every=20000, amp=1.0, seed=3):
    y = x.copy()
    t = np.arange(REPS * L)
    r = np.random.default_rng(seed)
    for s in range(5000, len(y) - REPS * L, every):
        y[s:s + REPS * L] += amp * np.tile(pre, REPS) * np.exp(2j * np.pi * r.uniform(-0.2, 0.2) / L * t)
    return y


def _numpy_search(x, pre):
    """Seconds per sample of a batched NumPy/SciPy search of the same grid: per block of D
    epochs, the epoch transforms, the slow-time transform zero-padded to 2D points, the product
    with the conjugated reference spectrum, the inverse, |z|, the mean reference and the
    strongest cell, over BATCH blocks per call."""
    R = np.conj(scipy.fft.fft(pre / np.sqrt(np.mean(np.abs(pre) ** 2)))).astype(np.complex64)
    blocks = x[:BATCH * D * L].reshape(BATCH, D, L)

    def batch():
        X = scipy.fft.fft(blocks, axis=2)
        Y = scipy.fft.fft(X, n=2 * D, axis=1)
        s = scipy.fft.ifft(Y * R, axis=2)
        mag = np.abs(s).reshape(BATCH, -1)
        return mag.argmax(axis=1), mag.mean(axis=1) * 4.0

    return best_time(batch) / (BATCH * D * L)


def _capture(path=None):
    from sarnic.acquire import BurstCapture, PersistentBurstCapture
    pre = _preamble()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = PersistentBurstCapture(path, pre, burst_len=BURST_LEN, reps=REPS) if path else \
            BurstCapture(pre, burst_len=BURST_LEN, reps=REPS)
    c.configure_search_raw(D, 1)
    return c


def _rate(obj, x):
    out = np.empty(obj.push_max_out(len(x)), np.complex64) if hasattr(obj, "push_max_out") else None
    fn = (lambda: obj.push(x, out=out)) if out is not None else (lambda: obj.push(x))
    return len(x) / best_time(fn, min_time=0.5) / 1e6


def run(report):
    from sarnic.acquire import BurstAcquisition
    pre = _preamble()
    noise = _noise(N)
    bursts = _with_bursts(noise, pre)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        acq = BurstAcquisition(pre, reps=REPS)
    acq.configure_search_raw(D, 1)

    cap = _capture()
    probe = _capture()
    probe.push(bursts)
    sent = len(range(5000, len(bursts) - REPS * L, 20000))

    report.section(f"Burst capture: P={L}, reps={REPS}, D={D}, burst_len={BURST_LEN} (Msamples/s)")
    engine = _rate(acq, noise)
    numpy_rate = 1 / _numpy_search(noise, pre) / 1e6
    on_noise = _rate(cap, noise)
    report.rate("BurstCapture.push, noise vs own engine", on_noise, "M/s", "BurstAcquisition.push", engine)
    report.rate("BurstCapture.push, noise vs NumPy/SciPy", on_noise, "M/s", "NumPy/SciPy batched", numpy_rate)
    with_bursts = _rate(_capture(), bursts)
    report.rate("BurstCapture.push, burst every 20000", with_bursts, "M/s", "same on noise", on_noise)
    with tempfile.TemporaryDirectory() as d:
        pcap = _capture(os.path.join(d, "history.cf32"))
        file_noise = _rate(pcap, noise)
        report.rate("PersistentBurstCapture.push, noise", file_noise, "M/s", "anonymous history", on_noise)
        pcap2 = _capture(os.path.join(d, "history2.cf32"))
        file_bursts = _rate(pcap2, bursts)
        report.rate("PersistentBurstCapture.push, bursts", file_bursts, "M/s", "anonymous history", with_bursts)
        pcap.destroy()
        pcap2.destroy()
    report.line(f"(bursts sent {sent}; windows in one pass {probe.n_bursts}, false alarms at pfa 1e-3 included)")
