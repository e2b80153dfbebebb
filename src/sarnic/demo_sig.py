"""Signal step of the demonstration: the synthesizer sends DSSS bursts (an acquisition code,
then a framed payload [sync | payload | CRC-16] spread by a data code) at several Eb/N0
values; each burst is despread at its known alignment, its frame checked with the frame
code, and the measured bit error rate compared with Q(sqrt(2 Eb/N0)). Then an RRC-shaped QPSK
stream of a known bit pattern, with a carrier offset and noise at a few Eb/N0 values, goes
through MpskReceiver, and its bit error rate after lock is set beside the same theory."""

from __future__ import annotations

import math

import numpy as np

from sarnic.sig import PN, Frame, _SynthEngine, rrc_taps, sig_ebno_to_snr_db
from sarnic.track import MpskReceiver


def _q(x: float) -> float:
    return 0.5 * math.erfc(x / math.sqrt(2.0))


def dsss_demo(ebno_db: tuple = (0.0, 2.0, 4.0, 6.0, 8.0), nbits: int = 200_000, seed: int = 1,
              payload_bits: int = 128, qpsk_ebno_db: tuple = (4.0, 6.0, 8.0), qpsk_nsym: int = 60_000) -> dict:
    """Runs the bursts and returns the figures with the samples and their truth: the codes,
    the sync word, the chip offset of the first frame bit, and per Eb/N0 the first burst's
    samples and payload; under "qpsk" the figures of `qpsk_demo` (skipped when
    `qpsk_ebno_db` is empty)."""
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
    if len(ebno_db):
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
    qpsk = qpsk_demo(qpsk_ebno_db, nsym=qpsk_nsym, seed=seed) if len(qpsk_ebno_db) else None
    return {"sf": sf, "nbits": nbits, "rows": rows, "fer": fers, "acq_code": acq_code, "acq_reps": acq_reps,
            "data_code": data_code, "sync": sync, "frame_offset": offset, "bursts": bursts, "qpsk": qpsk}


def _labels_to_index(label: np.ndarray) -> np.ndarray:
    """Gray label (first bit the high one) to its constellation index."""
    return label ^ (label >> 1)


def _qpsk_errors(rx_bits: np.ndarray, tx_bits: np.ndarray, skip: int, probe: int = 400, max_lag: int = 40):
    """Bit errors of the receiver's hard bits after `skip` symbols against the known pattern.

    The receiver writes each symbol's Gray label least significant bit first and, having no
    data aid, locks to any of four quarter-turn phases at an unknown symbol delay; so its
    labels go back to constellation indices, and the delay and the quarter turn are the ones
    that best match the first `probe` symbols after `skip`. Every symbol from `skip` on is
    then counted with that one alignment (a later cycle slip shows as errors).
    Returns (bit errors, bits compared, symbol lag, quarter turns)."""
    b = rx_bits.reshape(-1, 2).astype(np.int64)
    k_rx = _labels_to_index(b[:, 0] | (b[:, 1] << 1))[skip:]
    t = tx_bits.reshape(-1, 2).astype(np.int64)
    k_tx = _labels_to_index((t[:, 0] << 1) | t[:, 1])
    best = None
    for lag in range(-max_lag, max_lag + 1):
        s = skip + lag
        if s < 0 or s + probe > k_tx.size or probe > k_rx.size:
            continue
        for rot in range(4):
            e = int(np.count_nonzero((k_rx[:probe] + rot) % 4 != k_tx[s:s + probe]))
            if best is None or e < best[0]:
                best = (e, lag, rot)
    if best is None:
        return 0, 0, 0, 0
    _, lag, rot = best
    n = min(k_rx.size, k_tx.size - skip - lag)
    a = (k_rx[:n] + rot) % 4
    c = k_tx[skip + lag:skip + lag + n]
    d = (a ^ (a >> 1)) ^ (c ^ (c >> 1))  # Gray labels differ in these bits
    return int(np.count_nonzero(d & 1) + np.count_nonzero(d & 2)), 2 * n, lag, rot


def qpsk_demo(ebno_db: tuple = (4.0, 6.0, 8.0), nsym: int = 60_000, sps: int = 8, beta: float = 0.35,
              span: int = 6, freq: float = 2.5e-4, seed: int = 1, settle: int = 500) -> dict:
    """Synthesizes RRC-shaped Gray-coded QPSK of a known random bit pattern, `nsym` symbols at
    `sps` samples per symbol with a carrier offset of `freq` cycles/sample and noise at each
    Eb/N0, runs it through an MpskReceiver with the same pulse, and measures the bit error
    rate from `settle` symbols after the receiver declared carrier lock. Returns the
    configuration and one row per Eb/N0 (BER measured and theory, errors, bits counted, lock
    time, tracked carrier)."""
    rng = np.random.default_rng(seed + 100)
    taps = rrc_taps(beta, sps, span)
    print("[sig] QPSK from the synthesizer through MpskReceiver: RRC %.2f, %d samples/symbol, carrier offset "
          "%g cycles/sample, %d symbols per Eb/N0" % (beta, sps, freq, nsym))
    rows = []
    for k, eb in enumerate(ebno_db):
        bits = rng.integers(0, 2, 2 * nsym, dtype=np.uint8)
        # The synthesizer's "ebno" mode counts one bit per symbol for a bit pattern, so the
        # noise is set by Es/N0 = Eb/N0 + 3 dB (two bits per symbol).
        tx = _SynthEngine(type="bits", fs=1.0, freq=freq, snr=eb + 10 * math.log10(2.0), snr_mode="esno",
                          seed=seed * 1000 + 500 + k, sps=sps)
        tx.set_bits(bits, 2)
        tx.set_rrc(taps)
        rx = MpskReceiver(m=4, sps=float(sps), pulse="rrc", rrc_beta=beta, rrc_span=span)
        got = rx.bits(tx.steps(nsym * sps))
        theory = _q(math.sqrt(2.0 * 10 ** (eb / 10)))
        lock = rx.lock_time
        if lock < 0:
            errors, counted, lag, rot = 0, 0, 0, 0
        else:
            errors, counted, lag, rot = _qpsk_errors(got, bits, lock + settle)
        ber = errors / counted if counted else float("nan")
        rows.append({"ebno_db": eb, "ber": ber, "theory": theory, "errors": errors, "bits": counted,
                     "lock_time": lock, "norm_freq": rx.norm_freq, "lag": lag, "rotation": rot})
        if counted:
            print("[sig] QPSK Eb/N0 %4.1f dB: BER %.2e measured (%d errors in %d bits after lock at symbol %d), "
                  "%.2e theory Q(sqrt(2 Eb/N0)); carrier tracked %.6f cycles/sample (true %g)"
                  % (eb, ber, errors, counted, lock, theory, rx.norm_freq, freq))
        else:
            print("[sig] QPSK Eb/N0 %4.1f dB: no carrier lock in %d symbols; %.2e theory" % (eb, nsym, theory))
    return {"sps": sps, "beta": beta, "span": span, "freq": freq, "nsym": nsym, "rows": rows}
