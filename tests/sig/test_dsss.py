"""DSSS bursts and continuous spread streams of the synthesizer, against bursts built by hand
(CRC from binascii.crc_hqx or a bit-serial model) and the continuous chip formula written out
in plain Python."""

import binascii
import struct

import numpy as np
import pytest

from sarnic.sig import PN, _SynthEngine as Synth, mls_poly

GEOMETRY = ("set_dsss: invalid burst geometry (frame bits need a data code; burst must be non-empty), or not a "
            "dsss synth")
CONT = ("set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload for data='bits', a valid "
        "pn_length for data='prbs'), or not a dsss synth")


def crc_bits(bits):
    """CRC-16-CCITT (0x1021, init 0xFFFF) of unpacked bits, MSB first, as 16 bits."""
    bits = [b & 1 for b in bits]
    if len(bits) % 8 == 0:
        c = binascii.crc_hqx(np.packbits(np.array(bits, np.uint8)).tobytes(), 0xFFFF)
    else:
        c = 0xFFFF
        for b in bits:
            fb = ((c >> 15) & 1) ^ b
            c = (c << 1) & 0xFFFF
            if fb:
                c ^= 0x1021
    return [(c >> (15 - i)) & 1 for i in range(16)]


def burst_model(acq=(), reps=1, dcode=(), sync=(), payload=(), crc=1):
    frame = [b & 1 for b in sync] + [b & 1 for b in payload]
    if crc and len(payload):
        frame += crc_bits(payload)
    out = [a & 1 for a in acq] * max(reps, 0)
    for b in frame:
        out += [(c & 1) ^ b for c in dcode]
    return np.array(out, np.uint8)


def chips_of(y):
    """Chip values of a one-sample-per-chip noiseless stream: +1 -> 0, -1 -> 1."""
    assert np.all(np.abs(np.abs(y.real) - 1) < 1e-6)
    return (y.real < 0).astype(np.uint8)


def cont_model(code, cps, n, mode="none", payload=(), window=(0, 0), prbs=None, start=0, last=0, dbit=0):
    """The continuous chip formula, one chip at a time, from chip `start`."""
    W, F = window
    out = []
    for i in range(start, start + n):
        k = int(i / cps)
        if i != 0 and k == last:
            d = dbit
        else:
            last = k
            if F and k % F < W:
                d = 0
            elif mode == "bits":
                j = (k % F) - W + (F - W) * (k // F) if F else k
                d = payload[j % len(payload)] & 1
            elif mode == "prbs":
                d = int(next(prbs))
            else:
                d = 0
            dbit = d
        out.append(d ^ (code[i % len(code)] & 1))
    return np.array(out, np.uint8)


def dsss(**kw):
    return Synth(type="dsss", sps=1, **kw)


# ---------------------------------------------------------------------------------------
# Bursts


def test_burst_example():
    g = dsss()
    assert g.set_dsss(acq_code=[1, 0, 1], acq_reps=2, data_code=[0, 1], payload=[1], crc=0) is None
    y = g.steps(16)
    np.testing.assert_allclose(y.real, [-1, 1, -1, -1, 1, -1, -1, 1] * 2)
    assert np.max(np.abs(y.imag)) < 1e-15


@pytest.mark.parametrize("kw", [
    dict(acq=[1, 0, 1, 1, 0], reps=3, dcode=[0, 1, 1, 0], payload=list(np.random.default_rng(1).integers(0, 2, 16))),
    dict(acq=[1, 1, 0], reps=1, dcode=[1, 0, 0], sync=[1, 0, 1, 1, 0, 0, 1], payload=[1, 0, 1, 1, 1], crc=1),
    dict(acq=[0, 1], reps=4, dcode=[1, 1, 0, 1, 0], sync=[1, 1], payload=[0, 1, 1], crc=0),
    dict(acq=[3, 2, 5], reps=2, dcode=[2, 3], sync=[5, 4], payload=[0, 0, 0, 0, 0, 0, 0, 9], crc=1),
    dict(dcode=[0, 1, 1], payload=[1] * 24, crc=1),
    dict(acq=[1, 0], reps=2, dcode=[0, 1], sync=[1, 0, 1], crc=1),  # empty payload: CRC dropped
])
def test_bursts_against_hand_model(kw):
    g = dsss()
    g.set_dsss(acq_code=kw.get("acq"), acq_reps=kw.get("reps", 1), data_code=kw.get("dcode"),
               payload=kw.get("payload"), sync=kw.get("sync"), crc=kw.get("crc", 1))
    want = burst_model(kw.get("acq", ()), kw.get("reps", 1), kw["dcode"], kw.get("sync", ()), kw.get("payload", ()),
                       kw.get("crc", 1))
    got = chips_of(g.steps(2 * len(want)))
    np.testing.assert_array_equal(got, np.tile(want, 2))


def test_burst_length_with_crc():
    acq, dcode = [1, 0, 1, 1, 0, 0, 1], [0, 1, 1, 0, 1]
    g = Synth(type="dsss", sps=4)
    g.set_dsss(acq_code=acq, acq_reps=3, data_code=dcode, payload=[1, 0] * 8, crc=1)
    n = len(acq) * 3 + 32 * len(dcode)
    y = g.steps(8 * n)
    np.testing.assert_array_equal(y[: 4 * n], y[4 * n:])
    assert not np.array_equal(y[: 4 * n - 4], y[4:4 * n])


def test_burst_spreading_and_sps():
    g = Synth(type="dsss", sps=3, freq=0.0)
    g.set_dsss(acq_code=[1, 0], data_code=[0, 1], payload=[1], crc=0)
    np.testing.assert_allclose(g.steps(12).real, np.repeat([-1, 1, -1, 1], 3))


@pytest.mark.parametrize("kw", [dict(), dict(payload=[1]), dict(sync=[1, 0], acq_code=[1]),
                                dict(acq_code=[1, 0, 1, 1], acq_reps=2**62 + 1),
                                dict(acq_code=[1, 0, 1, 1], acq_reps=0), dict(acq_code=[1], acq_reps=-3),
                                dict(data_code=[1, 0], payload=[1] * 3, acq_code=[1], acq_reps=2**63 - 1)])
def test_burst_refusals_change_nothing(kw):
    g = dsss()
    g.set_dsss(acq_code=[1, 1, 0])
    g.steps(2)
    before = g.get_state()
    with pytest.raises(ValueError) as e:
        g.set_dsss(**kw)
    assert str(e.value) == GEOMETRY
    assert g.get_state() == before
    np.testing.assert_allclose(g.steps(4).real, [1, -1, -1, 1])


def test_acquisition_only_burst():
    g = dsss()
    g.set_dsss(acq_code=[1, 1])
    np.testing.assert_allclose(g.steps(4).real, [-1, -1, -1, -1])


def test_set_dsss_replaces_and_restarts():
    g = dsss()
    g.set_dsss(acq_code=[1, 0, 0])
    g.steps(2)
    g.set_dsss(acq_code=[0, 1], acq_reps=2)
    np.testing.assert_allclose(g.steps(4).real, [1, -1, 1, -1])


@pytest.mark.parametrize("call", [
    lambda g: g.set_dsss(acq_code=[1, 0]),
    lambda g: g.set_dsss(),
    lambda g: g.set_dsss_cont([0, 1], 2.0),
    lambda g: g.set_dsss_cont([], 0.1),
    lambda g: g.set_dsss_window(5, 2),
])
@pytest.mark.parametrize("wtype", ["tone", "bpsk", "bits", "noise"])
def test_other_types_ignore_dsss_calls(call, wtype):
    g = Synth(type=wtype, snr=20.0)
    before = g.get_state()
    assert call(g) is None
    assert g.get_state() == before
    assert np.array_equal(g.steps(50), Synth(type=wtype, snr=20.0).steps(50))


# ---------------------------------------------------------------------------------------
# Continuous streams


def test_pure_code():
    g = dsss()
    g.set_dsss_cont([0, 1, 1], 2.5, data="none")
    np.testing.assert_allclose(g.steps(9).real, [1, -1, -1] * 3)


def test_two_and_a_half_chips_per_symbol():
    g = dsss()
    g.set_dsss_cont([0, 0, 0, 0, 0, 0, 0], 2.5, data="bits", payload=[1, 0])
    assert chips_of(g.steps(10)).tolist() == [1, 1, 1, 0, 0, 1, 1, 1, 0, 0]


def test_window_payload_indexing():
    g = dsss()
    g.set_dsss_window(2, 10)
    payload = list(range(16))  # only bit 0 counts: the index shows through its parity
    code = [0]
    g.set_dsss_cont(code, 1.0, payload=np.array(payload, np.uint8) & 1)
    d = chips_of(g.steps(40))
    for k in (0, 1, 10, 11, 20, 21):
        assert d[k] == 0
    j = {**{2 + i: i for i in range(8)}, **{12 + i: 8 + i for i in range(8)}}
    for k, idx in j.items():
        assert d[k] == idx & 1
    np.testing.assert_array_equal(d, cont_model(code, 1.0, 40, "bits", [p & 1 for p in payload], (2, 10)))


@pytest.mark.parametrize("cps, window, mode", [(2.5, (0, 0), "bits"), (3.7, (3, 11), "bits"), (1.0, (1, 4), "prbs"),
                                               (7.3, (2, 9), "prbs"), (4.0, (0, 0), "prbs"), (1.9, (5, 5), "bits"),
                                               (10 / 3, (0, 0), "bits"), (1 + 2**-52, (0, 0), "bits"),
                                               (2.0000000000000004, (1, 3), "bits"), (1.1, (0, 0), "prbs"),
                                               (65.5, (0, 0), "bits"), (1 / 0.3, (4, 7), "prbs")])
def test_continuous_against_formula(cps, window, mode):
    code = PN(poly=mls_poly(5), seed=9, length=5).generate(31)
    payload = list(PN(poly=mls_poly(9), seed=77, length=9).generate(97))
    g = Synth(type="dsss", sps=1, pn_length=10, seed=4)
    g.set_dsss_window(*window)
    if mode == "bits":
        g.set_dsss_cont(code, cps, data="bits", payload=payload)
    else:
        g.set_dsss_cont(code, cps, data="prbs")
    n = 6000
    prbs = iter(PN(poly=mls_poly(10), seed=4, length=10).generate(n))
    want = cont_model(list(code), cps, n, mode, payload, window, prbs)
    # Uneven calls: chip runs of one data symbol are cut at every kind of place.
    got = np.concatenate([g.steps(k) for k in (1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987)])
    got = np.concatenate([got, g.steps(n - len(got))])
    np.testing.assert_array_equal(chips_of(got), want)


@pytest.mark.parametrize("args, kw, msg", [
    (([0, 1], 0.5), {}, CONT), (([], 4.0), {}, CONT), (([0, 1], float("nan")), {}, CONT),
    (([0, 1], 2.0), dict(data="bits"), CONT),
    (([0, 1], 2.0), dict(data="bogus"), "set_dsss_cont: data must be 'none', 'prbs', or 'bits'"),
])
def test_cont_refusals_change_nothing(args, kw, msg):
    g = dsss()
    g.set_dsss_cont([1, 0, 0], 3.0, data="none")
    g.steps(5)
    before = g.get_state()
    with pytest.raises(ValueError) as e:
        g.set_dsss_cont(*args, **kw)
    assert str(e.value) == msg
    assert g.get_state() == before
    np.testing.assert_allclose(g.steps(3).real, [1, -1, 1])


def test_payload_forces_bits_and_skips_data_check():
    g = dsss()
    g.set_dsss_cont([0], 1.0, data="bogus", payload=[1, 0, 0])
    assert chips_of(g.steps(6)).tolist() == [1, 0, 0, 1, 0, 0]


def test_prbs_needs_a_register():
    g = Synth(type="dsss", pn_length=0, sps=1)
    with pytest.raises(ValueError) as e:
        g.set_dsss_cont([0, 1], 2.0)
    assert str(e.value) == CONT
    g = Synth(type="dsss", pn_length=0, pn_poly=0x9, sps=1)  # a polynomial without a length
    with pytest.raises(ValueError):
        g.set_dsss_cont([0, 1], 2.0)


def test_window_errors_and_no_window():
    g = dsss()
    with pytest.raises(ValueError, match="^set_dsss_window: code_only_symbols must not exceed a non-zero "
                                         "frame_symbols$"):
        g.set_dsss_window(3, 2)
    with pytest.raises(ValueError, match=r"^set_dsss_window: symbol counts must be >= 0$"):
        g.set_dsss_window(-1, 4)
    with pytest.raises(ValueError, match=r"^set_dsss_window: symbol counts must be >= 0$"):
        g.set_dsss_window(1, -4)
    g.set_dsss_window(3, 0)
    g.set_dsss_cont([0], 1.0, payload=[1, 1, 0])
    assert chips_of(g.steps(6)).tolist() == [1, 1, 0, 1, 1, 0]


def test_continuous_survives_set_dsss_and_window_survives_cont():
    g = dsss()
    g.set_dsss_window(1, 3)
    g.set_dsss_cont([0], 1.0, payload=[1])
    g.steps(4)
    # A burst now fills the pattern, which the continuous "bits" source reads as its payload.
    g.set_dsss(acq_code=[0, 1, 1])
    g.reset()
    assert chips_of(g.steps(9)).tolist() == cont_model([0], 1.0, 9, "bits", [0, 1, 1], (1, 3)).tolist()
    # A new continuous configuration restarts the chip count and keeps the window.
    g.set_dsss_cont([0], 1.0, payload=[1, 1])
    assert chips_of(g.steps(6)).tolist() == [0, 1, 1, 0, 1, 1]


def test_counters_in_blob_and_reset():
    g = dsss()
    g.set_dsss_cont([0, 1, 1, 0], 2.5, payload=[1, 0, 1])
    first = g.steps(23)
    chip_n, last, dbit = struct.unpack_from("<QQB", g.get_state(), 60)
    assert (chip_n, last, dbit) == (23, int(22 / 2.5), [1, 0, 1][int(22 / 2.5) % 3])
    g.reset()
    assert struct.unpack_from("<QQB", g.get_state(), 60) == (0, 0, 0)
    assert np.array_equal(g.steps(23), first)


def test_hostile_chip_counter_runs_on():
    g = dsss()
    g.set_dsss_cont([0, 1, 1], 1.0, data="prbs")
    blob = bytearray(g.get_state())
    struct.pack_into("<QQ", blob, 60, 2**64 - 2, 2**64 - 1)
    g.set_state(bytes(blob))
    assert np.all(np.abs(g.steps(10).real) == 1)


def test_demo_returns_bursts_and_truth(capsys):
    from sarnic.demo_sig import dsss_demo
    res = dsss_demo(ebno_db=(40.0,), nbits=300, payload_bits=100)
    assert res["rows"][0][1] == 0.0 and res["fer"] == [0.0]
    b = res["bursts"][0]
    off, sf = res["frame_offset"], res["sf"]
    assert off == res["acq_code"].size * res["acq_reps"]
    np.testing.assert_array_equal(chips_of(np.sign(b["samples"][:off].real) + 0j),
                                  np.tile(res["acq_code"], res["acq_reps"]))
    frame = burst_model(dcode=[1], sync=res["sync"], payload=b["payload"])  # frame bits, one chip each
    despread = (b["samples"][off:].real.reshape(-1, sf) @ (1 - 2.0 * res["data_code"]) < 0).astype(np.uint8)
    np.testing.assert_array_equal(despread, frame ^ 1)
    assert "frame errors 0/3" in capsys.readouterr().out


@pytest.mark.parametrize("start", [2**53 - 7, 2**60 + 3, 10**15 + 1])
def test_continuous_from_large_counters(start):
    """Restored counters where a double no longer holds every chip index still follow the
    formula."""
    payload = list(PN(poly=mls_poly(7), seed=5, length=7).generate(127))
    g = dsss()
    g.set_dsss_cont([0, 1, 1, 0, 1], 3.3, payload=payload)
    blob = bytearray(g.get_state())
    struct.pack_into("<QQB", blob, 60, start, 0, 1)
    g.set_state(bytes(blob))
    want = cont_model([0, 1, 1, 0, 1], 3.3, 700, "bits", payload, start=start, last=0, dbit=1)
    np.testing.assert_array_equal(chips_of(g.steps(700)), want)
