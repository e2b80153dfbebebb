"""Framing step of the demonstration: describe a CADU-like frame (sync marker, data, Reed-Solomon
check octets, randomiser over data and check), send it over a noisy BPSK channel with hard
decisions, check and repair each received frame, and compare the frame error rate with and
without the outer code over a range of channel qualities."""

from __future__ import annotations

import math

import numpy as np

from sarnic import STAGE_RANDOMISE, STAGE_RS
from sarnic.sig import FrameDesc

ASM = "1ACFFC1D"


def _cadu(data_bits: np.ndarray) -> FrameDesc:
    e = np.zeros(0, np.uint8)
    d = FrameDesc(e, e, e)
    d.add_hex("asm", ASM)
    d.add_field(data_bits)
    d.name_field(1, "data")
    d.add_derived("check", 8 * 32)
    d.add_stage_over(STAGE_RS, "data", "check", depth=1)
    d.add_stage_over(STAGE_RANDOMISE, "data", "check", depth=2)
    d.build()
    return d


def framing_demo(ebno_db=(4.0, 4.5, 5.0, 5.5, 6.0, 7.0, 8.0), frames: int = 400, seed: int = 3) -> dict:
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 2, 8 * 223).astype(np.uint8)
    d = _cadu(data)
    tx = d.bits()
    lo, hi = d.field_off(1), d.field_off(1) + d.field_bits(1)
    symbols = 1.0 - 2.0 * tx  # BPSK: bit 0 -> +1, bit 1 -> -1
    out = np.empty(d.nbits, np.uint8)
    print(f"\n== framing: CADU-like frame of {d.nbits} bits ({ASM} marker, 223 data octets, "
          f"RS(255,223) + CCSDS randomiser), {frames} frames per point")
    print(f"{'Eb/N0 dB':>8s} {'channel BER':>12s} {'FER uncoded':>12s} {'FER with RS':>12s} "
          f"{'undetected':>10s} {'octets repaired/frame':>21s}")
    rows = []
    for eb in ebno_db:
        sigma = math.sqrt(1.0 / (2.0 * 10.0 ** (eb / 10.0)))
        raw_bad = coded_bad = undetected = fixed = flipped = 0
        for _ in range(frames):
            rx = ((symbols + sigma * rng.standard_normal(tx.size)) < 0).astype(np.uint8)
            errors = rx != tx
            flipped += int(errors.sum())
            raw_bad += bool(errors[lo:hi].any())  # what the data would suffer without the outer code
            c = d.check(rx)
            repaired = d.deframe(rx, out=out)
            good_data = np.array_equal(repaired[lo:hi], data)
            if not c.passed:
                coded_bad += 1
            elif not good_data:
                coded_bad += 1
                undetected += 1
            fixed += c.symbols
        row = dict(ebno_db=eb, ber=flipped / (frames * tx.size), fer_uncoded=raw_bad / frames,
                   fer_rs=coded_bad / frames, undetected=undetected, octets_fixed=fixed / frames)
        rows.append(row)
        print(f"{eb:8.1f} {row['ber']:12.2e} {row['fer_uncoded']:12.3f} {row['fer_rs']:12.3f} "
              f"{undetected:10d} {row['octets_fixed']:21.2f}")
    return {"rows": rows, "nbits": d.nbits}


if __name__ == "__main__":
    framing_demo()
