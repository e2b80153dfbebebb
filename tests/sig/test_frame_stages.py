"""Frame stages through the frame description: CRC against binascii, Reed-Solomon against a
reference encoder written here from the code's definition, the randomisers against their
registers, the convolutional code against a direct encoder, and the interleaver against a
NumPy reshape-and-transpose."""

import binascii

import numpy as np
import pytest

from sarnic import STAGE_CONV, STAGE_CRC16, STAGE_INTERLEAVE, STAGE_RANDOMISE, STAGE_RS, sig

E = np.zeros(0, np.uint8)


# ---- an independent Reed-Solomon (255,223) encoder over GF(2^8) = GF(2)[x]/(x^8+x^7+x^2+x+1)

def _gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x187
        b >>= 1
    return r


def _gf_pow(a, e):
    r = 1
    for _ in range(e):
        r = _gf_mul(r, a)
    return r


def _gen_poly():
    g = [1]  # highest degree first
    gamma = _gf_pow(2, 11)
    for j in range(112, 144):
        root = _gf_pow(gamma, j)
        g = [a ^ _gf_mul(b, root) for a, b in zip(g + [0], [0] + g)]
    return g


# The recommendation's conventional-to-dual conversion, row k applied for input bit 7 - k;
# its inverse is found here by brute force.
_TAL = [0x8d, 0xef, 0xec, 0x86, 0xfa, 0x99, 0xaf, 0x7b]
_TO_DUAL = [0] * 256
for _v in range(256):
    for _k in range(8):
        if _v & (1 << _k):
            _TO_DUAL[_v] ^= _TAL[7 - _k]
_TO_CONV = [0] * 256
for _v in range(256):
    _TO_CONV[_TO_DUAL[_v]] = _v
_GEN = _gen_poly()


def rs_reference_check(data):
    """32 dual-basis check bytes for 223 dual-basis data bytes: long division by g(x)."""
    rem = [_TO_CONV[d] for d in data] + [0] * 32
    for i in range(223):
        c = rem[i]
        if c:
            for k in range(1, 33):
                rem[i + k] ^= _gf_mul(_GEN[k], c)
    return bytes(_TO_DUAL[b] for b in rem[223:])


def rs_desc(depth, randomise=False):
    d = sig.FrameDesc(E, E, E)
    d.add_field(np.zeros(8 * 223 * depth, np.uint8))
    d.name_field(0, "data")
    d.add_derived("check", 8 * 32 * depth)
    d.add_stage_over(STAGE_RS, "data", "check", depth=depth)
    if randomise:
        d.add_stage_over(STAGE_RANDOMISE, "data", "check", depth=2)
    return d


def rs_frame(depth, data_bytes):
    """A built description whose data field holds data_bytes (interleaved order)."""
    d = sig.FrameDesc(E, E, E)
    d.add_field(np.unpackbits(np.frombuffer(bytes(data_bytes), np.uint8)))
    d.name_field(0, "data")
    d.add_derived("check", 8 * 32 * depth)
    d.add_stage_over(STAGE_RS, "data", "check", depth=depth)
    d.build()
    return d


def crc_ref(bits):
    return binascii.crc_hqx(np.packbits(bits).tobytes(), 0xFFFF)


@pytest.mark.parametrize("nbytes", [1, 2, 7, 64])
def test_crc_stage_matches_binascii(nbytes):
    data = np.random.default_rng(nbytes).integers(0, 2, 8 * nbytes).astype(np.uint8)
    d = sig.FrameDesc(E, E, E)
    d.add_field(data)
    d.add_field(E, derived_by=1, derived_bits=16)
    d.add_stage(kind=STAGE_CRC16, first_field=0, n_fields=2)
    d.build()
    b = d.bits()
    assert int("".join(map(str, b[-16:])), 2) == crc_ref(data)
    # A CRC stage over 16 bits or fewer refuses at build.
    e = sig.FrameDesc(E, E, E)
    e.add_field(np.ones(16, np.uint8))
    e.add_stage(kind=STAGE_CRC16, first_field=0, n_fields=1)
    with pytest.raises(ValueError):
        e.build()


def test_rs_known_answer_vector():
    d = rs_frame(1, range(223))
    check = np.packbits(d.bits()[8 * 223:]).tobytes()
    assert check[:8] == bytes.fromhex("4ffb92dd557ec67f")
    assert check[-8:] == bytes.fromhex("93d0418826578651")
    assert check == rs_reference_check(bytes(range(223)))


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 5, 8])
def test_rs_interleaved_check_bytes_match_reference(depth):
    data = np.random.default_rng(depth).integers(0, 256, 223 * depth).astype(np.uint8)
    d = rs_frame(depth, data.tobytes())
    block = np.packbits(d.bits())
    assert d.nbits == 2040 * depth
    assert np.array_equal(block[:223 * depth], data)
    for j in range(depth):
        cw = block[j::depth]
        assert cw[223:].tobytes() == rs_reference_check(cw[:223].tobytes()), f"codeword {j}"


def test_rs_zero_data_and_refused_depths():
    assert not rs_frame(1, bytes(223)).bits().any()
    for depth in (0, 6, 7, 16):
        d = sig.FrameDesc(E, E, E)
        d.add_field(np.zeros(8 * 223 * max(depth, 1), np.uint8))
        d.name_field(0, "data")
        d.add_derived("check", 8 * 32 * max(depth, 1))
        d.add_stage_over(STAGE_RS, "data", "check", depth=depth)
        with pytest.raises(ValueError):
            d.build()


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 5, 8])
def test_rs_repairs_random_patterns_with_exact_accounting(depth):
    rng = np.random.default_rng(10 + depth)
    d = rs_frame(depth, rng.integers(0, 256, 223 * depth).astype(np.uint8).tobytes())
    tx = np.packbits(d.bits())
    for trial in range(6):
        rx = tx.copy()
        counts = rng.integers(0, 17, depth)
        if trial == 5:
            counts[rng.integers(depth)] = 17 + rng.integers(0, 10)  # one codeword beyond repair
        for j, ne in enumerate(counts):
            pos = rng.choice(255, ne, replace=False)
            rx[pos * depth + j] ^= rng.integers(1, 256, ne).astype(np.uint8)
        rx_bits = np.unpackbits(rx)
        bad = counts > 16
        c = d.check(rx_bits)
        assert (c.units, c.ok) == (depth, depth - bad.sum())
        assert c.corrected == ((counts > 0) & ~bad).sum()
        assert c.symbols == counts[~bad].sum()
        assert c.passed == (not bad.any()) and (c.stages, c.checked) == (1, 1)
        out = np.packbits(d.deframe(rx_bits))
        for j in range(depth):
            want = rx if bad[j] else tx  # an uncorrectable codeword stays as received
            assert np.array_equal(out[j::depth], want[j::depth]), f"codeword {j}"
        assert (d.rx_units, d.rx_ok, d.rx_symbols) == (c.units, c.ok, c.symbols)


def _randomised(depth, nbits):
    d = sig.FrameDesc(E, E, E)
    d.add_field(np.zeros(nbits, np.uint8))
    d.add_stage(kind=STAGE_RANDOMISE, first_field=0, n_fields=1, depth=depth)
    d.build()
    return d


def test_ccsds_randomiser_sequence():
    d = _randomised(2, 8 * 510)
    seq = d.bits()
    assert np.packbits(seq)[:5].tobytes() == bytes([0xFF, 0x48, 0x0E, 0xC0, 0x9A])
    assert np.array_equal(seq[:255], seq[255:510])  # period 255
    assert len({tuple(seq[i:i + 8]) for i in range(255)}) == 255  # and no shorter one
    # h(x) = x^8 + x^7 + x^5 + x^3 + 1 written as a recurrence on the output.
    s = [int(v) for v in seq[:8]]
    for n in range(8, 600):
        s.append(s[n - 8] ^ s[n - 5] ^ s[n - 3] ^ s[n - 1])  # s[n+8] = s[n+7]+s[n+5]+s[n+3]+s[n]
    assert np.array_equal(seq[:600], s)


def test_randomiser_twice_restores_and_other_depths_use_17_bits():
    data = np.random.default_rng(2).integers(0, 2, 999).astype(np.uint8)
    for depth in (2, 0, 1, 5):
        d = sig.FrameDesc(E, E, E)
        d.add_field(data)
        d.add_stage(kind=STAGE_RANDOMISE, first_field=0, n_fields=1, depth=depth)
        d.build()
        assert not np.array_equal(d.bits(), data)
        assert np.array_equal(d.deframe(d.bits()), data)
        assert d.check(d.bits())[:5] == (1, 1, 1, 1, 1)
    seq = _randomised(0, 4000).bits()
    assert np.array_equal(seq, _randomised(7, 4000).bits())
    # A 17-bit register: the sequence is not the 8-bit one and has no period below 4000.
    assert not np.array_equal(seq[:255], _randomised(2, 255).bits())
    assert all(not np.array_equal(seq[:1000], seq[p:p + 1000]) for p in range(1, 3000))


def _conv_reference(u):
    """Direct encoder from the generator polynomials 171 and 133 (octal), second output inverted."""
    g1 = [1, 1, 1, 1, 0, 0, 1]
    g2 = [1, 0, 1, 1, 0, 1, 1]
    a = np.convolve(u, g1)[:len(u)] % 2
    b = 1 - np.convolve(u, g2)[:len(u)] % 2
    return np.stack([a, b], axis=1).reshape(-1).astype(np.uint8)


def test_convolutional_stage_emits_reference_stream():
    data = np.random.default_rng(3).integers(0, 2, 200).astype(np.uint8)
    d = sig.FrameDesc(E, E, E)
    d.add_field(data)
    d.add_field(E, derived_by=1, derived_bits=16)
    d.add_stage(kind=STAGE_CRC16, first_field=0, n_fields=2)
    d.add_stage(kind=STAGE_CONV, first_field=0, n_fields=2, emit_num=2, emit_den=1)
    d.build()
    frame = np.concatenate([data, [int(c) for c in format(crc_ref(data), "016b")]]).astype(np.uint8)
    assert d.nbits == 2 * 216 and d.field_bits(1) == 16
    assert np.array_equal(d.bits(), _conv_reference(frame))
    for bit, pair in ((1, [1, 0]), (0, [0, 1])):
        one = sig.FrameDesc(E, E, E)
        one.add_field([bit])
        one.add_stage(kind=STAGE_CONV, first_field=0, n_fields=1, emit_num=2, emit_den=1)
        one.build()
        assert one.bits().tolist() == pair


@pytest.mark.parametrize("rows, unit, n", [(2, 1, 6), (3, 8, 8 * 3 * 5), (4, 2, 64), (1, 4, 16), (5, 0, 10)])
def test_interleaver_matches_reshape_transpose(rows, unit, n):
    data = np.random.default_rng(n).integers(0, 2, n).astype(np.uint8)
    d = sig.FrameDesc(E, E, E)
    d.add_field(data)
    d.add_stage(kind=STAGE_INTERLEAVE, first_field=0, n_fields=1, depth=rows, unit_bits=unit)
    d.build()
    u = max(unit, 1)
    want = data.reshape(rows, -1, u).transpose(1, 0, 2).reshape(-1)
    assert np.array_equal(d.bits(), want)
    assert np.array_equal(d.deframe(d.bits()), data)
    assert tuple(d.check(d.bits())) == (1, 1, 1, 1, 1, 0, 0)


def test_interleaver_six_bits_and_refused_span():
    d = sig.FrameDesc(E, E, E)
    d.add_field([1, 1, 0, 0, 0, 1])  # b0..b5
    d.add_stage(kind=STAGE_INTERLEAVE, first_field=0, n_fields=1, depth=2, unit_bits=1)
    d.build()
    assert d.bits().tolist() == [1, 0, 1, 0, 0, 1]  # b0, b3, b1, b4, b2, b5
    e = sig.FrameDesc(E, E, E)
    e.add_field(np.ones(7, np.uint8))
    e.add_stage(kind=STAGE_INTERLEAVE, first_field=0, n_fields=1, depth=2)
    with pytest.raises(ValueError):
        e.build()
