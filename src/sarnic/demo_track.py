"""Carrier-recovery step of the demonstration: a BPSK signal with a residual carrier offset
and noise, recovered by a Costas loop with FLL assist, watched through its telemetry; then a
coarse carrier acquisition seeds the loops and their lock times are compared."""

from __future__ import annotations

import math
import os

import numpy as np

from sarnic.acquire import CarrierAcquisition
from sarnic.telemetry import Telemetry
from sarnic.track import Costas


def _bpsk(nsym: int, tsamps: int, f: float, esn0_db: float, rng: np.random.Generator):
    """Rectangular +-1 BPSK on a carrier of f cycles/sample with complex white noise at the
    given symbol energy to noise density ratio; returns (samples, symbols)."""
    sym = rng.choice([-1.0, 1.0], nsym)
    n = np.arange(nsym * tsamps)
    x = np.repeat(sym, tsamps) * np.exp(1j * (2 * np.pi * f * n + rng.uniform(0, 2 * np.pi)))
    # Es = tsamps (unit-amplitude samples), so the per-sample noise variance is tsamps / (Es/N0).
    sigma = math.sqrt(tsamps / 10 ** (esn0_db / 10) / 2)
    x = x + sigma * (rng.standard_normal(len(n)) + 1j * rng.standard_normal(len(n)))
    return x.astype(np.complex64), sym


def _lock_symbols(loop: Costas, x: np.ndarray, tsamps: int) -> int | None:
    """Symbols until the loop first declares lock on x (None if it never does)."""
    tlm = Telemetry(1 << (4 * (len(x) // tsamps + 1)).bit_length())
    loop.set_telemetry(tlm, "seed")
    loop.steps(x)
    rec = tlm.read()
    locked = np.flatnonzero(rec[rec["probe"] == tlm.probe_id("seed.locked")]["value"] > 0.5)
    loop.set_telemetry(None, "seed")
    return int(locked[0]) + 1 if len(locked) else None


def carrier_demo(nsym: int = 4000, tsamps: int = 16, offset: float = 0.01, esn0_db: float = 6.0,
                 seed: int = 3, png: str | None = "sarnic_carrier.png", acq_design_snr: float = 0.1) -> dict:
    """Recover a BPSK carrier offset by `offset` cycles/sample; print and return the figures.

    A PNG of the loop's telemetry (frequency and lock metric per symbol) is written to `png`
    when matplotlib is installed and `png` is not None. The carrier acquisition runs in
    fixed-dwell mode, its dwell sized from `acq_design_snr`; the seeded loops start on the
    samples after the ones it used.
    """
    rng = np.random.default_rng(seed)
    x, sym = _bpsk(nsym, tsamps, offset, esn0_db, rng)

    tlm = Telemetry(1 << (4 * nsym - 1).bit_length())
    pll = Costas(bn=0.05, tsamps=tsamps)
    loop = Costas(bn=0.05, tsamps=tsamps, bn_fll=0.02)
    loop.set_telemetry(tlm, "car")
    prompts, block = [], 256 * tsamps
    for i in range(0, len(x), block):
        tlm.stamp = i // tsamps  # each record carries the first symbol index of its block
        prompts.append(loop.steps(x[i:i + block]))
        pll.steps(x[i:i + block])
    y = np.concatenate(prompts)

    rec = tlm.read()
    series = {leaf: rec[rec["probe"] == tlm.probe_id("car." + leaf)]["value"] for leaf in ("freq", "lock", "locked")}
    locked_at = np.flatnonzero(series["locked"] > 0.5)
    lock_sym = int(locked_at[0]) + 1 if len(locked_at) else None

    # Symbol errors after lock, with BPSK's sign ambiguity resolved by the majority.
    ser = float("nan")
    if lock_sym is not None:
        d = np.sign(y[lock_sym:].real) * sym[lock_sym:len(y)]
        ser = float(np.mean(d != (1.0 if d.sum() >= 0 else -1.0)))
    ser_theory = 0.5 * math.erfc(math.sqrt(10 ** (esn0_db / 10)))
    # The oscillator jitters with the noise; its mean over the last quarter is the estimate.
    f_est = float(np.mean(series["freq"][-(len(series["freq"]) // 4):], dtype=np.float64))

    print("[track] BPSK, %d symbols x %d samples, carrier offset %.4f cycles/sample, Es/N0 %.1f dB"
          % (nsym, tsamps, offset, esn0_db))
    print("[track] Costas + FLL assist: measured %.6f cycles/sample (error %.1e), lock metric %.3f, locked %s"
          % (f_est, f_est - offset, loop.lock_metric, loop.locked))
    print("[track] lock declared after %s symbols; symbol error rate after lock %.2e (theory %.2e)"
          % (lock_sym, ser, ser_theory))
    print("[track] the same loop without FLL assist ends at %.6f cycles/sample, locked %s"
          % (pll.norm_freq, pll.locked))
    print("[track] telemetry: %d records from %d probes, %d dropped" % (len(rec), tlm.probe_count, tlm.dropped))

    # Coarse acquisition first: with a sample rate of 1, residual_hz reads in cycles/sample.
    acq = CarrierAcquisition(1.0, 1.0 / tsamps, sequential=False, design_snr=acq_design_snr)
    acq.steps(x)
    acq_samples = acq.n_blocks * 10 * tsamps  # blocks of sample rate / (symbol rate / 10) samples
    acq_freq = acq.residual_hz if acq.ready else 0.0
    rest = x[acq_samples:]
    seeded_lock = _lock_symbols(Costas(bn=0.05, tsamps=tsamps, bn_fll=0.02, init_norm_freq=acq_freq), rest, tsamps)
    seeded_pll_lock = _lock_symbols(Costas(bn=0.05, tsamps=tsamps, init_norm_freq=acq_freq), rest, tsamps)
    pll_lock = _lock_symbols(Costas(bn=0.05, tsamps=tsamps), x, tsamps)
    print("[track] carrier acquisition (fixed dwell of %d blocks, %d symbols): %s %.6f cycles/sample, truth %.6f "
          "(error %.1e; bin %.1e)" % (acq.n_blocks, acq_samples // tsamps, "estimate" if acq.ready else "no detection,",
                                      acq_freq, offset, acq_freq - offset, 1.0 / acq.nfft))
    print("[track] lock after: Costas + FLL %s symbols unseeded, %s seeded (after the acquisition's %d); "
          "PLL alone %s unseeded, %s seeded" % tuple("never" if v is None else v for v in (
              lock_sym, seeded_lock, acq_samples // tsamps, pll_lock, seeded_pll_lock)))

    saved = None
    if png is not None:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            plt = None
        if plt is not None:
            fig, ax = plt.subplots(2, 1, sharex=True, figsize=(8, 5))
            k = np.arange(1, len(series["freq"]) + 1)
            ax[0].plot(k, series["freq"])
            ax[0].axhline(offset, color="grey", linestyle=":")
            ax[0].set_ylabel("frequency (cycles/sample)")
            ax[1].plot(k, series["lock"])
            ax[1].plot(k, series["locked"], drawstyle="steps-post")
            ax[1].set_ylabel("lock metric / locked")
            ax[1].set_xlabel("symbol index")
            fig.suptitle("Costas loop with FLL assist")
            fig.tight_layout()
            fig.savefig(png, dpi=100)
            plt.close(fig)
            saved = os.path.abspath(png)
            print("[track] telemetry plot saved to %s" % saved)

    return {"freq": f_est, "offset": offset, "locked": loop.locked, "lock_symbols": lock_sym,
            "ser": ser, "ser_theory": ser_theory, "pll_freq": pll.norm_freq, "records": len(rec), "png": saved,
            "acq_ready": acq.ready, "acq_freq": acq_freq, "acq_bin": 1.0 / acq.nfft, "acq_symbols": acq_samples // tsamps,
            "seeded_lock_symbols": seeded_lock, "pll_lock_symbols": pll_lock, "seeded_pll_lock_symbols": seeded_pll_lock}
