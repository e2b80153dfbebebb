import math

import numpy as np
import pytest

from helpers import check_out_bounded
from sarnic.sig import PN, mls_poly

# ---------------------------------------------------------------------------------------
# Independent references: GF(2) polynomial arithmetic and the linear recurrences an
# m-sequence must satisfy. None of this steps a shift register.


def _is_prime(n: int) -> bool:
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):  # deterministic below 3.3e24
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def _rho(n: int) -> int:
    if n % 2 == 0:
        return 2
    c = 1
    while True:
        x = y = 2
        d = 1
        while d == 1:
            x = (x * x + c) % n
            y = (y * y + c) % n
            y = (y * y + c) % n
            d = math.gcd(abs(x - y), n)
        if d != n:
            return d
        c += 1


def _prime_factors(n: int) -> set:
    if n == 1:
        return set()
    if _is_prime(n):
        return {n}
    d = _rho(n)
    return _prime_factors(d) | _prime_factors(n // d)


def _polymulmod(a: int, b: int, m: int, deg: int) -> int:
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if (a >> deg) & 1:
            a ^= m
    return r


def _x_pow(e: int, m: int, deg: int) -> int:
    result, base = 1, 2
    while e:
        if e & 1:
            result = _polymulmod(result, base, m, deg)
        base = _polymulmod(base, base, m, deg)
        e >>= 1
    return result


def _fib_taps(n: int) -> int:
    return ((mls_poly(n) << 1) | 1) & ((1 << n) - 1)


def _is_primitive(n: int, taps: int) -> bool:
    """C(x) = x^n + sum of x^k over the Fibonacci taps: the order of x must be 2^n - 1."""
    m = (1 << n) | taps
    period = (1 << n) - 1
    if _x_pow(period, m, n) != 1:
        return False
    return all(_x_pow(period // q, m, n) != 1 for q in _prime_factors(period))


def _recurrence_holds(s: np.ndarray, n: int, taps: int, reverse: bool) -> bool:
    """Fibonacci: s[t+n] = XOR of s[t+k] over the taps. Reversed-time (Galois) form:
    s[t+n] = s[t] XOR the XOR of s[t+n-k] over the taps other than k = 0."""
    ks = [k for k in range(n) if (taps >> k) & 1]
    L = len(s) - n
    acc = np.zeros(L, np.uint8)
    for k in ks:
        if reverse:
            acc ^= s[:L] if k == 0 else s[n - k:n - k + L]
        else:
            acc ^= s[k:k + L]
    return bool(np.array_equal(acc, s[n:n + L]))


# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("n, poly", [(7, 0x41), (1, 0), (65, 0), (64, 0x800000000000000D), (2, 3),
                                     (0, 0), (-1, 0), (2**32 + 7, 0x41)])
def test_mls_poly_lookup(n, poly):
    assert mls_poly(n) == poly
    assert mls_poly(n=n) == poly


def test_every_table_entry_is_primitive_with_top_bit():
    for n in range(2, 65):
        p = mls_poly(n)
        assert p >> (n - 1) == 1, n
        assert _is_primitive(n, _fib_taps(n)), n
    # The check itself tells primitive from merely irreducible or reducible polynomials.
    assert not _is_primitive(4, 0b1111)  # x^4+x^3+x^2+x+1: irreducible, order 5
    assert not _is_primitive(4, 0b0101)  # x^4+x^2+1 = (x^2+x+1)^2
    assert _is_primitive(4, 0b0011)      # x^4+x+1


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
def test_period_and_balance_exhaustive_up_to_24(lfsr):
    for n in range(2, 25):
        period = (1 << n) - 1
        p = PN(seed=1, length=n, lfsr=lfsr)
        s = p.generate(2 * period + 3)
        assert int(s[:period].sum()) == 1 << (n - 1), (n, lfsr)
        np.testing.assert_array_equal(s[period:2 * period + 3], s[:period + 3])
        # No shorter period: the minimal one divides 2^n - 1, so test each maximal divisor.
        for q in _prime_factors(period):
            d = period // q
            assert not np.array_equal(s[d:d + period], s[:period]), (n, lfsr, d)


@pytest.mark.parametrize("n", list(range(25, 65)))
def test_long_registers_obey_their_recurrence(n):
    taps = _fib_taps(n)
    fib = PN(seed=0x9E3779B97F4A7C15, length=n, lfsr="fibonacci").generate(3000)
    gal = PN(seed=0x9E3779B97F4A7C15, length=n).generate(3000)
    assert _recurrence_holds(fib, n, taps, reverse=False)
    assert _recurrence_holds(gal, n, taps, reverse=True)
    assert not _recurrence_holds(gal, n, taps, reverse=False)
    assert 1200 < int(fib.sum()) < 1800 and 1200 < int(gal.sum()) < 1800


@pytest.mark.parametrize("n", [3, 5, 8, 11, 16])
def test_fibonacci_is_galois_time_reversed(n):
    period = (1 << n) - 1
    g = PN(seed=1, length=n).generate(period)
    f = PN(seed=1, length=n, lfsr="fibonacci").generate(period)
    rev = g[::-1]
    # Some rotation of the reversed Galois period equals the Fibonacci period.
    doubled = np.concatenate([rev, rev])
    assert any(np.array_equal(doubled[r:r + period], f) for r in range(period))


def test_reference_sequences():
    g = PN(poly=96, seed=1, length=7)
    s = g.generate(127)
    np.testing.assert_array_equal(s[:8], [1, 0, 0, 0, 0, 0, 1, 1])
    assert s.dtype == np.uint8 and s.shape == (127,) and int(s.sum()) == 64
    g.reset()
    np.testing.assert_array_equal(g.generate(8), [1, 0, 0, 0, 0, 0, 1, 1])
    f = PN(poly=0x60, seed=1, length=7, lfsr="fibonacci").generate(127)
    np.testing.assert_array_equal(f[:8], [1, 0, 0, 0, 0, 0, 0, 1])
    assert int(f.sum()) == 64


def test_default_polynomial_from_length():
    a = PN(seed=1, length=7).generate(300)
    np.testing.assert_array_equal(a, PN(poly=0x41, seed=1, length=7).generate(300))
    np.testing.assert_array_equal(a[127:254], a[:127])
    assert len({a[i:i + 127].tobytes() for i in range(127)}) == 127  # period exactly 127


@pytest.mark.parametrize("kw", [{}, {"length": 65}, {"seed": 0, "length": 7}, {"seed": 1, "length": 0},
                                {"seed": 1, "length": -1}, {"seed": 1}])
def test_create_failures(kw):
    with pytest.raises(MemoryError, match="^pn_create returned NULL$"):
        PN(**kw)


def test_lfsr_choice_message():
    with pytest.raises(ValueError) as e:
        PN(seed=1, length=7, lfsr="Galois")
    assert str(e.value) == "lfsr must be one of \"galois\", \"fibonacci\", got 'Galois'"


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
def test_seed_masked_to_width(lfsr):
    assert not PN(seed=0x80, length=7, lfsr=lfsr).generate(50).any()
    np.testing.assert_array_equal(PN(seed=0x81, length=7, lfsr=lfsr).generate(200),
                                  PN(seed=1, length=7, lfsr=lfsr).generate(200))
    np.testing.assert_array_equal(PN(poly=0x41 | 0x380, seed=5, length=7, lfsr=lfsr).generate(200),
                                  PN(poly=0x41, seed=5, length=7, lfsr=lfsr).generate(200))


def test_length_one():
    np.testing.assert_array_equal(PN(seed=1, length=1).generate(20), [1] + [0] * 19)  # poly not substituted
    np.testing.assert_array_equal(PN(poly=1, seed=1, length=1).generate(20), [1] * 20)
    np.testing.assert_array_equal(PN(seed=1, length=1, lfsr="fibonacci").generate(20), [1] * 20)


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
@pytest.mark.parametrize("length", [5, 23, 64])
@pytest.mark.parametrize("sizes", [[1], [3, 8, 13], [7, 64, 1, 9]])
def test_block_split_invariance(lfsr, length, sizes):
    one = PN(seed=0xACE1, length=length, lfsr=lfsr).generate(700)
    p = PN(seed=0xACE1, length=length, lfsr=lfsr)
    parts, total, k = [], 0, 0
    while total < 700:
        c = min(sizes[k % len(sizes)], 700 - total)
        parts.append(p.generate(c))
        total += c
        k += 1
    np.testing.assert_array_equal(np.concatenate(parts), one)


def test_generate_out_rules():
    p = PN(seed=1, length=9)
    assert p.generate_max_out() == 0
    e = p.generate(0)
    assert e.dtype == np.uint8 and e.shape == (0,)
    assert p.generate().shape == (1,)
    with pytest.raises(ValueError, match=r"^out has 4 elements, need >= 5$"):
        p.generate(5, out=np.zeros(4, np.uint8))
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        p.generate(5, out=np.zeros(8, np.int8))
    check_out_bounded(p.generate, 13, np.uint8, 13)
    # out receives exactly the continuation, at its front; the rest is untouched.
    q, r = PN(seed=1, length=9), PN(seed=1, length=9)
    out = np.full(40, 9, np.uint8)
    v = q.generate(count=30, out=out)
    np.testing.assert_array_equal(v, r.generate(30))
    assert (out[30:] == 9).all()


def test_state_blob_continues_sequence():
    a = PN(seed=3, length=17, lfsr="fibonacci")
    a.generate(1000)
    blob = a.get_state()
    assert len(blob) == 24 and a.state_bytes() == 24 and blob[:4] == b"PN__"
    b = PN(seed=77, length=17, lfsr="fibonacci")
    b.set_state(blob)
    np.testing.assert_array_equal(b.generate(500), a.generate(500))


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
@pytest.mark.parametrize("length, poly, seed", [(1, 0, 1), (1, 1, 1), (2, 0, 3), (7, 0x7F, 0x55), (13, 0, 0x1FFF),
                                                (20, 0xF0F0F, 0x12345), (33, 0x1DEADBEEF, 1),
                                                (64, 0xFFFFFFFFFFFFFFFF, 0xFEDCBA9876543210),
                                                (64, 0x800000000000000D, 2**63),
                                                # Galois polynomials without the top bit: the
                                                # first chips are a transient.
                                                (7, 0x1, 0x7F), (8, 0x5, 0xAF), (28, 0x3F8B6EA, 0xA96FA0D2),
                                                (40, 0x3, 0x1234), (64, 0x1, 0xABCDEF)])
def test_long_requests_equal_chip_by_chip(lfsr, length, poly, seed):
    # Any polynomial (primitive or not) and any register: one long request, and the chips
    # after it, equal the same stream drawn one chip per call.
    one = PN(poly=poly, seed=seed, length=length, lfsr=lfsr)
    long = np.concatenate([one.generate(5000), one.generate(40), one.generate(3000)])
    chip = PN(poly=poly, seed=seed, length=length, lfsr=lfsr)
    ref = np.concatenate([chip.generate(1) for _ in range(8040)])
    np.testing.assert_array_equal(long, ref)
    assert one.get_state() == chip.get_state()
