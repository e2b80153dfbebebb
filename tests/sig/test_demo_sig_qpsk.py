"""The signal step's QPSK run: synthesized RRC QPSK through MpskReceiver, bit error rate after
lock beside Q(sqrt(2 Eb/N0))."""

import math

import numpy as np
import pytest

from sarnic.demo_sig import _qpsk_errors, dsss_demo


def q_ber(ebno_db):
    """Gray-coded QPSK bit error rate, Q(sqrt(2 Eb/N0))."""
    return 0.5 * math.erfc(math.sqrt(10 ** (ebno_db / 10)))


def receiver_bits_for(tx_bits, lag, rot):
    """What a receiver would write for the pattern `tx_bits` (first bit of each pair the high
    one of the Gray label) when its symbol i is sent symbol i + lag turned back by `rot`
    quarter turns: per symbol the Gray label of its index, least significant bit first."""
    g = (tx_bits[0::2].astype(np.int64) << 1) | tx_bits[1::2]
    k = (g ^ (g >> 1))[lag:]
    k = (k - rot) % 4
    label = k ^ (k >> 1)
    return np.stack([label & 1, label >> 1], axis=1).reshape(-1).astype(np.uint8)


@pytest.mark.parametrize("lag,rot", [(0, 0), (3, 1), (7, 2), (12, 3)])
def test_alignment_resolves_delay_and_quarter_turn(lag, rot):
    tx = np.random.default_rng(lag * 4 + rot).integers(0, 2, 2 * 3000, dtype=np.uint8)
    rx = receiver_bits_for(tx, lag, rot)
    assert _qpsk_errors(rx, tx, skip=100) == (0, 2 * (3000 - 100 - lag), lag, rot)
    flipped = rx.copy()
    flipped[[2 * 150, 2 * 700 + 1, 2 * 2000]] ^= 1  # three wrong bits after the skip
    flipped[2 * 10] ^= 1  # one before it, not counted
    errors, _, got_lag, got_rot = _qpsk_errors(flipped, tx, skip=100)
    assert (errors, got_lag, got_rot) == (3, lag, rot)


def test_qpsk_ber_after_lock_lies_near_theory(capsys):
    """At 4 and 6 dB about 48k bits each (some 600 and 115 errors expected): the measured rate
    lies between the theory 0.3 dB better and 0.6 dB worse (a modest implementation loss),
    widened by four standard deviations of the error count."""
    res = dsss_demo(ebno_db=(), qpsk_ebno_db=(4.0, 6.0), qpsk_nsym=25_000, seed=3)
    assert res["rows"] == []
    qp = res["qpsk"]
    assert (qp["sps"], qp["beta"]) == (8, 0.35) and qp["freq"] != 0
    assert [r["ebno_db"] for r in qp["rows"]] == [4.0, 6.0]
    for r in qp["rows"]:
        eb = r["ebno_db"]
        assert r["theory"] == pytest.approx(q_ber(eb), rel=1e-12)
        assert 0 <= r["lock_time"] < 5000, r
        assert r["bits"] > 40_000 and r["ber"] == r["errors"] / r["bits"]
        sigma = math.sqrt(r["theory"] / r["bits"])
        assert q_ber(eb + 0.3) - 4 * sigma <= r["ber"] <= q_ber(eb - 0.6) + 4 * sigma, r
        assert abs(r["norm_freq"] - qp["freq"]) < 0.2 * qp["freq"], r  # a noisy snapshot of the loop
    out = capsys.readouterr().out
    assert "MpskReceiver" in out and out.count("[sig] QPSK Eb/N0") == 2 and "DSSS" not in out
