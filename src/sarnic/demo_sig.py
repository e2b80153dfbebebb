"""Signal step of the demonstration: the synthesizer sends DSSS bursts (an acquisition code,
then a framed payload [sync | payload | CRC-16] spread by a data code) at several Eb/N0
values; each burst is despread at its known alignment, its frame checked with the frame
code, and the measured bit error rate compared with Q(sqrt(2 Eb/N0))."""

from __future__ import annotations

import math

import numpy as np

from sarnic.sig import PN, Frame, _SynthEngine, sig_ebno_to_snr_db


def _q(x: float) -> float:
    return 0.5 * math.erfc(x / math.sqrt(2.0))


def dsss_demo(ebno_db: tuple = (0.0, 2.0, 4.0, 6.0, 8.0), nbits: int = 200_000, seed: int = 1,
              payload_bits: int = 128) -> dict:
    """Runs the bursts and returns the figures with the samples and their truth: the codes,
    the sync word, the chip offset of the first frame bit, and per Eb/N0 the first burst's
    samples and payload."""
    length = 5
    sf = (1 << length) - 1  # one full m-sequence period per bit
    data_code = PN(seed=1, length=length).generate(sf)
    acq_code = PN(seed=1, length=7).generate(127)
    acq_reps = 2
    sync = np.array([1, 1, 1, 0, 1, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0], np.uint8)
    ref = 1.0 - 2.0 * data_code.astype(np.float32)  # chips as +-1 for the despreader
    offset = acq_code.size * acq_reps  # chips before the first frame bit
    nframes = max(1, -(-nbits // payload_bits))
    rng = np.random.default_rng(seed)
    print("[sig] DSSS bursts from the synthesizer: %d-chip acquisition code x %d, then [sync %d | payload %d | "
          "CRC-16] spread by a %d-chip m-sequence; %d frames per Eb/N0"
          % (acq_code.size, acq_reps, sync.size, payload_bits, sf, nframes))
    rows, fers, bursts = [], [], []
    for k, eb in enumerate(ebno_db):
        # Unit chip power: Eb = sf * Ec, so the per-chip SNR is Eb/N0 - 10 log10(sf).
        snr_db = float(sig_ebno_to_snr_db(eb, 1, float(sf)))
        tx = _SynthEngine(type="dsss", sps=1, snr=snr_db, snr_mode="fs", seed=seed * 1000 + k + 1)
        errors = sent = frame_errors = 0
        for f in range(nframes):
            nb = min(payload_bits, nbits - f * payload_bits) if nbits > 0 else payload_bits
            payload = rng.integers(0, 2, nb, dtype=np.uint8)
            tx.set_dsss(acq_code=acq_code, acq_reps=acq_reps, data_code=data_code, payload=payload, sync=sync, crc=1)
            frame = Frame(np.zeros(0, np.uint8), sync, payload, crc="crc16")
            nframe = frame.nbits
            rx = tx.steps(offset + sf * nframe)
            decided = (rx[offset:].real.reshape(nframe, sf) @ ref < 0).astype(np.uint8)
            got = decided[sync.size:sync.size + nb]
            errors += int(np.count_nonzero(got != payload))
            sent += nb
            frame_errors += int(frame.crc_ok(decided) != 1)
            if f == 0:
                bursts.append({"ebno_db": eb, "samples": rx, "payload": payload})
        ber = errors / sent
        fer = frame_errors / nframes
        theory = _q(math.sqrt(2.0 * 10 ** (eb / 10)))
        rows.append((eb, ber, theory))
        fers.append(fer)
        print("[sig] Eb/N0 %4.1f dB (chip SNR %6.2f dB): BER %.2e measured, %.2e theory Q(sqrt(2 Eb/N0)); "
              "frame errors %d/%d (CRC-16)" % (eb, snr_db, ber, theory, frame_errors, nframes))
    return {"sf": sf, "nbits": nbits, "rows": rows, "fer": fers, "acq_code": acq_code, "acq_reps": acq_reps,
            "data_code": data_code, "sync": sync, "frame_offset": offset, "bursts": bursts}
