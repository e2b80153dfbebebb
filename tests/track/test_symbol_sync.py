import math
import struct
import threading

import numpy as np
import pytest

from helpers import check_out_bounded, rng_cf32, split_feed
from sarnic.telemetry import Telemetry
from sarnic.track import SymbolSync
from sync_signals import loop_gains, matched_qpsk, noise_bandwidth, rc, rc_stream

f32 = np.float32

# Payload fields of the "SYNC" blob: (offset in payload, struct format).
FIELDS = {"phase": (0, "I"), "inc": (4, "I"), "hist": (24, "8f"), "order": (56, "I"), "lf": (64, "6d"),
          "sps": (112, "Q"), "inc_nominal": (120, "I"), "ted": (124, "I"), "primed": (128, "I"),
          "prev_on": (132, "2f"), "mid": (140, "2f"), "bn": (152, "d"), "zeta": (160, "d"),
          "timing_error": (168, "d"), "rate": (176, "d"), "pwr": (184, "d"), "blk_sum": (192, "d"),
          "blk_n": (200, "Q"), "avgs": (208, "Q"), "lock_stat": (216, "d"), "ld": (224, "2d4I")}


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


def runs_of_32(sps=4):
    return np.repeat(np.tile([1.0, -1.0], 2), 32 * sps).astype(np.complex64)


def test_defaults_and_blob_layout():
    s = SymbolSync()
    assert SymbolSync.__doc__ == "SymbolSync type."
    assert (s.bn, s.rate, s.timing_error, s.lock_stat, s.locked) == (0.01, 4.0, 0.0, 0.0, False)
    assert s.steps_max_out() == 0 and s.state_bytes() == 304
    blob = s.get_state()
    assert struct.unpack_from("<4sHBxI", blob) == (b"SYNC", 5, 1, 304)
    assert (field(blob, "sps"), field(blob, "inc_nominal"), field(blob, "inc")) == (4, 2 ** 30, 2 ** 30)
    assert (field(blob, "order"), field(blob, "ted"), field(blob, "pwr"), field(blob, "zeta")) == (2, 0, 1.0, 0.707)
    kp, ki = loop_gains(0.01, 0.707)
    assert field(blob, "lf") == pytest.approx((kp, ki, 0.0, 0.01, 0.707, 1.0), rel=1e-12)
    # Default lock geometry: 133 looks, declare = drop = 0.311, one decision to declare, eight to drop.
    assert field(blob, "avgs") == 133
    up, down, n_up, n_down, count, locked = field(blob, "ld")
    assert up == down == pytest.approx(0.31098513, abs=1e-8) and (n_up, n_down, count, locked) == (1, 8, 0, 0)
    assert blob[16 + 8:16 + 24] == bytes(16) and blob[16 + 60:16 + 64] == bytes(4)
    assert blob[16 + 148:16 + 152] == bytes(4) and blob[16 + 256:] == bytes(32)


@pytest.mark.parametrize("sps, inc", [(0, 0), (1, 0), (3, 1431655765), (4, 2 ** 30), (7, 613566756)])
def test_nominal_increment(sps, inc):
    s = SymbolSync(sps=sps)
    blob = s.get_state()
    assert (field(blob, "sps"), field(blob, "inc_nominal")) == (max(sps, 1), inc)
    if sps <= 1:  # a still oscillator: nothing is ever emitted
        assert len(s.steps(rng_cf32(1000, 1))) == 0 and s.rate == 1.0


@pytest.mark.parametrize("order", ["linear", "parabolic", "cubic"])
@pytest.mark.parametrize("ted", ["gardner", "dttl"])
def test_alternating_runs(order, ted):
    s = SymbolSync(sps=4, order=order, ted=ted)
    y = s.steps(runs_of_32())
    assert len(y) == 127  # 128 symbols, the first only primes
    assert (y.real > 0).any() and (y.real < 0).any()
    assert round(s.rate, 1) == 4.0


def test_bad_selectors_and_memory_error_text():
    with pytest.raises(ValueError, match="^order must be one of \"linear\", \"parabolic\", \"cubic\", got 'quad'$"):
        SymbolSync(order="quad")
    with pytest.raises(ValueError, match="^ted must be one of \"gardner\", \"dttl\", got 'ml'$"):
        SymbolSync(ted="ml")
    # The order is checked first.
    with pytest.raises(ValueError, match="^order must"):
        SymbolSync(order="x", ted="y")


def test_dttl_all_positive_input_has_zero_error():
    s = SymbolSync(ted="dttl")
    x = (1.0 + np.abs(rng_cf32(400, 2))).astype(np.complex64)
    seen = set()
    for v in x:
        if len(s.steps(np.array([v]))):
            seen.add(s.timing_error)
    assert seen == {0.0}
    assert field(s.get_state(), "lf")[2] == 0.0  # the integrator never moved


def test_reset_configure_and_lock_configuration():
    s = SymbolSync(sps=4)
    s.steps(rng_cf32(3000, 3))
    assert s.rate != 4.0 and s.timing_error != 0.0
    rate = s.rate
    s.configure(bn=0.05, zeta=1.0)
    assert s.bn == 0.05 and s.rate == rate
    assert field(s.get_state(), "lf")[3:5] == (0.05, 1.0)
    s.bn = 0.02
    assert s.bn == 0.02 and field(s.get_state(), "zeta") == 1.0
    with pytest.raises(ValueError, match=r"^configure_lock failed \(rc=-4\)$"):
        s.configure_lock(0.35, 10.0, 0.9, 0.9)
    for bad in [(0.35, 10.0, 0.0, 0.9), (0.35, 10.0, 1e-3, 1.0), (0.35, 10.0, float("nan"), 0.9)]:
        with pytest.raises(ValueError, match=r"^configure_lock failed \(rc=-4\)$"):
            s.configure_lock(*bad)
    s.reset()
    assert (s.rate, s.timing_error, s.lock_stat, s.locked) == (4.0, 0.0, 0.0, False)
    assert s.bn == 0.02  # configuration kept
    fresh = SymbolSync(sps=4)
    fresh.configure(0.02, 1.0)
    assert s.get_state() == fresh.get_state()


def test_configure_lock_sizes_the_block_and_keeps_the_flag():
    s = SymbolSync(sps=4)
    x, _ = matched_qpsk(600, 4, 0.35, None, seed=5)
    s.steps(x)
    assert s.locked
    s.configure_lock(0.35, 10.0, 1e-3, 0.9)
    assert s.locked
    blob = s.get_state()
    assert field(blob, "avgs") == 133 and field(blob, "blk_n") == 0 and field(blob, "ld")[0] == pytest.approx(0.311, abs=5e-4)
    # A different operating point: per-look mean (1 - exp(-0.275 * 10^(6/10))) * (0.6 * 0.5 + 0.26).
    s.configure_lock(0.5, 6.0, 1e-2, 0.95)
    m = (1 - math.exp(-0.275 * 10 ** 0.6)) * (0.6 * 0.5 + 0.26)
    qfa, qd = 2.3263478740408408, -1.6448536269514722
    blob = s.get_state()
    assert field(blob, "avgs") == math.ceil(1.343 * ((qfa - qd) / m) ** 2)
    assert field(blob, "ld")[:4] == pytest.approx((qfa * m / (qfa - qd),) * 2 + (1, 8), rel=1e-6)
    assert s.locked
    f = SymbolSync()
    f.configure_lock_raw(64, 0.3, 0.3, 1, 8)
    assert not f.locked and f.lock_stat == 0.0
    f.configure_lock_raw(0, 0.2, 0.1, 0, 3)
    assert field(f.get_state(), "avgs") == 1 and field(f.get_state(), "ld")[2:4] == (1, 3)


class FixedRateModel:
    """The per-sample algorithm at a fixed increment (bn 0), written from its description:
    event detection on the 32-bit phase, float32 Farrow forms, detector, power EMA, rate EMA
    and lock blocks."""

    def __init__(self, order, ted, w, sps, rate, avgs):
        self.order, self.ted, self.w, self.sps, self.rate, self.avgs = order, ted, w, sps, rate, avgs

    def farrow(self, ym1, y0, y1, y2, mu):
        if self.order == "linear":
            g = y1 - y0
        elif self.order == "parabolic":
            v = ((ym1 - (y0 + y1)) + y2) * f32(0.5)
            g = (y1 - (v + y0)) + mu * v
        else:
            sixth = f32(1 / 6)
            b1 = ((f32(6) * y1 - f32(2) * ym1) - (f32(3) * y0 + y2)) * sixth
            b2 = ((ym1 - f32(2) * y0) + y1) * f32(0.5)
            b3 = (((f32(3) * y0 - ym1) + y2) - f32(3) * y1) * sixth
            g = b1 + mu * (mu * b3 + b2)
        return y0 + mu * g

    def run(self, x):
        w, n = self.w, len(x)
        ph = (np.arange(1, n + 1, dtype=np.uint64) * np.uint64(w)) % np.uint64(2 ** 32)
        old = np.concatenate([[np.uint64(0)], ph[:-1]])
        carry = ph < old
        mid = ~carry & (old < 2 ** 31) & (ph >= 2 ** 31)
        mu = np.where(carry, 1.0 - ph.astype(float) / w, 1.0 - (ph % np.uint64(2 ** 31)).astype(float) / w)
        mu = mu.astype(np.float32)
        ext = np.concatenate([np.zeros(4, np.complex64), x])
        j = np.arange(n)
        pts = [ext[j + 1 + i] for i in range(4)]
        yr = self.farrow(*[p.real.astype(np.float32) for p in pts], mu)
        yi = self.farrow(*[p.imag.astype(np.float32) for p in pts], mu)
        out, primed, prev, m = [], False, None, (f32(0), f32(0))
        pwr, integ, blk, nblk, self.lock_stat, self.e = 1.0, 0.0, 0.0, 0, 0.0, 0.0
        for k in np.nonzero(carry | mid)[0]:
            y = (yr[k], yi[k])
            if mid[k]:
                m = y
                continue
            if not primed:
                primed, prev = True, y
                continue
            p = float(y[0] * y[0] + y[1] * y[1])
            pwr = pwr + (p - pwr) * 0.01
            if self.ted == "gardner":
                raw = (y[0] - prev[0]) * m[0] + (y[1] - prev[1]) * m[1]
            else:
                s = [f32(-1.0) if v < 0 else f32(1.0) for v in (*y, *prev)]
                raw = (s[0] - s[2]) * m[0] + (s[1] - s[3]) * m[1]
            assert isinstance(raw, np.float32)
            self.e = float(raw) / (pwr + 1e-6)
            ctl = integ + self.e * 0.0 + 1.0
            r = min(max(self.sps / ctl, 0.5 * self.sps), 1.5 * self.sps)
            self.rate += (r - self.rate) * 0.02
            m2 = float(m[0] * m[0] + m[1] * m[1])
            blk += 2 * (p - m2) / (p + 1e-12 + m2)
            nblk += 1
            if nblk >= self.avgs:
                self.lock_stat, blk, nblk = blk / self.avgs, 0.0, 0
            prev = y
            out.append(complex(*y))
        return np.array(out, np.complex64)


@pytest.mark.parametrize("order", ["linear", "parabolic", "cubic"])
@pytest.mark.parametrize("ted", ["gardner", "dttl"])
@pytest.mark.parametrize("period", [4.37, 6.81])
def test_fixed_rate_matches_independent_farrow(order, ted, period):
    w = int(2 ** 32 / period)
    s = SymbolSync(sps=4, bn=0.0, order=order, ted=ted)
    s.configure_lock_raw(16, 0.3, 0.3, 1, 8)
    s.set_state(with_fields(s.get_state(), inc=w, inc_nominal=w, rate=3.0))
    x = rc_stream(500, period, 0.35, seed=11) + rng_cf32(int(500 * period), 12, 0.05)
    x = x.astype(np.complex64)
    model = FixedRateModel(order, ted, w, 4, 3.0, 16)
    ref = model.run(x)
    y = split_feed(s.steps, x, [97, 3, 250])
    assert len(y) == len(ref) > 400
    np.testing.assert_array_equal(y, ref)
    assert s.timing_error == model.e and s.lock_stat == model.lock_stat
    assert s.rate == pytest.approx(model.rate, rel=1e-14)


@pytest.mark.parametrize("period", [1.3, 1.7, 2.0, 2.9])
@pytest.mark.parametrize("order", ["linear", "cubic"])
def test_short_periods_match_independent_farrow(order, period):
    # Below two samples a symbol the half-way crossing and the wrap fall on one sample (a
    # wrap only) and a wrap can leave the phase past half a turn: the block path and the
    # sample-by-sample path both have to follow the model there.
    w = int(2 ** 32 / period)
    x = (rc_stream(300, period, 0.35, seed=13) + rng_cf32(int(300 * period), 14, 0.05)).astype(np.complex64)
    ref = FixedRateModel(order, "gardner", w, 4, 3.0, 16).run(x)
    assert len(ref) > 250
    for sizes in ([len(x)], [1], [3, 5]):
        s = SymbolSync(sps=4, bn=0.0, order=order, ted="gardner")
        s.configure_lock_raw(16, 0.3, 0.3, 1, 8)
        s.set_state(with_fields(s.get_state(), inc=w, inc_nominal=w, rate=3.0))
        np.testing.assert_array_equal(split_feed(s.steps, x, sizes), ref)


@pytest.mark.parametrize("sps", [2, 3, 5])
def test_closed_loop_block_and_sample_paths_agree(sps):
    # The loop moving the increment on every symbol: one block and single samples give the
    # same symbols and the same state.
    x, _ = matched_qpsk(600, sps, 0.5, 12, seed=31)
    x = x.astype(np.complex64)
    a = SymbolSync(sps=sps, bn=0.05)
    ref = a.steps(x)
    b = SymbolSync(sps=sps, bn=0.05)
    np.testing.assert_array_equal(split_feed(b.steps, x, [1]), ref)
    assert len(ref) > 500 and b.get_state() == a.get_state()


def test_increment_conversion_wraps_and_saturates():
    s = SymbolSync(sps=4, bn=0.0)
    # ctl = integ + 1: the low 32 bits of the truncated product, negative values wrapping.
    for integ, inc in [(0.25, 5 * 2 ** 28), (3.5, (9 * 2 ** 29) % 2 ** 32), (-1.5, 2 ** 32 - 2 ** 29),
                       (1e300, 0xFFFFFFFF), (-1e300, 0), (float("nan"), 0)]:
        b = with_fields(s.get_state(), lf=(0.0, 0.0, integ, 0.0, 0.707, 1.0), primed=1)
        s.set_state(b)
        s.steps(np.ones(8, np.complex64))
        assert field(s.get_state(), "inc") == inc, integ
        s.reset()


@pytest.mark.parametrize("order, ted", [("cubic", "gardner"), ("linear", "dttl"), ("parabolic", "gardner")])
def test_block_split_and_snapshots(order, ted):
    x, _ = matched_qpsk(700, 4, 0.5, 12, seed=21)
    x = np.concatenate([x, rc_stream(300, 4.5, 0.5, 22)]).astype(np.complex64)
    ref_obj = SymbolSync(sps=4, bn=0.03, order=order, ted=ted)
    ref = ref_obj.steps(x)
    for sizes in ([1], [2, 3], [5, 1, 7], [4096]):
        s = SymbolSync(sps=4, bn=0.03, order=order, ted=ted)
        np.testing.assert_array_equal(split_feed(s.steps, x, sizes), ref)
        assert s.get_state() == ref_obj.get_state()
    # Snapshots taken anywhere (mid-symbol included) continue bit for bit.
    for cut in (1, 2, 3, 1001, 1002, 2503):
        a = SymbolSync(sps=4, bn=0.03, order=order, ted=ted)
        head = a.steps(x[:cut])
        b = SymbolSync(sps=4, bn=0.03, order=order, ted=ted)
        b.set_state(a.get_state())
        np.testing.assert_array_equal(np.concatenate([head, b.steps(x[cut:])]), ref)


@pytest.mark.parametrize("name, value", [("order", 3), ("ted", 2), ("sps", 0), ("order", 0xFFFFFFFF)])
def test_restore_refuses_what_it_cannot_run(name, value):
    s = SymbolSync()
    s.steps(rng_cf32(99, 4))
    before = s.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        s.set_state(with_fields(before, **{name: value}))
    assert s.get_state() == before
    # The other selector values are accepted, and the restored object runs them.
    s.set_state(with_fields(before, order=0, ted=1))
    assert len(s.steps(rng_cf32(100, 5))) > 0


def test_nan_and_extreme_input_do_not_crash():
    s = SymbolSync()
    x = rng_cf32(2000, 6)
    x[100:110] = np.nan
    x[500] = np.inf
    x[900] = 3e38
    y = s.steps(x)
    assert 0 < len(y) <= 2000
    s.steps(rng_cf32(2000, 7))  # still runs, whatever its state


def test_telemetry_per_symbol():
    tlm = Telemetry(4096)
    s = SymbolSync(sps=4, bn=0.02)
    s.configure_lock_raw(10, 0.3, 0.3, 1, 8)
    s.set_telemetry(tlm, "sync")
    assert tlm.probe_names == ["sync.e", "sync.freq", "sync.rate", "sync.lock", "sync.locked"]
    x = rc_stream(200, 4.03, 0.35, 31)
    y = s.steps(x)
    rec = tlm.read()
    assert len(rec) == 5 * len(y)
    vals = rec["value"].reshape(-1, 5)
    assert list(rec["probe"][:5]) == [tlm.probe_id(n) for n in tlm.probe_names]
    blob = s.get_state()
    last = vals[-1]
    assert last[0] == np.float32(s.timing_error) and last[2] == np.float32(s.rate)
    assert last[1] == np.float32(field(blob, "inc") / field(blob, "inc_nominal") - 1)
    assert last[3] == np.float32(s.lock_stat) and last[4] == float(s.locked)
    # The lock value is held between block decisions.
    assert len(np.unique(vals[:9, 3])) == 1 and vals[9, 3] != vals[8, 3]
    # The attachment survives a restore; detaching stops publication.
    s.set_state(blob)
    s.steps(x[:40])
    assert len(tlm.read()) > 0
    s.set_telemetry(None, "sync")
    s.steps(x)
    assert len(tlm.read()) == 0


def test_out_and_threads():
    s = SymbolSync()
    x = rng_cf32(64, 8)
    check_out_bounded(lambda v, out=None: (s.reset(), s.steps(v, out=out))[1], x, np.complex64, 64)
    xs = [matched_qpsk(3000, 4, 0.35, 10, seed=40 + k)[0] for k in range(4)]

    def run(x):
        o = SymbolSync(sps=4, bn=0.02)
        return np.concatenate([o.steps(x[i:i + 1001]) for i in range(0, len(x), 1001)]), o.get_state()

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


# --- statistics -------------------------------------------------------------------------

def gardner_terms(y, sps, off):
    """Gardner detector at a fixed timing (on-time samples at off + k sps, the mid sample sps/2
    before each), normalised by the mean on-time power."""
    t = np.arange(off + sps, len(y), sps)
    on, prev, mid = y[t], y[t - sps], y[t - sps // 2]
    e = (on.real - prev.real) * mid.real + (on.imag - prev.imag) * mid.imag
    return e / np.mean(np.abs(on) ** 2)


def test_timing_jitter_matches_theory():
    beta, esno, bn, sps, nsym = 0.5, 15.0, 0.005, 4, 12000
    # Detector slope from the noiseless raised-cosine pulse train, timing offsets of +-1/16
    # symbol (an oversampled stream taken at 16 samples per symbol).
    fine = rc_stream(4000, 16, beta, seed=50).astype(complex)
    ramp = []
    for d in (-1, 1):
        e = []
        for k in range(10, 3990):
            t = 16 * k + d
            on, prev, mid = fine[t], fine[t - 16], fine[t - 8]
            e.append((on.real - prev.real) * mid.real + (on.imag - prev.imag) * mid.imag)
        ramp.append(np.mean(e) / np.mean(np.abs(fine[16 * 10:16 * 3990:16]) ** 2))
    k_slope = abs(ramp[1] - ramp[0]) / (2 / 16)  # per symbol of timing offset
    # Zero-frequency noise density of the detector output at the right timing: the variance
    # of block sums over the block length.
    y, _ = matched_qpsk(60000, sps, beta, esno, seed=51, lead=2)
    e = gardner_terms(y.astype(complex), sps, 2)
    blocks = e[: len(e) // 100 * 100].reshape(-1, 100).sum(axis=1)
    s0 = np.var(blocks) / 100
    kp, ki = loop_gains(bn, 0.707)
    b_l = noise_bandwidth(k_slope * kp, k_slope * ki)
    theory = 2 * b_l * s0 / k_slope ** 2  # symbols^2

    x, _ = matched_qpsk(nsym, sps, beta, esno, seed=52, lead=2)
    s = SymbolSync(sps=sps, bn=bn)
    count, tau = 0, []
    for i in range(0, len(x), sps):
        count += len(s.steps(x[i:i + sps]))
        phase = field(s.get_state(), "phase")
        # Oscillator timing at the block end, in symbols, against the true symbol grid.
        tau.append((i + sps) / sps - (count + phase / 2 ** 32))
    tau = np.array(tau[2000:])
    measured = np.var(tau - tau.mean())
    assert theory / 2 < measured < 2 * theory, (measured, theory)


@pytest.mark.parametrize("period", [4.02, 3.98])
def test_follows_a_clock_offset(period):
    s = SymbolSync(sps=4, bn=0.01)
    tlm = Telemetry(1 << 15)
    s.set_telemetry(tlm, "sync", 1)
    x = rc_stream(8000, period, 0.5, seed=60)
    s.steps(x)
    rec = tlm.read()
    rate = rec["value"][rec["probe"] == tlm.probe_id("sync.rate")]
    assert np.mean(rate[-3000:]) == pytest.approx(period, abs=2e-3)
    assert round(s.rate, 2) == period


def test_lock_on_first_block_when_clean():
    x, _ = matched_qpsk(400, 4, 0.35, None, seed=70)
    s = SymbolSync(sps=4)
    count, i = 0, 0
    while count < 133:  # the priming symbol and 133 looks: one full block
        assert not s.locked and s.lock_stat == 0.0
        count += len(s.steps(x[i:i + 1]))
        i += 1
    assert s.locked and s.lock_stat > 0.311
    s.steps(x[i:])
    assert s.locked


def test_lock_within_three_blocks_at_10db_and_held():
    x, _ = matched_qpsk(133 * 40 + 1, 4, 0.35, 10.0, seed=71)
    s = SymbolSync(sps=4)
    flags = []
    for b in range(40):
        s.steps(x[4 * 133 * b:4 * 133 * (b + 1)])
        flags.append(s.locked)
    first = flags.index(True)
    assert first <= 3 and all(flags[first:])


def test_white_noise_block_exceedance_matches_pfa():
    pfa = 0.05
    s = SymbolSync(sps=4)
    s.configure_lock(0.35, 10.0, pfa, 0.9)
    avgs = field(s.get_state(), "avgs")
    eta = field(s.get_state(), "ld")[0]
    tlm = Telemetry(1 << 20)
    s.set_telemetry(tlm, "sync")
    nblocks = 2500
    s.steps(rng_cf32(6 * avgs * nblocks, 72))
    rec = tlm.read()
    lock = rec["value"][rec["probe"] == tlm.probe_id("sync.lock")]
    means = lock[avgs - 1::avgs][:nblocks].astype(float)
    assert len(means) == nblocks
    rate = np.mean(means > eta)
    assert 0.6 * pfa <= rate <= 1.5 * pfa, rate
