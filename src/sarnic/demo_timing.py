"""Timing-recovery step of the demonstration: root-raised-cosine BPSK at a fractional number
of samples per symbol from a sampling clock 100 ppm fast, recovered by a rate synchronizer
(a matched polyphase cascade steered by a Gardner timing loop)."""

from __future__ import annotations

import math

import numpy as np

from sarnic.telemetry import Telemetry
from sarnic.track import RateSync


def _rrc(t: np.ndarray, beta: float) -> np.ndarray:
    """Root-raised-cosine pulse, t in symbols, with its two removable singularities."""
    out = np.empty_like(t)
    zero = np.abs(t) < 1e-9
    sing = (np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9) & ~zero
    rest = ~(zero | sing)
    tr = t[rest]
    out[zero] = 1 + beta * (4 / math.pi - 1)
    out[sing] = beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * beta))
                                       + (1 - 2 / math.pi) * math.cos(math.pi / (4 * beta)))
    out[rest] = (np.sin(math.pi * tr * (1 - beta)) + 4 * beta * tr * np.cos(math.pi * tr * (1 + beta))) / (
        math.pi * tr * (1 - (4 * beta * tr) ** 2))
    return out


def _shaped_bpsk(nsym: int, sps: float, ppm: float, esn0_db: float, rng: np.random.Generator,
                 beta: float = 0.35, span: int = 8):
    """Unit-amplitude RRC BPSK sampled by a clock ppm fast (true samples per symbol
    sps (1 + ppm 1e-6)), with noise at Es/N0; returns (samples, symbols, true sps)."""
    sym = rng.choice([-1.0, 1.0], nsym)
    true_sps = sps * (1 + ppm * 1e-6)
    n = int((nsym - 2 * span) * true_sps)
    t = np.arange(n) / true_sps + span
    k0 = np.floor(t).astype(int)
    x = np.zeros(n)
    for d in range(-span, span + 1):
        k = k0 + d
        ok = (k >= 0) & (k < nsym)
        x[ok] += sym[k[ok]] * _rrc(t[ok] - k[ok], beta)
    # The matched filter sums about sps samples: Es/N0 = sps / sigma^2 per complex sample.
    sigma = math.sqrt(sps / 10 ** (esn0_db / 10) / 2)
    x = x + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64), sym, true_sps


def _errors(decisions: np.ndarray, sym: np.ndarray) -> int:
    """Symbol errors at the best alignment (and sign) of the decisions against the symbols."""
    n = len(decisions)
    best = n
    for lag in range(0, len(sym) - n + 1):
        e = int(np.count_nonzero(decisions != sym[lag:lag + n]))
        best = min(best, e, n - e)
    return best


def timing_demo(nsym: int = 6000, sps: float = 17.33389, ppm: float = 100.0, esn0_db: float = 10.0,
                seed: int = 5) -> dict:
    """Recover symbol timing of RRC BPSK at `sps` samples per symbol from a clock `ppm` fast;
    print and return the figures."""
    rng = np.random.default_rng(seed)
    x, sym, true_sps = _shaped_bpsk(nsym, sps, ppm, esn0_db, rng)
    tlm = Telemetry(1 << (6 * nsym).bit_length())
    sync = RateSync(sps=sps, m=8)
    sync.set_telemetry(tlm, "sync")
    # Acquire with the default loop bandwidth, then narrow it to track the rate closely.
    half = len(x) // 3
    y = np.concatenate([sync.steps(x[:half]), (sync.configure(0.003, 0.707), sync.steps(x[half:]))[1]])
    rec = tlm.read()
    rate = rec["value"][rec["probe"] == 2].astype(np.float64)
    locked = rec["value"][rec["probe"] == 4]
    lock_at = int(np.argmax(locked > 0)) if np.any(locked > 0) else None
    settle = 2 * len(rate) // 3
    measured = float(np.mean(rate[settle:]))
    tail = y[settle:]
    dec = np.where(tail.real >= 0, 1.0, -1.0)
    lo = max(settle - 100, 0)
    errs = _errors(dec, sym[lo:lo + len(dec) + 200])
    ser = errs / len(dec)
    ser_theory = 0.5 * math.erfc(math.sqrt(10 ** (esn0_db / 10)))
    print(f"timing: RRC BPSK at {sps} samples/symbol, clock {ppm:+g} ppm, Es/N0 {esn0_db:g} dB")
    print(f"  loop bandwidth 0.01 to acquire, 0.003 after {half} samples; over the last third:")
    print(f"  true samples/symbol {true_sps:.6f}, tracked {measured:.6f} "
          f"(relative error {measured / true_sps - 1:+.2e}; the nominal is off by {ppm * 1e-6:+.1e})")
    print(f"  lock declared after {lock_at} symbols; locked at the end: {sync.locked}")
    print(f"  symbol error rate after settling {ser:.2e} ({errs} of {len(dec)}), coherent theory {ser_theory:.2e}")
    return {"true_sps": true_sps, "rate": measured, "locked": sync.locked, "lock_symbols": lock_at,
            "symbols": len(y), "ser": ser, "ser_theory": ser_theory}
