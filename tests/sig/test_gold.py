import numpy as np
import pytest

from helpers import check_out_bounded
from sarnic.sig import Gold

PREFIX = [0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1]


def _reference(taps_a, seed_a, taps_b, seed_b, length, n):
    """The chip rule written out plainly: XOR of the top stages, shift up, parity in."""
    mask = (1 << length) - 1
    a, b = seed_a & mask, seed_b & mask
    ta, tb = taps_a & mask, taps_b & mask
    out = []
    for _ in range(n):
        out.append(((a ^ b) >> (length - 1)) & 1)
        pa, pb = bin(a & ta).count("1") & 1, bin(b & tb).count("1") & 1
        a, b = ((a << 1) | pa) & mask, ((b << 1) | pb) & mask
    return np.array(out, np.uint8)


def test_ccsds_reference_code():
    g = Gold()
    s = g.generate(1024)
    np.testing.assert_array_equal(s[:15], PREFIX)
    assert int(s[:1023].sum()) == 512
    assert s[1023] == s[0]
    np.testing.assert_array_equal(s, _reference(934, 350, 567, 73, 10, 1024))
    g.reset()
    np.testing.assert_array_equal(g.generate(15), PREFIX)


def test_family_cross_correlation_is_three_valued():
    # A preferred pair of degree 10: every periodic cross-correlation of two members (and
    # every off-peak autocorrelation) is -1, -65 or 63.
    members = [1 - 2 * Gold(seed_a=s).generate(1023).astype(np.int64) for s in (350, 1, 777)]
    allowed = {-1, -65, 63}
    for i, x in enumerate(members):
        fx = np.fft.fft(x)
        auto = np.rint(np.fft.ifft(fx * np.conj(fx)).real).astype(np.int64)
        assert auto[0] == 1023 and set(auto[1:].tolist()) <= allowed
        for y in members[i + 1:]:
            cross = np.rint(np.fft.ifft(fx * np.conj(np.fft.fft(y))).real).astype(np.int64)
            assert set(cross.tolist()) <= allowed
    a, b = (Gold(seed_a=s).generate(2046) for s in (350, 1))
    assert not np.array_equal(a[:1023], b[:1023])
    for s in (a, b):
        np.testing.assert_array_equal(s[1023:], s[:1023])


@pytest.mark.parametrize("cfg", [(0b11, 1, 0b10, 3, 2), (0x3A6, 5, 0x237, 9, 10), (0x1D258, 7, 0x2F11, 3, 17),
                                 (0xDEADBEEF12345, 0x1234567, 0xBADC0FFEE, 99, 52),
                                 (0xD800000000000000, 0xFFFFFFFFFFFFFFFF, 0x1B, 1, 64)])
def test_matches_plain_chip_rule(cfg):
    np.testing.assert_array_equal(Gold(*cfg).generate(300), _reference(*cfg, 300))


@pytest.mark.parametrize("kw", [{"seed_a": 0}, {"seed_b": 0}, {"length": 0}, {"length": 65}, {"length": -1}])
def test_create_failures(kw):
    with pytest.raises(MemoryError, match="^gold_create returned NULL$"):
        Gold(**kw)


def test_seeds_masked_to_width():
    np.testing.assert_array_equal(Gold(seed_a=350 + 1024).generate(1023), Gold().generate(1023))
    np.testing.assert_array_equal(Gold(taps_a=934 | 4096, seed_b=73 | 2048).generate(200), Gold().generate(200))


@pytest.mark.parametrize("sizes", [[1], [5, 8, 3], [64, 7]])
def test_block_split_invariance(sizes):
    one = Gold(length=33, taps_a=0x1234567, seed_a=5, taps_b=0x2000021, seed_b=1).generate(500)
    g = Gold(length=33, taps_a=0x1234567, seed_a=5, taps_b=0x2000021, seed_b=1)
    parts, total, k = [], 0, 0
    while total < 500:
        c = min(sizes[k % len(sizes)], 500 - total)
        parts.append(g.generate(c))
        total += c
        k += 1
    np.testing.assert_array_equal(np.concatenate(parts), one)


def test_generate_out_rules():
    g = Gold()
    assert g.generate_max_out() == 0
    assert g.generate(0).shape == (0,)
    with pytest.raises(ValueError, match=r"^out has 4 elements, need >= 5$"):
        g.generate(5, out=np.zeros(4, np.uint8))
    check_out_bounded(g.generate, 10, np.uint8, 10)


def test_state_blob_resumes_at_chip_100():
    full = Gold().generate(300)
    a = Gold()
    a.generate(100)
    blob = a.get_state()
    assert len(blob) == 32 and blob[:4] == b"GOLD"
    b = Gold()
    b.set_state(blob)
    np.testing.assert_array_equal(b.generate(200), full[100:])


# ---------------------------------------------------------------------------------------
# Long requests (the bulk path) against the chip rule.

def _small_pieces(g, n, rng):
    """n chips from g drawn in pieces of at most 1000: the short-request path only."""
    parts, total = [], 0
    while total < n:
        c = min(int(rng.integers(1, 1001)), n - total)
        parts.append(g.generate(c))
        total += c
    return np.concatenate(parts)


@pytest.mark.parametrize("cfg", [(934, 350, 567, 73, 10), (0x3A6, 1023, 0x237, 1, 10),
                                 # Feedback without the top stage: the first chips are the
                                 # loaded register, which the recurrence does not describe.
                                 (0x1, 0x2AB, 0x3, 0x155, 10), (0x5, 0x1FFFFF, 0x0, 0x7FFFFF, 23),
                                 (0x0, 1, 0x0, 1, 1), (0x1, 1, 0x0, 1, 1), (0b11, 1, 0b10, 3, 2),
                                 ((1 << 22) | (1 << 17), 1, (1 << 22) | (1 << 20) | (1 << 19) | (1 << 17), 1, 23),
                                 (0x1, 0xABCDEF, 0x3, 0x1234567, 64),
                                 (0xD800000000000000, 0xFFFFFFFFFFFFFFFF, 0x1B, 1, 64)])
def test_long_request_equals_plain_chip_rule(cfg):
    g = Gold(*cfg)
    got = np.concatenate([g.generate(3000), g.generate(1500)])
    np.testing.assert_array_equal(got, _reference(*cfg, 4500))
    # The registers left behind are those of a generator stepped one chip at a time.
    chip = Gold(*cfg)
    for _ in range(4500):
        chip.generate(1)
    assert g.get_state() == chip.get_state()


def test_long_requests_random_configurations_and_splits():
    # Random taps, seeds and widths; each stream drawn once in long requests mixed with
    # short ones (long enough to run past several internal windows) and once in short
    # pieces only. Chips and the registers after every request must agree.
    rng = np.random.default_rng(2024)
    for _ in range(24):
        length = int(rng.integers(2, 65))
        mask = (1 << length) - 1
        taps_a, taps_b = (int(rng.integers(0, 2**63)) * 2 + int(rng.integers(0, 2)) & mask for _ in range(2))
        if rng.random() < 0.5:  # often a feedback without the top stage
            taps_a &= mask >> int(rng.integers(1, length))
        seed_a, seed_b = (int(rng.integers(1, 2**63)) for _ in range(2))
        cfg = (taps_a, seed_a, taps_b, seed_b, length)
        g, ref = Gold(*cfg), Gold(*cfg)
        for n in (int(rng.integers(1024, 90000)), int(rng.integers(1, 50)), int(rng.integers(1024, 5000))):
            np.testing.assert_array_equal(g.generate(n), _small_pieces(ref, n, rng), err_msg=f"{cfg} n={n}")
            assert g.get_state() == ref.get_state(), f"{cfg} n={n}"


def test_long_request_after_foreign_blob_with_high_bits():
    # Bits above the width in a restored register are never read by the chip rule; a long
    # request must ignore them the same way and leave registers within the width.
    blob = bytearray(Gold().get_state())
    blob[16:24] = (0xFFFF_FC00 | 350).to_bytes(8, "little")
    blob[24:32] = (1 << 63 | 73).to_bytes(8, "little")
    g = Gold()
    g.set_state(bytes(blob))
    np.testing.assert_array_equal(g.generate(2000), _reference(934, 350, 567, 73, 10, 2000))
    fresh = Gold()
    fresh.generate(2000)
    assert g.get_state() == fresh.get_state()


def test_long_request_reset_and_restore():
    g = Gold()
    first = g.generate(70000)
    blob = g.get_state()
    cont = g.generate(40000)
    g.reset()
    np.testing.assert_array_equal(g.generate(70000), first)
    h = Gold(seed_a=1)
    h.set_state(blob)
    np.testing.assert_array_equal(h.generate(40000), cont)
    # Period 1023: the long stream repeats itself (an independent check of the far chips).
    np.testing.assert_array_equal(first[1023:], first[:-1023])
