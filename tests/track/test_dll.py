import math
import struct
import threading

import numpy as np
import pytest

from helpers import check_out_bounded, rng_cf32, split_feed
from sarnic import sig
from sarnic.telemetry import Telemetry
from sarnic.track import Dll

F32 = np.float32


def mseq(n):
    """m-sequence of 2^n - 1 chips (0/1) from the PN generator."""
    return sig.PN(poly=sig.mls_poly(n), seed=1, length=n).generate(2 ** n - 1)


def spread(code, sps, n, chip0=0.0, rate=1.0, amp=1.0, sigma=0.0, sym=None, seed=0):
    """Rectangular chips sampled at sample centres: chip phase chip0 + (k + 0.5) * rate / sps.
    sym = (samples per symbol, symbol offset) multiplies by random +-1 data."""
    r = np.random.default_rng(seed)
    L = len(code)
    t = chip0 + (np.arange(n) + 0.5) * rate / sps
    s = amp * (1.0 - 2.0 * (np.asarray(code)[np.floor(t).astype(np.int64) % L] & 1))
    if sym is not None:
        per, off = sym
        k = np.floor((np.arange(n) + 0.5 + off) / per).astype(np.int64)
        s = s * r.choice([-1.0, 1.0], k[-1] + 1)[k]
    x = s.astype(np.complex128)
    if sigma:
        x = x + sigma * (r.standard_normal(n) + 1j * r.standard_normal(n))
    return x.astype(np.complex64)


def word(f):
    w = (f - math.floor(f)) * 2.0 ** 32
    return 0 if not w > 0 else 0xFFFFFFFF if w >= 2.0 ** 32 else int(w)


def replica(code, q):
    """The replica formula written out in NumPy (double precision, then single)."""
    L = len(code)
    chips = np.append(1.0 - 2.0 * (np.asarray(code) & 1), 1.0 - 2.0 * (code[0] & 1))
    t = np.fmod(2.0 * q - 0.5, 2.0 * L)
    t = np.where(t < 0, t + 2.0 * L, t)
    k = np.floor(t).astype(np.int64)
    a, b = chips[k >> 1], chips[(k + 1) >> 1]
    return ((b - a) * (t - k) + a).astype(F32)


class PromptModel:
    """Single-epoch framing and prompt correlation with the loop frozen (bn 0): the code
    oscillator, the mid-sample replica, single-precision sequential sums, epoch closes on
    the carry or a forced close, skipped wraps, and the rate aid taken at each close."""

    def __init__(self, code, sps, init_chip=0.0):
        self.code, self.L, self.sps = code, len(code), sps
        self.inv = 1.0 / (sps * self.L)
        self.phase, self.inc = word(init_chip / self.L), word(self.inv)
        self.code_phase = init_chip
        self.acc_re = self.acc_im = F32(0)
        self.force_close = self.skip_wrap = False
        self.aid = 0.0

    def set_code_phase(self, x):
        L = self.L
        x = math.fmod(x, L)
        x += L if x < 0 else 0
        q = self.code_phase
        m = math.fmod(0.5 * L - q + x, L)
        m += L if m < 0 else 0
        m = m - 0.5 * L + q
        if m >= L:
            if self.skip_wrap:
                self.skip_wrap = False
            else:
                self.force_close = True
        elif m < 0:
            if self.force_close:
                self.force_close = False
            else:
                self.skip_wrap = True
        self.phase, self.code_phase = word(x / L), x

    def run(self, x):
        out, i = [], 0
        while i < len(x):
            n_wrap = -(-(2 ** 32 - self.phase) // self.inc) if self.inc else 1 << 62
            need = 1 if self.force_close else n_wrap
            m = min(need, len(x) - i)
            u = (self.phase + self.inc // 2 + np.arange(m, dtype=np.uint64) * np.uint64(self.inc)) % 2 ** 32
            r = replica(self.code, u.astype(np.float64) * self.L * 2.0 ** -32)
            xs = x[i:i + m]
            self.acc_re = np.cumsum(np.r_[self.acc_re, xs.real * r], dtype=F32)[-1]
            self.acc_im = np.cumsum(np.r_[self.acc_im, xs.imag * r], dtype=F32)[-1]
            self.phase = (self.phase + m * self.inc) % 2 ** 32
            self.code_phase = self.phase * self.L * 2.0 ** -32
            i += m
            if m < need:
                break
            wrapped = m == n_wrap
            if self.skip_wrap and wrapped:
                self.skip_wrap = False
            elif wrapped or self.force_close:
                self.force_close = False
                g = F32(self.inv)
                out.append(complex(self.acc_re * g, self.acc_im * g))
                self.inc = word((self.aid + 1.0) * self.inv)
            else:
                continue
            self.acc_re = self.acc_im = F32(0)
        return np.array(out, np.complex64)


# Payload offsets of the "DLL " blob (after the 16-byte header).
FIELDS = {"lf": (0, "6d"), "phase": (48, "I"), "inc": (52, "I"), "inc_nominal": (56, "d"), "L": (80, "Q"),
          "sps": (88, "Q"), "derived": (96, "4d"), "loop_scale": (128, "d"), "spacing": (136, "d"),
          "code_phase": (144, "d"), "code_rate": (152, "d"), "rate_aid": (160, "d"), "scalings": (224, "4d"),
          "err": (256, "dQ"), "params": (272, "3d"), "accs": (296, "6f"), "last_error": (320, "d"),
          "segments": (328, "Q"), "cpp": (336, "d"), "spp": (344, "d"), "part_index": (352, "Q"),
          "flags": (360, "2I"), "lookback": (424, "I"), "acc_noise": (428, "2f"), "noise_offset": (440, "d"),
          "noise_guard": (448, "d"), "rng": (456, "I"), "lockstat": (464, "3d2QdQ"), "ld": (520, "2d4I"),
          "period": (552, "d"), "sym": (560, "6Q"), "hyp_coef": (608, "d")}


def field(blob, name):
    off, fmt = FIELDS[name]
    v = struct.unpack_from("<" + fmt, blob, 16 + off)
    return v[0] if len(v) == 1 else v


def patched(blob, name, *vals):
    off, fmt = FIELDS[name]
    b = bytearray(blob)
    struct.pack_into("<" + fmt, b, 16 + off, *vals)
    return bytes(b)


ETA = 8.5675  # det_threshold_noncoherent(1e-3, 20)


# ---------------------------------------------------------------------------------------
# Construction, attributes, blob layout


def test_defaults_and_blob_layout():
    code = mseq(5)
    d = Dll(code)
    assert (d.bn, d.code_phase, d.code_rate, d.last_error, d.segments) == (0.01, 0.0, 1.0, 0.0, 1)
    assert (d.locked, d.lock_stat, d.noise_est, d.symbol_window, d.steps_max_out()) == (False, 0.0, 0.0, 0, 0)
    assert math.isnan(d.take_error_mean())
    blob = d.get_state()
    assert len(blob) == d.state_bytes() == 704
    assert struct.unpack_from("<4sHBxI", blob) == (b"DLL ", 13, 1, 704)
    assert (field(blob, "L"), field(blob, "sps"), field(blob, "segments")) == (31, 2, 1)
    assert field(blob, "inc") == word(1 / 62) and field(blob, "inc_nominal") == 1 / 62
    assert field(blob, "derived") == (0.5, 1 / 62, 1 / 62 ** 2, 1 / (62 * 31))
    assert field(blob, "scalings") == (1 / 62, 1 / (62 * 31), 1.0, 0.0)
    assert (field(blob, "loop_scale"), field(blob, "spacing"), field(blob, "noise_guard")) == (1.0, 0.5, 2.5)
    assert field(blob, "params") == (0.0, 0.01, 0.707)
    assert field(blob, "lf")[3:] == (0.01, 0.707, 1.0)
    noise_est, alpha, sum_p2, n_in_block, n_looks, stat, total = field(blob, "lockstat")
    assert (alpha, n_looks) == (1 / 1024, 20) and (noise_est, sum_p2, n_in_block, stat, total) == (0, 0, 0, 0, 0)
    up, down, n_up, n_down, count, locked = field(blob, "ld")
    assert up == down == pytest.approx(ETA, abs=1e-4) and (n_up, n_down, count, locked) == (2, 2, 0, 0)
    # The first noise offset: xorshift32 seeded with L ^ 0x2545F491, guard 3 chips.
    s = 31 ^ 0x2545F491
    s ^= (s << 13) & 0xFFFFFFFF
    s ^= s >> 17
    s ^= (s << 5) & 0xFFFFFFFF
    assert field(blob, "rng") == s and field(blob, "noise_offset") == 3 + s % (31 - 6)
    # Every reserved and pointer region is zero.
    for lo, hi in ((64, 80), (168, 224), (368, 424), (432, 440), (460, 464), (616, 688)):
        assert blob[16 + lo:16 + hi] == bytes(hi - lo), (lo, hi)
    assert "Loop gains" in Dll.__doc__ and "L 135 at bn 0.01" in Dll.__doc__


@pytest.mark.parametrize("segments, period, size", [(1, None, 704), (4, None, 704 + 48 * 4),
                                                    (4, 7.24, 704 + 48 * 4 + 32 * 32 + 8 * 8),
                                                    (8, 20.0, 704 + 48 * 8 + 32 * 128 + 8 * 20)])
def test_state_size_per_mode(segments, period, size):
    d = Dll(mseq(5), segments=segments)
    if period:
        d.set_symbol_period(period)
    assert d.state_bytes() == len(d.get_state()) == size
    assert field(d.get_state(), "segments") == segments


def test_symbol_period_geometry_and_errors():
    d = Dll(mseq(5), segments=4)
    d.set_symbol_period(7.24)
    b = d.get_state()
    assert d.symbol_window == 6 and field(b, "sym")[:3] == (6, 8, 32) and field(b, "hyp_coef") == 0.03125
    assert field(b, "period") == 7.24 and field(b, "loop_scale") == 4 / 7.24 and field(b, "lf")[5] == 7.24 / 4
    d.set_symbol_period(0.0)
    assert d.symbol_window == 0 and d.state_bytes() == 704 + 192 and field(d.get_state(), "lf")[5] == 1.0
    d.set_symbol_period(-1.0)  # already off: fine
    for bad in (1.5, 1.99, math.nan, math.inf):
        with pytest.raises(ValueError, match=r"^set_symbol_period failed \(rc=-4\)$"):
            d.set_symbol_period(bad)
    one = Dll(mseq(5))
    for x in (1.5, 3.0):
        with pytest.raises(ValueError, match=r"^set_symbol_period failed \(rc=-4\)$"):
            one.set_symbol_period(x)
    # More hypotheses than the rings may hold: refused as out of memory, the mode left off.
    d.set_symbol_period(7.24)
    with pytest.raises(ValueError, match=r"^set_symbol_period failed \(rc=-1\)$"):
        d.set_symbol_period(1e12)
    assert d.symbol_window == 0 and d.state_bytes() == 704 + 192
    d.steps(spread(mseq(5), 2, 500))


def test_constructor_errors_and_hostile_arguments():
    for kw in ({"code": []}, {"code": [1, 0, 1], "segments": 0}, {"code": [1, 0, 1], "segments": 2 ** 62}):
        with pytest.raises(MemoryError, match=r"^dll_create returned NULL$"):
            Dll(**kw)
    with pytest.raises(TypeError):
        Dll()
    assert Dll([1, 0, 1], sps=0).get_state()[16 + 88:16 + 96] == struct.pack("<Q", 1)
    x = rng_cf32(3000, 5)
    for kw in ({"spacing": math.nan}, {"spacing": math.inf}, {"spacing": -math.inf}, {"spacing": 1e300},
               {"spacing": -3.5}, {"init_chip": math.nan}, {"init_chip": math.inf}, {"init_chip": -1e300},
               {"code": [1], "segments": 3}, {"code": [0], "sps": 1}, {"bn": -1.0}, {"zeta": 0.0}):
        kw = {"code": mseq(3), **kw}
        d = Dll(**kw)
        y = d.steps(x)
        assert len(y) <= len(x) + 2 * d.segments
        d.set_code_phase(math.nan)
        d.set_code_phase(-math.inf)
        d.steps(x[:100])
        d.get_state()
    # A one-chip code: an epoch every sps samples (at one sample per chip the frequency word
    # of a whole period per sample is 0, so the oscillator stands still).
    assert len(Dll([0], sps=2, bn=0.0).steps(np.ones(50, np.complex64))) == 25
    assert len(Dll([0], sps=1, bn=0.0).steps(np.ones(50, np.complex64))) == 0


def test_method_errors_and_simple_controls():
    d = Dll(mseq(6), sps=4)
    with pytest.raises(ValueError, match=r"^configure_lock failed \(rc=-4\)$"):
        d.configure_lock(2.0, 20)
    with pytest.raises(ValueError, match=r"^configure_lock failed \(rc=-4\)$"):
        d.configure_lock(0.0, 20)
    for a, b in ((0, 2), (2, 0)):
        with pytest.raises(ValueError, match=r"^set_lock_verify failed \(rc=-4\)$"):
            d.set_lock_verify(a, b)
    d.set_code_phase(5.25)
    assert d.code_phase == 5.25
    d.set_code_phase(63 + 1.5)
    assert d.code_phase == 1.5
    d.set_code_phase(-1.0)
    assert d.code_phase == 62.0
    d.bn = 0.02
    assert d.bn == 0.02 and field(d.get_state(), "lf")[3] == 0.02
    d.configure(0.03, 0.9)
    assert d.bn == 0.03 and field(d.get_state(), "params")[1:] == (0.03, 0.9)
    d.steps(spread(mseq(6), 4, 2000))
    assert not math.isnan(d.take_error_mean()) and math.isnan(d.take_error_mean())
    # Huge look counts clamp instead of wrapping negative.
    d.configure_lock(1e-3, 2 ** 40)
    assert field(d.get_state(), "lockstat")[4] == 2 ** 40
    fresh = lambda x, out=None: Dll(mseq(6), sps=4).steps(x, out=out)  # noqa: E731
    check_out_bounded(fresh, spread(mseq(6), 4, 600), np.complex64, 600)
    # With partials the capacity is the input length plus two epochs' worth.
    part = lambda x, out=None: Dll(mseq(6), sps=4, segments=5).steps(x, out=out)  # noqa: E731
    check_out_bounded(part, spread(mseq(6), 4, 600), np.complex64, 610)


# ---------------------------------------------------------------------------------------
# The replica and epoch framing against the NumPy model (loop frozen)


@pytest.mark.parametrize("sps", [3, 4])
def test_prompts_equal_numpy_correlation(sps):
    code = mseq(5)
    L = len(code)
    x = (spread(code, sps, 40 * sps * L, chip0=0.3) + rng_cf32(40 * sps * L, 2, 0.5)).astype(np.complex64)
    d, m = Dll(code, sps=sps, init_chip=0.3, bn=0.0), PromptModel(code, sps, 0.3)
    cut = [7 * sps * L + 5, 15 * sps * L + 11, 21 * sps * L + 3, 30 * sps * L + 17, len(x)]
    got, ref = [], []
    # Forward across the wrap (an extra close), backward across it (a skipped wrap), a
    # rate aid (from the next close), and a jump that stays inside the epoch.
    actions = [lambda o: o.set_code_phase(L - 0.4), lambda o: o.set_code_phase(0.7),
               lambda o: o.set_code_phase(L - 0.2), lambda o: o.set_code_phase(3.0)]
    prev = 0
    for k, c in enumerate(cut):
        got.append(d.steps(x[prev:c]))
        ref.append(m.run(x[prev:c]))
        if k == 0:
            actions[0](d), actions[0](m)
        elif k == 1:
            actions[0](d), actions[0](m)  # sits just before the wrap ...
            d.steps(x[c:c + 1]), m.run(x[c:c + 1])
            actions[1](d), actions[1](m)  # ... and jumps back over it before closing
        elif k == 2:
            d.set_rate_aid(3e-3)
            m.aid = 3e-3
            actions[3](d), actions[3](m)
        elif k == 3:
            actions[2](d), actions[2](m)
        prev = c + (1 if k == 1 else 0)
    got, ref = np.concatenate(got), np.concatenate(ref)
    assert len(got) == len(ref) > 35
    np.testing.assert_array_equal(got, ref)
    assert field(d.get_state(), "inc") == word((1 + 3e-3) / (sps * L))


def test_forced_close_and_skipped_wrap_framing():
    code = mseq(5)
    x = spread(code, 2, 62 * 10)
    d = Dll(code, bn=0.0, init_chip=0.01)
    assert len(d.steps(x[:64])) == 1 and 1.0 < d.code_phase < 1.1
    d.set_code_phase(30.5)  # backwards over the wrap: the next wrap closes nothing
    assert field(d.get_state(), "flags") == (0, 1)
    d.set_code_phase(1.0)  # and forward again: the flags cancel
    assert field(d.get_state(), "flags") == (0, 0)
    for c in (16.0, 30.0):  # forward, short of the wrap
        d.set_code_phase(c)
        assert field(d.get_state(), "flags") == (0, 0)
    d.set_code_phase(0.5)  # forward across the wrap: the epoch closes on the next sample
    assert field(d.get_state(), "flags") == (1, 0)
    assert len(d.steps(x[64:65])) == 1
    assert field(d.get_state(), "flags") == (0, 0)
    d.set_code_phase(30.5)
    assert len(d.steps(x[65:65 + 62])) == 0  # the skipped wrap
    assert len(d.steps(x[127:127 + 62])) == 1


# ---------------------------------------------------------------------------------------
# Tracking


def test_sixty_repeats_settle_at_one():
    code = mseq(5)
    # Sixty code periods plus one sample: the truncated frequency word puts the first carry
    # one sample past the first period, so the sixtieth closes on sample 3721.
    x = spread(code, 2, 60 * 62 + 1)
    d = Dll(code, sps=2)
    y = d.steps(x)
    assert len(y) == 60
    # Once settled the prompt framing jitters by one sample (62 +- 1 of 62).
    np.testing.assert_allclose(y[5:].real, 1.0, atol=0.02)
    assert abs(np.mean(y[5:].real) - 1.0) < 2e-3 and np.all(y.imag == 0)
    assert round(d.code_rate, 3) == 1.0
    assert len(Dll(code, sps=2).steps(x[:-1])) == 59


@pytest.mark.parametrize("aid, rate", [(0.0, 1.0005), (5e-4, 1.0)])
def test_code_doppler_and_rate_aid(aid, rate):
    code = mseq(6)
    x = spread(code, 4, 400 * 252, chip0=0.2, rate=1.0005)
    d = Dll(code, sps=4, init_chip=0.2)
    d.set_rate_aid(aid)
    y = d.steps(x)
    assert len(y) >= 399
    assert d.code_rate == pytest.approx(rate, abs=5e-5) and round(d.code_rate, 4) == rate
    # The replica stays on the code (the half-chip ramps against rectangular chips at 4
    # samples per chip give about 0.87), the lock declared.
    assert np.all(np.abs(y[-100:]) > 0.8) and d.locked


def loop_gains(bn, zeta):
    theta = bn * 8 * zeta / (4 * zeta ** 2 + 1)
    den = 4 * zeta * theta + 4 + theta ** 2
    return 8 * zeta * theta / den, 4 * theta ** 2 / den


def loop_bl(bn, zeta, kp_scale, ki_scale):
    """Noise bandwidth (per epoch, BL*T) of the loop with the gains actually applied: each
    epoch the replica moves kp_scale*kp*d + ki_scale*integ chips over the following epoch
    (integ += ki*d; single-epoch: 1 and L, partials: 1/sps and 1/sps), and the error measured
    on an epoch is its mean, half of that epoch's movement in. -1 when the loop is unstable."""
    kp, ki = loop_gains(bn, zeta)
    n = 12000
    e_end, integ, corr = 0.0, 0.0, 0.0
    h = np.zeros(n)
    for k in range(n):
        meas = e_end - corr / 2 + (1.0 if k == 0 else 0.0)  # a unit noise impulse at epoch 0
        integ += ki * meas
        e_end -= corr
        h[k] = -(e_end - corr / 2) if k else 0.0
        corr = kp_scale * kp * meas + ki_scale * integ
    # h is the phase response to one discriminator impulse; its sum is 1 for a loop that
    # settles, and BL*T = sum(h^2) / (2 * sum(h)^2).
    if not (np.all(np.isfinite(h)) and np.abs(h[-2000:]).max() < 1e-6):
        return -1.0
    assert abs(h.sum() - 1) < 1e-3
    return (h ** 2).sum() / 2


def single_epoch_bl(bn, zeta, L):
    return loop_bl(bn, zeta, 1.0, L)


@pytest.mark.parametrize("L, bn, stable", [(63, 0.01, True), (127, 0.01, True), (255, 0.004, True),
                                           (255, 0.01, False), (1023, 0.01, False), (63, 0.04, False)])
def test_stability_limit_single_epoch(L, bn, stable):
    code = mseq(int(L).bit_length())
    x = spread(code, 2, 1000 * 2 * L, chip0=0.1)
    d = Dll(code, sps=2, init_chip=0.1, bn=bn)
    y = np.abs(d.steps(x)[-300:])
    if stable:
        assert np.mean(y) > 0.8 and d.locked
    else:
        assert np.mean(y) < 0.3 and not d.locked
    # The linearised loop agrees: its impulse response dies out only below L*bn ~ 1.35.
    assert (single_epoch_bl(bn, 0.707, L) > 0) == stable


def phase_errors(d, x, spe, chip0, n_ep):
    """Code-phase error (chips) after each epoch-long block, for a signal at nominal rate."""
    L = len(d.get_state()) and field(d.get_state(), "L")
    err = []
    for k in range(n_ep):
        d.steps(x[k * spe:(k + 1) * spe])
        err.append((d.code_phase - chip0 + L / 2) % L - L / 2)
    return np.array(err)


@pytest.mark.parametrize("n, bn, rho_db", [(5, 0.02, 10.0), (5, 0.02, 15.0), (6, 0.005, 10.0)])
def test_code_phase_jitter_single_epoch(n, bn, rho_db):
    code, sps = mseq(n), 2
    L = len(code)
    rho = 10 ** (rho_db / 10)
    # Per-epoch Es/N0 rho: complex noise variance sps*L/rho per sample at unit amplitude.
    n_ep = 3000
    x = spread(code, sps, n_ep * sps * L, chip0=0.25, sigma=math.sqrt(sps * L / rho / 2), seed=3)
    err = phase_errors(Dll(code, sps=sps, init_chip=0.25, bn=bn), x, sps * L, 0.25, n_ep)[300:]
    # The sampled discriminator has a dead zone a sample wide, so the loop rests anywhere in
    # it: the jitter is the spread about the mean.
    assert np.max(np.abs(err)) < 1.0
    var = np.var(err)
    theory = single_epoch_bl(bn, 0.707, L) / (2 * rho) * (1 + 2 / rho)
    assert theory / 2 < var < 2 * theory, (var, theory)


@pytest.mark.parametrize("data", [False, True])
def test_code_phase_jitter_partial_mode(data):
    code, sps, S, bn, rho = mseq(6), 2, 4, 0.05, 10.0
    L = len(code)
    n_ep = 2500
    # Asynchronous data: symbols of 9.3 partials, so most epochs hold a transition.
    x = spread(code, sps, n_ep * sps * L, chip0=0.25, sigma=math.sqrt(sps * L / rho / 2), seed=4,
               sym=(9.3 * sps * L / S, 37.0) if data else None)
    err = phase_errors(Dll(code, sps=sps, segments=S, init_chip=0.25, bn=bn), x, sps * L, 0.25, n_ep)[300:]
    assert np.max(np.abs(err)) < 1.0
    var = np.var(err)
    theory = loop_bl(bn, 0.707, 1 / sps, 1 / sps) / (2 * rho) * (1 + 2 / rho)
    assert theory / 2 < var < 2 * theory, (var, theory)


# ---------------------------------------------------------------------------------------
# Lock detection


def epochs_to_lock(d, x, spe):
    for k in range(len(x) // spe):
        d.steps(x[k * spe:(k + 1) * spe])
        if d.locked:
            return field(d.get_state(), "lockstat")[6]
    return None


@pytest.mark.parametrize("configure, looks", [(None, 40), ((1e-2, 8), 24), ((1e-3, 5), 10)])
def test_lock_declared_at_verify_count(configure, looks):
    code = mseq(6)
    x = spread(code, 2, 80 * 126, chip0=0.3)
    d = Dll(code, sps=2, init_chip=0.3)
    if configure:
        d.configure_lock(*configure)
    assert epochs_to_lock(d, x, 126) == looks
    assert d.lock_stat > 20


def test_lock_raw_geometry_and_verify():
    code = mseq(6)
    x = spread(code, 2, 60 * 126, chip0=0.3)
    d = Dll(code, sps=2, init_chip=0.3)
    d.configure_lock_raw(3.0, 2.5, 8, 1 / 1024, 2, 2)
    assert epochs_to_lock(d, x, 126) == 16 and d.lock_stat > 3
    d.set_lock_verify(1, 1)
    assert not d.locked
    assert epochs_to_lock(d, x[:20 * 126], 126) == 24
    d.configure_lock(1e-3, 20)
    assert not d.locked and d.lock_stat == 0.0 and d.noise_est == 0.0


@pytest.mark.parametrize("n, declares", [(6, False), (7, True)])
def test_shortest_code_that_declares(n, declares):
    code = mseq(3) if n == 7 else np.array([0, 1, 1, 0, 1, 0], np.uint8)
    x = spread(code, 2, 200 * 2 * n, chip0=0.3)
    d = Dll(code, sps=2, init_chip=0.3)
    d.steps(x)
    assert d.locked == declares
    if not declares:
        assert field(d.get_state(), "noise_offset") == 0.0
        # The noise tap is the prompt: R^2 = 2 * 20 * |P|^2 / EMA(|P|^2), about 40.
        assert d.lock_stat == pytest.approx(math.sqrt(40), rel=0.1) and d.lock_stat < ETA


def lock_series(d, x, tlm):
    d.set_telemetry(tlm, "code", 1)
    d.steps(x)
    rec = tlm.read()
    lock = rec["value"][rec["probe"] == tlm.probe_id("code.lock")]
    locked = rec["value"][rec["probe"] == tlm.probe_id("code.locked")]
    return lock.astype(np.float64), locked


def test_false_alarm_rate_on_noise():
    from scipy import stats
    code = mseq(3)
    n_blocks = 100_000
    x = rng_cf32(7 * (n_blocks + 102), 21)
    # One look per test and a verify count of 1: every block is one trial of R > eta.
    d = Dll(code, sps=1, bn=0.0)
    d.configure_lock(1e-2, 1)
    d.set_lock_verify(1, 1)
    eta = field(d.get_state(), "ld")[0]
    assert eta == pytest.approx(math.sqrt(-2 * math.log(1e-2)), rel=1e-9)
    lock, _ = lock_series(d, x, Telemetry(1 << 19))
    # The telemetry value is single precision: compare R against eta rounded the same way.
    hits = np.count_nonzero(lock[100:] > np.float32(eta))
    n = len(lock) - 100
    assert n >= n_blocks
    assert abs(hits - 1e-2 * n) < 4 * math.sqrt(n * 1e-2 * 0.99), hits
    # With configure_lock's own verify count (3 for pfa 1e-2) declarations are far rarer.
    d2 = Dll(code, sps=1, bn=0.0)
    d2.configure_lock(1e-2, 1)
    assert field(d2.get_state(), "ld")[2] == 3
    _, locked = lock_series(d2, x, Telemetry(1 << 19))
    declares = np.count_nonzero(np.diff(locked[100:]) > 0)
    assert declares / n < 1e-2 * 1e-3 * 2 and declares <= 1, declares
    assert stats.binom.sf(declares - 1, n, 1e-5) > 1e-3 if declares else True


# ---------------------------------------------------------------------------------------
# Partial mode and symbol-period looks


def test_partials_unit_magnitude_any_amplitude():
    code = mseq(5)
    ys = []
    for amp in (0.05, 1.0, 30.0):
        x = spread(code, 2, 30 * 62 + 1, amp=amp)
        ys.append(Dll(code, sps=2, segments=4).steps(x))
    y = ys[1]
    assert len(y) == 4 * 30
    # 15 or 16 samples in a partial of 15.5: magnitudes 15/15.5 or 16/15.5.
    np.testing.assert_allclose(np.abs(y[8:]), 1.0, atol=0.035)
    assert abs(np.mean(np.abs(y[8:])) - 1) < 0.01
    for other in (ys[0], ys[2]):
        np.testing.assert_allclose(other, y, rtol=1e-5, atol=1e-6)


def test_forced_close_emits_remaining_partials():
    code = mseq(5)
    x = spread(code, 2, 62 * 3, chip0=0.3)
    d = Dll(code, sps=2, segments=4, init_chip=0.3, bn=0.0)
    y = d.steps(x[:62 * 2 + 20])  # two epochs and part of the first partial
    assert len(y) == 8 and field(d.get_state(), "part_index") == 1
    for c in (20.0, 30.9, 1.0):  # forward in steps, the last across the wrap
        d.set_code_phase(c)
    assert field(d.get_state(), "flags") == (1, 0)
    z = d.steps(x[150:151])
    # Partial 0 closed before the jump, 1 was open, 2 and 3 are empty.
    assert len(z) == 4 and np.all(z[2:] == 0) and np.all(z[:2] != 0)
    assert field(d.get_state(), "part_index") == 0


def test_wrap_closes_every_open_partial():
    # A sample spanning more than one partial: 7 chips at one sample per chip, 16 partials.
    code = mseq(3)
    x = spread(code, 1, 7 * 60, chip0=0.05)
    d = Dll(code, sps=1, segments=16, init_chip=0.05)
    y = d.steps(x, out=np.empty(16 * 61, np.complex64))
    assert len(y) == 16 * 60 and np.count_nonzero(y) >= 7 * 60
    assert d.code_rate == pytest.approx(1.0, abs=1e-3)
    # Fed one sample at a time, every epoch closes on its wrap.
    d = Dll(code, sps=1, segments=16, init_chip=0.05)
    counts = [len(d.steps(x[k:k + 1])) for k in range(70)]
    assert counts[6::7] == [16] * 10 and sum(counts) == 160


def test_first_epoch_runs_the_aligned_window_only():
    code = mseq(5)
    d = Dll(code, sps=2, segments=4, init_chip=0.0)
    assert field(d.get_state(), "lookback") == 0
    d.steps(spread(code, 2, 70))
    assert field(d.get_state(), "lookback") == 1


def test_more_partials_than_samples_are_dropped():
    code = mseq(3)
    d = Dll(code, sps=1, segments=32, bn=0.0, init_chip=0.5)
    x = spread(code, 1, 70, chip0=0.5)
    y = d.steps(x)
    assert len(y) == 70 + 64  # capacity: the input length and two epochs' partials
    out = np.empty(400, np.complex64)
    assert len(Dll(code, sps=1, segments=32, bn=0.0, init_chip=0.5).steps(x, out=out)) == 32 * 10


def async_bpsk(code, sps, n, per, snr_part, segments, seed):
    """Spread BPSK, data symbols of `per` partials (not aligned to epochs), per-partial SNR."""
    L = len(code)
    spp = sps * L / segments
    sigma2 = spp / snr_part  # complex noise variance per sample for unit amplitude
    return spread(code, sps, n, chip0=0.0, sigma=math.sqrt(sigma2 / 2), sym=(per * spp, 37.0), seed=seed)


def test_symbol_period_looks_raise_the_lock_statistic():
    code, sps, S, per = mseq(5), 2, 4, 7.24
    x = async_bpsk(code, sps, 62 * 1200, per, 0.2, S, seed=8)
    plain = Dll(code, sps=sps, segments=S, bn=0.0)
    sym = Dll(code, sps=sps, segments=S, bn=0.0)
    sym.set_symbol_period(per)
    tp, ts = Telemetry(1 << 13), Telemetry(1 << 13)
    rp, lp = lock_series(plain, x, tp)
    rs, ls = lock_series(sym, x, ts)
    assert not plain.locked and np.count_nonzero(lp) == 0
    assert sym.locked
    sp, ss = np.mean(rp[200:]), np.mean(rs[200:])
    assert ss > 1.25 * sp and ss > ETA > sp, (sp, ss)


def test_symbol_period_keeps_the_rate_continuous():
    code = mseq(6)
    x = spread(code, 2, 300 * 126, chip0=0.2, rate=1.0004)
    d = Dll(code, sps=2, segments=4, init_chip=0.2)
    def tracked(o):  # the integral path's rate deviation: integ * loop_scale / (sps * L)
        b = o.get_state()
        return field(b, "lf")[2] * field(b, "loop_scale") / 126

    d.steps(x[:150 * 126])
    assert tracked(d) == pytest.approx(4e-4, abs=8e-5) and d.code_rate == pytest.approx(1.0004, abs=3e-4)
    before = tracked(d)
    d.set_symbol_period(10.0)
    assert tracked(d) == pytest.approx(before, rel=1e-12) and field(d.get_state(), "lf")[5] == 2.5
    d.steps(x[150 * 126:250 * 126])
    assert tracked(d) == pytest.approx(4e-4, abs=8e-5) and d.locked
    before = tracked(d)
    d.set_symbol_period(0.0)
    assert tracked(d) == pytest.approx(before, rel=1e-12) and field(d.get_state(), "lf")[5] == 1.0
    d.steps(x[250 * 126:])
    assert tracked(d) == pytest.approx(4e-4, abs=8e-5)


# ---------------------------------------------------------------------------------------
# Streaming, snapshots, threads, telemetry


def make_mode(mode):
    code = mseq(5)
    if mode == "single":
        return Dll(code, sps=3, init_chip=0.4, bn=0.05)
    if mode == "partial":
        return Dll(code, sps=2, segments=4, init_chip=0.4, bn=0.05)
    d = Dll(code, sps=2, segments=8, init_chip=0.4, bn=0.05)
    d.set_symbol_period(11.3)
    return d


MODES = ["single", "partial", "symbol"]


def mode_input(seed, n=4000):
    return (spread(mseq(5), 2, n, chip0=0.4, rate=1.0003, sym=(161.3, 5.0), seed=seed)
            + rng_cf32(n, seed + 50, 0.7)).astype(np.complex64)


@pytest.mark.parametrize("mode", MODES)
def test_block_split_invariance(mode):
    x = mode_input(1, 6000)
    ref = make_mode(mode).steps(x)
    assert len(ref) > 50
    for sizes in ([1, 2, 3], [61, 62, 63], [997], [5000, 1]):
        d = make_mode(mode)
        np.testing.assert_array_equal(split_feed(d.steps, x, sizes), ref)


@pytest.mark.parametrize("mode", MODES)
def test_reset_and_mid_epoch_snapshot(mode):
    x = mode_input(2, 5000)
    a = make_mode(mode)
    first = a.steps(x)
    a.steps(mode_input(9, 777))
    a.reset()
    np.testing.assert_array_equal(a.steps(x), first)
    # The same state as a fresh object fed the same, but for the take_error pair reset keeps.
    twin = make_mode(mode)
    twin.steps(x)
    sa, st = a.get_state(), twin.get_state()
    assert sa[:16 + 256] == st[:16 + 256] and sa[16 + 272:] == st[16 + 272:]
    fresh, b = make_mode(mode), make_mode(mode)
    fresh.set_rate_aid(1e-4)
    fresh.steps(x[:1234])  # mid-epoch
    blob = fresh.get_state()
    assert field(blob, "accs") != (0.0,) * 6
    b.set_state(blob)
    np.testing.assert_array_equal(b.steps(x[1234:]), fresh.steps(x[1234:]))
    assert b.get_state() == fresh.get_state()


@pytest.mark.parametrize("mode", MODES)
def test_restore_refuses_out_of_range_values(mode):
    d = make_mode(mode)
    d.steps(mode_input(3, 2000))
    good = d.get_state()
    S = d.segments
    bad = [patched(good, "L", 32), patched(good, "part_index", S), patched(good, "part_index", 2 ** 63),
           patched(good, "segments", S + 1)]
    if mode == "symbol":
        p, (win, hyp, ring, best, t, last) = field(good, "period"), field(good, "sym")
        bad += [patched(good, "sym", win, hyp, ring, hyp, t, last), patched(good, "sym", win + 1, hyp, ring, 0, t, last),
                patched(good, "period", math.nan), patched(good, "period", 1.5), patched(good, "period", 0.0),
                patched(good, "sym", win, hyp + 1, ring, 0, t, last)]
    else:
        bad += [patched(good, "period", 7.0)]
    for b in bad:
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            d.set_state(b)
        assert d.get_state() == good
    # Odd but harmless values are taken, and the object runs on.
    for b in (patched(good, "noise_offset", math.nan), patched(good, "spacing", math.inf),
              patched(good, "noise_guard", -math.inf), patched(good, "phase", 0xFFFFFFFF),
              patched(good, "inc", 0), patched(good, "cpp", math.nan)):
        d.set_state(b)
        d.steps(mode_input(4, 700))


def test_four_threads_equal_serial():
    xs = [mode_input(10 + k, 20000) for k in range(4)]
    serial = [make_mode(MODES[k % 3]).steps(xs[k]) for k in range(4)]
    objs = [make_mode(MODES[k % 3]) for k in range(4)]
    res = [None] * 4

    def work(k):
        res[k] = np.concatenate([objs[k].steps(xs[k][i:i + 2500]) for i in range(0, 20000, 2500)])

    ts = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for k in range(4):
        np.testing.assert_array_equal(res[k], serial[k])


@pytest.mark.parametrize("mode", MODES)
def test_telemetry_once_per_epoch(mode):
    tlm = Telemetry(1 << 12)
    d = make_mode(mode)
    d.set_telemetry(tlm, "code", 1)
    x = mode_input(6, 3100)
    d.steps(x)
    assert tlm.probe_names[-4:] == ["code.e", "code.rate", "code.lock", "code.locked"]
    rec = tlm.read()
    epochs = field(d.get_state(), "err")[1] if mode != "symbol" else None
    counts = [np.count_nonzero(rec["probe"] == tlm.probe_id(n)) for n in ("code.e", "code.rate", "code.lock",
                                                                          "code.locked")]
    spe = 93 if mode == "single" else 62
    assert len(set(counts)) == 1 and counts[0] >= 3100 // spe - 1
    if epochs is not None:
        assert counts[0] == epochs
    last = rec[-4:]
    assert last["value"][1] == np.float32(d.code_rate) and last["value"][3] == float(d.locked)
    d.set_telemetry(None, "code")
    d.steps(x)
    assert len(tlm.read()) == 0


def test_docstring_example_runs():
    import doctest
    test = doctest.DocTestParser().get_doctest(Dll.__doc__, {}, "Dll", None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False) == (0, 7)
