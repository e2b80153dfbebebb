"""The burst link: transmitter, channel and receiver, end to end."""

import dataclasses
import math

import numpy as np
import pytest

from sarnic import sig
from sarnic.link import (BurstDemodulator, BurstReceiver, BurstTransmitter, ConfigError, LinkConfig, channel,
                         random_bursts)

CONFIG = LinkConfig()


@pytest.mark.parametrize("field, value", [("sps", 0), ("acq_reps", 0), ("payload_bytes", 0), ("sync", "xyz"),
                                          ("pfa", 1.0), ("pd", 0.0), ("fs", -1.0), ("cn0_dbhz", float("nan")),
                                          ("data_seed", 0), ("sps", 2.5), ("outer_code", "ldpc")])
def test_bad_parameter_names_itself(field, value):
    with pytest.raises(ConfigError) as e:
        LinkConfig(**{field: value})
    assert e.value.option == field and str(e.value).startswith(f"{field}: ")


def test_unknown_parameter_is_refused():
    with pytest.raises(ConfigError, match="^spss: unknown link parameter"):
        LinkConfig.from_mapping({"spss": 2})


def test_burst_is_preamble_then_spread_frame():
    c = dataclasses.replace(CONFIG, payload_bytes=2)
    tx = BurstTransmitter(c)
    payload = b"\xa5\x0f"
    x = tx.burst(payload)
    assert x.size == c.burst_len == c.preamble_samples + c.frame_bits * c.bit_samples
    # Independent model: chips as +-1, each held sps samples; bit b spreads the data code XOR b.
    bits = np.concatenate([c.sync_bits, np.unpackbits(np.frombuffer(payload, np.uint8)),
                           np.unpackbits(np.array([sig.crc16(np.unpackbits(np.frombuffer(payload, np.uint8)))],
                                                  ">u2").view(np.uint8))])
    np.testing.assert_array_equal(tx.frame_bits(payload), bits)
    chips = np.concatenate([np.tile(c.acq_code, c.acq_reps)] + [c.data_code ^ b for b in bits])
    np.testing.assert_allclose(x, np.repeat(1.0 - 2.0 * chips, c.sps), atol=1e-6)
    np.testing.assert_allclose(x[:c.preamble.size], c.preamble, atol=1e-6)
    np.testing.assert_allclose(tx.chips(payload), 1.0 - 2.0 * chips, atol=1e-6)
    with pytest.raises(ValueError, match="payload must be 2 bytes"):
        tx.burst(b"abc")


def test_channel_noise_level_gives_the_stated_ebno():
    c = CONFIG
    tx = BurstTransmitter(c)
    x, _ = channel(tx, [], [], 200_000, 3.0)
    n0 = float(np.mean(np.abs(x) ** 2))  # noise power per sample; signal power is 1
    assert 10 * math.log10(c.bit_samples / n0) == pytest.approx(3.0, abs=0.05)


@pytest.mark.parametrize("doppler, sco", [(0.0, 0.0), (2500.0, 20.0), (-2900.0, -20.0)])
def test_demodulator_decodes_a_clean_burst_from_a_coarse_doppler(doppler, sco):
    c = CONFIG
    tx = BurstTransmitter(c)
    payload = bytes(range(c.payload_bytes))
    x, truth = channel(tx, [payload], [37], c.burst_len + 100, None, doppler, sco, [1.0])
    # The capture's Doppler resolution is fs / (P * bins): seed within half of it.
    res = c.fs / (c.preamble.size * c.doppler_bins)
    r = BurstDemodulator(c).decode(x[37:37 + c.burst_len], 37, doppler + 0.45 * res)
    assert r.crc_ok and r.payload == payload and r.repaired == 0
    np.testing.assert_array_equal(r.bits, truth[0].bits)


def _stream(n_bursts, ebno_db, seed, sco_ppm=20.0):
    c = CONFIG
    rng = np.random.default_rng(seed)
    payloads, starts, dop, ph, n = random_bursts(c, n_bursts, rng)
    return channel(BurstTransmitter(c), payloads, starts, n, ebno_db, dop, sco_ppm, ph, seed=seed)


@pytest.fixture(scope="module")
def stream():
    # 3 dB above the capture's design point, Doppler within its uncertainty, 20 ppm clock.
    return _stream(40, CONFIG.ebno_from_cn0(CONFIG.cn0_dbhz) + 3.0, seed=11)


def _rows(records):
    return [(r.index, r.start, r.doppler_hz, r.cn0_dbhz, r.esno_db, r.crc_ok, r.payload) for r in records]


def _run(x, block, history=None):
    rx = BurstReceiver(CONFIG, history=history)
    return rx.run(x[i:i + block] for i in range(0, x.size, block))


def test_round_trip_finds_every_burst_once_never_late(stream):
    x, truth = stream
    recs = _run(x, 65536)
    assert len(recs) == len(truth)
    for r, t in zip(recs, truth):
        assert t.start - CONFIG.preamble.size <= r.start <= t.start  # the one it belongs to, never late
    exact = [(r, t) for r, t in zip(recs, truth) if r.start == t.start]
    assert len(exact) >= len(truth) - 1
    assert all(r.crc_ok and r.payload == t.payload for r, t in exact)
    assert [r.index for r in recs] == list(range(len(truth)))
    res = CONFIG.fs / (CONFIG.preamble.size * CONFIG.doppler_bins)
    # The capture's coarse Doppler is within a bin for most bursts (the decoder refines it).
    assert np.median([abs(r.doppler_hz - t.doppler_hz) for r, t in exact]) <= res / 2
    assert np.median([r.esno_db for r, _ in exact]) == pytest.approx(CONFIG.ebno_from_cn0(CONFIG.cn0_dbhz) + 3,
                                                                      abs=1.0)


def test_records_do_not_depend_on_block_size(stream):
    x, _ = stream
    one = _rows(_run(x, x.size))
    assert _rows(_run(x, 4093)) == one
    assert _rows(_run(x, 65536)) == one


def test_snapshot_restores_into_a_fresh_receiver(stream):
    x, _ = stream
    whole = _rows(_run(x, 50_000))
    a = BurstReceiver(CONFIG)
    cut = x.size // 2
    first = []
    for i in range(0, cut, 50_000):
        first.extend(a.push(x[i:min(i + 50_000, cut)]))
    blob = a.get_state()
    b = BurstReceiver(CONFIG)
    b.set_state(blob)
    rest = b.run(x[i:i + 50_000] for i in range(cut, x.size, 50_000))
    assert _rows(first + rest) == whole
    assert b.get_state() != blob  # it moved on


@pytest.mark.parametrize("mangle, message", [
    (lambda s: s[:20], "too short"),
    (lambda s: b"XXXX" + s[4:], "not a burst receiver state"),
    (lambda s: s[:-1], "length does not match"),
])
def test_refused_states_change_nothing(stream, mangle, message):
    x, _ = stream
    rx = BurstReceiver(CONFIG)
    rx.push(x[:30_000])
    before = rx.get_state()
    with pytest.raises(ValueError, match=message):
        rx.set_state(mangle(before))
    assert rx.get_state() == before


def test_state_of_another_link_is_refused(stream):
    x, _ = stream
    a = BurstReceiver(CONFIG)
    a.push(x[:30_000])
    b = BurstReceiver(dataclasses.replace(CONFIG, payload_bytes=8))
    with pytest.raises(ValueError, match="different link configuration"):
        b.set_state(a.get_state())


def test_history_file_gives_the_same_records(stream, tmp_path):
    x, _ = stream
    assert _rows(_run(x, 65536, history=tmp_path / "hist.bin")) == _rows(_run(x, 65536))


def test_two_hundred_bursts_3_db_above_the_design_point():
    # Random starts, Doppler within the search's uncertainty, 20 ppm clock offset.
    x, truth = _stream(200, CONFIG.ebno_from_cn0(CONFIG.cn0_dbhz) + 3.0, seed=23)
    recs = _run(x, 65536)
    assert len(recs) == len(truth)  # every burst found once (and nothing else)
    assert all(t.start - CONFIG.preamble.size <= r.start <= t.start for r, t in zip(recs, truth))
    exact = [(r, t) for r, t in zip(recs, truth) if r.start == t.start]
    assert len(exact) >= 0.99 * len(truth)
    assert all(r.crc_ok and r.payload == t.payload for r, t in exact)


def test_frame_error_rate_within_half_a_db_of_hard_decision_theory():
    eb = 6.5
    x, truth = _stream(200, eb, seed=31)
    recs = _run(x, 65536)
    by_start = {t.start: t for t in truth}
    decoded = [r for r in recs if r.start in by_start]
    assert len(decoded) >= 0.97 * len(truth)
    fer = sum(not (r.crc_ok and r.payload == by_start[r.start].payload) for r in decoded) / len(decoded)

    def theory(e):  # any of the frame's bits wrong, each with probability Q(sqrt(2 Eb/N0))
        return 1 - (1 - 0.5 * math.erfc(math.sqrt(10 ** (e / 10)))) ** CONFIG.frame_bits

    assert theory(eb + 0.5) <= fer <= theory(eb - 0.5)


def test_outer_code_needs_one_codeword_of_payload():
    with pytest.raises(ConfigError, match="^payload_bytes: must be 221 with outer_code 'rs'"):
        LinkConfig(outer_code="rs")


def test_reed_solomon_frames_are_repaired():
    c = LinkConfig(outer_code="rs", payload_bytes=221)
    tx = BurstTransmitter(c)
    rng = np.random.default_rng(5)
    payloads, starts, dop, ph, n = random_bursts(c, 6, rng)
    # About 5 raw bit errors per frame: beyond CRC-16 alone, well within the code's 16 octets.
    x, truth = channel(tx, payloads, starts, n, 6.0, dop, 0.0, ph, seed=5)
    recs = BurstReceiver(c).run(x[i:i + 65536] for i in range(0, n, 65536))
    assert [r.start for r in recs] == [t.start for t in truth]
    raw_errors = [int(np.count_nonzero(r.bits != t.bits)) for r, t in zip(recs, truth)]
    assert sum(raw_errors) > 10
    assert all(r.crc_ok and r.payload == t.payload for r, t in zip(recs, truth))
    assert sum(r.repaired for r in recs) >= sum(e > 0 for e in raw_errors)
    assert c.frame_bits == 16 + 255 * 8 and tx.frame_bits(payloads[0]).size == c.frame_bits
