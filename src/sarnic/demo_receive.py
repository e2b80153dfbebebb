"""Receive-chain step of the demonstration: RRC-shaped QPSK with a sampling-clock offset, a
residual carrier and noise, recovered by a non-data-aided carrier loop, a matched filter, a
symbol synchroniser and a decision-directed M-PSK carrier loop."""

from __future__ import annotations

import math
import os

import numpy as np

from sarnic.filter import FIR
from sarnic.sig import rrc_taps
from sarnic.track import CarrierMpsk, CarrierNda, SymbolSync

PREAMBLE_LEN = 64
FRAME = 2048  # a known preamble opens every frame of this many symbols


def _rrc_pulse(t: np.ndarray, beta: float) -> np.ndarray:
    """Root-raised-cosine pulse at t symbols (closed form; unit energy per symbol period)."""
    t = np.asarray(t, float)
    out = np.empty_like(t)
    zero = np.abs(t) < 1e-9
    edge = np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9
    rest = ~(zero | edge)
    tr = t[rest]
    out[rest] = (np.sin(math.pi * tr * (1 - beta)) + 4 * beta * tr * np.cos(math.pi * tr * (1 + beta))) / (
        math.pi * tr * (1 - (4 * beta * tr) ** 2))
    out[zero] = 1 - beta + 4 * beta / math.pi
    out[edge] = beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * beta))
                                       + (1 - 2 / math.pi) * math.cos(math.pi / (4 * beta)))
    return out


def _transmit(sym: np.ndarray, period: float, beta: float, span: int) -> np.ndarray:
    """The pulse train sum_k a_k p(n/period - k) sampled at integer n, for any real period
    (samples per symbol); scaled so that each symbol carries unit energy."""
    n = np.arange(int(len(sym) * period))
    u = n / period
    k0 = np.floor(u).astype(int)
    y = np.zeros(len(n), complex)
    for d in range(-span, span + 1):
        k = k0 + d
        ok = (k >= 0) & (k < len(sym))
        y[ok] += sym[k[ok]] * _rrc_pulse(u[ok] - k[ok], beta)
    return y / math.sqrt(period)


def _qpsk_ser(esno_db: float) -> float:
    q = 0.5 * math.erfc(math.sqrt(10 ** (esno_db / 10)) / math.sqrt(2))
    return 2 * q - q * q


def receive_demo(nsym: int = 20000, sps: int = 8, ppm: float = 200.0, carrier: float = 0.002,
                 esno_db: float = 12.0, beta: float = 0.35, seed: int = 5,
                 png: str | None = "sarnic_receive.png") -> dict:
    """Run the receive chain over `nsym` QPSK symbols; print and return the figures.

    A PNG of the constellation before and after recovery is written to `png` when
    matplotlib is installed and `png` is not None.
    """
    rng = np.random.default_rng(seed)
    # QPSK on the diagonals; a fixed known preamble opens every frame.
    bits = rng.integers(0, 4, nsym)
    preamble = np.random.default_rng(12345).integers(0, 4, PREAMBLE_LEN)
    for f in range(0, nsym - PREAMBLE_LEN, FRAME):
        bits[f:f + PREAMBLE_LEN] = preamble
    sym = np.exp(1j * (math.pi / 4 + math.pi / 2 * bits))
    period = sps * (1 + ppm * 1e-6)
    x = _transmit(sym, period, beta, 8)
    x = x * np.exp(1j * (2 * math.pi * carrier * np.arange(len(x)) + 1.0))
    n0 = 10 ** (-esno_db / 10) / sps  # per-sample noise for Es/N0 with unit symbol energy
    x = (x + math.sqrt(n0 / 2) * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))).astype(np.complex64)

    nda = CarrierNda(bn=0.005, sps=sps, n=4, m=4)
    taps = rrc_taps(beta, sps, 8).astype(np.float64)
    mf = FIR((taps / math.sqrt(np.sum(taps * taps))).astype(np.float32))
    sync = SymbolSync(sps=sps, bn=0.005)
    mpsk = CarrierMpsk(bn=0.02, tsamps=1, m=4)

    block = 64 * sps
    before, mids, out = [], [], []
    nda_lock = sync_lock = mpsk_lock = None
    # The matched filter's output is scaled to unit symbol energy at the strobes.
    gain = math.sqrt(sps)
    for i in range(0, len(x), block):
        y = nda.steps(x[i:i + block])
        z = mf.execute(y) * np.float32(1 / gain)
        s = sync.steps(z)
        before.append(s)
        out.append(mpsk.steps(s))
        done = (i + block) // sps
        if nda_lock is None and nda.locked:
            nda_lock = done
        if sync_lock is None and sync.locked:
            sync_lock = done
        if mpsk_lock is None and mpsk.lock_metric > 0.9:
            mpsk_lock = done
        mids.append((nda.norm_freq, sync.rate))
    before = np.concatenate(before)
    y = np.concatenate(out)

    # Decisions, then the preamble found in them fixes the symbol offset and the rotation
    # (the loops lock to one of four phases).
    dec = np.round((np.angle(y) - math.pi / 4) / (math.pi / 2)).astype(int) % 4
    start = max(nda_lock or 0, sync_lock or 0, mpsk_lock or 0) + 64
    best = None
    for lag in range(start, min(len(dec) - PREAMBLE_LEN, start + FRAME + PREAMBLE_LEN)):
        for rot in range(4):
            hits = int(np.sum((dec[lag:lag + PREAMBLE_LEN] + rot) % 4 == preamble))
            if best is None or hits > best[0]:
                best = (hits, lag, rot)
    ser, nerr, ncmp = float("nan"), 0, 0
    if best is not None and best[0] >= PREAMBLE_LEN - 4:
        _, lag, rot = best
        # The preamble at output index lag is transmitted symbol f (a frame start).
        frame_start = min(range(0, nsym, FRAME), key=lambda f: abs(f - lag))
        shift = frame_start - lag
        k = np.arange(lag, len(dec))
        ok = (k + shift >= 0) & (k + shift < nsym)
        k = k[ok]
        errors = (dec[k] + rot) % 4 != bits[k + shift]
        nerr, ncmp = int(np.sum(errors)), len(k)
        ser = nerr / max(ncmp, 1)

    f_est = float(np.mean([m[0] for m in mids[len(mids) // 2:]]))
    rate = float(np.mean([m[1] for m in mids[len(mids) // 2:]]))
    theory = _qpsk_ser(esno_db)
    print("[receive] RRC(%.2f) QPSK, %d symbols at %d samples/symbol, clock offset %+.0f ppm, carrier %.4f "
          "cycles/sample, Es/N0 %.1f dB" % (beta, nsym, sps, ppm, carrier, esno_db))
    print("[receive] CarrierNda: frequency %.6f cycles/sample (error %.1e), locked after %s symbols"
          % (f_est, f_est - carrier, nda_lock))
    print("[receive] SymbolSync: rate %.5f samples/symbol (expected %.5f), locked after %s symbols"
          % (rate, period, sync_lock))
    print("[receive] CarrierMpsk: lock metric %.3f, above 0.9 after %s symbols" % (mpsk.lock_metric, mpsk_lock))
    print("[receive] symbol error rate %.2e (%d of %d after lock; theory %.2e)" % (ser, nerr, ncmp, theory))

    saved = None
    if png is not None:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            plt = None
        if plt is not None:
            fig, ax = plt.subplots(1, 2, figsize=(9, 4.5))
            tail = slice(len(y) // 2, None)
            ax[0].plot(before[tail].real, before[tail].imag, ".", markersize=1)
            ax[0].set_title("after timing recovery")
            ax[1].plot(y[tail].real, y[tail].imag, ".", markersize=1)
            ax[1].set_title("after carrier recovery")
            for a in ax:
                a.set_aspect("equal")
                a.set_xlim(-1.6, 1.6)
                a.set_ylim(-1.6, 1.6)
            fig.tight_layout()
            fig.savefig(png, dpi=100)
            plt.close(fig)
            saved = os.path.abspath(png)
            print("[receive] constellation plot saved to %s" % saved)

    return {"freq": f_est, "carrier": carrier, "rate": rate, "period": period, "nda_lock": nda_lock,
            "sync_lock": sync_lock, "mpsk_lock": mpsk_lock, "ser": ser, "errors": nerr, "compared": ncmp,
            "ser_theory": theory, "png": saved}
