import struct

import numpy as np
import pytest
from scipy import signal

from helpers import check_out_each, split_feed
from sarnic.track import LoopFilter

MSG = "^bn must be >= 0, zeta > 0 and t > 0, and all three finite$"


@pytest.mark.parametrize("bn, zeta, t, kp, ki", [
    (0.02, 0.707, 1.0, 0.0519250, 0.0013849),
    (0.05, 0.707, 1.0, 0.124728, 0.0083169),
])
def test_reference_gains(bn, zeta, t, kp, ki):
    lf = LoopFilter(bn, zeta, t)
    assert lf.kp == pytest.approx(kp, abs=5e-7)
    assert lf.ki == pytest.approx(ki, abs=5e-8)
    assert (lf.bn, lf.zeta, lf.t, lf.integ) == (bn, zeta, t, 0.0)


def test_gains_depend_on_bn_times_t():
    # The gains are a function of the bandwidth per update, bn * t.
    a, b = LoopFilter(0.02, 0.9, 2.0), LoopFilter(0.04, 0.9, 1.0)
    assert (a.kp, a.ki) == pytest.approx((b.kp, b.ki), rel=1e-15)


def test_defaults_and_unit_errors():
    lf = LoopFilter()
    assert (lf.bn, lf.zeta, lf.t) == (0.01, 0.707, 1.0)
    lf = LoopFilter(0.02)
    assert lf.step(1.0) == pytest.approx(0.05331, abs=5e-6)
    assert lf.integ == pytest.approx(0.001385, abs=5e-7)
    lf.reset()
    for _ in range(10):
        lf.step(1.0)
    assert lf.integ == pytest.approx(0.013849, abs=5e-7)


def test_open_loop_ramp_matches_pi_transfer_function():
    lf = LoopFilter(0.05)
    y = lf.steps(np.full(50, 0.1))
    assert y[0] == pytest.approx(0.0133, abs=5e-5) and y[-1] == pytest.approx(0.0541, abs=5e-5)
    # Independent reference: C(z) = kp + ki / (1 - z^-1).
    x = np.random.default_rng(2).standard_normal(300)
    lf2 = LoopFilter(0.03, 0.8)
    ref = signal.lfilter([lf2.kp + lf2.ki, -lf2.kp], [1.0, -1.0], x)
    np.testing.assert_allclose(lf2.steps(x), ref, rtol=1e-12, atol=1e-14)


def test_zero_bandwidth_holds_integrator():
    lf = LoopFilter(0.0)
    assert (lf.kp, lf.ki) == (0.0, 0.0)
    lf.integ = 0.25
    np.testing.assert_array_equal(lf.steps([1.0, -3.0, 7.0]), [0.25, 0.25, 0.25])


@pytest.mark.parametrize("kw", [dict(bn=-0.01), dict(bn=float("nan")), dict(bn=float("inf")),
                                dict(zeta=0.0), dict(zeta=-1.0), dict(zeta=float("inf")),
                                dict(t=0.0), dict(t=float("nan")), dict(t=-1.0)])
def test_constructor_rejects(kw):
    with pytest.raises(ValueError, match=MSG):
        LoopFilter(**kw)


def test_configure_accepts_anything_and_keeps_integrator():
    lf = LoopFilter(0.05)
    lf.steps(np.full(7, 0.3))
    integ = lf.integ
    lf.configure(0.02, 0.707, 1.0)
    assert lf.integ == integ  # bit for bit
    assert lf.kp == LoopFilter(0.02).kp and lf.ki == LoopFilter(0.02).ki
    lf.configure(0.0, 0.0, 0.0)
    assert (lf.kp, lf.ki, lf.integ) == (0.0, 0.0, integ)
    lf.configure(float("nan"), 0.7, 1.0)
    assert np.isnan(lf.kp) and lf.bn != lf.bn
    with pytest.raises(TypeError):
        lf.configure(0.1, 0.7)


def test_reset_keeps_gains():
    lf = LoopFilter(0.05)
    kp, ki = lf.kp, lf.ki
    lf.steps(np.ones(5))
    lf.reset()
    assert (lf.integ, lf.kp, lf.ki) == (0.0, kp, ki)


def test_step_is_positional_and_integ_is_writable():
    lf = LoopFilter()
    with pytest.raises(TypeError):
        lf.step(x=1.0)
    with pytest.raises(TypeError):
        lf.step("a")
    lf.integ = -2.5
    assert lf.integ == -2.5 and lf.step(0.0) == -2.5
    with pytest.raises(AttributeError):
        lf.kp = 1.0


@pytest.mark.parametrize("sizes", [[1], [3, 17], [64]])
def test_block_split_and_step_agree(sizes):
    x = np.random.default_rng(5).standard_normal(200)
    one = LoopFilter(0.04).steps(x)
    np.testing.assert_array_equal(split_feed(LoopFilter(0.04).steps, x, sizes), one)
    lf = LoopFilter(0.04)
    np.testing.assert_array_equal([lf.step(float(v)) for v in x], one)


def test_steps_arrays_and_out():
    lf = LoopFilter()
    e = lf.steps(np.zeros(0))
    assert e.dtype == np.float64 and e.shape == (0,)
    # Any shape, consumed flat; float32 input is cast safely; complex input is refused.
    assert lf.steps(np.ones((2, 3), np.float32)).shape == (6,)
    with pytest.raises(TypeError):
        lf.steps(np.ones(3, np.complex64))
    check_out_each(lf.steps, np.ones(5), 5, np.float64)
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        lf.steps(np.ones(5), out=np.zeros(5, np.float32))


def test_state_layout_carries_gains_and_parameters():
    a = LoopFilter(0.05, 0.8, 2.0)
    a.steps(np.full(9, 0.2))
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 64
    magic, ver, hver, total = struct.unpack_from("<4sHBxI", blob)
    assert (magic, ver, hver, total) == (b"LPFL", 1, 1, 64)
    assert struct.unpack_from("<6d", blob, 16) == (a.kp, a.ki, a.integ, a.bn, a.zeta, a.t)
    b = LoopFilter(0.001, 3.0, 1.0)
    b.set_state(blob)
    assert (b.kp, b.ki, b.integ, b.bn, b.zeta, b.t) == (a.kp, a.ki, a.integ, a.bn, a.zeta, a.t)
    x = np.random.default_rng(1).standard_normal(20)
    np.testing.assert_array_equal(a.steps(x), b.steps(x))
