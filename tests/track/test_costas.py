import math
import struct
import threading

import numpy as np
import pytest

from helpers import check_out_bounded, rng_cf32, split_feed
from sarnic.track import Costas

TWO_PI = 2 * math.pi


def bpsk(nsym, sps, f, seed=1, phase=0.3, snr_db=None):
    """Rectangular +-1 BPSK on a carrier of f cycles/sample, optionally with complex noise."""
    r = np.random.default_rng(seed)
    s = np.repeat(r.choice([-1.0, 1.0], nsym), sps)
    x = s * np.exp(1j * (TWO_PI * f * np.arange(nsym * sps) + phase))
    if snr_db is not None:
        sigma = math.sqrt(10 ** (-snr_db / 10) / 2)
        x = x + sigma * (r.standard_normal(len(x)) + 1j * r.standard_normal(len(x)))
    return x.astype(np.complex64), s[::sps]


# Payload fields of the "CSTS" blob: (offset in payload, struct format).
FIELDS = {"phase": (0, "I"), "inc": (4, "I"), "freq": (8, "d"), "kp": (16, "d"), "ki": (24, "d"),
          "integ": (32, "d"), "tsamps": (64, "Q"), "init_norm_freq": (72, "d"), "bn": (80, "d"),
          "zeta": (88, "d"), "bn_fll": (96, "d"), "fll_gain": (104, "d"), "acc": (112, "2f"),
          "n_acc": (120, "Q"), "prev_valid": (136, "I"), "lock_metric": (144, "d"),
          "ld": (152, "2d4I"), "last_error": (184, "d")}


def field(blob, name):
    off, fmt = FIELDS[name]
    v = struct.unpack_from("<" + fmt, blob, 16 + off)
    return v[0] if len(v) == 1 else v


class Model:
    """The loop written out plainly in NumPy from its description: sine table, frequency
    words, integrate-and-dump, discriminators, gains and EMA."""

    q = np.frombuffer(struct.pack("<I", 0x38C90FDB), np.float32)[0]
    table = np.sin(np.arange(65536, dtype=np.float32) * q)  # float32 product, then sine

    def __init__(self, bn, zeta, f0, tsamps, bn_fll):
        theta = bn * (8 * zeta) / (4 * zeta ** 2 + 1)
        d = 4 * zeta * theta + 4 + theta ** 2
        self.kp, self.ki = 8 * zeta * theta / d, 4 * theta ** 2 / d
        self.tsamps, self.fll_gain = max(tsamps, 1), 4 * bn_fll
        self.phase, self.inc = 0, self.word(f0)
        self.freq, self.integ = f0, self.tsamps * TWO_PI * f0
        self.prev, self.metric = None, 0.0

    @staticmethod
    def word(f):
        w = (f - math.floor(f)) * 2.0 ** 32
        return 0 if not w > 0 else 0xFFFFFFFF if w >= 2.0 ** 32 else int(w)

    def run(self, x):
        out = []
        f32 = np.float32
        for k in range(len(x) // self.tsamps):
            blk = x[k * self.tsamps:(k + 1) * self.tsamps]
            ph = (self.phase + self.inc * np.arange(self.tsamps, dtype=np.uint64)) % 2 ** 32
            i = (ph >> 16).astype(np.int64)
            v, u = self.table[i], self.table[(i + 0x4000) & 0xFFFF]
            self.phase = int((self.phase + self.inc * self.tsamps) % 2 ** 32)
            re = np.cumsum(blk.real * u + blk.imag * v, dtype=np.float32)[-1]
            im = np.cumsum(blk.imag * u - blk.real * v, dtype=np.float32)[-1]
            m = f32(math.hypot(re, im)) + f32(1e-12)
            e = float((im if re >= 0 else -im) / m)
            if self.fll_gain > 0 and self.prev is not None:
                pr, pi = self.prev
                s = (1 if re >= 0 else -1) * (1 if pr >= 0 else -1)
                cross = float(f32(im * pr) - f32(re * pi))
                mp = float(f32(math.hypot(pr, pi)) + f32(1e-12))
                self.integ += self.fll_gain * s * cross / (mp * float(m))
            self.prev = (re, im)
            self.integ = self.ki * e + self.integ
            self.freq = self.integ * (1 / TWO_PI) / self.tsamps
            self.inc = self.word(self.freq)
            self.phase = (self.phase + self.word(e * (1 / TWO_PI) * self.kp)) % 2 ** 32
            self.metric += 0.1 * (float(abs(re) / m) - self.metric)
            out.append(complex(re, im) / self.tsamps)
        return np.array(out, np.complex64)


def test_defaults_and_attributes():
    c = Costas()
    assert (c.bn, c.bn_fll, c.norm_freq, c.lock_metric, c.last_error, c.locked) == (0.05, 0.0, 0.0, 0.0, 0.0, False)
    assert c.steps_max_out() == 0 and c.state_bytes() == 232
    assert Costas.__doc__ == "Costas type."
    blob = c.get_state()
    assert struct.unpack_from("<4sHBxI", blob) == (b"CSTS", 3, 1, 232)
    assert (field(blob, "tsamps"), field(blob, "zeta")) == (64, 0.707)
    # Lock thresholds 0.85 / 0.78, 8 to declare, 32 to drop; not locked, no run.
    assert field(blob, "ld") == (0.85, 0.78, 8, 32, 0, 0)
    assert blob[16 + 140:16 + 144] == bytes(4) and blob[16 + 192:] == bytes(24)


@pytest.mark.parametrize("bn_fll, f0", [(0.0, 0.002), (0.03, -0.004)])
def test_matches_plain_model(bn_fll, f0):
    x, _ = bpsk(60, 16, 0.0031, seed=4, snr_db=8)
    c = Costas(bn=0.05, zeta=0.707, init_norm_freq=f0, tsamps=16, bn_fll=bn_fll)
    m = Model(0.05, 0.707, f0, 16, bn_fll)
    y, ref = c.steps(x), m.run(x)
    assert len(y) == 60
    # The model's sine may differ from the table's by an ulp; nothing else may differ.
    np.testing.assert_allclose(y, ref, rtol=0, atol=2e-5)
    assert c.norm_freq == pytest.approx(m.freq, abs=1e-7)
    assert c.lock_metric == pytest.approx(m.metric, abs=1e-5)


def test_tracks_bpsk_with_residual_carrier():
    x, sym = bpsk(4000, 16, 0.003)
    c = Costas(bn=0.05, tsamps=16)
    y = c.steps(x)
    assert len(y) == 4000
    assert round(c.norm_freq, 3) == 0.003
    assert c.lock_metric > 0.9 and c.locked
    # Once locked the prompts carry the symbols (up to the BPSK sign ambiguity).
    d = np.sign(y[-1000:].real) * sym[-1000:]
    assert abs(d.mean()) == 1.0


def test_fll_assist_pulls_in_what_the_pll_alone_does_not():
    x, _ = bpsk(4000, 16, 0.01)
    pll = Costas(bn=0.05, tsamps=16)
    pll.steps(x)
    fll = Costas(bn=0.05, tsamps=16, bn_fll=0.02)
    fll.steps(x)
    assert abs(pll.norm_freq - 0.01) > 0.005 and not pll.locked
    assert fll.norm_freq == pytest.approx(0.01, abs=1e-4) and fll.locked and fll.lock_metric > 0.99


@pytest.mark.parametrize("off", [0.0, -0.05])
def test_fll_off_when_not_positive(off):
    x, _ = bpsk(300, 8, 0.004, seed=2, snr_db=5)
    ref = Costas(tsamps=8).steps(x)
    c = Costas(tsamps=8, bn_fll=0.05)
    c.bn_fll = off
    assert c.bn_fll == off
    np.testing.assert_array_equal(c.steps(x), ref)
    assert not np.array_equal(Costas(tsamps=8, bn_fll=0.05).steps(x), ref)
    assert field(c.get_state(), "fll_gain") == 4 * off


def test_tsamps_zero_is_one():
    x = rng_cf32(50, 3)
    a, b = Costas(tsamps=0), Costas(tsamps=1)
    np.testing.assert_array_equal(a.steps(x), b.steps(x))
    assert a.get_state() == b.get_state()


def test_partial_symbol_carries_over():
    c = Costas(tsamps=16)
    x = rng_cf32(40, 5)
    y = c.steps(x[:10])
    assert y.dtype == np.complex64 and y.shape == (0,)
    assert field(c.get_state(), "n_acc") == 10
    assert len(c.steps(x[10:20])) == 1
    assert len(c.steps(x[20:])) == 1
    np.testing.assert_array_equal(np.concatenate([Costas(tsamps=16).steps(x[:32])]),
                                  split_feed(Costas(tsamps=16).steps, x[:32], [10, 10, 12]))


@pytest.mark.parametrize("sizes", [[1], [5, 16, 3], [64], [1000, 7]])
def test_block_split_invariance(sizes):
    x, _ = bpsk(400, 16, 0.004, seed=6, snr_db=3)
    one = Costas(tsamps=16, bn_fll=0.02).steps(x)
    np.testing.assert_array_equal(split_feed(Costas(tsamps=16, bn_fll=0.02).steps, x, sizes), one)


def test_reset_reproduces_bit_for_bit():
    x, _ = bpsk(500, 8, 0.004, seed=7)
    c = Costas(tsamps=8, init_norm_freq=0.002, bn_fll=0.01)
    fresh = c.get_state()
    first = c.steps(x)
    assert c.locked
    c.reset()
    assert (c.norm_freq, c.lock_metric, c.locked) == (0.002, 0.0, False)
    assert c.get_state() == fresh
    np.testing.assert_array_equal(c.steps(x), first)


def test_snapshot_mid_symbol_continues_bit_for_bit():
    x, _ = bpsk(600, 16, 0.004, seed=8, snr_db=6)
    a = Costas(tsamps=16, bn_fll=0.02)
    a.steps(x[:1000])  # 62.5 symbols: a half-integrated symbol is in flight
    blob = a.get_state()
    assert field(blob, "n_acc") == 8
    b = Costas(bn=0.2, tsamps=3, init_norm_freq=0.1)  # other parameters travel with the blob
    b.set_state(blob)
    np.testing.assert_array_equal(a.steps(x[1000:]), b.steps(x[1000:]))
    assert a.get_state() == b.get_state()
    assert (a.locked, a.norm_freq, a.bn) == (b.locked, b.norm_freq, b.bn)


def test_configure_retunes_gains_only():
    c = Costas(init_norm_freq=0.01, tsamps=16)
    c.steps(bpsk(50, 16, 0.01)[0])
    before = c.get_state()
    c.configure(0.02, 1.0)
    after = c.get_state()
    assert c.norm_freq == field(before, "freq") and c.bn == 0.02
    assert (field(after, "kp"), field(after, "zeta")) != (field(before, "kp"), field(before, "zeta"))
    # Only kp, ki, lf.bn, lf.zeta (16..48) and bn, zeta (80..96) changed.
    diff = [i - 16 for i in range(len(before)) if before[i] != after[i]]
    assert diff and all(16 <= d < 24 + 8 or 40 <= d < 56 or 80 <= d < 96 for d in diff)
    c.bn = 0.03
    assert c.bn == 0.03 and field(c.get_state(), "zeta") == 1.0
    with pytest.raises(TypeError):
        c.configure(0.1)


def test_norm_freq_write_reseeds_and_drops_lock():
    x, _ = bpsk(400, 16, 0.003)
    c = Costas(tsamps=16)
    c.steps(x)
    assert c.locked
    c.norm_freq = 0.01
    assert (c.norm_freq, c.locked, c.lock_metric) == (0.01, False, 0.0)
    blob = c.get_state()
    assert field(blob, "integ") == 16 * TWO_PI * 0.01
    assert field(blob, "inc") == int(0.01 * 2 ** 32) and field(blob, "phase") == 0
    assert field(blob, "init_norm_freq") == 0.01


def test_configure_lock_keeps_a_live_lock():
    x, _ = bpsk(300, 8, 0.002)
    c = Costas(tsamps=8)
    c.steps(x)
    assert c.locked
    c.configure_lock(0.999, 0.995, 3, 0)
    assert c.locked
    assert field(c.get_state(), "ld") == (0.999, 0.995, 3, 1, 0, 1)
    # Silence: |Re P|/|P| with P = 0 is 0, so the metric decays and the lock drops.
    c.steps(np.zeros(8 * 20, np.complex64))
    assert not c.locked
    with pytest.raises(TypeError):
        c.configure_lock(0.9, 0.8, 1)


def test_out_and_input_conversion():
    c = Costas(tsamps=4)
    x = rng_cf32(16, 9)
    check_out_bounded(c.steps, x, np.complex64, 16)
    with pytest.raises(TypeError):
        c.steps(np.ones(8, np.complex128))
    assert c.steps(np.ones((2, 4), np.float32)).shape == (2,)


def test_threads_match_serial_runs():
    xs = [bpsk(20000, 16, f, seed=s, snr_db=4)[0] for s, f in enumerate([0.001, 0.003, -0.002, 0.004])]

    def run(x):
        c = Costas(tsamps=16, bn_fll=0.01)
        return np.concatenate([c.steps(x[i:i + 4099]) for i in range(0, len(x), 4099)]), c.get_state()

    serial = [run(x) for x in xs]
    results = [None] * len(xs)
    start = threading.Barrier(len(xs))

    def worker(k):
        start.wait()
        results[k] = run(xs[k])

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(xs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (ys, bs), (yt, bt) in zip(serial, results):
        np.testing.assert_array_equal(yt, ys)
        assert bt == bs
