"""Carrier acquisition (n_fft 80, nfft 512: 8000 samples/s, 1000 symbols/s): throughput of the
sequential test (a test after every block) against the same per-block test vectorised in
NumPy/SciPy over a batch of blocks, and of fixed-dwell folding against batched windowed SciPy
periodograms; then the measured detection probability at dwell_target (not a speed figure:
the dwell sizing assumes a tone in one bin, while the search correlates a broad template
under a conservative gate)."""

import math

import numpy as np
import scipy.fft

from run import best_time


def _best_pair(ours, ref, rounds=5):
    """Best times of two functions measured in alternating rounds, so that a busy spell of
    this shared machine weighs on both sides alike."""
    a = b = float("inf")
    for _ in range(rounds):
        a = min(a, best_time(ours, repeat=3))
        b = min(b, best_time(ref, repeat=3))
    return a, b

FS, RS, N_FFT, NFFT = 8000.0, 1000.0, 80, 512


def _noise(n, seed):
    rng = np.random.default_rng(seed)
    return ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) / math.sqrt(2)).astype(np.complex64)


def _window():
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / (N_FFT - 1))).astype(np.float32)


def _numpy_sequential(x, pfa):
    """The per-block test for every block at once: periodograms, running means, template
    correlation, peak over median against the tightening gate. Returns the first firing block."""
    k = len(x) // N_FFT
    w = _window()
    t = (np.sinc(FS / (RS * NFFT) * (np.arange(NFFT) - NFFT // 2)) ** 2).astype(np.float32)
    tspec = np.conj(scipy.fft.fft(t))
    p = np.abs(scipy.fft.fft(x[:k * N_FFT].reshape(k, N_FFT) * w, n=NFFT, axis=1)) ** 2
    p = scipy.fft.fftshift(p, axes=1)
    psd = (np.cumsum(p, axis=0, dtype=np.float64) / np.arange(1, k + 1)[:, None] / float(w.sum()) ** 2)
    c = scipy.fft.ifft(scipy.fft.fft(psd.astype(np.float32), axis=1) * tspec, axis=1)
    m = np.abs(c)
    peak = m.max(axis=1)
    med = np.partition(m, NFFT // 2, axis=1)[:, NFFT // 2]
    gate = 1 + 7.9 * math.sqrt(-2 * math.log(pfa)) * np.sqrt(float(np.sum(t * t)) / np.arange(1, k + 1)) / float(t.sum())
    hit = np.flatnonzero(peak / med > gate)
    return int(hit[0]) + 1 if len(hit) else None


def _numpy_fold(x):
    k = len(x) // N_FFT
    w = _window()
    p = np.abs(scipy.fft.fft(x[:k * N_FFT].reshape(k, N_FFT) * w, n=NFFT, axis=1)) ** 2
    return p.mean(axis=0)


def _pd(make, signal, trials, seed):
    rng = np.random.default_rng(seed)
    hits = 0
    for _ in range(trials):
        ca = make()
        n = ca.dwell_target * N_FFT
        ca.steps(signal(n, rng))
        hits += ca.ready
    return hits / trials


def run(report):
    from sarnic.acquire import CarrierAcquisition

    pfa = 1e-6  # noise never fires: every block is folded and tested
    blocks = 200
    x = _noise(blocks * N_FFT, 1)
    seq = CarrierAcquisition(FS, RS, pfa=pfa)
    assert seq.nfft == NFFT

    def ours_seq():
        seq.reset()
        seq.steps(x)

    ours_seq()
    if seq.ready or seq.n_blocks != blocks:
        report.line("(sequential bench input fired; figures would not be comparable)")
    t_ours, t_ref = _best_pair(ours_seq, lambda: _numpy_sequential(x, pfa))
    report.section("Carrier acquisition, n_fft 80, nfft 512 (Msamples/s)")
    report.rate("sequential test, every block (200 blocks)", len(x) / t_ours / 1e6, "M/s",
                "NumPy/SciPy batched test", len(x) / t_ref / 1e6)

    fblocks = 2000
    y = _noise(fblocks * N_FFT, 2)
    fixed = CarrierAcquisition(FS, RS, sequential=False, design_snr=0.0)  # dwell_target 100000: fold only

    def ours_fold():
        fixed.reset()
        fixed.steps(y)

    ours_fold()
    t_ours, t_ref = _best_pair(ours_fold, lambda: _numpy_fold(y))
    report.rate("fixed-dwell folding (2000 blocks)", len(y) / t_ours / 1e6, "M/s",
                "SciPy batched periodograms", len(y) / t_ref / 1e6)

    # Detection probability at dwell_target, pd 0.9 asked, pfa 1e-3, amplitude SNR per sample
    # against complex noise of unit variance.
    report.line("")
    report.line("Measured Pd at dwell_target (fixed dwell, pfa 1e-3, pd 0.9 requested; 300 trials each)")
    report.line(f"{'signal':10s} {'design_snr':>10s} {'dwell_target':>12s} {'Pd':>6s}")
    for snr in (0.15, 0.3, 1.0, 2.0):
        for name in ("tone", "BPSK"):
            def signal(n, rng, snr=snr, name=name):
                f = rng.uniform(-300, 300)
                t = np.arange(n) / FS
                s = np.exp(1j * (2 * np.pi * f * t + rng.uniform(0, 2 * np.pi)))
                if name == "BPSK":
                    s = s * np.repeat(rng.choice([-1.0, 1.0], n // 8 + 1), 8)[:n]
                z = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / math.sqrt(2)
                return (snr * s + z).astype(np.complex64)

            make = lambda snr=snr: CarrierAcquisition(FS, RS, sequential=False, design_snr=snr)
            pd = _pd(make, signal, 300, 7)
            report.line(f"{name:10s} {snr:10.2f} {make().dwell_target:12d} {pd:6.3f}")
    # How many blocks the gate needs at that SNR: Pd with a fixed dwell of 300 blocks.
    report.line("Blocks the gate needs at design_snr 0.15 (fixed dwell forced by a lower design_snr):")
    for snr_design in (0.08, 0.06):
        def tone(n, rng):
            t = np.arange(n) / FS
            s = np.exp(1j * (2 * np.pi * rng.uniform(-300, 300) * t))
            z = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / math.sqrt(2)
            return (0.15 * s + z).astype(np.complex64)
        make = lambda s=snr_design: CarrierAcquisition(FS, RS, sequential=False, design_snr=s)
        report.line(f"  tone at 0.15, dwell {make().dwell_target:4d} blocks: Pd {_pd(make, tone, 100, 11):.2f}")
