"""Code-tracking step of the demonstration: a spread BPSK stream with code Doppler,
asynchronous data and noise, despread by a delay-locked loop in partial-correlation mode with
the data-symbol period set, watched through its telemetry."""

from __future__ import annotations

import math
import os

import numpy as np

from sarnic.sig import PN, bpsk_map, mls_poly
from sarnic.telemetry import Telemetry
from sarnic.track import Dll


def _stream(code, sf: int, sps: int, nbits: int, doppler: float, ebno_db: float, rng: np.random.Generator):
    """Chips code[i mod L] * data[i // sf] sampled at sample centres with the code running
    (1 + doppler) times fast; complex noise at the given Eb/N0 (Eb = sf * sps unit samples)."""
    L = len(code)
    bits = rng.integers(0, 2, nbits).astype(np.uint8)
    sym = bpsk_map(bits).real.astype(np.float64)
    chips = 1.0 - 2.0 * (np.asarray(code) & 1)
    n = int((nbits * sf - 1) * sps / (1 + doppler))
    i = np.floor((np.arange(n) + 0.5) * (1 + doppler) / sps).astype(np.int64)
    s = chips[i % L] * sym[i // sf]
    sigma = math.sqrt(sf * sps / 10 ** (ebno_db / 10) / 2)
    x = s + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64), bits


def _q(x: float) -> float:
    return 0.5 * math.erfc(x / math.sqrt(2))


def code_demo(nbits: int = 3000, sf: int = 100, sps: int = 4, segments: int = 4, doppler: float = 3e-4,
              ebno_db: float = 7.0, seed: int = 5, png: str | None = "sarnic_code.png") -> dict:
    """Track and despread a 63-chip code carrying data of `sf` chips per bit (not a multiple of
    the code length); print and return the figures. A PNG of the loop's telemetry (code rate
    and lock statistic per epoch) is written to `png` when matplotlib is installed and `png`
    is not None."""
    rng = np.random.default_rng(seed)
    code = PN(poly=mls_poly(6), seed=1, length=6).generate(63)
    L = len(code)
    x, bits = _stream(code, sf, sps, nbits, doppler, ebno_db, rng)

    dll = Dll(code, sps=sps, bn=0.02, segments=segments)
    period = segments * sf / L  # partials per data bit
    dll.set_symbol_period(period)
    tlm = Telemetry(1 << (4 * (len(x) // (sps * L) + 2) - 1).bit_length())
    dll.set_telemetry(tlm, "code")
    y = dll.steps(x)
    rec = tlm.read()
    rate = rec["value"][rec["probe"] == tlm.probe_id("code.rate")]
    lock = rec["value"][rec["probe"] == tlm.probe_id("code.lock")]
    locked = rec["value"][rec["probe"] == tlm.probe_id("code.locked")]
    lock_epoch = int(np.argmax(locked > 0)) + 1 if np.any(locked > 0) else None

    # Bits from the partial stream: partial k of epoch e spans chips e*L + [k, k + 1)*L/S of the
    # tracked code; sum the partials lying wholly inside each bit and take the sign.
    k = np.arange(len(y))
    start = k * (L / segments)
    end = start + L / segments
    bit = np.floor(start / sf).astype(np.int64)
    inside = (np.floor((end - 1e-9) / sf).astype(np.int64) == bit) & (bit < nbits)
    sums = np.bincount(bit[inside], weights=y.real[inside], minlength=nbits)[:nbits]
    seen = np.bincount(bit[inside], minlength=nbits)[:nbits] > 0
    skip = int(math.ceil((lock_epoch or 0) * L / sf)) + 2  # bits before lock are not counted
    decided = (sums < 0).astype(np.uint8)  # bpsk_map: bit 0 -> +1
    mask = seen.copy()
    mask[:skip] = False
    errors = int(np.count_nonzero(decided[mask] != bits[mask]))
    ber = errors / max(1, int(np.count_nonzero(mask)))
    theory = _q(math.sqrt(2 * 10 ** (ebno_db / 10)))

    print(f"code tracking: {L}-chip code, {sps} samples/chip, {segments} partials/epoch, "
          f"{sf} chips/bit ({period:.3f} partials/bit), code Doppler {doppler:g}")
    print(f"  code rate measured {dll.code_rate:.6f}, truth {1 + doppler:.6f}; "
          f"mean over the last 50 epochs {np.mean(rate[-50:]):.6f}")
    print(f"  lock declared after {lock_epoch} epochs; lock statistic {dll.lock_stat:.1f} "
          f"(window {dll.symbol_window} partials)")
    print(f"  bit error rate {ber:.2e} over {int(np.count_nonzero(mask))} bits at Eb/N0 {ebno_db} dB; "
          f"Q(sqrt(2Eb/N0)) = {theory:.2e} (partials straddling a bit edge are left out)")
    out_png = None
    if png is not None:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            plt = None
        if plt is not None:
            fig, ax = plt.subplots(2, 1, sharex=True, figsize=(7, 5))
            ax[0].plot(rate, lw=0.8)
            ax[0].axhline(1 + doppler, color="k", ls=":")
            ax[0].set_ylabel("code rate")
            ax[1].plot(lock, lw=0.8)
            ax[1].set_ylabel("lock statistic R")
            ax[1].set_xlabel("epoch")
            fig.tight_layout()
            fig.savefig(png)
            plt.close(fig)
            out_png = os.fspath(png)
            print(f"  telemetry plot written to {out_png}")
    return {"code_rate": dll.code_rate, "truth": 1 + doppler, "rate_mean": float(np.mean(rate[-50:])),
            "lock_epoch": lock_epoch, "locked": dll.locked, "ber": ber, "ber_theory": theory,
            "bits": int(np.count_nonzero(mask)), "png": out_png}
