"""BurstCapture: the documented example and defaults, the construction guards and messages,
exact never-late starts over many bursts, coalescing, holding and release, block-split
invariance, snapshots mid-burst (the nested engine blob included), reset, rejected and mutated
blobs, the record dtypes and the out= rules, and the capture rate at the design point.

SARNIC_LONG=1 runs the blob mutation at 10^5 blobs (the default run mutates a few thousand)."""

import doctest
import os
import struct
import warnings

import numpy as np
import pytest

from capture_streams import SEVEN, burst_stream, capture, push_in_blocks, qpsk, score, spaced_starts
from helpers import check_out_bounded
from sarnic.acquire import BurstAcquisition, BurstCapture

LONG = os.environ.get("SARNIC_LONG") == "1"
INVALID = ("BurstCapture: invalid parameter (need a non-empty preamble with finite, non-zero energy, reps >= 1, "
           "fs > 0, burst_len >= 1, cn0_dbhz finite or NaN, doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)")
UNDERPOWERED = ("BurstCapture: the search cannot meet the requested pd at this cn0_dbhz and geometry "
                "(pd_burst < pd). It still builds a best-effort grid, so the symptom is bursts that are never "
                "captured rather than an error. Lower pd, raise cn0_dbhz, or give the preamble more repetitions.")
DET_FIELDS = [("epoch", "<u8", 0), ("doppler_hz", "<f8", 8), ("cn0_dbhz", "<f8", 16), ("test_stat", "<f8", 24),
              ("peak_mag", "<f8", 32)]
EV_FIELDS = [("preamble_start", "<u8", 0), ("doppler_hz_est", "<f8", 8), ("doppler_res_hz", "<f8", 16),
             ("cn0_dbhz_est", "<f8", 24)]
PRE31 = qpsk(31)


def engine_blob_size(pre, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return BurstAcquisition(pre, **kw).state_bytes()


# ---------------------------------------------------------------------------------------
# The documented example, defaults and derived sizes


def test_documented_example():
    cap = BurstCapture(SEVEN, burst_len=512, reps=4, fs=2e6)
    assert (cap.refine_span, cap.retain_span, cap.min_gap) == (308, 820, 0)
    y = cap.push(np.zeros(4096, np.complex64))
    assert y.dtype == np.complex64 and y.size == 0 and cap.pending == 0
    with pytest.raises(ValueError, match=r"^release failed \(rc=-4\)$"):
        cap.release(0)
    q = 2 * (512 // 308) + 8
    assert q == 10 and cap.push_max_out(4096) == 512 * (4096 // 512 + q + 1)
    assert cap.state_bytes() == 96 + 72 * q + 8 * 820 + engine_blob_size(SEVEN, reps=4, fs=2e6)
    cap.configure_search_raw(4, 1)
    assert (cap.doppler_bins, cap.n_noncoh) == (4, 1)
    with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-4\)$"):
        cap.configure_search_raw(4, 4)
    with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-4\)$"):
        cap.configure_search_raw(5, 1)  # the engine's own refusal (D > reps) comes back as -4
    assert (cap.doppler_bins, cap.n_noncoh) == (4, 1)
    # The blob follows the engine's grid: N > 1 adds the engine's power accumulator.
    cap.configure_search_raw(2, 2)
    acq = BurstAcquisition(SEVEN, reps=4, fs=2e6)
    acq.configure_search_raw(2, 2)
    assert acq.state_bytes() > engine_blob_size(SEVEN, reps=4, fs=2e6)
    assert cap.state_bytes() == 96 + 72 * q + 8 * 820 + acq.state_bytes()


def test_docstring_examples_run():
    for obj in (BurstCapture,):
        tests = doctest.DocTestFinder().find(obj, globs={})
        runner = doctest.DocTestRunner()
        for t in tests:
            runner.run(t)
        assert runner.summarize(verbose=False).attempted > 0
        assert runner.summarize(verbose=False).failed == 0


def test_defaults_and_attributes():
    pre = qpsk(62)
    cap = BurstCapture(pre)
    acq = BurstAcquisition(pre, reps=5)
    assert (cap.burst_len, cap.code_bins) == (8192, 62)
    assert cap.refine_span == 62 * 27 and cap.retain_span == 8192 + 62 * 27 and cap.min_gap == 0
    for name in ("doppler_res_hz", "doppler_span_hz", "eta", "eta_nc", "straddle_loss", "doppler_rate",
                 "psl_db", "n_noncoh", "code_bins"):
        assert getattr(cap, name) == getattr(acq, name), name
    assert cap.doppler_bins == acq.doppler_bins
    assert np.isnan(cap.pd_predicted) and np.isnan(cap.pd_burst) and cap.underpowered is False
    assert (cap.preamble_start, cap.doppler_hz_est, cap.cn0_dbhz_est) == (0, 0.0, 0.0)
    assert (cap.pending, cap.dropped, cap.n_bursts) == (0, 0, 0)


@pytest.mark.parametrize("P, bl, reps", [(14, 512, 4), (31, 256, 4), (62, 2000, 5), (7, 1, 1), (100, 30000, 2)])
def test_derived_spans(P, bl, reps):
    cap = capture(qpsk(P), burst_len=bl, reps=reps)
    assert cap.refine_span == P * (5 * reps + 2)
    assert cap.retain_span == bl + P * (5 * reps + 2)
    assert cap.min_gap == max(0, P * (6 * reps + 2) - bl)
    q = 2 * (bl // cap.refine_span) + 8
    assert cap.push_max_out(0) == bl * (q + 1)
    assert cap.push_max_out(10 * bl + 3) == bl * ((10 * bl + 3) // bl + q + 1)


# ---------------------------------------------------------------------------------------
# Construction guards and messages


@pytest.mark.parametrize("pre, kw", [
    (np.zeros(0, np.complex64), {}),
    (np.zeros(16, np.complex64), {}),
    (np.array([1, np.nan, 1], np.complex64), {}),
    (PRE31, {"burst_len": 0}),
    (PRE31, {"reps": 0}),
    (PRE31, {"fs": 0.0}),
    (PRE31, {"fs": float("inf")}),
    (PRE31, {"pfa": 0.0}),
    (PRE31, {"pfa": 1.0}),
    (PRE31, {"pd": 1.0}),
    (PRE31, {"cn0_dbhz": float("inf")}),
    (PRE31, {"doppler_uncertainty": -1.0}),
    (PRE31, {"doppler_rate": -1.0}),
    (PRE31, {"burst_len": 2**64 - 1}),
    (PRE31, {"reps": 2**32 - 1}),
    (PRE31, {"reps": 2**64 - 1}),
])
def test_invalid_parameters(pre, kw):
    with pytest.raises(ValueError) as e:
        BurstCapture(pre, **kw)
    assert str(e.value) == INVALID


def test_noise_mode_message_and_choices():
    with pytest.raises(ValueError) as e:
        BurstCapture(PRE31, noise_mode="mode")
    assert str(e.value) == 'noise_mode must be one of "mean", "median", "min", "max", got \'mode\''
    for mode in ("mean", "median", "min", "max"):
        BurstCapture(PRE31, burst_len=64, reps=2, noise_mode=mode)


def test_underpowered_warning():
    kw = dict(burst_len=256, reps=2, cn0_dbhz=-20.0)
    with pytest.warns(UserWarning) as rec:
        cap = BurstCapture(PRE31, **kw)
    assert [str(w.message) for w in rec] == [UNDERPOWERED]
    assert cap.underpowered is True and cap.pd_burst < 0.9
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning):
            BurstCapture(PRE31, **kw)
        BurstCapture(PRE31, burst_len=256, reps=2, cn0_dbhz=40.0)  # powered: no warning


# ---------------------------------------------------------------------------------------
# Exact starts, never late


def design_cn0(pre, target=0.9, **kw):
    """The C/N0 at which pd_burst reaches target (bisection on the prediction)."""
    lo, hi = -30.0, 40.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if capture(pre, cn0_dbhz=mid, **kw).pd_burst < target else (lo, mid)
    return hi


@pytest.mark.parametrize("mode", ["design+6dB", "A*sqrt(P)=4"])
def test_never_late_over_many_bursts(rng, mode):
    """>= 1000 bursts at random positions (every dwell alignment), Doppler uniform within the
    uncertainty. At 6 dB above a design point of pd_burst = 0.9 every burst is captured exactly
    once and never late; at the smallest per-period SNR (A*sqrt(P) = 4, design 6 dB below) some
    bursts are missed, none is captured twice, and late starts stay within the argmax's own
    noise. Windows equal the stream from their start."""
    P, reps, bl, fs = 31, 4, 256, 1.0
    unc = 0.3 * fs / P
    kw = dict(burst_len=bl, reps=reps, fs=fs, doppler_uncertainty=unc, pfa=1e-6)
    if mode == "design+6dB":
        design = design_cn0(PRE31, **kw)
        amp = np.sqrt(10 ** ((design + 6) / 10) / fs)
    else:
        amp = 4 / np.sqrt(P)
        design = 10 * np.log10(amp ** 2 * fs) - 6
    assert amp * np.sqrt(P) >= 4
    cap = capture(PRE31, cn0_dbhz=design, **kw)
    n_bursts = 1200
    starts = spaced_starts(rng, n_bursts, 300, bl + cap.min_gap + cap.refine_span, 97)
    st = burst_stream(PRE31, reps, starts, int(starts[-1]) + bl + cap.retain_span, rng, amp=amp, sigma=1.0,
                      unc=unc, fs=fs)
    y = cap.push(st.x)
    ev = cap.events()
    assert y.size == len(ev) * bl
    for i, s in enumerate(ev["preamble_start"]):
        assert np.array_equal(y[i * bl:(i + 1) * bl], st.x[s:s + bl])
    sc = score(ev["preamble_start"], st.starts, bl, reps * P)
    assert sc.false == 0 and sc.captured.max() == 1
    assert sc.exact >= 0.995 * sc.windows
    if mode == "design+6dB":
        assert sc.late == 0 and sc.captured.min() == 1
    else:
        # At exactly A*sqrt(P) = 4 the argmax itself is noisy now and then (about 1 window in
        # 1300 over 2000 bursts, bench/capture_stats.py): a small tolerance, not zero.
        assert sc.late <= 0.002 * sc.windows and sc.windows >= 0.5 * n_bursts


@pytest.mark.parametrize("shift", range(0, 31, 5))
def test_exact_start_at_every_dwell_alignment(shift):
    """Noise-free bursts at every offset to the dwell grid, with a payload after the preamble:
    preamble_start is the true start and the attributes follow the last event."""
    bl, reps = 400, 4
    cap = capture(PRE31, burst_len=bl, reps=reps)
    starts = np.array([1000 + shift, 1000 + shift + 2 * cap.retain_span + 7])
    st = burst_stream(PRE31, reps, starts, int(starts[-1]) + 2 * cap.retain_span, np.random.default_rng(100 + shift),
                      payload=bl - reps * 31)
    y = cap.push(st.x)
    ev = cap.events()
    assert list(ev["preamble_start"]) == list(starts)
    assert np.array_equal(y, np.concatenate([st.x[s:s + bl] for s in starts]))
    assert cap.preamble_start == starts[-1] and cap.n_bursts == 2
    assert cap.doppler_hz_est == ev["doppler_hz_est"][-1] and cap.cn0_dbhz_est == ev["cn0_dbhz_est"][-1]
    assert np.all(ev["doppler_res_hz"] == cap.doppler_res_hz)


def test_last_burst_comes_out_after_retain_span_more_samples():
    bl = 300
    cap = capture(PRE31, burst_len=bl, reps=4)
    st = burst_stream(PRE31, 4, [500], 500 + bl, np.random.default_rng(1), payload=bl - 124)
    assert cap.push(st.x).size == 0 or cap.n_bursts == 1
    y = cap.push(np.zeros(cap.retain_span, np.complex64))
    assert cap.n_bursts == 1 and cap.preamble_start == 500
    assert np.array_equal(y if y.size else st.x[500:500 + bl], st.x[500:500 + bl])


# ---------------------------------------------------------------------------------------
# Coalescing, holding and release


def test_detections_within_refine_span_while_pending_are_one():
    """A second preamble inside the reach of a still pending detection joins it: one pending
    detection, one window, the detection records keep both hits."""
    cap = capture(PRE31, burst_len=2000, reps=4)
    st = burst_stream(PRE31, 4, [1000, 1300], 9000, np.random.default_rng(2))
    cap.push(st.x[:1800])
    dets = cap.detections()["epoch"]
    assert cap.pending == 1 and dets.min() < 1100 and dets.max() > 1250
    cap.push(st.x[1800:])
    assert list(cap.events()["preamble_start"]) == [1000]


@pytest.mark.parametrize("extra", [0, 1, 40, 200])
@pytest.mark.parametrize("first", [1000, 1013, 1050])
def test_bursts_min_gap_apart_are_each_captured(first, extra):
    bl = 124
    cap = capture(PRE31, burst_len=bl, reps=4)
    starts = [first, first + bl + cap.min_gap + extra]
    st = burst_stream(PRE31, 4, starts, 5000, np.random.default_rng(first + extra))
    cap.push(st.x)
    assert list(cap.events()["preamble_start"]) == starts


@pytest.mark.parametrize("release", [False, True])
def test_preamble_inside_a_window_is_held_until_released(release):
    cap = capture(PRE31, burst_len=2000, reps=4)
    st = burst_stream(PRE31, 4, [1000, 2200], 9000, np.random.default_rng(3))
    cap.push(st.x[:3600])
    assert list(cap.events()["preamble_start"]) == [1000]
    assert cap.pending == 0  # the second preamble is held by the window
    assert any(abs(int(e) - 2200) <= 3 * 31 for e in cap.detections()["epoch"])
    if release:
        cap.release(0)
        assert cap.pending == 1
    y = cap.push(st.x[3600:])
    if release:
        assert list(cap.events()["preamble_start"]) == [2200]
        assert np.array_equal(y, st.x[2200:4200])
    else:
        assert len(cap.events()) == 0 and cap.pending == 0 and y.size == 0
    with pytest.raises(ValueError, match=r"^release failed \(rc=-4\)$"):
        cap.release(len(cap.events()))


# ---------------------------------------------------------------------------------------
# Streaming: block splits, snapshots, reset


@pytest.fixture(scope="module")
def busy_stream():
    """Bursts with payloads, some close together, some with a preamble echo inside a window,
    in noise, with Doppler."""
    rng = np.random.default_rng(11)
    bl, reps = 600, 4
    starts = np.array([400, 1700, 2330, 4100, 4400, 6900, 9000, 9700, 12345, 15000])
    st = burst_stream(PRE31, reps, starts, 18000, rng, amp=1.0, sigma=0.5, unc=0.004, payload=bl - reps * 31)
    return st, dict(burst_len=bl, reps=reps, doppler_uncertainty=0.004)


def run_blocks(kw, x, sizes):
    return push_in_blocks(capture(PRE31, **kw), x, sizes)


def test_block_split_invariance(busy_stream):
    st, kw = busy_stream
    ref = run_blocks(kw, st.x, [len(st.x)])
    assert len(ref[1]) >= 6
    rng = np.random.default_rng(5)
    for sizes in ([1, 2, 3, 500], [31], [62 * 4], [777], list(rng.integers(1, 3000, 40)), [4000, 1]):
        got = run_blocks(kw, st.x, sizes)
        for a, b in zip(ref, got):
            assert a.tobytes() == b.tobytes(), sizes


@pytest.mark.parametrize("cut", [50, 1000, 1750, 2400, 4150, 4401, 9050, 12400])
def test_snapshot_mid_burst_continues_exactly(busy_stream, cut):
    """Cut anywhere (inside preambles, inside the engine's dwells, with detections pending),
    restore into a fresh capture: the rest of the stream gives the same windows, events and
    detections as the uninterrupted run, and the same blob afterwards."""
    st, kw = busy_stream
    a = capture(PRE31, **kw)
    a.push(st.x[:cut])
    blob = a.get_state()
    b = capture(PRE31, **kw)
    b.set_state(blob)
    assert b.get_state() == blob
    for lo, hi in ((cut, cut + 3000), (cut + 3000, len(st.x))):
        ya, yb = a.push(st.x[lo:hi]), b.push(st.x[lo:hi])
        assert ya.tobytes() == yb.tobytes()
        assert a.events().tobytes() == b.events().tobytes()
        assert a.detections().tobytes() == b.detections().tobytes()
    assert a.get_state() == b.get_state()


def test_reset_reproduces_and_keeps_lifetime_counters(busy_stream):
    st, kw = busy_stream
    a = capture(PRE31, **kw)
    first = a.push(st.x)
    n = a.n_bursts
    assert n >= 6
    a.reset()
    assert (a.n_bursts, a.pending, a.preamble_start) == (n, 0, 0)
    assert len(a.events()) == 0 and len(a.detections()) == 0
    assert a.push(st.x).tobytes() == first.tobytes()
    assert a.n_bursts == 2 * n


def stuck_blob(cap):
    """A blob with an un-held detection whose look-back lies before the saved history: it waits
    for samples that can never return, pins the history, and every later run is refused."""
    blob = bytearray(cap.get_state())
    total = struct.unpack_from("<Q", blob, 16)[0]
    assert total > 10 * cap.retain_span
    struct.pack_into("<II", blob, 80, 1, 0)  # one queued entry at the head
    entry = struct.pack("<QQddd4iIIII", 0, 0, 0.0, 0.0, 1.0, 0, 0, 0, 0, 1, 0, 0, 0)
    blob[88:88 + 72] = entry
    return bytes(blob)


def test_refused_runs_are_dropped_and_counted_through_reset(busy_stream):
    st, kw = busy_stream
    a = capture(PRE31, **kw)
    a.push(st.x)
    n = a.n_bursts
    a.set_state(stuck_blob(a))
    assert a.pending == 1
    a.push(np.zeros(100000, np.complex64))
    dropped = a.dropped
    assert dropped > 0 and a.n_bursts == n
    a.reset()
    assert (a.dropped, a.n_bursts) == (dropped, n)
    y = a.push(st.x)
    assert a.dropped == dropped and len(a.events()) >= 6 and y.size == 600 * len(a.events())


# ---------------------------------------------------------------------------------------
# Blobs: rejected ones change nothing, mutated ones never crash


def queue_entry_offset(cap, i):
    return 88 + 72 * i


@pytest.fixture
def snapshot(busy_stream):
    st, kw = busy_stream
    cap = capture(PRE31, **kw)
    cap.push(st.x[:4450])  # a detection pending, one held
    assert cap.pending >= 1
    return cap


def _mutations(cap, blob):
    total = struct.unpack_from("<Q", blob, 16)[0]
    q = 2 * (cap.burst_len // cap.refine_span) + 8
    h_off = 88 + 72 * q
    e0 = queue_entry_offset(cap, struct.unpack_from("<I", blob, 84)[0])
    return {
        "count above Q": (80, struct.pack("<I", q + 1)),
        "head at Q": (84, struct.pack("<I", q)),
        "H above retain_span": (h_off, struct.pack("<I", cap.retain_span + 1)),
        "H above the total": "h_total",
        "five phases": (e0 + 56, struct.pack("<I", 5)),
        "negative phase": (e0 + 40, struct.pack("<i", -1)),
        "phase = P": (e0 + 40, struct.pack("<i", 31)),
        "refined flag 2": (e0 + 60, struct.pack("<I", 2)),
        "held flag 2": (e0 + 64, struct.pack("<I", 2)),
        "anchor beyond the total": (e0, struct.pack("<Q", total + 1)),
        "refined start beyond the total": "start",
        "engine blob length": (h_off + 4 + 8 * cap.retain_span, struct.pack("<I", 64)),
        "engine magic": (h_off + 8 + 8 * cap.retain_span, b"XCQR"),
        "stale slot phase": (queue_entry_offset(cap, q - 1) + 56, struct.pack("<I", 9)),
    }


def test_rejected_blobs_change_nothing(snapshot):
    cap = snapshot
    blob = cap.get_state()
    for name, mut in _mutations(cap, blob).items():
        bad = bytearray(blob)
        if mut == "h_total":
            struct.pack_into("<Q", bad, 16, 5)  # total 5 with H > 5
            q = 2 * (cap.burst_len // cap.refine_span) + 8
            for i in range(q):  # keep the entries consistent with the small total
                struct.pack_into("<QQ", bad, queue_entry_offset(cap, i), 0, 0)
            struct.pack_into("<I", bad, 88 + 72 * q, 6)
        elif mut == "start":
            e0 = queue_entry_offset(cap, struct.unpack_from("<I", blob, 84)[0])
            total = struct.unpack_from("<Q", blob, 16)[0]
            struct.pack_into("<QI", bad, e0 + 8, total + 1, 0)
            struct.pack_into("<I", bad, e0 + 60, 1)
        else:
            off, data = mut
            bad[off:off + len(data)] = data
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            cap.set_state(bytes(bad))
        assert cap.get_state() == blob, name


def test_mutated_blobs_never_crash(snapshot):
    """Random field-aware mutations (queue entries included) and random bytes: every blob is
    rejected without change or accepted and the capture keeps running."""
    cap = snapshot
    good = cap.get_state()
    rng = np.random.default_rng(99)
    q = 2 * (cap.burst_len // cap.refine_span) + 8
    total = struct.unpack_from("<Q", good, 16)[0]
    rounds = 100_000 if LONG else 3000
    words = [0, 1, 2, 3, 4, 5, 30, 31, 32, total - 1, total, total + 1, 2**31, 2**32 - 1, 2**63, 2**64 - 1]
    x = np.zeros(700, np.complex64)
    accepted = 0
    for k in range(rounds):
        b = bytearray(good)
        for _ in range(int(rng.integers(1, 4))):
            if k % 3 == 0:  # a queue entry's field
                off = queue_entry_offset(cap, int(rng.integers(0, q))) + int(rng.choice([0, 8, 40, 44, 48, 52, 56, 60, 64]))
            elif k % 3 == 1:  # a fixed field
                off = int(rng.choice([16, 24, 32, 40, 72, 80, 84, 88 + 72 * q]))
            else:
                off = int(rng.integers(16, len(b) - 8))
            w = int(rng.choice(words)) if rng.random() < 0.8 else int(rng.integers(0, 2**63))
            size = 8 if off in (16, 24, 32, 40, 72) or (off - 88) % 72 in (0, 8) else 4
            b[off:off + size] = (w % (1 << (8 * size))).to_bytes(size, "little")
        before = cap.get_state()
        try:
            cap.set_state(bytes(b))
        except ValueError as e:
            assert str(e) == "set_state rejected the blob"
            assert cap.get_state() == before
            continue
        accepted += 1
        cap.push(x)
        cap.events()
        cap.detections()
        cap.set_state(good)
    assert 0 < accepted < rounds


# ---------------------------------------------------------------------------------------
# Records and out= rules


def test_record_dtypes_and_out_rules(busy_stream):
    st, kw = busy_stream
    cap = capture(PRE31, **kw)
    x = st.x[:7000]
    check_out_bounded(cap.push, x, np.complex64, cap.push_max_out(len(x)))
    cap.reset()
    y = cap.push(x)
    dets, evs = cap.detections(), cap.events()
    for arr, fields, size in ((dets, DET_FIELDS, 40), (evs, EV_FIELDS, 32)):
        assert arr.dtype.itemsize == size
        assert [(n, arr.dtype.fields[n][0].str, arr.dtype.fields[n][1]) for n in arr.dtype.names] == fields
    assert len(evs) >= 3 and y.size == len(evs) * 600
    assert cap.events_max_out(0) == len(evs) and cap.detections_max_out(5) == len(dets)
    assert cap.events(count=7).tobytes() == evs.tobytes()
    for fn, ref in ((cap.detections, dets), (cap.events, evs)):
        out = np.zeros(len(ref) + 3, ref.dtype)
        res = fn(out=out)
        assert res.base is out and res.tobytes() == ref.tobytes()
        with pytest.raises(ValueError, match=rf"^out has {len(ref) - 1} elements, need >= {len(ref)}$"):
            fn(out=np.zeros(len(ref) - 1, ref.dtype))
        with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of dtype"):
            fn(out=np.zeros(len(ref) + 3, np.float64))
        ro = np.zeros(len(ref), ref.dtype)
        ro.flags.writeable = False
        with pytest.raises(TypeError):
            fn(out=ro)
    # Detection Doppler is the folded bin times the bin width; epochs are anchors in the stream.
    assert np.all(np.abs(dets["doppler_hz"] / cap.doppler_res_hz - np.rint(dets["doppler_hz"] / cap.doppler_res_hz)) < 1e-9)
    assert np.all(dets["epoch"] < 7000)


# ---------------------------------------------------------------------------------------
# Capture rate at the design point


def test_capture_rate_at_design_point(rng):
    """At the design C/N0 of pd_burst ~ 0.65, bursts at random alignment (whole and fractional
    samples, the straddle pd_burst averages over), Doppler and phase: the fraction captured (a
    window holding the preamble start or starting inside it) lies in the prediction's band
    (500 bursts: one standard deviation is about 0.021)."""
    P, reps, bl, fs = 31, 4, 256, 1.0
    unc = 0.3 * fs / P
    kw = dict(burst_len=bl, reps=reps, fs=fs, doppler_uncertainty=unc)
    design = design_cn0(PRE31, target=0.65, **kw)
    cap = capture(PRE31, cn0_dbhz=design, **kw)
    assert 0.6 <= cap.pd_burst <= 0.7
    n_bursts = 500
    starts = spaced_starts(rng, n_bursts, 300, bl + cap.min_gap + cap.refine_span, 97)
    st = burst_stream(PRE31, reps, starts, int(starts[-1]) + bl + cap.retain_span, rng,
                      amp=np.sqrt(10 ** (design / 10) / fs), sigma=1.0, unc=unc, fs=fs, frac=True)
    cap.push(st.x)
    sc = score(cap.events()["preamble_start"], st.starts, bl, reps * P)
    rate = (sc.captured > 0).mean()
    assert cap.pd_burst - 0.07 <= rate <= cap.pd_burst + 0.12, (rate, cap.pd_burst)


def test_every_engine_hit_becomes_a_detection_record():
    """No input is lost between the history and the engine: fed in one block that makes its
    engine stop at its record capacity many times, the capture's detection records are exactly
    the hits of a BurstAcquisition of the same configuration on the same stream."""
    rng = np.random.default_rng(8)
    bl, reps = 300, 4
    starts = spaced_starts(rng, 60, 500, 1300, 200)
    st = burst_stream(PRE31, reps, starts, int(starts[-1]) + 3000, rng, sigma=0.3, payload=bl - 124)
    cap = capture(PRE31, burst_len=bl, reps=reps)
    cap.push(st.x)
    dets = cap.detections()
    acq = BurstAcquisition(PRE31, reps=reps)
    hits = acq.push(st.x)
    assert len(hits) > 3 * 16 and len(dets) == len(hits)
    D, P = acq.doppler_bins, 31
    want = [(h[6] - D * P + h[1], h[4], h[2]) for h in hits]
    got = [(int(d["epoch"]), d["test_stat"], d["peak_mag"]) for d in dets]
    assert [w[0] for w in want] == [g[0] for g in got]
    assert np.array_equal(np.float32([w[1:] for w in want]), np.float32([g[1:] for g in got]))
    assert set(starts) <= set(int(s) for s in cap.events()["preamble_start"])  # plus a false alarm or two


def test_configure_search_raw_restarts_the_stream_with_the_engine():
    """The engine counts its stream from zero again after a new grid; the capture follows, so
    bursts after the change are captured at their positions in the new stream."""
    bl = 300
    starts = np.arange(500, 500 + 3000 * 20, 3000)
    st = burst_stream(PRE31, 4, starts, int(starts[-1]) + 5000, np.random.default_rng(1), payload=bl - 124)
    cap = capture(PRE31, burst_len=bl, reps=4)
    cap.push(st.x[:30000])
    assert cap.n_bursts == 10
    cap.configure_search_raw(2, 1)
    assert cap.pending == 0 and len(cap.events()) == 0
    y = cap.push(st.x[30000:])
    assert list(cap.events()["preamble_start"]) == list(starts[10:] - 30000)
    assert np.array_equal(y, np.concatenate([st.x[s:s + bl] for s in starts[10:]]))
    assert (cap.n_bursts, cap.dropped) == (20, 0)
    fresh = capture(PRE31, burst_len=bl, reps=4)
    fresh.configure_search_raw(2, 1)
    assert fresh.push(st.x[30000:]).tobytes() == y.tobytes()


@pytest.mark.parametrize("offset", [1, 2, -1, -2])
def test_weaker_detection_a_sample_or_two_off_does_not_make_the_start_late(offset):
    """A weak echo of the preamble whose phase is one or two samples off the burst's is detected
    first, within the coalescing reach: the burst's stronger hits take the entry over, and the
    window still starts exactly at the burst's preamble."""
    bl, reps, P, T = 800, 4, 31, 5000
    x = np.zeros(12000, np.complex64)
    weak = T + offset - 15 * P
    x[weak:weak + 2 * P] = 0.25 * np.tile(PRE31, 2)
    x[T:T + reps * P] = np.tile(PRE31, reps)
    x[T + reps * P:T + bl] = qpsk(bl - reps * P, 77)
    cap = capture(PRE31, burst_len=bl, reps=reps)
    cap.push(x)
    phases = sorted({int(e) % P for e in cap.detections()["epoch"]})
    assert phases == sorted({T % P, (T + offset) % P})  # both were detected
    assert list(cap.events()["preamble_start"]) == [T]
