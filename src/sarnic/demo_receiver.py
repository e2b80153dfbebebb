"""Receiver step of the demonstration: QPSK at a fractional number of samples per symbol,
with a carrier offset and a transmit clock 100 ppm off, through a complete MpskReceiver
(complex baseband) and an MpskReceiverR (real IF off the quarter rate); bit error rate
against theory at three Eb/N0 values, lock time, tracked carrier and rate, throughput, and
with matplotlib a PNG of the constellation and the receiver's telemetry."""

from __future__ import annotations

import math
import time

import numpy as np

from sarnic.telemetry import Telemetry
from sarnic.track import MpskReceiver, MpskReceiverR

_GRID = 1024


def _rrc(t: np.ndarray, beta: float) -> np.ndarray:
    out = np.empty_like(t)
    zero = np.abs(t) < 1e-9
    sing = (np.abs(np.abs(4 * beta * t) - 1) < 1e-9) & ~zero
    rest = ~(zero | sing)
    tr = t[rest]
    out[zero] = 1 + beta * (4 / math.pi - 1)
    out[sing] = beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * beta))
                                       + (1 - 2 / math.pi) * math.cos(math.pi / (4 * beta)))
    out[rest] = (np.sin(math.pi * tr * (1 - beta)) + 4 * beta * tr * np.cos(math.pi * tr * (1 + beta))) / (
        math.pi * tr * (1 - (4 * beta * tr) ** 2))
    return out


def _qpsk(nsym, sps, ppm, freq, ebn0_db, rng, real_if=None, beta=0.35, span=6):
    """RRC QPSK (unit-energy pulse) sampled by a clock ppm off; noise at Eb/N0 (for a real
    IF, against the real noise's one-sided density). Returns (samples, symbol indices)."""
    idx = rng.integers(0, 4, nsym)
    sym = np.exp(1j * (np.pi / 2 * idx + np.pi / 4))
    sps_true = sps / (1 + ppm * 1e-6)
    n = int((nsym - 1) * sps_true)
    tn = np.arange(n) / sps_true
    grid = np.arange(-span * _GRID, span * _GRID + 1) / _GRID
    tab = _rrc(grid, beta)
    x = np.zeros(n, np.complex128)
    kc = np.floor(tn).astype(np.int64)
    for d in range(-span, span + 1):
        k = kc + d
        u = (tn - k) * _GRID + span * _GRID
        ok = (k >= 0) & (k < nsym) & (u >= 0) & (u < len(tab) - 1)
        i = u[ok].astype(np.int64)
        f = u[ok] - i
        x[ok] += sym[k[ok]] * (tab[i] * (1 - f) + tab[i + 1] * f)
    x *= np.exp(2j * np.pi * (freq + (real_if or 0.0)) * np.arange(n))
    var = sps_true / (2 * 10 ** (ebn0_db / 10))  # Es = 2 Eb, complex noise variance sps/EsN0
    if real_if is not None:
        return (x.real + rng.normal(0, math.sqrt(var / 4), n)).astype(np.float32), idx
    return (x + math.sqrt(var / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(
        np.complex64), idx


def _bit_errors(z: np.ndarray, idx: np.ndarray, skip: int):
    """Gray-bit errors after `skip` symbols at the best lag and quarter-turn rotation."""
    k = (np.round((np.angle(z) - np.pi / 4) / (np.pi / 2)).astype(np.int64)) & 3
    rx = k[skip:]
    best = None
    for lag in range(-30, 31):
        s = skip + lag
        if s < 0 or s + 300 > len(idx):
            continue
        for rot in range(4):
            e = np.count_nonzero((rx[:300] + rot) % 4 != idx[s:s + 300])
            if best is None or e < best[0]:
                best = (e, lag, rot)
    _, lag, rot = best
    n = min(len(rx), len(idx) - skip - lag)
    a = (rx[:n] + rot) % 4
    b = idx[skip + lag:skip + lag + n]
    g = lambda v: v ^ (v >> 1)  # noqa: E731
    d = g(a) ^ g(b)
    return int(np.count_nonzero(d & 1) + np.count_nonzero(d & 2)), 2 * n


def receiver_demo(nsym: int = 40000, sps: float = 9.37, ebn0_db=(4.0, 6.0, 8.0), png: str | None = "receiver.png"):
    """Runs both receivers; prints and returns the figures."""
    rng = np.random.default_rng(2026)
    freq, ppm = 1e-4, 100.0
    print(f"receiver: QPSK, RRC 0.35, {sps} samples/symbol, carrier offset {freq} cycles/sample, clock {ppm:g} ppm")
    results = []
    for face, real_if, s in (("MpskReceiver (complex)", None, sps), ("MpskReceiverR (real IF 0.23)", 0.23, 2 * sps + 3.1)):
        for eb in ebn0_db:
            x, idx = _qpsk(nsym, s, ppm, freq, eb, rng, real_if=real_if)
            if real_if is None:
                r = MpskReceiver(sps=s, pulse="rrc", rrc_span=6)
            else:
                r = MpskReceiverR(sps=s, pulse="rrc", rrc_span=6, init_norm_freq=real_if)
            t0 = time.perf_counter()
            z = r.steps(x)
            dt = time.perf_counter() - t0
            e, n = _bit_errors(z, idx, 2000)
            theory = 0.5 * math.erfc(math.sqrt(10 ** (eb / 10)))
            row = dict(face=face, ebn0_db=eb, ber=e / n, ber_theory=theory, errors=e, lock_time=r.lock_time,
                       norm_freq=r.norm_freq, true_freq=freq + (real_if or 0.0), rate=r.timing_rate,
                       true_sps=s / (1 + ppm * 1e-6), msps=len(x) / dt / 1e6, symbols=len(z))
            results.append(row)
            print(f"  {face:29s} Eb/N0 {eb:4.1f} dB: BER {row['ber']:.2e} (theory {theory:.2e}, {e} errors), "
                  f"locked after {r.lock_time} symbols, tracked {r.norm_freq:.6f} cycles/sample "
                  f"(true {row['true_freq']:.6f}), rate {r.timing_rate:.4f} (true {row['true_sps']:.4f}), "
                  f"{row['msps']:.1f} Msamples/s")
    if png:
        _plot(png, sps, freq, ppm, rng)
    return results


def _plot(png, sps, freq, ppm, rng):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("  (matplotlib not installed: no plot)")
        return
    x, _ = _qpsk(6000, sps, ppm, freq, 8.0, rng)
    t = Telemetry(1 << 17)
    r = MpskReceiver(sps=sps, pulse="rrc", rrc_span=6)
    r.set_telemetry(t, "rx")
    z = r.steps(x)
    rec = t.read()
    fig, ax = plt.subplots(1, 3, figsize=(14, 4.2))
    ax[0].plot(z[1500:].real, z[1500:].imag, ".", ms=2)
    ax[0].set_title("constellation after lock")
    ax[0].set_aspect("equal")
    for name in ("rx.lock", "rx.sync.lock"):
        v = rec["value"][rec["probe"] == t.probe_id(name)]
        ax[1].plot(v, label=name)
    ax[1].legend()
    ax[1].set_xlabel("symbol")
    ax[1].set_title("lock statistics")
    v = rec["value"][rec["probe"] == t.probe_id("rx.car.freq")]
    ax[2].plot(v, label="rx.car.freq (cycles/sample)")
    ax[2].axhline(freq, color="k", lw=0.5)
    ax[2].legend()
    ax[2].set_xlabel("symbol")
    ax[2].set_title("carrier loop")
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    plt.close(fig)
    print(f"  constellation and telemetry written to {png}")
