import math
import struct

import numpy as np
import pytest

from helpers import check_out_bounded, rng_cf32, split_feed
from sarnic.telemetry import Telemetry
from sarnic.track import RateSync

INVALID = ("RateSync: invalid parameter (need sps >= m, 0 <= beta <= 1, span >= 1, m even in [2, 8], "
           "num_phases a power of two >= 2, bn >= 0, zeta > 0)")


def nrz(nsym=3000, sps=8, amp=0.25, seed=1):
    r = np.random.default_rng(seed)
    return (amp * np.repeat(r.choice([-1.0, 1.0], nsym), sps)).astype(np.complex64)


def rrc_pulse(t, beta):
    """Unit-energy root-raised cosine, t in symbols (NumPy, independent of the core)."""
    t = np.asarray(t, dtype=np.float64)
    out = np.empty_like(t)
    zero = np.abs(t) < 1e-9
    sing = (np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9) & ~zero
    rest = ~(zero | sing)
    tr = t[rest]
    out[zero] = 1 + beta * (4 / math.pi - 1)
    out[sing] = beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * beta))
                                       + (1 - 2 / math.pi) * math.cos(math.pi / (4 * beta)))
    out[rest] = (np.sin(math.pi * tr * (1 - beta)) + 4 * beta * tr * np.cos(math.pi * tr * (1 + beta))) / (
        math.pi * tr * (1 - (4 * beta * tr) ** 2))
    return out


def rrc_bpsk(nsym, sps, ppm=0.0, esn0_db=None, amp=1.0, beta=0.35, seed=3, span=8):
    """RRC-shaped BPSK sampled by a clock running ppm fast: true samples per symbol
    sps * (1 + ppm 1e-6); symbols of amplitude amp (a unit symbol gives a unit matched-filter
    output). Noise for the given Es/N0: the matched filter sums about sps samples, so
    Es/N0 = amp^2 sps / sigma^2 per complex sample. Returns x, symbols, true samples per
    symbol."""
    r = np.random.default_rng(seed)
    a = r.choice([-1.0, 1.0], nsym)
    true_sps = sps * (1 + ppm * 1e-6)
    n = int((nsym - 2 * span) * true_sps)
    t = np.arange(n) / true_sps + span  # symbol time of each sample
    k0 = np.floor(t).astype(int)
    x = np.zeros(n)
    for d in range(-span, span + 1):
        k = k0 + d
        ok = (k >= 0) & (k < nsym)
        x[ok] += a[k[ok]] * rrc_pulse(t[ok] - k[ok], beta)
    x = (amp * x).astype(np.complex128)
    if esn0_db is not None:
        sigma2 = amp ** 2 * sps / 10 ** (esn0_db / 10)  # per complex sample
        x = x + math.sqrt(sigma2 / 2) * (r.standard_normal(n) + 1j * r.standard_normal(n))
    return x.astype(np.complex64), a, true_sps


# ------------------------------------------------------------------------ construction


def test_defaults_and_attributes():
    s = RateSync()
    assert s.bn == 0.01
    assert s.rate == 4.0 and s.ctrl == 0.0 and s.timing_error == 0.0
    assert s.lock_stat == 0.0 and s.locked is False and s.clipped is False
    assert s.steps_max_out() == 0
    s.bn = 0.02
    assert s.bn == 0.02
    s.bn = -1.0  # ignored
    assert s.bn == 0.02


def test_option_messages_pulse_first():
    with pytest.raises(ValueError, match=r"^pulse must be one of \"iandd\", \"rrc\", got 'x'$"):
        RateSync(pulse="x", ted="y")
    with pytest.raises(ValueError, match=r"^ted must be one of \"gardner\", \"dttl\", got 'y'$"):
        RateSync(ted="y")


@pytest.mark.parametrize("kw", [dict(sps=3.0, m=4), dict(m=3), dict(m=10), dict(m=0), dict(beta=1.5),
                                dict(beta=-0.1), dict(span=0), dict(num_phases=1000), dict(num_phases=1),
                                dict(bn=-0.1), dict(zeta=0.0), dict(sps=float("nan")),
                                dict(num_phases=2 ** 63), dict(sps=1e300), dict(span=-1)])
def test_invalid_parameters(kw):
    with pytest.raises(ValueError, match="^" + re_escape(INVALID) + "$"):
        RateSync(**kw)


def re_escape(s):
    import re
    return re.escape(s)


@pytest.mark.parametrize("kw,stages", [
    (dict(sps=8.0, m=2), 16 + 2 * 1068 + (40 + 16 * 64 + 8 * 34 + 8 * 33)),      # halfband, halfband, T 34
    (dict(sps=64.0, m=2), 16 + 149 + (40 + 16 * 64 + 8 * 40 + 8 * 39)),           # CIC 32, T 33 + 6
    (dict(sps=4.0, m=4, pulse="iandd"), 16 + (40 + 16 * 8 + 8 * 6 + 8 * 5)),      # one stage, T 6
])
def test_blob_size_follows_the_plan(kw, stages):
    s = RateSync(**kw)
    assert s.state_bytes() == 16 + stages + 216
    blob = s.get_state()
    assert blob[:4] == b"RATS" and blob[16:20] == b"RCVT" and blob[16 + stages:16 + stages + 4] == b"RSLP"


# ------------------------------------------------------------------------ the NRZ example


@pytest.fixture(scope="module")
def nrz_sync():
    s = RateSync(sps=8.0, pulse="iandd", m=4, bn=0.01)
    x = nrz()
    y = s.steps(x)
    return s, x, y


def test_nrz_example_locks(nrz_sync):
    s, x, y = nrz_sync
    assert abs(len(y) - 3000) <= 3
    assert round(s.rate, 1) == 8.0
    assert s.lock_stat > 0.55
    assert s.locked is True
    # on-time symbols are the transmitted ones (matched filter scaled to unit gain)
    assert abs(np.median(np.abs(y[-500:].real)) - 0.25) < 0.02


def test_nrz_narrower_loop_keeps_lock_and_raw_lock_drops_it(nrz_sync):
    s, x, _ = nrz_sync
    a = RateSync(sps=8.0, pulse="iandd", m=4, bn=0.01)
    a.set_state(s.get_state())
    a.configure(0.002, 0.707)
    a.steps(nrz(seed=2))
    assert a.locked is True
    a.configure_lock_raw(64, 0.5, 0.4, 2, 4)
    assert a.locked is False and a.lock_stat == 0.0


def test_eye_statistic_opens_wider_at_four_outputs_per_symbol():
    # With two outputs per symbol the integrate-and-dump filter is a two-tap sum whose output
    # moves with the arm only in steps; four outputs per symbol give the open eye.
    stats = {}
    for m in (2, 4):
        s = RateSync(sps=8.0, pulse="iandd", m=m)
        vals = []
        for blk in np.array_split(nrz(6000), 40):
            s.steps(blk)
            vals.append(s.lock_stat)
        stats[m] = float(np.mean(vals[10:]))
    assert stats[4] > 0.55
    assert stats[2] < stats[4] - 0.2


# ------------------------------------------------------------------------ tracking


def ser_theory(esn0_db):
    return 0.5 * math.erfc(math.sqrt(10 ** (esn0_db / 10)))


def first_lock_symbol(s, x, sps, chunk_sym=100):
    step = int(chunk_sym * sps)
    for i in range(0, len(x), step):
        s.steps(x[i:i + step])
        if s.locked:
            return (i + step) / sps
    return None


@pytest.mark.parametrize("sps", [5.37, 17.33389])
@pytest.mark.parametrize("ppm", [-1000, -200, 200, 1000])
def test_tracks_clock_offset_at_12db(sps, ppm):
    x, _, true_sps = rrc_bpsk(4200, sps, ppm, esn0_db=12.0, seed=int(abs(ppm)) + int(sps))
    s = RateSync(sps=sps, m=2 if sps < 8 else 8)
    n_lock = int(2000 * true_sps)
    when = first_lock_symbol(s, x[:n_lock], true_sps)
    assert when is not None, "not locked within 2000 symbols"
    s.steps(x[n_lock:int(2500 * true_sps)])
    rates = []
    for blk in np.array_split(x[int(2500 * true_sps):int(3500 * true_sps)], 100):
        s.steps(blk)
        rates.append(s.rate)
    assert abs(np.mean(rates) / true_sps - 1) < 3e-4


@pytest.mark.parametrize("sps,esn0", [(5.37, 20.0), (17.33389, 25.0)])
@pytest.mark.parametrize("ppm", [-1000, 1000])
def test_narrow_loop_rate_accuracy(sps, esn0, ppm):
    x, _, true_sps = rrc_bpsk(5200, sps, ppm, esn0_db=esn0, seed=7)
    s = RateSync(sps=sps, m=2 if sps < 8 else 8, bn=0.01)
    s.steps(x[:int(2000 * true_sps)])
    s.bn = 0.003
    s.steps(x[int(2000 * true_sps):int(3500 * true_sps)])
    rates = []
    for blk in np.array_split(x[int(3500 * true_sps):int(4500 * true_sps)], 100):
        s.steps(blk)
        rates.append(s.rate)
    assert abs(np.mean(rates) / true_sps - 1) < 5e-5


def symbol_errors(y, a):
    """Errors of the hard decisions of y against the transmitted a, at the best alignment
    and sign (the cascade's delay is a whole number of symbols once locked)."""
    d = np.where(y.real >= 0, 1.0, -1.0)
    n = len(d)
    best = n
    for lag in range(0, len(a) - n + 1):
        e = int(np.count_nonzero(d != a[lag:lag + n]))
        best = min(best, e, n - e)
    return best


def test_symbol_error_rate_after_lock_at_7db():
    sps = 5.37
    x, a, true_sps = rrc_bpsk(60000, sps, 200, esn0_db=7.0, seed=11)
    s = RateSync(sps=sps, m=2)
    y0 = s.steps(x[:int(3000 * true_sps)])
    assert s.locked
    y = s.steps(x[int(3000 * true_sps):])
    errs = symbol_errors(y, a[max(len(y0) - 100, 0):len(y0) + len(y) + 100])
    ser = errs / len(y)
    theory = ser_theory(7.0)
    assert theory / 1.5 < ser < 1.5 * theory, (ser, theory)


def test_cic_plan_at_64_samples_per_symbol():
    x, _, true_sps = rrc_bpsk(5000, 64.0, 200, esn0_db=30.0, amp=0.5, seed=5)
    assert np.max(np.abs(x.real)) < 2 and np.max(np.abs(x.imag)) < 2
    s = RateSync(sps=64.0)
    when = first_lock_symbol(s, x[:int(4000 * true_sps)], true_sps)
    assert when is not None, "not locked within 4000 symbols"
    rates = []
    for blk in np.array_split(x[int(4000 * true_sps):int(4900 * true_sps)], 50):
        s.steps(blk)
        rates.append(s.rate)
    assert abs(np.mean(rates) / true_sps - 1) < 3e-4
    assert s.clipped is False
    s.steps(np.full(64 * 4, 3.0, np.complex64))
    assert s.clipped is True
    s.reset()
    assert s.clipped is False


# ------------------------------------------------------------------------ streaming rules


PLANS = [dict(sps=8.0, m=2), dict(sps=64.0), dict(sps=17.33389, m=8), dict(sps=5.37, ted="dttl")]


@pytest.mark.parametrize("kw", PLANS, ids=lambda k: ",".join(f"{a}={b}" for a, b in k.items()))
def test_split_reset_and_snapshot(kw):
    x, _, _ = rrc_bpsk(900, kw["sps"], 300, esn0_db=15.0, amp=0.9, seed=2)
    a = RateSync(**kw)
    ref = a.steps(x)
    b = RateSync(**kw)
    assert split_feed(b.steps, x, [1, 7, 333, 64, 2]).tobytes() == ref.tobytes()
    a.reset()
    assert a.ctrl == 0.0 and a.locked is False
    assert a.steps(x).tobytes() == ref.tobytes()
    # snapshot mid-stream, restore into a twin, continue bit for bit
    c, d = RateSync(**kw), RateSync(**kw)
    h = len(x) // 3
    c.steps(x[:h])
    d.set_state(c.get_state())
    assert c.steps(x[h:]).tobytes() == d.steps(x[h:]).tobytes()
    assert c.get_state() == d.get_state()


def test_configure_ignores_bad_values():
    x = nrz(400)
    a, b = RateSync(sps=8.0, m=4), RateSync(sps=8.0, m=4)
    a.configure(-1.0, 0.707)
    a.configure(0.05, 0.0)
    assert a.bn == 0.01
    assert a.steps(x).tobytes() == b.steps(x).tobytes()


def test_out_buffer_and_empty_input():
    s = RateSync(sps=4.0)
    x = rng_cf32(100, 1)
    check_out_bounded(lambda v, out=None: RateSync(sps=4.0).steps(v, out=out), x, np.complex64, len(x))
    assert s.steps(np.zeros(0, np.complex64)).shape == (0,)


def test_telemetry_leaves_and_records():
    t = Telemetry(1 << 12)
    s = RateSync(sps=8.0, pulse="iandd", m=4)
    s.set_telemetry(t, "sync")
    names = t.probe_names() if callable(t.probe_names) else t.probe_names
    assert list(names) == ["sync.e", "sync.ctrl", "sync.rate", "sync.lock", "sync.locked", "sync.mu"]
    y = s.steps(nrz(200))
    rec = t.read()
    assert len(rec) == 6 * len(y)
    mu = rec["value"][rec["probe"] == 5]
    assert np.all((mu >= 0) & (mu < 1))
    rate = rec["value"][rec["probe"] == 2]
    assert rate[-1] == np.float32(s.rate)
    s.set_telemetry(None, "sync")
    s.steps(nrz(50))
    assert len(t.read()) == 0


# ------------------------------------------------------------------------ state blob


def test_ring_position_in_the_blob_is_checked():
    s = RateSync(sps=5.37)  # one resampler stage right after the RCVT header
    s.steps(rng_cf32(300, 4))
    blob = s.get_state()
    bad = bytearray(blob)
    w_at = 16 + 16 + 16 + 4  # RATS header, RCVT header, RSMP header, acc
    struct.pack_into("<Q", bad, w_at, 1 << 40)
    before = s.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        s.set_state(bytes(bad))
    assert s.get_state() == before
