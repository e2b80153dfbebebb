"""Signal step of the demonstration: spread BPSK bits with a PN code, add noise at a chosen
Eb/N0, despread, and compare the measured bit error rate with Q(sqrt(2 Eb/N0))."""

from __future__ import annotations

import math

import numpy as np

from sarnic.sig import PN, bpsk_map, crc16, dsss_spread, sig_awgn_amplitude, sig_ebno_to_snr_db


def _q(x: float) -> float:
    return 0.5 * math.erfc(x / math.sqrt(2.0))


def dsss_demo(ebno_db: tuple = (0.0, 2.0, 4.0, 6.0), nbits: int = 200_000, seed: int = 1) -> dict:
    length = 5
    sf = (1 << length) - 1  # one full m-sequence period per bit
    code = PN(seed=1, length=length).generate(sf)
    ref = 1.0 - 2.0 * code.astype(np.float32)  # chips as +-1 for the despreader
    rng = np.random.default_rng(seed)
    bits = rng.integers(0, 2, nbits, dtype=np.uint8)
    tx = dsss_spread(bpsk_map(bits), code, sf)
    print("[sig] PN code: m-sequence of degree %d (%d chips per bit), %d BPSK bits, crc16 of the bits 0x%04X"
          % (length, sf, nbits, crc16(bits)))
    rows = []
    for eb in ebno_db:
        # Unit chip power: Eb = sf * Ec, so the per-chip SNR is Eb/N0 - 10 log10(sf).
        snr_db = sig_ebno_to_snr_db(eb, 1, float(sf))
        sigma = sig_awgn_amplitude(snr_db, 1.0)
        noise = rng.standard_normal(2 * tx.size, dtype=np.float32).view(np.complex64) * np.float32(sigma)
        rx = (tx + noise).reshape(nbits, sf)
        decided = (rx.real @ ref < 0).astype(np.uint8)
        ber = float(np.count_nonzero(decided != bits)) / nbits
        theory = _q(math.sqrt(2.0 * 10 ** (eb / 10)))
        rows.append((eb, ber, theory))
        print("[sig] Eb/N0 %4.1f dB (chip SNR %6.2f dB): BER %.2e measured, %.2e theory Q(sqrt(2 Eb/N0))"
              % (eb, snr_db, ber, theory))
    return {"sf": sf, "nbits": nbits, "rows": rows}
