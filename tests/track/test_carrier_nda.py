import math
import struct
import threading

import numpy as np
import pytest

from helpers import check_out_bounded, rng_cf32, split_feed
from sarnic.filter import MovingAverage
from sarnic.telemetry import Telemetry
from sarnic.track import CarrierNda
from sync_signals import loop_gains, noise_bandwidth

TWO_PI = 2 * math.pi

# Payload fields of the "CNDA" blob: (offset in payload, struct format).
FIELDS = {"phase": (0, "I"), "inc": (4, "I"), "freq": (8, "d"), "lf": (16, "6d"), "sps": (64, "Q"),
          "m": (72, "i"), "n": (76, "i"), "win": (80, "Q"), "init_norm_freq": (88, "d"), "bn": (96, "d"),
          "zeta": (104, "d"), "arm_len": (112, "Q"), "arm_pos": (120, "Q"), "arm_inv_len": (128, "d"),
          "arm_gain": (136, "d"), "arm_scale": (144, "f"), "arm_acc": (148, "2f"), "lock": (672, "d"),
          "last_error": (680, "d"), "step": (688, "d"), "ld": (696, "2d4I")}
ARM = slice(16 + 112, 16 + 668)


def field(blob, name):
    off, fmt = FIELDS[name]
    v = struct.unpack_from("<" + fmt, blob, 16 + off)
    return v[0] if len(v) == 1 else v


def with_fields(blob, **kv):
    b = bytearray(blob)
    for name, v in kv.items():
        off, fmt = FIELDS[name]
        struct.pack_into("<" + fmt, b, 16 + off, *(v if isinstance(v, tuple) else (v,)))
    return bytes(b)


def carrier(n, f, phase=0.4, sigma2=0.0, seed=1):
    r = np.random.default_rng(seed)
    x = np.exp(1j * (TWO_PI * f * np.arange(n) + phase))
    if sigma2:
        x = x + math.sqrt(sigma2 / 2) * (r.standard_normal(n) + 1j * r.standard_normal(n))
    return x.astype(np.complex64)


def psk(nsym, m, sps, f, esno_db, seed, phase=0.7):
    """Rectangular-pulse M-PSK (QPSK on the diagonals) with noise at Es/N0 per symbol."""
    r = np.random.default_rng(seed)
    theta0 = math.pi / 4 if m == 4 else 0.0
    s = np.repeat(np.exp(1j * (theta0 + TWO_PI * r.integers(0, m, nsym) / m)), sps)
    x = s * np.exp(1j * (TWO_PI * f * np.arange(len(s)) + phase))
    sigma = math.sqrt(sps * 10 ** (-esno_db / 10) / 2)
    return (x + sigma * (r.standard_normal(len(x)) + 1j * r.standard_normal(len(x)))).astype(np.complex64)


def test_defaults_and_blob_layout():
    c = CarrierNda()
    assert (c.bn, c.norm_freq, c.lock, c.locked, c.last_error, c.m, c.n, c.sps) == (0.01, 0.0, 0.0, False, 0.0,
                                                                                   4, 4, 8)
    assert c.steps_max_out() == 0 and c.state_bytes() == 768
    assert not hasattr(c, "configure")
    blob = c.get_state()
    assert struct.unpack_from("<4sHBxI", blob) == (b"CNDA", 5, 1, 768)
    assert (field(blob, "sps"), field(blob, "m"), field(blob, "n"), field(blob, "win")) == (8, 4, 4, 2)
    kp, ki = loop_gains(0.01, 0.707)
    assert field(blob, "lf") == pytest.approx((kp / TWO_PI, ki / TWO_PI, 0.0, 0.01, 0.707, 1.0), rel=1e-12)
    assert (field(blob, "arm_len"), field(blob, "arm_pos"), field(blob, "arm_inv_len"), field(blob, "arm_gain"),
            field(blob, "arm_scale")) == (2, 0, 0.5, 1.0, 0.5)
    assert blob[16 + 668:16 + 672] == bytes(4) and blob[16 + 728:] == bytes(24)
    assert field(blob, "ld") == (0.5, 0.4, 64, 32, 0, 0)


@pytest.mark.parametrize("kw", [dict(sps=8, n=3), dict(n=0), dict(n=-2), dict(m=6), dict(m=3), dict(m=16),
                                dict(sps=0), dict(sps=1024, n=2), dict(sps=130, n=2)])
def test_create_rejections(kw):
    with pytest.raises(MemoryError, match="^carrier_nda_create returned NULL$"):
        CarrierNda(**kw)


@pytest.mark.parametrize("sps, n", [(64, 1), (8, 8), (128, 2)])
def test_window_limits_accepted(sps, n):
    assert field(CarrierNda(sps=sps, n=n).get_state(), "win") == sps // n


def test_bare_carrier_and_reset():
    x = carrier(40000, 0.001, sigma2=0.01)
    c = CarrierNda(bn=0.01, sps=8, n=4, m=4)
    y = c.steps(x)
    assert len(y) == 40000
    assert round(c.norm_freq, 3) == 0.001 and c.lock > 0.5 and c.locked
    c.reset()
    assert (c.norm_freq, c.lock, c.locked) == (0.0, 0.0, False)
    assert c.get_state() == CarrierNda(bn=0.01, sps=8, n=4, m=4).get_state()


def test_arm_is_the_moving_average_of_the_output():
    x = carrier(1001, 0.003, sigma2=0.1)
    c = CarrierNda(sps=16, n=2)
    y = c.steps(x)
    ma = MovingAverage(8, 1.0)
    ma.steps(y)
    assert c.get_state()[ARM] == ma.get_state()[16:16 + 556]


def test_zero_input_decays_lock_and_keeps_seed():
    c = CarrierNda(init_norm_freq=0.01)
    c.steps(carrier(20000, 0.0102, sigma2=0.01))
    assert c.locked
    # An empty arm (the running sum of a long run carries rounding, so clear it) sees no carrier.
    blob = bytearray(c.get_state())
    blob[ARM.start + 36:ARM.stop] = bytes(ARM.stop - ARM.start - 36)
    c.set_state(bytes(blob))
    lock0, integ, inc = c.lock, field(blob, "lf")[2], field(blob, "inc")
    y = c.steps(np.zeros(100, np.complex64))
    assert np.all(y == 0) and c.last_error == 0.0
    assert c.lock == pytest.approx(lock0 * 0.95 ** 100, rel=1e-9)
    assert field(c.get_state(), "lf")[2] == integ and field(c.get_state(), "inc") == inc
    f = CarrierNda(init_norm_freq=0.01)
    f.steps(np.zeros(500, np.complex64))
    assert (f.norm_freq, f.lock, f.last_error) == (0.01, 0.0, 0.0)
    assert (field(f.get_state(), "inc"), field(f.get_state(), "phase")) == (int(0.01 * 2 ** 32),
                                                                            int(0.01 * 2 ** 32) * 500 % 2 ** 32)


def test_configure_lock_and_bn():
    c = CarrierNda()
    c.steps(carrier(5000, 0.0005, sigma2=0.01))
    assert c.locked
    c.configure_lock(0.6, 0.5, 16, 64)
    assert c.locked and field(c.get_state(), "ld") == (0.6, 0.5, 16, 64, 0, 1)
    integ = field(c.get_state(), "lf")[2]
    c.bn = 0.02
    kp, ki = loop_gains(0.02, 0.707)
    assert c.bn == 0.02 and field(c.get_state(), "lf")[:3] == pytest.approx((kp / TWO_PI, ki / TWO_PI, integ))
    c.norm_freq = 0.003
    assert (c.norm_freq, c.locked, c.lock) == (0.003, False, 0.0)


def test_telemetry_decimated():
    tlm = Telemetry(1 << 12)
    c = CarrierNda()
    c.set_telemetry(tlm, "car", 8)
    assert tlm.probe_names == ["car.lock", "car.e", "car.freq", "car.locked"]
    x = carrier(4096, 0.001, sigma2=0.01)
    c.steps(x)
    rec = tlm.read()
    e = rec[rec["probe"] == tlm.probe_id("car.e")]
    assert len(e) == 512 and len(rec) == 4 * 512
    # The first update records, then every eighth: the last record is of sample 4089.
    twin = CarrierNda()
    twin.steps(x[:4089])
    last = rec["value"][-4:]
    assert list(last) == [np.float32(v) for v in (twin.lock, twin.last_error, twin.norm_freq, float(twin.locked))]
    c.set_state(c.get_state())  # the attachment survives a restore
    c.steps(carrier(64, 0.001))
    assert len(tlm.read()) == 4 * 8


def test_phase_jitter_matches_theory():
    sigma2, bn, n = 0.02, 0.01, 60000
    x = carrier(n, 0.0, phase=0.3, sigma2=sigma2, seed=3)
    c = CarrierNda(bn=bn, sps=8, n=4, m=4)
    y = c.steps(x).astype(complex)
    est = np.angle(x.astype(complex) * np.conj(y))  # the oscillator phase used on each sample
    err = np.angle(np.exp(4j * (0.3 - est[5000:]))) / 4
    measured = np.var(err)
    kp, ki = loop_gains(bn, 0.707)
    theory = noise_bandwidth(2 * kp, 2 * ki) * sigma2
    assert theory / 2 < measured < 2 * theory, (measured, theory)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_psk_comes_out_on_its_lock_points(m):
    f = 0.0015
    x = psk(6000, m, 8, f, 20.0 if m < 8 else 25.0, seed=m)
    c = CarrierNda(bn=0.005, sps=8, n=4, m=m)
    y = c.steps(x)
    sym = y[20000:].reshape(-1, 8)[:, 1:].mean(axis=1)  # each symbol, its first sample left out
    # cos(M phi) = 1: BPSK on the real axis, QPSK on the axes, 8PSK on its own points.
    assert np.mean(np.cos(m * np.angle(sym))) > 0.9
    assert c.norm_freq == pytest.approx(f, abs=5e-5) and c.locked


@pytest.mark.parametrize("verify, most", [(64, False), (8, True)])
def test_noise_alone(verify, most):
    declared = 0
    for trial in range(5):
        c = CarrierNda(sps=64, n=4)
        c.configure_lock(0.5, 0.4, verify, 32)
        tlm = Telemetry(1 << 18)
        c.set_telemetry(tlm, "car")
        c.steps(rng_cf32(40000, 100 + trial))
        rec = tlm.read()
        declared += bool(np.any(rec["value"][rec["probe"] == tlm.probe_id("car.locked")] == 1.0))
    assert declared >= 3 if most else declared == 0


@pytest.mark.parametrize("m", [2, 4, 8])
def test_block_split_reset_and_snapshots(m):
    x = psk(600, m, 8, 0.002, 12.0, seed=20 + m)
    a = CarrierNda(sps=8, n=2, m=m, init_norm_freq=0.001)
    ref = a.steps(x)
    for sizes in ([1], [3, 5], [2000]):
        c = CarrierNda(sps=8, n=2, m=m, init_norm_freq=0.001)
        np.testing.assert_array_equal(split_feed(c.steps, x, sizes), ref)
    for cut in (1, 3, 2501):
        p = CarrierNda(sps=8, n=2, m=m, init_norm_freq=0.001)
        head = p.steps(x[:cut])
        q = CarrierNda(sps=8, n=2, m=m, init_norm_freq=0.001)
        q.set_state(p.get_state())
        np.testing.assert_array_equal(np.concatenate([head, q.steps(x[cut:])]), ref)
    a.reset()
    np.testing.assert_array_equal(a.steps(x), ref)


@pytest.mark.parametrize("bad", [dict(m=3), dict(m=0), dict(n=0), dict(n=-1), dict(win=3), dict(arm_len=3),
                                 dict(arm_len=0), dict(arm_pos=4), dict(arm_pos=2 ** 63), dict(win=2 ** 40)])
def test_restore_refusals(bad):
    c = CarrierNda(sps=8, n=2)
    c.steps(rng_cf32(33, 5))
    blob = c.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        c.set_state(with_fields(blob, **bad))
    assert c.get_state() == blob


def test_restore_accepts_another_order():
    c = CarrierNda(sps=8, n=2)
    blob = c.get_state()
    c.set_state(with_fields(blob, m=8, n=3, arm_pos=3))
    assert (c.m, c.n) == (8, 3)
    assert len(c.steps(rng_cf32(50, 6))) == 50


def test_nan_input_and_out():
    c = CarrierNda()
    x = carrier(3000, 0.001, sigma2=0.01)
    x[100:104] = np.nan
    assert len(c.steps(x)) == 3000
    c.steps(carrier(3000, 0.001, seed=2))
    check_out_bounded(lambda v, out=None: (c.reset(), c.steps(v, out=out))[1], rng_cf32(16, 7), np.complex64, 16)


def test_threads_match_serial_runs():
    xs = [psk(4000, 4, 8, f, 12.0, seed=s) for s, f in enumerate([0.001, 0.002, -0.002, 0.0])]

    def run(x):
        o = CarrierNda()
        return np.concatenate([o.steps(x[i:i + 2999]) for i in range(0, len(x), 2999)]), o.get_state()

    serial = [run(x) for x in xs]
    results = [None] * 4
    gate = threading.Barrier(4)

    def worker(k):
        gate.wait()
        results[k] = run(xs[k])

    th = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in th:
        t.start()
    for t in th:
        t.join()
    for (ys, bs), (yt, bt) in zip(serial, results):
        np.testing.assert_array_equal(yt, ys)
        assert bt == bs
