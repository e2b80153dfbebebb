"""M-PSK receivers (MpskReceiver, BpskReceiver, MpskReceiverR): construction values and
refusals, lock behaviour, bit and symbol relations, streaming rules, snapshots, error rates
against theory and the tracking accuracy of the timing and carrier loops. Signals come from
the plain-NumPy generator in mpsk_gen.py."""

import threading

import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import erfc

from mpsk_gen import align_errors, bits_of, demap, gray, mpsk_signal
from sarnic import track
from sarnic.telemetry import Telemetry

INVALID = ("MpskReceiver: invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out on the real-input "
           "MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even in [2, 8], 0 <= rrc_beta <= 1, "
           "rrc_span >= 1, num_phases a power of two >= 2, bn >= 0, zeta > 0, 0 < bn_agc_ratio < 1)")


def q(x):
    return 0.5 * erfc(x / np.sqrt(2))


def ber_theory(m, ebn0_db, differential=False):
    """Coherent Gray-coded M-PSK bit error rate (8PSK: nearest-neighbour form). With
    differential decoding after coherent detection (BPSK and QPSK): the symbol error steps
    e_k (0, +-1 quarter turn, half turn) of two independent decisions subtract, and a step
    of a quarter turn costs one Gray bit, a half turn two."""
    g = 10 ** (ebn0_db / 10)
    if m in (2, 4):
        p = q(np.sqrt(2 * g))
        if not differential:
            return p
        if m == 2:
            return 2 * p * (1 - p)
        step = np.array([(1 - p) ** 2, p * (1 - p), p * p, p * (1 - p)])  # e = 0, +1, 2, -1 (mod 4)
        d = np.array([sum(step[i] * step[(i - j) % 4] for i in range(4)) for j in range(4)])
        return (d[1] + 2 * d[2] + d[3]) / 2
    es = 3 * g
    return (2 / 3) * q(np.sqrt(2 * es) * np.sin(np.pi / 8))


def implied_ebn0(m, ber, differential=False):
    return brentq(lambda d: ber_theory(m, d, differential) - ber, -10, 30)


def raw(a):
    return np.ascontiguousarray(a).tobytes()


# ---------------------------------------------------------------------------------------
# Construction

def test_defaults_read_back():
    r = track.MpskReceiver()
    assert (r.m, r.sps, r.m_out, r.num_phases) == (4, 8.0, 8, 64)
    assert r.zeta in (0.7071067811865476, np.nextafter(0.7071067811865476, 0))
    assert r.lock_thresh == 0.4999
    assert r.lock_drop_thresh == 0.8 * 0.4999
    assert r.bn_agc_ratio == 0.05
    assert r.lock_time == -1 and r.locked == 0 and r.lock == 0.0
    assert r.sync_lock_thresh == 0.311 and r.sync_lock_drop_thresh == 0.311
    assert r.timing_rate == 8.0 and r.clipped == 0 and r.agc_gain_db == 0.0
    assert r.steps_max_out() == 0 and r.bits_max_out() == 0
    rr = track.MpskReceiverR()
    assert (rr.m, rr.sps, rr.m_out) == (4, 32.0, 8)
    b = track.BpskReceiver(sample_rate_hz=8e6, symbol_rate_hz=1e6)
    assert (b.m, b.sps, b.m_out, b.num_phases, b.lock_thresh) == (2, 8.0, 8, 64, 0.4999)


@pytest.mark.parametrize("kw", [dict(m=3), dict(sps=1.5), dict(num_phases=48), dict(bn_agc_ratio=1.0),
                                dict(m_out=3), dict(m_out=10), dict(num_phases=1), dict(zeta=-1.0),
                                dict(bn_carrier=-0.1), dict(bn_timing=float("nan")), dict(rrc_span=0),
                                dict(rrc_beta=1.5), dict(sps=7.0, m_out=8), dict(num_phases=2 ** 63),
                                dict(sps=1e300), dict(sps=float("inf")), dict(sps=float("nan"))],
                         ids=repr)
def test_invalid_parameters(kw):
    with pytest.raises(ValueError) as e:
        track.MpskReceiver(**kw)
    assert str(e.value) == INVALID


def test_pulse_checked_first():
    with pytest.raises(ValueError, match=r"^pulse must be one of \"iandd\", \"rrc\", got 'rect'$"):
        track.MpskReceiver(m=3, pulse="rect")
    with pytest.raises(ValueError, match="^pulse must be one of"):
        track.BpskReceiver(8e6, 1e6, pulse="x")


@pytest.mark.parametrize("kw", [dict(carrier_freq_hz=4e6), dict(carrier_freq_hz=-5e6), dict(symbol_rate_hz=0.0),
                                dict(sample_rate_hz=-1.0)], ids=repr)
def test_bpsk_refusals(kw):
    args = dict(sample_rate_hz=8e6, symbol_rate_hz=1e6) | kw
    with pytest.raises(ValueError) as e:
        track.BpskReceiver(**args)
    assert str(e.value) == INVALID


@pytest.mark.parametrize("sps, m_out", [(16.0, 6), (12.0, 4), (8.0, 2), (100.0, 8), (8.0000001, 4)])
def test_real_face_derives_m_out(sps, m_out):
    assert track.MpskReceiverR(sps=sps).m_out == m_out


def test_real_face_needs_more_than_twice_m_out():
    with pytest.raises(ValueError) as e:
        track.MpskReceiverR(sps=8.0, m_out=4)
    assert str(e.value) == INVALID
    assert track.MpskReceiverR(sps=8.5, m_out=4).m_out == 4
    with pytest.raises(ValueError):
        track.MpskReceiverR(sps=4.0)  # derives m_out 0


def test_element_types():
    rr = track.MpskReceiverR()
    for bad in (np.zeros(8, np.complex128), np.zeros(8, np.float64)):
        with pytest.raises(TypeError):
            rr.steps(bad)
        with pytest.raises(TypeError):
            rr.bits(bad)
    assert rr.steps(np.zeros(64, np.int16)).dtype == np.complex64
    r = track.MpskReceiver()
    with pytest.raises(TypeError):
        r.steps(np.zeros(8, np.complex128))
    assert r.bits(np.zeros(64, np.complex64)).dtype == np.uint8


@pytest.mark.parametrize("kw, n", [(dict(), 15), (dict(agc=0), 13), (dict(bn_carrier=0.0), 13)], ids=repr)
def test_telemetry_probes(kw, n):
    t = Telemetry(1 << 14)
    r = track.MpskReceiver(**kw)
    r.set_telemetry(t, "rx")
    names = t.probe_names
    assert len(names) == n
    assert names[:13] == ["rx.lock", "rx.car.e", "rx.car.freq", "rx.car.nco", "rx.car.locked", "rx.sym.i",
                          "rx.sym.q", "rx.sync.e", "rx.sync.ctrl", "rx.sync.rate", "rx.sync.lock",
                          "rx.sync.locked", "rx.sync.mu"]
    if n == 15:
        assert names[13:] == ["rx.agc.gain_db", "rx.agc.level_db"]
    if "bn_carrier" in kw:
        assert r.agc_gain_db == 0.0  # built without gain control
    x, _ = mpsk_signal(4, 400, 8.0, pulse="iandd", seed=2)
    y = r.steps(x)
    assert t.emitted("rx.sym.i") == len(y)
    rec = t.read()
    sym_i = rec["value"][rec["probe"] == t.probe_id("rx.sym.i")]
    assert np.array_equal(sym_i, y.real)
    r.set_telemetry(None, "rx")
    r.steps(x)
    assert t.emitted("rx.sym.i") == len(y)


def test_norm_freq_setter():
    r = track.MpskReceiver()
    r.norm_freq = 0.01
    assert r.norm_freq == 0.01
    rr = track.MpskReceiverR(init_norm_freq=0.25)
    assert rr.norm_freq == 0.25
    rr.norm_freq = 0.2
    assert rr.norm_freq == 0.2


# ---------------------------------------------------------------------------------------
# Lock behaviour

def test_qpsk_3000_symbols():
    x, _ = mpsk_signal(4, 3001, 8.0, pulse="iandd", seed=1)
    r = track.MpskReceiver(m=4, sps=8.0, m_out=4, bn_carrier=0.02)
    y = r.steps(x[:24000])
    assert len(y) == 2998
    assert r.lock > 0.8 and r.locked == 1


def test_bpsk_bits_match_payload():
    x, idx = mpsk_signal(2, 2001, 8.0, pulse="iandd", seed=4, phase=0.7)
    r = track.MpskReceiver(m=2, sps=8.0, m_out=4)
    b = r.bits(x)
    assert set(np.unique(b)) <= {0, 1}
    tail = b[300:]
    # Settled stream: the payload up to inversion and a one-symbol lead.
    matches = [(lag, inv) for lag in (-1, 0, 1) for inv in (0, 1)
               if np.array_equal(tail ^ inv, idx[300 + lag:300 + lag + len(tail)].astype(np.uint8))]
    assert matches


def test_real_if_at_quarter_rate_locks():
    x, _ = mpsk_signal(4, 3000, 32.0, pulse="iandd", real_if=0.25, seed=5)
    r = track.MpskReceiverR(sps=32.0, init_norm_freq=0.25)
    y = r.steps(x)
    assert abs(len(y) - 3000) <= 3
    assert r.lock > 0.8 and r.locked == 1
    assert abs(r.norm_freq - 0.25) < 1e-4


def test_lock_time_dated_once():
    x, _ = mpsk_signal(4, 1500, 8.0, pulse="iandd", seed=6, phase=2.0)
    r = track.MpskReceiver(bn_carrier=0.02)
    assert r.lock_time == -1
    r.steps(x)
    assert r.locked == 1
    t = r.lock_time
    assert t >= 20
    rng = np.random.default_rng(0)
    noise = (rng.standard_normal(8 * 400) + 1j * rng.standard_normal(8 * 400)).astype(np.complex64)
    r.steps(noise)  # nothing to lock to: the flag drops
    assert r.locked == 0 and r.lock_time == t
    r.steps(x)
    assert r.locked == 1 and r.lock_time == t
    r.reset()
    assert r.lock_time == -1 and r.locked == 0


def test_every_seed_locks_quickly():
    times = []
    for seed in range(50):
        rng = np.random.default_rng(100 + seed)
        x, _ = mpsk_signal(4, 2000, 8.0, pulse="iandd", esn0_db=10.0, freq=1e-4, ppm=100,
                           phase=rng.uniform(0, 2 * np.pi), seed=seed)
        r = track.MpskReceiver()
        r.steps(x)
        assert r.lock_time >= 20
        times.append(r.lock_time)
    print(f"lock time over 50 seeds: median {np.median(times):.0f}, 95th percentile "
          f"{np.percentile(times, 95):.0f} symbols")


# ---------------------------------------------------------------------------------------
# Relations between outputs

def symbols_to_bits(m, z, differential):
    idx = demap(m, z)
    if differential:
        prev = np.concatenate([[0], idx[:-1]])
        lab = gray((m + idx - prev) % m)
    else:
        lab = gray(idx)
    return bits_of(m, lab)


@pytest.mark.parametrize("m, differential", [(2, 0), (4, 0), (8, 0), (4, 1), (8, 1)])
def test_bits_are_the_demap_of_steps(m, differential):
    x, _ = mpsk_signal(m, 1500, 9.3, pulse="rrc", esn0_db=12, freq=3e-4, seed=m)
    a = track.MpskReceiver(m=m, sps=9.3, pulse="rrc", differential=differential)
    b = track.MpskReceiver(m=m, sps=9.3, pulse="rrc", differential=differential)
    z = a.steps(x)
    assert np.array_equal(b.bits(x), symbols_to_bits(m, z, differential))


@pytest.mark.parametrize("m, rot", [(2, -1), (4, 1j)])
def test_exact_rotations(m, rot):
    x, _ = mpsk_signal(m, 1200, 7.7, pulse="rrc", esn0_db=8, freq=2e-4, seed=3)
    xr = (x * np.complex64(rot)).astype(np.complex64)
    a = track.MpskReceiver(m=m, sps=7.7, pulse="rrc", differential=1)
    b = track.MpskReceiver(m=m, sps=7.7, pulse="rrc", differential=1)
    nb = int(np.log2(m))
    assert np.array_equal(a.bits(x)[nb:], b.bits(xr)[nb:])
    # Negation negates every symbol bit for bit.
    a, b = track.MpskReceiver(m=m, sps=7.7), track.MpskReceiver(m=m, sps=7.7)
    assert raw(a.steps(x)) == raw(-b.steps(-x))


def test_differential_8psk_rotation():
    x, _ = mpsk_signal(8, 3000, 10.0, pulse="rrc", esn0_db=25, seed=9)
    xr = (x * np.exp(1j * np.pi / 4)).astype(np.complex64)
    a = track.MpskReceiver(m=8, sps=10.0, pulse="rrc", differential=1)
    b = track.MpskReceiver(m=8, sps=10.0, pulse="rrc", differential=1)
    ba, bb = a.bits(x), b.bits(xr)
    assert len(ba) == len(bb)
    assert np.array_equal(ba[3 * 600:], bb[3 * 600:])  # after both have locked


def test_bits_below_two_samples_per_bit_lose_nothing():
    x, _ = mpsk_signal(8, 800, 2.5, pulse="iandd", seed=3)
    a = track.MpskReceiver(m=8, sps=2.5, m_out=2)
    b = track.MpskReceiver(m=8, sps=2.5, m_out=2)
    assert a.bits_max_out() == 3
    z = a.steps(x)
    bits = b.bits(x)
    assert len(bits) == 3 * len(z) and len(z) > len(x) // 3
    assert np.array_equal(bits, symbols_to_bits(8, z, 0))
    out = np.zeros(3 * len(x), np.uint8)
    b.reset()
    v = b.bits(x, out=out)
    assert np.array_equal(v, bits) and v.base is out
    with pytest.raises(ValueError):
        b.bits(x, out=np.zeros(len(x), np.uint8))


# ---------------------------------------------------------------------------------------
# Streaming, reset, snapshots, threads

def receivers():
    return [
        ("complex-rrc", lambda: track.MpskReceiver(m=4, sps=8.3, pulse="rrc"),
         mpsk_signal(4, 900, 8.3, pulse="rrc", esn0_db=10, freq=2e-4, seed=11)[0]),
        ("bpsk-cic", lambda: track.BpskReceiver(64e3, 1e3, carrier_freq_hz=300.0),
         mpsk_signal(2, 120, 64.0, pulse="iandd", esn0_db=10, freq=300 / 64e3, seed=12)[0]),
        ("real-if", lambda: track.MpskReceiverR(m=8, sps=21.7, init_norm_freq=0.21, differential=1),
         mpsk_signal(8, 400, 21.7, pulse="iandd", esn0_db=14, real_if=0.21, seed=13)[0]),
    ]


RX = receivers()


@pytest.mark.parametrize("name, make, x", RX, ids=[r[0] for r in RX])
def test_block_split_and_reset(name, make, x):
    for method in ("steps", "bits"):
        r = make()
        whole = getattr(r, method)(x)
        r2 = make()
        rng = np.random.default_rng(1)
        parts, i = [], 0
        while i < len(x):
            k = int(rng.integers(0, 40))
            parts.append(getattr(r2, method)(x[i:i + k]))
            i += k
        assert raw(np.concatenate(parts)) == raw(whole)
        r.reset()
        assert raw(getattr(r, method)(x)) == raw(whole)


@pytest.mark.parametrize("name, make, x", RX, ids=[r[0] for r in RX])
def test_snapshot_continues_bit_for_bit(name, make, x):
    cut = (len(x) // 2) | 1  # odd, mid-symbol
    a = make()
    a.bits(x[:cut])
    blob = a.get_state()
    b = make()
    b.set_state(blob)
    assert b.get_state() == blob
    assert raw(a.bits(x[cut:])) == raw(b.bits(x[cut:]))
    assert (a.lock, a.lock_time, a.timing_rate, a.norm_freq) == (b.lock, b.lock_time, b.timing_rate, b.norm_freq)


def test_blob_of_another_ratio_is_refused():
    a = track.MpskReceiver(sps=9.5)
    b = track.MpskReceiver(sps=9.5001)
    assert a.state_bytes() == b.state_bytes()
    before = b.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(a.get_state())
    assert b.get_state() == before
    with pytest.raises(ValueError):  # complex and real kinds never mix
        track.MpskReceiverR(sps=32.0).set_state(track.MpskReceiver(sps=32.0).get_state())


def loops_offset(r):
    return r.state_bytes() - 360


def test_restored_prev_idx_is_reduced_modulo_m():
    x, _ = mpsk_signal(8, 600, 8.0, pulse="iandd", esn0_db=20, seed=5)
    a = track.MpskReceiver(m=8, differential=1)
    a.bits(x[:2001])
    blob = bytearray(a.get_state())
    at = loops_offset(a) + 16 + 40
    prev = int.from_bytes(blob[at:at + 8], "little")
    big = bytearray(blob)
    big[at:at + 8] = (prev + 8 * 12345).to_bytes(8, "little")
    b = track.MpskReceiver(m=8, differential=1)
    b.set_state(bytes(big))
    assert b.get_state() == bytes(blob)
    assert raw(b.bits(x[2001:])) == raw(a.bits(x[2001:]))
    # have_prev is read from bit 0 of its field.
    odd = bytearray(blob)
    odd[at - 8:at] = (6).to_bytes(8, "little")
    b.set_state(bytes(odd))
    assert b.get_state()[at - 8] == 0


def test_rejected_loops_part_leaves_the_loops():
    a = track.MpskReceiver()
    x, _ = mpsk_signal(4, 300, 8.0, pulse="iandd", seed=1)
    a.steps(x)
    good = a.get_state()
    fresh = track.MpskReceiver()
    bad = bytearray(good)
    bad[loops_offset(a)] ^= 0xFF  # the "MRXL" tag
    with pytest.raises(ValueError):
        fresh.set_state(bytes(bad))
    # The front end took its part; reset brings back created behaviour.
    fresh.reset()
    assert raw(fresh.steps(x)) == raw(track.MpskReceiver().steps(x))


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_numbers_then_reset(bad):
    x, _ = mpsk_signal(4, 500, 8.0, pulse="rrc", seed=2)
    ref = track.MpskReceiver(pulse="rrc").steps(x)
    r = track.MpskReceiver(pulse="rrc")
    y = x.copy()
    y[100:140] = bad
    r.steps(y)
    r.bits(y)
    r.reset()
    assert raw(r.steps(x)) == raw(ref)
    rr = track.MpskReceiverR()
    xr = np.full(999, bad, np.float32)
    rr.steps(xr)
    rr.reset()
    xr2, _ = mpsk_signal(4, 100, 32.0, real_if=0.0, seed=1)
    assert raw(rr.steps(xr2)) == raw(track.MpskReceiverR().steps(xr2))


def test_threads_equal_serial():
    sigs = [mpsk_signal(4, 4000, 8.0 + 0.3 * k, pulse="rrc", esn0_db=9, freq=1e-4, seed=k)[0] for k in range(4)]
    serial = [track.MpskReceiver(sps=8.0 + 0.3 * k, pulse="rrc").bits(s) for k, s in enumerate(sigs)]
    out = [None] * 4

    def work(k):
        out[k] = track.MpskReceiver(sps=8.0 + 0.3 * k, pulse="rrc").bits(sigs[k])

    th = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in th:
        t.start()
    for t in th:
        t.join()
    assert all(np.array_equal(a, b) for a, b in zip(out, serial))


# ---------------------------------------------------------------------------------------
# Gain

@pytest.mark.parametrize("pulse", ["iandd", "rrc"])
def test_gain_follows_the_amplitude(pulse):
    clean, _ = mpsk_signal(4, 6000, 8.0, pulse=pulse, freq=1e-4, seed=7)
    noisy, idx = mpsk_signal(4, 30000, 8.0, pulse=pulse, esn0_db=10, freq=1e-4, ppm=100, seed=8)
    errs = {}
    for amp in (1e-3, 1e-1, 1.0, 1e2):
        r = track.MpskReceiver(pulse=pulse)
        r.steps((clean * amp).astype(np.complex64))
        assert abs(r.agc_gain_db + 20 * np.log10(amp)) < 0.2, amp
        assert r.locked == 1
        r = track.MpskReceiver(pulse=pulse)
        z = r.steps((noisy * amp).astype(np.complex64))
        errs[amp] = align_errors(4, demap(4, z), idx, 5000)[0]
        assert r.locked == 1
    assert errs[1.0] > 20
    for amp, e in errs.items():
        assert abs(e - errs[1.0]) <= 0.1 * errs[1.0] + 5, errs
    assert track.MpskReceiver(agc=0).agc_gain_db == 0.0


# ---------------------------------------------------------------------------------------
# Error rates and tracking accuracy

BER_CASES = [
    # m, sps, pulse, real IF (None: complex), target BER, dB tolerance, differential
    (4, 8.0, "rrc", None, 1e-3, 0.5, 0),
    (2, 8.0, "iandd", None, 1e-3, 0.8, 0),
    (8, 11.37, "rrc", None, 1e-3, 0.5, 0),
    (4, 9.71, "iandd", None, 1e-3, 0.8, 0),
    (2, 8.0, "rrc", None, 1e-3, 0.5, 1),
    (4, 10.3, "rrc", None, 1e-3, 0.5, 1),
    (4, 32.0, "rrc", 0.25, 1e-3, 0.5, 0),
    (8, 21.3, "iandd", 0.21, 1e-3, 0.8, 0),
    (4, 8.0, "rrc", None, 1e-4, 0.5, 0),
]


@pytest.mark.parametrize("m, sps, pulse, real, target, tol, diff", BER_CASES, ids=[
    f"m{c[0]}-sps{c[1]}-{c[2]}-{'real' if c[3] is not None else 'cplx'}-{c[4]:g}{'-diff' if c[6] else ''}"
    for c in BER_CASES])
def test_bit_error_rate_against_theory(m, sps, pulse, real, target, tol, diff):
    nb = int(np.log2(m))
    ebn0 = brentq(lambda d: ber_theory(m, d, bool(diff)) - target, -5, 20)
    nbits = int(300 / target)  # about 300 errors expected
    nsym = nbits // nb + 3000
    x, idx = mpsk_signal(m, nsym, sps, pulse=pulse, esn0_db=ebn0 + 10 * np.log10(nb), freq=1e-4, ppm=100,
                         phase=1.0, seed=17, real_if=real)
    make = track.MpskReceiverR if real is not None else track.MpskReceiver
    r = make(m=m, sps=sps, pulse=pulse, init_norm_freq=real or 0.0, differential=diff)
    if diff:
        b = r.bits(x)
        z = None
        # Differential labels against those of the transmitted indices (no ambiguity left).
        rx = b.reshape(-1, nb)
        tx_lab = gray((idx[1:] - idx[:-1]) % m)
        tx = bits_of(m, tx_lab).reshape(-1, nb)
        skip = 2000
        best = min(range(-30, 31), key=lambda L: np.count_nonzero(rx[skip:skip + 500] != tx[skip + L:skip + L + 500]))
        n = min(len(rx) - skip, len(tx) - skip - best)
        e = np.count_nonzero(rx[skip:skip + n] != tx[skip + best:skip + best + n])
        n *= nb
    else:
        z = r.steps(x)
        e, n, _, _ = align_errors(m, demap(m, z), idx, 2000)
    assert r.lock_time >= 20
    assert e >= 200
    gap = implied_ebn0(m, e / n, bool(diff)) - ebn0
    print(f"BER {e / n:.3g} at Eb/N0 {ebn0:.2f} dB: {gap:+.2f} dB from theory")
    assert abs(gap) <= tol


@pytest.mark.parametrize("sps, real, pulse", [(8.0, None, "rrc"), (9.71, None, "iandd"), (32.0, 0.25, "rrc")])
def test_tracking_accuracy(sps, real, pulse):
    reads = 24
    sps_true = sps / (1 + 100e-6)
    x, _ = mpsk_signal(4, 3000 + 500 * reads, sps, pulse=pulse, esn0_db=10, freq=1e-4, ppm=100, seed=23,
                       real_if=real)
    make = track.MpskReceiverR if real is not None else track.MpskReceiver
    r = make(sps=sps, pulse=pulse, init_norm_freq=real or 0.0)
    step = int(round(500 * sps_true))
    r.steps(x[:3000 * int(sps)])
    assert r.locked == 1
    rate, freq = [], []
    i = 3000 * int(sps)
    while i + step <= len(x) and len(rate) < reads:
        r.steps(x[i:i + step])
        i += step
        rate.append(r.timing_rate)
        freq.append(r.norm_freq)
    assert len(rate) >= 20
    f_true = 1e-4 + (real or 0.0)
    rate_rms = np.sqrt(np.mean((np.array(rate) / sps_true - 1) ** 2))
    freq_rms = np.sqrt(np.mean((np.array(freq) - f_true) ** 2))
    print(f"timing rate RMS {rate_rms:.2e} (relative), carrier RMS {freq_rms:.2e} cycles/sample")
    assert rate_rms < 1.5e-3
    assert freq_rms < 2.5e-5 * (8 / sps)


def _fill(t, n13, n6):
    """Registers n13 thirteen-probe receivers and n6 six-probe rate synchronizers."""
    keep = []
    for k in range(n13):
        o = track.MpskReceiver(agc=0)
        o.set_telemetry(t, f"f{k}")
        keep.append(o)
    for k in range(n6):
        o = track.RateSync()
        o.set_telemetry(t, f"s{k}")
        keep.append(o)
    return keep


@pytest.mark.parametrize("n13, n6, stage", [(1, 8, "own probes"), (0, 9, "timing loop"), (2, 4, "gain control")])
def test_failed_telemetry_leaves_the_receiver_detached(n13, n6, stage):
    x, _ = mpsk_signal(4, 300, 8.0, pulse="iandd", seed=1)
    t1 = Telemetry(1 << 14)
    r = track.MpskReceiver()
    r.set_telemetry(t1, "rx")
    r.steps(x)
    before = [t1.emitted(nm) for nm in t1.probe_names]
    assert before[t1.probe_id("rx.lock")] > 0 and before[t1.probe_id("rx.agc.gain_db")] > 0
    t2 = Telemetry(1 << 10)
    keep = _fill(t2, n13, n6)
    assert t2.probe_count == 64 - {"own probes": 3, "timing loop": 10, "gain control": 14}[stage]
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        r.set_telemetry(t2, "rx")
    r.steps(x)
    assert [t1.emitted(nm) for nm in t1.probe_names] == before
    r.set_telemetry(t1, "rx")  # attaching again works
    r.steps(x)
    assert t1.emitted("rx.lock") > before[t1.probe_id("rx.lock")]
    del keep
