import numpy as np
import pytest
import scipy.signal

from helpers import check_out_bounded, rng_cf32, split_feed
from sarnic.filter import FIR


def test_impulse_reset_and_delay_line():
    f = FIR([0.25, 0.5, 0.25])
    assert not f.is_real and f.num_taps == 3
    np.testing.assert_array_equal(f.execute([1, 0, 0]), np.array([0.25, 0.5, 0.25], np.complex64))
    f.execute([1, 0])  # leaves the delay line holding [1, 0]
    np.testing.assert_array_equal(f.execute([0, 0]), np.array([0.25, 0], np.complex64))
    f.reset()
    np.testing.assert_array_equal(f.execute([1, 0, 0]), np.array([0.25, 0.5, 0.25], np.complex64))


@pytest.mark.parametrize("taps, is_real", [
    (np.array([1, 2, 3], np.float32), True),
    (np.array([1, 2, 3], np.float64), False),
    ([1.0, 2.0, 3.0], False),
    (np.array([[1, 2], [3, 4]], np.float32), False),  # not one-dimensional: complex path, flattened
    (np.array([1 + 1j, 2], np.complex64), False),
])
def test_tap_path_choice(taps, is_real):
    f = FIR(taps)
    assert f.is_real is is_real
    assert f.num_taps == np.size(taps)


@pytest.mark.parametrize("ntaps, real", [(1, True), (7, True), (16, True), (64, True), (9, False), (64, False)])
def test_matches_scipy_lfilter(ntaps, real):
    r = np.random.default_rng(ntaps)
    x = rng_cf32(3000, ntaps)
    h = r.standard_normal(ntaps).astype(np.float32) if real else rng_cf32(ntaps, 99)
    ref = scipy.signal.lfilter(h.astype(np.complex128), [1.0], x.astype(np.complex128))
    y = FIR(h).execute(x)
    assert y.dtype == np.complex64 and y.shape == x.shape
    # float32 accumulation against a float64 reference: relative to the sum of magnitudes
    mag = scipy.signal.lfilter(np.abs(h).astype(np.float64), [1.0], np.abs(x).astype(np.float64))
    assert np.all(np.abs(y - ref) <= 1e-5 * mag + 1e-12)


@pytest.mark.parametrize("real", [True, False])
@pytest.mark.parametrize("sizes", [[1], [2, 5], [63, 1, 64], [3, 100, 7, 1000]])
def test_block_split_is_bit_exact(real, sizes):
    h = np.hanning(33).astype(np.float32) if real else rng_cf32(33, 5)
    x = rng_cf32(2500, 6)
    one = FIR(h).execute(x)
    f = FIR(h)
    np.testing.assert_array_equal(split_feed(f.execute, x, sizes), one)


def test_conversions_and_shapes():
    f = FIR(np.array([1.0], np.float32))
    x2 = rng_cf32(12, 1).reshape(3, 4)
    np.testing.assert_array_equal(f.execute(x2), x2.ravel())
    np.testing.assert_array_equal(f.execute(np.array([1, -2], np.int16)), np.array([1, -2], np.complex64))
    assert f.execute([1 + 2j, 3j]).tolist() == [1 + 2j, 3j]
    with pytest.raises(TypeError):
        f.execute(np.ones(4, np.complex128))
    with pytest.raises(TypeError):
        f.execute(np.ones(4, np.float64))
    e = f.execute(np.zeros(0, np.complex64))
    assert e.dtype == np.complex64 and e.shape == (0,)


def test_out_family_and_max_out():
    f = FIR(np.ones(4, np.float32))
    x = rng_cf32(10, 2)
    assert f.execute_max_out() == 0
    check_out_bounded(FIR(np.ones(4, np.float32)).execute, x, np.complex64, 10)
    out = np.zeros(20, np.complex64)
    v = FIR(np.ones(4, np.float32)).execute(x, out=out)
    assert v.shape == (10,) and v.base is out and v.flags.c_contiguous and v.flags.writeable
    np.testing.assert_array_equal(out[:10], FIR(np.ones(4, np.float32)).execute(x))
    empty = f.execute(np.zeros(0, np.complex64), out=out)
    assert empty.shape == (0,) and empty.base is out
    assert f.execute_max_out() == 0


@pytest.mark.parametrize("taps", [[], np.zeros(0, np.complex64), np.zeros(0, np.float32)])
def test_empty_taps(taps):
    with pytest.raises(MemoryError, match="^fir_create returned NULL$"):
        FIR(taps)


def test_state_sizes_and_one_tap():
    assert FIR([2.0]).state_bytes() == 16
    assert FIR([2.0]).get_state()[:4] == b"FIR_"
    np.testing.assert_array_equal(FIR([2.0]).execute([1, 2j]), np.array([2, 4j], np.complex64))
    assert FIR(np.ones(5, np.float32)).state_bytes() == 16 + 8 * 4
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        FIR(np.ones(5, np.float32)).set_state(FIR(np.ones(6, np.float32)).get_state())
    # The delay line holds the last inputs, oldest first.
    f = FIR(np.ones(3, np.float32))
    f.execute([1, 2, 3j])
    np.testing.assert_array_equal(np.frombuffer(f.get_state()[16:], np.complex64), [2, 3j])


@pytest.mark.parametrize("real", [True, False])
@pytest.mark.parametrize("n", [3, 40, 1000])
def test_output_may_be_the_input(real, n):
    h = np.hanning(17).astype(np.float32) if real else rng_cf32(17, 8)
    x = rng_cf32(n, 9)
    ref = FIR(h).execute(x)
    buf = x.copy()
    res = FIR(h).execute(buf, out=buf)
    assert res.base is buf
    np.testing.assert_array_equal(buf, ref)
