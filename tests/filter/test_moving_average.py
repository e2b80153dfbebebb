import numpy as np
import pytest

from helpers import check_out_each, rng_cf32, split_feed
from sarnic.filter import MovingAverage


def test_window_fill_and_steps():
    np.testing.assert_array_equal(MovingAverage(2).steps(np.ones(3, np.complex64)), [0.5, 1, 1])
    m = MovingAverage(2)
    assert [m.step(v) for v in (1, 3, 3)] == [0.5, 2.0, 3.0]
    m.reset()
    assert m.step(1) == 0.5
    m3 = MovingAverage(3)
    np.testing.assert_array_equal(m3.steps(np.ones(4, np.complex64)),
                                  np.array([1 / 3, 2 / 3, 1, 1], np.float32).astype(np.complex64))


def test_matches_cumulative_sum_reference():
    x = rng_cf32(500, 3)
    y = MovingAverage(16, 2.0).steps(x)
    xp = np.concatenate([np.zeros(15), x.astype(np.complex128)])
    ref = 2.0 * np.convolve(xp, np.ones(16) / 16, mode="valid")
    np.testing.assert_allclose(y, ref, atol=1e-5)


@pytest.mark.parametrize("sizes", [[1], [7, 1, 64], [100, 3]])
def test_block_split_and_step_agree(sizes):
    x = rng_cf32(400, 4)
    one = MovingAverage(13, 0.7).steps(x)
    np.testing.assert_array_equal(split_feed(MovingAverage(13, 0.7).steps, x, sizes), one)
    m = MovingAverage(13, 0.7)
    np.testing.assert_array_equal(np.array([m.step(complex(v)) for v in x], np.complex64), one)


@pytest.mark.parametrize("length, ok", [(1, True), (64, True), (0, False), (65, False), (-1, False)])
def test_length_range(length, ok):
    if ok:
        m = MovingAverage(length, 3.0)
        assert m.len == length and m.state_bytes() == 576
        assert m.step(2) == 6.0 / length
    else:
        with pytest.raises(MemoryError, match="^boxcar_create returned NULL$"):
            MovingAverage(len=length)


def test_gain_setter_keeps_window():
    m = MovingAverage(4)
    m.steps(np.ones(4, np.complex64))
    assert m.gain == 1.0
    m.gain = 2.0
    assert m.gain == 2.0 and m.len == 4
    assert m.step(1) == 2.0
    with pytest.raises(TypeError):
        m.gain = "loud"


def test_out_family():
    x = rng_cf32(9, 1)
    check_out_each(MovingAverage(3).steps, x, 9, np.complex64)
    out = np.zeros(9, np.complex64)
    np.testing.assert_array_equal(MovingAverage(3).steps(x, out=out), MovingAverage(3).steps(x))
    assert MovingAverage(3).steps([]).shape == (0,)


def test_blob_carries_configuration_and_refuses_bad_positions():
    a = MovingAverage(7, 3.0)
    a.steps(rng_cf32(10, 2))
    b = MovingAverage(2, 1.0)
    b.set_state(a.get_state())
    assert b.len == 7 and b.gain == 3.0
    x = rng_cf32(20, 3)
    np.testing.assert_array_equal(a.steps(x), b.steps(x))
    blob = bytearray(a.get_state())
    for off, value in [(16, 0), (16, 65), (24, 7), (24, 2**63)]:  # len, then pos
        bad = bytearray(blob)
        bad[off:off + 8] = int(value).to_bytes(8, "little")
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            b.set_state(bytes(bad))
    assert b.get_state() == bytes(blob)


def test_blob_payload_fields_in_order():
    # len 16, pos 24, inv_len 32, gain 40, scale 48, acc 52, ring 60..571, zero padding 572..575.
    a = MovingAverage(5, 0.75)
    x = rng_cf32(7, 4)
    a.steps(x)
    blob = a.get_state()
    assert len(blob) == 576
    f = np.frombuffer
    assert f(blob, "<u8", 1, 16)[0] == 5 and f(blob, "<u8", 1, 24)[0] == 7 % 5
    assert f(blob, "<f8", 1, 32)[0] == 1 / 5 and f(blob, "<f8", 1, 40)[0] == 0.75
    assert f(blob, "<f4", 1, 48)[0] == np.float32(0.75 * (1 / 5))
    ring = f(blob, "<c8", 64, 60)
    np.testing.assert_array_equal(ring[:5], np.roll(x[-5:], 7 % 5))  # slot k holds the latest sample k mod 5
    assert not ring[5:].any() and blob[572:] == bytes(4)
    acc = f(blob, "<c8", 1, 52)[0]
    assert abs(acc - x[-5:].sum()) < 1e-5
    # A restore takes len, gain, inv_len and scale from the payload as they stand.
    bad = bytearray(blob)
    bad[48:52] = np.float32(2.0).tobytes()
    b = MovingAverage(5, 0.75)
    b.set_state(bytes(bad))
    assert b.steps([1j])[0] == np.float32(2.0) * (acc + (np.complex64(1j) - ring[7 % 5]))
