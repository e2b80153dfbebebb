"""Receiving a frame: deframe, check and crc_ok on the four-field frame, a CADU-like
description with Reed-Solomon and randomiser repaired after corruption, and the rules for
short input, out= buffers and stages that cannot be reversed."""

import binascii
import threading

import numpy as np
import pytest

from sarnic import STAGE_CONV, STAGE_CRC16, STAGE_RANDOMISE, STAGE_RS, sig

E = np.zeros(0, np.uint8)
BARKER13 = np.array([1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], np.uint8)
PAYLOAD16 = np.array([0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1], np.uint8)


def barker_frame(crc="crc16"):
    return sig.Frame(E, BARKER13, PAYLOAD16, crc=crc)


def readbacks(f):
    return (f.rx_ok, f.rx_units, f.rx_checked, f.rx_symbols)


def test_deframe_check_and_crc_ok_on_a_crc_frame():
    f = barker_frame()
    assert readbacks(f) == (0, 0, 0, 0)
    b = f.bits()
    assert np.array_equal(f.deframe(b), b)
    assert readbacks(f) == (1, 1, 1, 0)
    c = f.check(b)
    assert isinstance(c, sig.FrameCheck)
    assert tuple(c) == (1, 1, 1, 1, 1, 0, 0)
    assert (c.passed, c.stages, c.checked, c.units, c.ok, c.corrected, c.symbols) == (1, 1, 1, 1, 1, 0, 0)
    assert f.crc_ok(b) == 1
    flipped = b.copy()
    flipped[13] ^= 1
    f.deframe(flipped)
    assert (f.rx_ok, f.rx_units) == (0, 1)
    assert f.check(flipped).passed == 0
    assert f.crc_ok(flipped) == 0
    assert f.crc_ok(b[:44]) == -1
    # check and crc_ok leave the read-backs of the last deframe alone.
    f.check(b)
    f.crc_ok(b)
    assert (f.rx_ok, f.rx_units) == (0, 1)


def test_nothing_checked_is_not_passed():
    f = barker_frame(crc="none")
    b = f.bits()
    assert tuple(f.check(b)) == (0,) * 7
    assert np.array_equal(f.deframe(b), b)
    assert readbacks(f) == (0, 0, 0, 0)
    assert f.crc_ok(b) == -1


def test_short_input_and_bounds():
    f = barker_frame()
    b = f.bits()
    f.deframe(b)
    short = f.deframe(b[:44])
    assert short.dtype == np.uint8 and short.size == 0
    assert readbacks(f) == (0, 0, 0, 0)  # every deframe overwrites the read-backs
    assert f.deframe_max_out(0) == 45 and f.deframe_max_out(1000) == 45
    assert tuple(f.check(b[:44])) == (0,) * 7
    # A longer capture: only the first frame is taken.
    assert np.array_equal(f.deframe(f.bits(3)), b)
    d = sig.FrameDesc(E, BARKER13, PAYLOAD16, crc="crc16")  # unbuilt: nothing to slice
    assert d.deframe_max_out(5) == 0 and d.deframe(b).size == 0 and tuple(d.check(b)) == (0,) * 7
    assert d.crc_ok(b) == 1 and d.crc_ok(b[:44]) == -1  # the CRC verdict works before building


def test_deframe_out_buffer():
    f = barker_frame()
    b = f.bits()
    out = np.full(50, 9, np.uint8)
    r = f.deframe(b, out=out)
    assert r.base is out and np.shares_memory(r, out) and np.array_equal(r, b)
    assert (out[45:] == 9).all()
    assert f.deframe(b[:10], out=out).size == 0
    with pytest.raises(ValueError) as ei:
        f.deframe(b, out=np.zeros(44, np.uint8))
    assert str(ei.value) == "out has 44 elements, need >= 45"
    # out may be the received array itself, or overlap it: the frame is taken before writing.
    flipped = b.copy()
    flipped[13] ^= 1
    for shift in (-3, -1, 0, 1, 3):
        buf = np.zeros(4 + 45 + 4, np.uint8)
        buf[4:49] = flipped
        r = f.deframe(buf[4:49], out=buf[4 + shift:])
        assert np.shares_memory(r, buf) and np.array_equal(r, flipped)
        assert (f.rx_ok, f.rx_units) == (0, 1)
    for bad in (np.zeros(50, np.int16), np.zeros(100, np.uint8)[::2], [0] * 50):
        with pytest.raises(TypeError) as ei:
            f.deframe(b, out=bad)
        assert str(ei.value) == "out must be a writable, C-contiguous ndarray of the output dtype"


ASM = "1ACFFC1D"


def cadu(depth=1):
    """Marker, 223*depth data octets, 32*depth check octets; RS and randomiser over data+check."""
    rng = np.random.default_rng(depth)
    data = rng.integers(0, 256, 223 * depth).astype(np.uint8)
    d = sig.FrameDesc(E, E, E)
    d.add_hex("asm", ASM)
    d.add_field(np.unpackbits(data))
    d.name_field(1, "data")
    d.add_derived("check", 256 * depth)
    d.add_stage_over(STAGE_RS, "data", "check", depth=depth)
    d.add_stage_over(STAGE_RANDOMISE, "data", "check", depth=2)
    d.build()
    return d, data


@pytest.mark.parametrize("n_bad", [0, 1, 8, 16, 17, 30])
def test_cadu_repair(n_bad):
    d, data = cadu()
    tx = d.bits()
    assert d.nbits == 32 + 2040 and d.field_off(1) == 32 and d.field_bits(2) == 256
    assert tx[:32].tolist() == np.unpackbits(np.frombuffer(bytes.fromhex(ASM), np.uint8)).tolist()
    rx_bytes = np.packbits(tx[32:])
    rng = np.random.default_rng(n_bad)
    pos = rng.choice(255, n_bad, replace=False)
    rx_bytes[pos] ^= rng.integers(1, 256, n_bad).astype(np.uint8)
    rx = np.concatenate([tx[:32], np.unpackbits(rx_bytes)])
    keep = rx.copy()
    c = d.check(rx)
    assert np.array_equal(rx, keep)  # check never modifies its input
    out = d.deframe(rx)
    got = np.packbits(out[32:32 + 8 * 223])
    if n_bad <= 16:
        assert tuple(c) == (1, 2, 2, 2, 2, int(n_bad > 0), n_bad)
        assert np.array_equal(got, data)
    else:
        assert (c.passed, c.units, c.ok, c.corrected, c.symbols) == (0, 2, 1, 0, 0)
    assert (d.rx_ok, d.rx_units, d.rx_checked, d.rx_symbols) == (c.ok, c.units, c.checked, c.symbols)


def test_cadu_marker_errors_are_not_the_codes_business():
    d, data = cadu(2)
    rx = d.bits()
    rx[:5] ^= 1
    c = d.check(rx)
    assert tuple(c) == (1, 2, 2, 3, 3, 0, 0)


def test_convolutional_stage_is_not_checked():
    payload = np.random.default_rng(4).integers(0, 2, 64).astype(np.uint8)
    d = sig.FrameDesc(E, E, E)
    d.add_field(payload)
    d.name_field(0, "p")
    d.add_derived("crc", 16)
    d.add_stage_over(STAGE_CRC16, "p", "crc")
    d.add_stage(kind=STAGE_CONV, first_field=0, n_fields=2, emit_num=2, emit_den=1)
    d.build()
    crc = binascii.crc_hqx(np.packbits(payload).tobytes(), 0xFFFF)
    frame = np.concatenate([payload, [int(c) for c in format(crc, "016b")]]).astype(np.uint8)
    c = d.check(frame)
    assert (c.passed, c.stages, c.checked, c.units, c.ok) == (1, 2, 1, 1, 1)
    assert np.array_equal(d.deframe(frame), frame)
    # crc_ok wants one emitted frame's worth of bits once built.
    assert d.crc_ok(frame) == -1
    assert d.crc_ok(np.concatenate([frame, np.zeros(80, np.uint8)])) == 1


def test_check_from_threads_agrees():
    d, _ = cadu(4)
    rng = np.random.default_rng(9)
    tx = np.packbits(d.bits()[32:])
    frames, want = [], []
    for k in range(12):
        rx = tx.copy()
        for j in range(4):
            pos = rng.choice(255, k + j, replace=False)
            rx[pos * 4 + j] ^= 0x3C
        bits = np.concatenate([d.bits()[:32], np.unpackbits(rx)])
        frames.append(bits)
        want.append(tuple(d.check(bits)))
    got = [None] * len(frames)

    def work(i):
        for _ in range(5):
            got[i] = tuple(d.check(frames[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(frames))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == want


def test_framing_demo_runs(capsys):
    from sarnic.demo_frame import framing_demo

    res = framing_demo(ebno_db=(4.0, 9.0), frames=20, seed=1)
    lo, hi = res["rows"]
    assert res["nbits"] == 2072
    assert lo["ber"] > hi["ber"] and hi["fer_rs"] == 0.0 and lo["fer_uncoded"] == 1.0
    assert all(r["fer_rs"] <= r["fer_uncoded"] and r["undetected"] == 0 for r in res["rows"])
    assert "framing" in capsys.readouterr().out
