import binascii
import doctest
import math

import numpy as np
import pytest

from sarnic import sig
from sarnic.sig import (bpsk_map, crc16, dsss_spread, qpsk_map, rc_h, rrc_h, rrc_taps, sig_awgn_amplitude,
                        sig_ebno_to_snr_db)

S = np.float32(0.70710677)


def test_module_docstring_and_examples():
    assert sig.__doc__.startswith(
        "Waveform generation: PN and CCSDS Gold code generators (PN, Gold) and a configurable modulated-symbol "
        "synthesizer, with BLUE/SigMF writers and readers re-exported.\n")
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner()
    tests = finder.find(sig, "sig")
    assert tests and tests[0].examples
    for t in tests:
        runner.run(t)
    assert runner.failures == 0


def test_registered_types_in_order():
    order = ["PN", "_SynthEngine", "Gold", "Frame", "FrameLayout", "FrameCheck", "FrameDesc"]
    # The recording readers and writers re-exported from sarnic.io are not registered types.
    names = [k for k, v in vars(sig).items() if isinstance(v, type) and not v.__module__.startswith("sarnic.io")]
    assert {"PN", "Gold"} <= set(names)
    assert names == [n for n in order if n in names]
    assert sig.PN.__name__ == "PN" and sig.PN.__module__ == "sig"
    assert sig.Gold.__name__ == "Gold" and sig.Gold.__module__ == "sig"


@pytest.mark.parametrize("bits, expect", [([0, 1, 0, 1], [1, -1, 1, -1]), ([2, 3, 255, 254], [1, -1, -1, 1])])
def test_bpsk_map(bits, expect):
    y = bpsk_map(np.array(bits, np.uint8))
    assert y.dtype == np.complex64
    np.testing.assert_array_equal(y, np.array(expect, np.complex64))
    assert not np.signbit(y.imag).any()


def test_qpsk_map():
    y = qpsk_map([0, 1, 2, 3, 4, 7])
    assert y.dtype == np.complex64
    np.testing.assert_array_equal(y.real, [S, -S, S, -S, S, -S])
    np.testing.assert_array_equal(y.imag, [S, S, -S, -S, S, -S])


def test_maps_flatten_and_convert():
    np.testing.assert_array_equal(bpsk_map(np.array([[0, 1], [1, 0]], np.uint8)), [1, -1, -1, 1])
    assert bpsk_map([]).shape == (0,)
    with pytest.raises(TypeError):  # uint16 does not cast safely to uint8
        bpsk_map(np.array([1], np.uint16))


@pytest.mark.parametrize("snr, p", [(10.0, 1.0), (0.0, 1.0), (-3.0, 2.5), (20.0, 0.5)])
def test_awgn_amplitude(snr, p):
    ref = np.sqrt(np.float32(p) / (np.float32(2) * np.float32(10.0) ** (np.float32(snr) / np.float32(10))))
    assert sig_awgn_amplitude(snr, p) == pytest.approx(float(ref), rel=1e-6)
    assert sig_awgn_amplitude(snr_db=snr, signal_power=p) == pytest.approx(math.sqrt(p / (2 * 10 ** (snr / 10))),
                                                                           rel=1e-6)


def test_awgn_amplitude_reference_values():
    assert sig_awgn_amplitude(10.0, 1.0) == pytest.approx(0.223607, abs=1e-6)
    assert sig_awgn_amplitude(0.0, 1.0) == pytest.approx(0.707107, abs=1e-6)
    # Computed in float32: the result is exactly representable as one.
    v = sig_awgn_amplitude(3.3, 1.7)
    assert float(np.float32(v)) == v


@pytest.mark.parametrize("ebno, bps, sps, expect", [(10.0, 2, 8.0, 3.9794), (10.0, 1, 8.0, 0.9691),
                                                    (4.0, 1, 1.0, 4.0)])
def test_ebno_to_snr(ebno, bps, sps, expect):
    assert sig_ebno_to_snr_db(ebno, bps, sps) == pytest.approx(expect, abs=1e-4)
    assert sig_ebno_to_snr_db(ebno, bps, sps) == pytest.approx(ebno + 10 * math.log10(bps / sps), abs=1e-5)


def test_crc16_reference_values():
    check = np.unpackbits(np.frombuffer(b"123456789", np.uint8))
    assert crc16(check) == 0x29B1
    assert crc16([]) == 0xFFFF
    assert crc16(check * 2 + check) == 0x29B1  # only bit 0 counts
    assert crc16(bits=check.reshape(8, 9)) == 0x29B1


@pytest.mark.parametrize("nbytes", [0, 1, 7, 8, 9, 63, 64, 65, 1000, 4097])
def test_crc16_matches_binascii(rng, nbytes):
    data = rng.integers(0, 256, nbytes, dtype=np.uint8)
    bits = np.unpackbits(data)
    expect = binascii.crc_hqx(data.tobytes(), 0xFFFF)
    assert crc16(bits) == expect
    # Garbage in the upper bits of every byte changes nothing.
    noisy = bits | (rng.integers(0, 128, bits.size, dtype=np.uint8) << 1)
    assert crc16(noisy) == expect


@pytest.mark.parametrize("nbits", [1, 5, 63, 65, 130, 1001])
def test_crc16_odd_bit_counts_against_bitwise_definition(rng, nbits):
    bits = rng.integers(0, 2, nbits + 1, dtype=np.uint8)[1:]  # starts one byte off alignment
    crc = 0xFFFF
    for b in bits.tolist():
        fb = b ^ (crc >> 15)
        crc = (crc << 1) & 0xFFFF
        if fb:
            crc ^= 0x1021
    assert crc16(bits) == crc


def _rrc_closed(t, b):
    t = np.asarray(t, float)
    return (np.sin(np.pi * t * (1 - b)) + 4 * b * t * np.cos(np.pi * t * (1 + b))) / (
        np.pi * t * (1 - (4 * b * t) ** 2))


def test_rrc_h_values():
    t = np.array([-2.3, -0.7, 0.1, 0.5, 1.7, 3.0])
    np.testing.assert_allclose(rrc_h(t, 0.35), _rrc_closed(t, 0.35), rtol=1e-13)
    assert rrc_h([0.0], 0.35)[0] == pytest.approx(1 + 0.35 * (4 / np.pi - 1), rel=1e-15)
    # The special point is the limit of the closed form.
    special = rrc_h([1.0, -1.0], 0.25)
    near = _rrc_closed([1.0 + 1e-6, 1.0 - 1e-6], 0.25).mean()
    np.testing.assert_allclose(special, near, rtol=1e-6)
    # beta = 0 is the sinc.
    t0 = np.array([0.0, 0.3, 1.0, 2.5])
    np.testing.assert_allclose(rrc_h(t0, 0.0), np.sinc(t0), atol=1e-15)


@pytest.mark.parametrize("beta", [1.5, -0.1, float("nan")])
def test_pulses_zero_out_of_range(beta):
    t = np.linspace(-2, 2, 9)
    for f in (rrc_h, rc_h):
        y = f(t, beta)
        assert y.dtype == np.float64 and y.shape == (9,) and not y.any()


def test_rc_h_values():
    assert rc_h([0.0], 0.5)[0] == 1.0
    assert rc_h([1.0], 0.5)[0] == 0.25 * math.sin(math.pi)
    t = np.array([0.3, 1.2, -2.7])
    ref = np.sinc(t) * np.cos(np.pi * 0.4 * t) / (1 - (0.8 * t) ** 2)
    np.testing.assert_allclose(rc_h(t, 0.4), ref, rtol=1e-13)
    # Nyquist pulse: zero at every non-zero integer.
    np.testing.assert_allclose(rc_h(np.arange(1, 8.0), 0.3), 0, atol=1e-15)


def test_rrc_taps_shape_energy_symmetry():
    h = rrc_taps(0.35, 4, 6)
    assert h.dtype == np.float32 and h.shape == (49,)
    np.testing.assert_array_equal(h, h[::-1])
    assert float(np.sum(h.astype(np.float64) ** 2)) == pytest.approx(1.0, abs=1e-6)
    ref = rrc_h((np.arange(49) - 24) / 4, 0.35)
    np.testing.assert_allclose(h, ref / np.sqrt(np.sum(ref ** 2)), rtol=2e-7, atol=1e-9)


def test_rrc_taps_matched_pair_is_raised_cosine():
    # RRC convolved with itself is the raised-cosine pulse (up to truncation).
    sps, span, beta = 16, 12, 0.35
    h = rrc_taps(beta, sps, span).astype(np.float64)
    c = np.convolve(h, h)
    t = (np.arange(c.size) - (c.size // 2)) / sps
    keep = np.abs(t) <= 4
    np.testing.assert_allclose(c[keep] / c.max(), rc_h(t[keep], beta), atol=5e-3)


@pytest.mark.parametrize("sps, span, n", [(0, 6, 1), (4, 0, 1), (-1, -2, 5), (-2, -1, 5)])
def test_rrc_taps_degenerate(sps, span, n):
    h = rrc_taps(0.35, sps, span)
    assert h.dtype == np.float32 and h.shape == (n,) and not h.any()


def test_rrc_taps_negative_length_refused_by_numpy():
    with pytest.raises(ValueError):
        rrc_taps(0.35, -1, 3)


def test_dsss_spread(rng):
    np.testing.assert_array_equal(dsss_spread([1 + 1j], [0, 1, 1], 2), np.array([1 + 1j, -1 - 1j], np.complex64))
    np.testing.assert_array_equal(dsss_spread([1 + 1j], [0, 1, 1], 4), np.zeros(4, np.complex64))
    assert dsss_spread([1 + 1j, 2], [0, 1], 0).shape == (0,)
    assert dsss_spread([1 + 1j, 2], [0, 1], -3).shape == (0,)
    syms = (rng.standard_normal(20) + 1j * rng.standard_normal(20)).astype(np.complex64)
    code = rng.integers(0, 4, 40, dtype=np.uint8)
    y = dsss_spread(syms, code, 31)
    ref = np.repeat(syms, 31) * np.tile(1 - 2 * (code[:31] & 1).astype(np.float32), 20)
    assert y.dtype == np.complex64
    np.testing.assert_array_equal(y, ref.astype(np.complex64))


def test_dsss_demo_ber_matches_theory(capsys):
    from sarnic.demo_sig import dsss_demo
    res = dsss_demo(ebno_db=(1.0, 4.0), nbits=40_000, seed=3)
    assert res["sf"] == 31 and len(res["rows"]) == 2
    for eb, ber, theory in res["rows"]:
        assert theory == pytest.approx(0.5 * math.erfc(math.sqrt(10 ** (eb / 10))), rel=1e-12)
        assert abs(ber - theory) < 5 * math.sqrt(theory / 40_000), (eb, ber, theory)
    assert "BER" in capsys.readouterr().out
