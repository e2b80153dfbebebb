import math
import struct
import threading

import numpy as np
import pytest

from helpers import check_out_bounded, rng_cf32, split_feed
from sarnic.track import CarrierMpsk, Costas
from sync_signals import loop_gains, noise_bandwidth

TWO_PI = 2 * math.pi

# Payload fields of the "CMPK" blob: (offset in payload, struct format).
FIELDS = {"phase": (0, "I"), "inc": (4, "I"), "freq": (8, "d"), "lf": (16, "6d"), "tsamps": (64, "Q"),
          "init_norm_freq": (72, "d"), "bn": (80, "d"), "zeta": (88, "d"), "bn_fll": (96, "d"),
          "fll_gain": (104, "d"), "m": (112, "i"), "acc": (116, "2f"), "n_acc": (128, "Q"), "prev": (136, "2f"),
          "prev_mag": (144, "d"), "prev_valid": (152, "I"), "lock_metric": (160, "d"), "last_error": (168, "d")}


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


def mpsk(nsym, m, sps, f, seed=1, phase=0.3, esno_db=None):
    """M-PSK on its constellation (pi/4 offset for M = 4) at sps samples per symbol on a carrier
    of f cycles/sample, optionally with complex noise at Es/N0 (per symbol)."""
    r = np.random.default_rng(seed)
    theta0 = math.pi / 4 if m == 4 else 0.0
    sym = np.exp(1j * (theta0 + TWO_PI * r.integers(0, m, nsym) / m))
    x = np.repeat(sym, sps) * np.exp(1j * (TWO_PI * f * np.arange(nsym * sps) + phase))
    if esno_db is not None:
        sigma = math.sqrt(sps * 10 ** (-esno_db / 10) / 2)
        x = x + sigma * (r.standard_normal(len(x)) + 1j * r.standard_normal(len(x)))
    return x.astype(np.complex64), sym


def test_defaults_and_blob_layout():
    c = CarrierMpsk()
    assert (c.bn, c.bn_fll, c.norm_freq, c.lock_metric, c.last_error, c.m) == (0.05, 0.0, 0.0, 0.0, 0.0, 4)
    assert c.steps_max_out() == 0 and c.state_bytes() == 192
    blob = c.get_state()
    assert struct.unpack_from("<4sHBxI", blob) == (b"CMPK", 1, 1, 192)
    assert (field(blob, "tsamps"), field(blob, "m"), field(blob, "zeta")) == (64, 4, 0.707)
    kp, ki = loop_gains(0.05, 0.707)
    assert field(blob, "lf") == pytest.approx((kp, ki, 0.0, 0.05, 0.707, 1.0), rel=1e-12)
    assert blob[16 + 124:16 + 128] == bytes(4) and blob[16 + 156:16 + 160] == bytes(4)
    c = CarrierMpsk(tsamps=0, m=8, bn_fll=0.02, init_norm_freq=0.01)
    blob = c.get_state()
    assert (field(blob, "tsamps"), field(blob, "m"), field(blob, "fll_gain"), c.m) == (1, 8, 0.08, 8)
    assert field(blob, "lf")[2] == pytest.approx(TWO_PI * 0.01)


@pytest.mark.parametrize("m", [0, 1, 3, 6, 16, -4])
def test_bad_order(m):
    with pytest.raises(MemoryError, match="^carrier_mpsk_create returned NULL$"):
        CarrierMpsk(m=m)


def test_tracks_qpsk_with_fll():
    x, _ = mpsk(400, 4, 16, 0.002)
    c = CarrierMpsk(bn=0.04, tsamps=16, bn_fll=0.02)
    y = c.steps(x)
    assert len(y) == 400
    assert round(c.norm_freq, 3) == 0.002 and round(c.lock_metric, 1) == 1.0


def test_configure_reset_and_seed():
    c = CarrierMpsk(init_norm_freq=0.01, tsamps=8)
    c.steps(mpsk(100, 4, 8, 0.011, esno_db=10)[0])
    f = c.norm_freq
    c.configure(bn=0.05, zeta=1.0)
    assert c.bn == 0.05 and c.norm_freq == f
    assert field(c.get_state(), "lf")[3:5] == (0.05, 1.0)
    c.bn = 0.02
    c.bn_fll = 0.01
    assert (c.bn, c.bn_fll, field(c.get_state(), "fll_gain")) == (0.02, 0.01, 0.04)
    c.reset()
    assert (c.norm_freq, c.lock_metric, c.last_error) == (0.01, 0.0, 0.0)
    c.norm_freq = -0.003
    assert c.norm_freq == -0.003 and field(c.get_state(), "lf")[2] == pytest.approx(8 * TWO_PI * -0.003)


def test_prompt_on_the_diagonal_has_zero_error():
    c = CarrierMpsk(tsamps=1, m=4)
    y = c.steps(np.array([complex(math.cos(math.pi / 4), math.sin(math.pi / 4))], np.complex64))
    assert len(y) == 1 and c.last_error == 0.0
    assert c.lock_metric == pytest.approx(0.1, abs=1e-7)  # 0.1 * Re(R)/|P| with the ratio 1


@pytest.mark.parametrize("m, k, theta0", [(2, 1, 0.0), (4, 2, math.pi / 4), (8, 5, 0.0), (8, 3, 0.0)])
def test_decision_rotation(m, k, theta0):
    # A prompt at a small angle d past point k gives the error sin(d) and the metric cos(d).
    d = 0.1
    a = theta0 + TWO_PI * k / m + d
    c = CarrierMpsk(tsamps=1, m=m)
    c.steps(np.array([2 * complex(math.cos(a), math.sin(a))], np.complex64))
    assert c.last_error == pytest.approx(math.sin(d), abs=1e-6)
    assert c.lock_metric == pytest.approx(0.1 * math.cos(d), abs=1e-7)
    assert field(c.get_state(), "prev") == pytest.approx((2 * math.cos(d), 2 * math.sin(d)), abs=1e-6)


class Model:
    """The loop in plain Python from its description: sine table, frequency words,
    integrate-and-dump, atan2 slicer, decision-rotated error, FLL, PI and EMA."""

    q = np.frombuffer(struct.pack("<I", 0x38C90FDB), np.float32)[0]
    table = np.sin(np.arange(65536, dtype=np.float32) * q)

    def __init__(self, bn, zeta, f0, tsamps, bn_fll, m):
        self.kp, self.ki = loop_gains(bn, zeta)
        self.tsamps, self.fll_gain, self.m = tsamps, 4 * bn_fll, m
        self.theta0 = math.pi / 4 if m == 4 else 0.0
        self.phase, self.inc = 0, self.word(f0)
        self.freq, self.integ = f0, tsamps * TWO_PI * f0
        self.prev, self.metric = None, 0.0

    @staticmethod
    def word(f):
        w = (f - math.floor(f)) * 2.0 ** 32
        return 0 if not w > 0 else 0xFFFFFFFF if w >= 2.0 ** 32 else int(w)

    def run(self, x):
        f32, out = np.float32, []
        for k in range(len(x) // self.tsamps):
            blk = x[k * self.tsamps:(k + 1) * self.tsamps]
            ph = (self.phase + self.inc * np.arange(self.tsamps, dtype=np.uint64)) % 2 ** 32
            i = (ph >> 16).astype(np.int64)
            v, u = self.table[i], self.table[(i + 0x4000) & 0xFFFF]
            self.phase = int((self.phase + self.inc * self.tsamps) % 2 ** 32)
            re = np.cumsum(blk.real * u + blk.imag * v, dtype=np.float32)[-1]
            im = np.cumsum(blk.imag * u - blk.real * v, dtype=np.float32)[-1]
            kk = round_half_away((math.atan2(im, re) - self.theta0) * self.m / TWO_PI) & (self.m - 1)
            a = kk * TWO_PI / self.m + self.theta0
            ca, sa = f32(math.cos(a)), f32(math.sin(a))
            rr, ri = re * ca + im * sa, im * ca - re * sa
            d = float(f32(math.hypot(re, im))) + float(f32(1e-12))
            e = float(ri) / d
            if self.fll_gain > 0 and self.prev is not None:
                pr, pi_, pm = self.prev
                self.integ += self.fll_gain * float(pr * ri - pi_ * rr) / (pm * d)
            self.prev = (rr, ri, d)
            self.integ = self.ki * e + self.integ
            self.freq = self.integ * (1 / TWO_PI) / self.tsamps
            self.inc = self.word(self.freq)
            self.phase = (self.phase + self.word(e * (1 / TWO_PI) * self.kp)) % 2 ** 32
            self.metric += 0.1 * (float(rr) / d - self.metric)
            out.append(complex(re, im) / self.tsamps)
        return np.array(out, np.complex64)


def round_half_away(t):
    return int(math.floor(abs(t) + 0.5)) * (1 if t >= 0 else -1)


@pytest.mark.parametrize("m, bn_fll, f0", [(2, 0.0, 0.0), (4, 0.03, 0.002), (8, 0.02, -0.001)])
def test_matches_plain_model(m, bn_fll, f0):
    x, _ = mpsk(80, m, 8, 0.0021, seed=4, esno_db=14)
    c = CarrierMpsk(bn=0.05, init_norm_freq=f0, tsamps=8, bn_fll=bn_fll, m=m)
    model = Model(0.05, 0.707, f0, 8, bn_fll, m)
    y, ref = c.steps(x), model.run(x)
    assert len(y) == 80
    # The model's sine may differ from the table's by an ulp, which the loop carries on.
    np.testing.assert_allclose(y, ref, rtol=0, atol=1e-4)
    assert c.norm_freq == pytest.approx(model.freq, abs=1e-6)
    assert c.lock_metric == pytest.approx(model.metric, abs=1e-5)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_locks_to_one_of_m_phases(m):
    x, sym = mpsk(3000, m, 4, 0.003, seed=7, phase=1.1, esno_db=25)
    c = CarrierMpsk(bn=0.05, tsamps=4, bn_fll=0.02, m=m)
    y = c.steps(x)
    rot = np.angle(np.mean(y[-1000:] * np.conj(sym[-1000:])))
    # The residual rotation is a multiple of 2 pi/M.
    assert abs(np.angle(np.exp(1j * m * rot))) < 0.05
    assert c.norm_freq == pytest.approx(0.003, abs=1e-4) and c.lock_metric > 0.95


def test_bpsk_follows_costas():
    x, _ = mpsk(3000, 2, 16, 0.003, seed=8, esno_db=8)
    a = CarrierMpsk(bn=0.05, tsamps=16, bn_fll=0.02, m=2).steps(x)
    b = Costas(bn=0.05, tsamps=16, bn_fll=0.02).steps(x)
    assert np.max(np.abs(a - b)) < 1e-3


@pytest.mark.parametrize("m, esno_db", [(4, 15.0), (8, 22.0)])
def test_phase_jitter_matches_theory(m, esno_db):
    bn, nsym = 0.02, 12000
    x, _ = mpsk(nsym, m, 1, 0.0, seed=9, phase=0.0, esno_db=esno_db)
    c = CarrierMpsk(bn=bn, tsamps=1, m=m)
    est = np.empty(nsym)
    for k in range(nsym):
        c.steps(x[k:k + 1])
        est[k] = field(c.get_state(), "phase") / 2 ** 32 * TWO_PI
    err = np.angle(np.exp(1j * m * est[1000:])) / m  # modulo the M-fold ambiguity
    measured = np.var(err)
    kp, ki = loop_gains(bn, 0.707)
    theory = noise_bandwidth(kp, ki) / 10 ** (esno_db / 10)
    assert theory / 2 < measured < 2 * theory, (measured, theory)


@pytest.mark.parametrize("sizes", [[1], [3, 7], [16], [100, 1, 31]])
def test_block_split_invariance(sizes):
    x, _ = mpsk(200, 8, 8, 0.002, seed=10, esno_db=15)
    ref = CarrierMpsk(tsamps=8, bn_fll=0.02, m=8).steps(x)
    c = CarrierMpsk(tsamps=8, bn_fll=0.02, m=8)
    np.testing.assert_array_equal(split_feed(c.steps, x, sizes), ref)


def test_snapshot_mid_symbol_and_reset():
    x, _ = mpsk(300, 4, 16, 0.0015, seed=11, esno_db=12)
    a = CarrierMpsk(tsamps=16, bn_fll=0.01)
    ref = a.steps(x)
    for cut in (5, 1601, 2400):
        p = CarrierMpsk(tsamps=16, bn_fll=0.01)
        head = p.steps(x[:cut])
        q = CarrierMpsk(tsamps=16, bn_fll=0.01)
        q.set_state(p.get_state())
        np.testing.assert_array_equal(np.concatenate([head, q.steps(x[cut:])]), ref)
    a.reset()
    np.testing.assert_array_equal(a.steps(x), ref)


def test_restore_rules():
    c = CarrierMpsk(tsamps=8)
    c.steps(rng_cf32(37, 12))
    blob = c.get_state()
    for bad in ({"m": 3}, {"m": 16}, {"m": -1}, {"tsamps": 0}):
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            c.set_state(with_fields(blob, **bad))
        assert c.get_state() == blob
    # A blob may bring another order; the object then runs that order.
    c.set_state(with_fields(blob, m=8))
    assert c.m == 8
    # A restored n_acc at or beyond tsamps completes the symbol on the next sample.
    c.set_state(with_fields(blob, n_acc=1000))
    assert len(c.steps(rng_cf32(1, 13))) == 1 and field(c.get_state(), "n_acc") == 0


def test_nan_input_and_out():
    c = CarrierMpsk(tsamps=4, bn_fll=0.02)
    x = rng_cf32(400, 14)
    x[40:48] = np.nan
    assert len(c.steps(x)) == 100
    c.steps(rng_cf32(400, 15))
    d = CarrierMpsk(tsamps=4)
    check_out_bounded(d.steps, rng_cf32(16, 16), np.complex64, 16)


def test_threads_match_serial_runs():
    xs = [mpsk(5000, 4, 8, f, seed=s, esno_db=10)[0] for s, f in enumerate([0.001, 0.002, -0.002, 0.0])]

    def run(x):
        o = CarrierMpsk(tsamps=8, bn_fll=0.01)
        return np.concatenate([o.steps(x[i:i + 999]) for i in range(0, len(x), 999)]), o.get_state()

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
