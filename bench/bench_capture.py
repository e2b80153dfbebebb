"""Burst capture throughput (one grid: a 62-sample preamble, reps 5, D = 2 coherent periods,
one tile): BurstCapture.push on noise against, in the same run, its own engine's
BurstAcquisition.push on the same grid and a batched NumPy/SciPy search of that grid; then
BurstCapture.push on a stream with a burst every 20,000 samples, and the file-backed
PersistentBurstCapture on both streams against the anonymous history."""

import os
import tempfile
import time
import warnings

import numpy as np
import scipy.fft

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
    """A call of a batched NumPy/SciPy search of the same grid: per block of D
    epochs, the epoch transforms, the slow-time transform zero-padded to 2D points, the product
    with the conjugated reference spectrum, the inverse, |z|, the mean reference and the
    strongest cell, over BATCH blocks per call; returns the call and the samples it covers."""
    R = np.conj(scipy.fft.fft(pre / np.sqrt(np.mean(np.abs(pre) ** 2)))).astype(np.complex64)
    blocks = x[:BATCH * D * L].reshape(BATCH, D, L)

    def batch():
        X = scipy.fft.fft(blocks, axis=2)
        Y = scipy.fft.fft(X, n=2 * D, axis=1)
        s = scipy.fft.ifft(Y * R, axis=2)
        mag = np.abs(s).reshape(BATCH, -1)
        return mag.argmax(axis=1), mag.mean(axis=1) * 4.0

    return batch, BATCH * D * L


def _capture(path=None):
    from sarnic.acquire import BurstCapture, PersistentBurstCapture
    pre = _preamble()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = PersistentBurstCapture(path, pre, burst_len=BURST_LEN, reps=REPS) if path else \
            BurstCapture(pre, burst_len=BURST_LEN, reps=REPS)
    c.configure_search_raw(D, 1)
    return c


def _push_fn(obj, x):
    out = np.empty(obj.push_max_out(len(x)), np.complex64) if hasattr(obj, "push_max_out") else None
    return (lambda: obj.push(x, out=out)) if out is not None else (lambda: obj.push(x))


def _interleaved(fns, rounds=7, min_time=0.15):
    """Best seconds per call of each fn, timed in alternating rounds so that a change in the
    machine's load between rows does not masquerade as a ratio."""
    for fn in fns:
        fn()
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            n, t0 = 0, time.perf_counter()
            while True:
                fn()
                n += 1
                dt = time.perf_counter() - t0
                if dt >= min_time:
                    break
            best[i] = min(best[i], dt / n)
    return best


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
    np_batch, np_samples = _numpy_search(noise, pre)
    with tempfile.TemporaryDirectory() as d:
        pcap = _capture(os.path.join(d, "history.cf32"))
        pcap2 = _capture(os.path.join(d, "history2.cf32"))
        cap2 = _capture()
        t_acq, t_cap, t_bursts, t_file, t_file_bursts, t_np = _interleaved(
            [_push_fn(acq, noise), _push_fn(cap, noise), _push_fn(cap2, bursts), _push_fn(pcap, noise),
             _push_fn(pcap2, bursts), np_batch])
        pcap.destroy()
        pcap2.destroy()
    mps = [N / t / 1e6 for t in (t_acq, t_cap, t_bursts, t_file, t_file_bursts)]
    engine, on_noise, with_bursts, file_noise, file_bursts = mps
    numpy_rate = np_samples / t_np / 1e6
    report.rate("BurstCapture.push, noise vs own engine", on_noise, "M/s", "BurstAcquisition.push", engine)
    report.rate("BurstCapture.push, noise vs NumPy/SciPy", on_noise, "M/s", "NumPy/SciPy batched", numpy_rate)
    report.rate("BurstCapture.push, burst every 20000", with_bursts, "M/s", "same on noise", on_noise)
    report.rate("PersistentBurstCapture.push, noise", file_noise, "M/s", "anonymous history", on_noise)
    report.rate("PersistentBurstCapture.push, bursts", file_bursts, "M/s", "anonymous history", with_bursts)
    report.line(f"(bursts sent {sent}; windows in one pass {probe.n_bursts}, false alarms at pfa 1e-3 included; "
                "rows timed in alternating rounds, best of 7)")
