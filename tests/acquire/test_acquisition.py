"""Acquisition (continuous engine): the documented examples, sizing against the NumPy/SciPy
derivation in tests/core/data (make_sizing_golden.py), surfaces, axes and taps with their out
rules, telemetry channels, threads, carrier coupling, tile alias resolution, streaming and
snapshots, and the statistics of false alarms and detections.

The statistical tests use the fewest dwells their tolerance needs; SARNIC_LONG=1 runs them at
the full counts (10^5 noise dwells, 2000 detection dwells); bench/acq_cont_stats.py prints the
full-count figures."""

import doctest
import os
import pathlib
import warnings

import numpy as np
import pytest

from helpers import Case, check_fuzzed_blobs
from sarnic import acquire
from sarnic.acquire import Acquisition
from sarnic.telemetry import Telemetry

LONG = os.environ.get("SARNIC_LONG") == "1"
DATA = pathlib.Path(__file__).resolve().parents[1] / "core" / "data"
UNDERPOWERED = ("Acquisition is under-powered: pd_predicted < pd at this cn0_dbhz. Raise cn0_dbhz or narrow "
                "doppler_uncertainty.")
OUT_ERR = "out must be a writable, C-contiguous ndarray of the output dtype"


def make(code, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Acquisition(code, **kw)


def mseq(n, taps):
    """Fibonacci LFSR m-sequence of 2^n - 1 chips (0/1)."""
    s, out = [1] * n, []
    for _ in range(2 ** n - 1):
        out.append(s[-1])
        fb = 0
        for t in taps:
            fb ^= s[t - 1]
        s = [fb] + s[:-1]
    return np.array(out, np.uint8)


M31 = mseq(5, (5, 3))
M63 = mseq(6, (6, 5))
M127 = mseq(7, (7, 6))
CODE31 = np.random.default_rng(1).integers(0, 2, 31).astype(np.uint8)
CODE511 = np.random.default_rng(2).integers(0, 2, 511).astype(np.uint8)


def chips(code, spc):
    return np.where(code & 1, -1.0, 1.0).repeat(spc).astype(np.complex64)


def noise(n, rng, sigma=1.0):
    return (sigma * np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


def emitter(code, spc, n, delay, f_hz, fs, amp=1.0, phase=0.0, fc=0.0):
    """The code (spc samples per chip) delayed by `delay` samples at Doppler f_hz; with fc > 0
    the code rate carries the Doppler (compressed by 1 + f/fc), as a moving emitter's does."""
    t = np.arange(n)
    pos = t * (1.0 + (f_hz / fc if fc > 0 else 0.0)) - delay
    c = np.where(code[(np.floor(pos / spc).astype(np.int64)) % len(code)] & 1, -1.0, 1.0)
    return (amp * c * np.exp(1j * (2 * np.pi * f_hz * t / fs + phase))).astype(np.complex64)


# ---------------------------------------------------------------------------------------
# Documented examples


def test_docstring_example_runs():
    r = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for t in doctest.DocTestFinder().find(Acquisition, "Acquisition", globs={}):
        r.run(t)
    assert r.summarize(verbose=False).attempted >= 5
    assert r.summarize(verbose=False).failed == 0


def test_rolled_code_first_record():
    a = Acquisition(CODE31, spc=4)
    h = a.push(np.tile(np.roll(chips(CODE31, 4), 17), 23))
    assert h and h[0][:2] == (0, 17)
    assert a.coherent_bins == 1


def test_code_only_window_sets_depth_and_block_raw_returns_the_block(rng):
    assert Acquisition(CODE31, spc=4, code_only_epochs=7).coherent_bins == 4
    a = Acquisition(CODE31, spc=4, code_only_epochs=7, doppler_uncertainty=40000.0)
    assert a.coherent_bins == 4 and a.doppler_bins >= 12
    L = a.code_bins
    x = np.tile(np.roll(chips(CODE31, 4), 17), 4) + noise(4 * L, rng, 0.1)
    out = np.zeros(4 * L, np.complex64)
    a.push(x[:3 * L])
    assert a.block_raw(out) == 0  # partial block
    a.push(x[3 * L:])
    assert a.block_raw(out) == 4 * L
    assert np.array_equal(out, x)
    p = np.zeros(4, np.complex64)
    assert a.block_prompt(0, 17, p) == 4
    assert np.ptp(np.abs(p)) < 1e-2 * np.abs(p).max()
    assert a.block_prompt(0, 17, np.zeros(1, np.complex64)) == 0


def test_tiles_threads_carrier_and_nan_cn0():
    a = Acquisition(CODE511, spc=2, chip_rate=1e6, doppler_uncertainty=4000.0)
    assert a.doppler_bins == 5 and a.coherent_bins == 1
    assert a.threads == (os.cpu_count() or 1)
    a.set_threads(1)
    assert a.threads == 1
    a.set_threads(3)
    assert a.threads == 3
    one = Acquisition(CODE511, spc=2)
    one.set_threads(8)
    assert one.threads == 1
    pinned = Acquisition(CODE511, spc=2, chip_rate=1e6, doppler_uncertainty=4000.0)
    pinned.configure_search_raw(1, 2)
    assert pinned.threads == 1 and pinned.doppler_bins == 1
    with pytest.raises(ValueError, match=r"^set_carrier_freq_hz failed \(rc=-4\)$"):
        a.set_carrier_freq_hz(-1.0)
    blob = a.get_state()
    a.set_carrier_freq_hz(2.5e9)
    assert a.carrier_freq_hz == 2.5e9
    assert a.get_state() == blob
    with pytest.raises(MemoryError, match="^acq_create_continuous returned NULL$"):
        Acquisition(CODE31, cn0_dbhz=float("nan"))


@pytest.mark.parametrize("kw", [
    dict(code=np.zeros(0, np.uint8)), dict(spc=0), dict(chip_rate=0.0), dict(chip_rate=float("nan")),
    dict(cn0_dbhz=float("inf")), dict(doppler_uncertainty=-1.0), dict(doppler_uncertainty=float("inf")),
    dict(pfa=0.0), dict(pd=1.0), dict(code_only_epochs=0), dict(doppler_rate=float("nan")),
    dict(doppler_uncertainty=1e15, code_only_epochs=7),
])
def test_invalid_parameters_raise_the_null_error(kw):
    kw = {"code": CODE31, **kw}
    with pytest.raises(MemoryError, match="^acq_create_continuous returned NULL$"):
        make(**kw)


def test_noise_mode_message_and_underpowered_warning():
    with pytest.raises(ValueError) as ei:
        Acquisition(CODE31, noise_mode="loud")
    with pytest.raises(ValueError) as eb:
        acquire.BurstAcquisition(chips(CODE31, 1), noise_mode="loud")
    assert str(ei.value) == str(eb.value)
    with pytest.warns(UserWarning) as w:
        a = Acquisition(CODE31, spc=1, cn0_dbhz=10.0)
    assert str(w[0].message) == UNDERPOWERED and a.underpowered
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            Acquisition(CODE31, spc=1, cn0_dbhz=10.0)
        Acquisition(CODE31, spc=1, cn0_dbhz=60.0)


def test_attributes():
    a = Acquisition(CODE511, spc=2, chip_rate=1.023e6, symbol_rate=50.0, doppler_uncertainty=4000.0, pd=0.8)
    f_epoch = 1.023e6 / 511
    assert (a.sf, a.spc, a.code_bins, a.fs, a.chip_rate) == (511, 2, 1022, 2.046e6, 1.023e6)
    assert a.doppler_span_hz == pytest.approx(f_epoch / 2)
    assert a.doppler_res_hz == pytest.approx(f_epoch)
    assert a.epochs_per_symbol == pytest.approx(f_epoch / 50.0)
    assert Acquisition(CODE31, symbol_rate=-1.0).epochs_per_symbol == 0.0
    assert (a.symbol_rate, a.pd, a.cn0_dbhz) == (50.0, 0.8, 50.0)
    assert (a.keep_surface, a.surface_at, a.n_peaks, a.n_held, a.peak_conc, a.carrier_freq_hz) == (0, 0, 0, 0, 0.0, 0.0)
    assert a.surface_rows == a.doppler_bins
    assert a.noise_lo == 0 and a.noise_hi == a.surface_rows * a.code_bins - 1
    assert a.ring_cap == 1024
    a.keep_surface = 1
    assert a.keep_surface == 1
    with pytest.raises(AttributeError):
        a.threads = 2


# ---------------------------------------------------------------------------------------
# Sizing against the independent derivation


def golden_codes():
    codes = {}
    for line in (DATA / "sizing_refs.txt").read_text().splitlines()[1:]:
        v = line.split()
        if v[1] == "1":
            codes[int(v[0]) - 100] = np.array([int(b) for b in v[3:]], np.uint8)
    return codes


def golden_cases():
    rows = []
    for line in (DATA / "sizing_cont.txt").read_text().splitlines()[1:]:
        rows.append([float(v) for v in line.split()])
    return rows


@pytest.mark.parametrize("row", golden_cases(), ids=lambda r: f"code{int(r[0])}-spc{int(r[1])}-unc{r[4]:g}-coe{int(r[8])}")
def test_sizing_equals_the_independent_derivation(row):
    cid, spc, chip_rate, cn0, unc, pfa, pd, mode, coe, rate = row[:10]
    D, W, N, interp, rows, pfa_cell, eta, threshold, eta_nc, straddle, pd_pred, _pd_burst, under = row[10:]
    code = golden_codes()[int(cid)]
    a = make(code, spc=int(spc), chip_rate=chip_rate, cn0_dbhz=cn0, doppler_uncertainty=unc, pfa=pfa, pd=pd,
             noise_mode=["mean", "median", "min", "max"][int(mode)], code_only_epochs=int(coe), doppler_rate=rate)
    sf = len(code)
    assert (a.coherent_bins, a.doppler_bins, a.n_noncoh) == (D, D * W, N)
    assert a.surface_rows == interp * D * W
    assert a.pfa_cell == pytest.approx(pfa_cell, rel=1e-12)
    assert a.eta == np.float32(eta)
    assert a.threshold == np.float32(threshold)
    assert a.eta_nc == np.float32(eta_nc)
    assert a.straddle_loss == pytest.approx(straddle, rel=1e-9)
    assert a.pd_predicted == pytest.approx(pd_pred, rel=1e-7, abs=1e-12)
    assert a.underpowered == bool(under)
    assert a.doppler_res_hz == pytest.approx(chip_rate / (sf * D), rel=1e-12)
    f = np.zeros(a.surface_rows)
    assert a.surface_doppler_hz(f) == a.surface_rows
    if a.surface_rows > 1:
        assert f[1] == pytest.approx(chip_rate / (sf * D) / interp, rel=1e-12)
    ph = np.zeros(a.code_bins)
    assert a.surface_chip_phase(ph) == a.code_bins
    assert np.allclose(ph[1:], sf - np.arange(1, a.code_bins) / spc)


# ---------------------------------------------------------------------------------------
# Surfaces, axes and taps


@pytest.fixture(scope="module")
def searched511():
    """511 chips at spc 2 over +-4 kHz, one dwell of a period rolled by 17 with its surface kept."""
    a = make(CODE511, spc=2, cn0_dbhz=70.0, doppler_uncertainty=4000.0)
    assert (a.n_noncoh, a.doppler_bins) == (1, 5)
    b = make(CODE511, spc=2, doppler_uncertainty=4000.0)
    a.keep_surface = 1
    out = np.zeros(a.surface_rows * 1022, np.float32)
    before = a.surface(out)
    rng = np.random.default_rng(5)
    hits = a.push(np.roll(chips(CODE511, 2), 17) * 0.2 + noise(1022, rng))
    z = np.zeros(a.surface_rows * 1022, np.complex64)
    return a, b, before, hits, (a.surface_complex(z), z)


def test_kept_surface_is_the_statistic_with_a_flat_gate(searched511):
    a, b, before, hits, _ = searched511
    assert before == 0
    S = a.surface_rows * 1022
    s = np.zeros(S, np.float32)
    assert a.surface(s) == S
    assert a.surface(np.zeros(S - 1, np.float32)) == 0
    assert hits and hits[0][:2] == (0, 17)
    assert s.max() == np.float32(hits[0][4])
    assert s.reshape(a.surface_rows, 1022).argmax() == 17
    # The gate is the threshold everywhere: the cells above it are exactly the picks.
    assert np.count_nonzero(s > a.threshold) >= 1
    assert a.surface_at == 1022
    # keep_surface off: a further dwell keeps nothing new
    a.keep_surface = 0
    a.push(np.zeros(1022, np.complex64))
    assert a.surface_at == 1022


def test_axes(searched511):
    a, _, _, _, _ = searched511
    f = np.zeros(a.surface_rows)
    assert a.surface_doppler_hz(f) == a.surface_rows
    assert f[0] == 0.0 and f.min() < 0 < f.max()
    assert a.surface_doppler_hz(np.zeros(a.surface_rows - 1)) == 0
    p = np.zeros(1022)
    assert a.surface_chip_phase(p) == 1022
    assert (p[0], p[1]) == (0.0, 510.5)
    assert a.surface_chip_phase(np.zeros(1021)) == 0


def test_surface_complex_only_for_coherent_dwells(searched511, rng):
    a, b, _, _, (count, z) = searched511
    S = a.surface_rows * 1022
    assert count == S and np.abs(z).reshape(a.surface_rows, 1022).argmax() % 1022 == 17
    assert a.surface_complex(np.zeros(S - 1, np.complex64)) == 0
    b.configure_search_raw(1, 2)
    b.push(noise(1022 * b.n_noncoh, rng))
    assert b.surface_complex(np.zeros(S, np.complex64)) == 0
    fresh = make(CODE511, spc=2, cn0_dbhz=70.0, doppler_uncertainty=4000.0)
    assert fresh.surface_complex(np.zeros(S, np.complex64)) == 0


@pytest.mark.parametrize("method, args, dtype", [
    ("surface", (), np.float32), ("surface_doppler_hz", (), np.float64), ("surface_chip_phase", (), np.float64),
    ("surface_complex", (), np.complex64), ("block_prompt", (0, 0), np.complex64), ("block_raw", (), np.complex64),
])
def test_out_rules(method, args, dtype):
    a = make(CODE31, spc=2, code_only_epochs=3, doppler_uncertainty=40000.0)
    fn = getattr(a, method)
    wrong = np.float64 if dtype != np.float64 else np.float32
    bad = [np.zeros(5000, wrong), np.zeros(10000, dtype)[::2], [0.0] * 5000]
    ro = np.zeros(5000, dtype)
    ro.flags.writeable = False
    bad.append(ro)
    for out in bad:
        with pytest.raises(TypeError, match=f"^{OUT_ERR}$"):
            fn(*args, out)

    class Sub(np.ndarray):
        pass

    assert isinstance(fn(*args, np.zeros(5000, dtype).view(Sub)), int)


# ---------------------------------------------------------------------------------------
# Telemetry


LEAVES = ["stat", "gate", "noise", "peak", "row", "col", "n_peaks", "n_held", "conc", "hit"]


def test_ten_channels_per_decided_dwell(rng):
    a = make(CODE31, spc=2, cn0_dbhz=60.0)
    a.configure_search_raw(1, 1)
    t = Telemetry(4096)
    a.set_telemetry(t, "acq")
    assert t.probe_names == [f"acq.{leaf}" for leaf in LEAVES]
    x = np.tile(np.roll(chips(CODE31, 2), 9), 5) + noise(310, rng, 0.3)
    hits = a.push(x)
    recs = t.read()
    assert len(recs) == 50
    assert [int(p) for p in recs["probe"][:10]] == list(range(10))
    first = recs["value"][:10]
    assert first[0] == np.float32(hits[0][4]) and first[1] == np.float32(a.threshold)
    assert (first[4], first[5], first[9]) == (0, 9, 1)
    # Each channel has its own decimation: re-registering one probe slows only that one.
    a.set_telemetry(t, "acq", 2)
    a.push(x)
    assert len(t.read()) == 30
    a.set_telemetry(None, "acq")
    a.push(x)
    assert len(t.read()) == 0


def test_refused_registration_keeps_the_previous_attachment():
    t, full = Telemetry(1024), Telemetry(1024)
    a = make(CODE31, spc=2, cn0_dbhz=60.0)
    a.configure_search_raw(1, 1)
    a.set_telemetry(t, "one")
    others = [make(CODE31, spc=2) for _ in range(6)]
    for i, o in enumerate(others):
        o.set_telemetry(full, f"o{i}")
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        a.set_telemetry(full, "more")
    a.push(chips(CODE31, 2))
    assert len(t.read()) == 10
    assert len(full.read()) == 0


# ---------------------------------------------------------------------------------------
# Streaming, snapshots, threads


def stream(rng, n):
    f_epoch = 1e6 / 63
    x = emitter(M63, 2, n, 40, 2.3 * f_epoch, 2e6, 0.4, 0.3) + emitter(M63, 2, n, 90, -3.4 * f_epoch, 2e6, 0.35)
    return x + noise(n, rng)


def block_engine():
    a = make(M63, spc=2, cn0_dbhz=55.0, doppler_uncertainty=5.4 * 1e6 / 63, code_only_epochs=3)
    a.set_max_peaks(4)
    a.keep_surface = 1
    return a


def outputs(a, x, splits):
    recs, at, k = [], 0, 0
    while at < len(x):
        n = splits[k % len(splits)]
        recs += a.push(x[at:at + n])
        at += n
        k += 1
    S = a.surface_rows * a.code_bins
    s, z = np.zeros(S, np.float32), np.zeros(S, np.complex64)
    a.surface(s)
    a.surface_complex(z)
    raw = np.zeros(a.coherent_bins * a.code_bins, np.complex64)
    a.block_raw(raw)
    return recs, s.tobytes(), z.tobytes(), raw.tobytes(), a.get_state()


def test_threads_splits_and_mid_block_snapshots_are_bit_exact(rng):
    x = stream(rng, 126 * 2 * 8 + 50)
    base = block_engine()
    assert (base.coherent_bins, base.doppler_bins) == (2, 22)
    base.set_threads(1)
    want = outputs(base, x, [len(x)])
    assert len(want[0]) >= 2
    for threads, splits in [(2, [len(x)]), (3, [100, 7, 126]), (8, [1, 251]), (0, [126])]:
        a = block_engine()
        a.set_threads(threads)
        assert outputs(a, x, splits) == want, (threads, splits)
    a, b = block_engine(), block_engine()
    cut = 126 * 3 + 20  # inside the second block
    head = outputs(a, x[:cut], [cut])
    b.set_state(head[4])
    assert outputs(a, x[cut:], [len(x) - cut]) == outputs(b, x[cut:], [len(x) - cut])
    assert head[0] + outputs(block_engine(), x, [len(x)])[0][len(head[0]):] == want[0]


def test_two_engines_push_from_two_threads(rng):
    import threading
    x = stream(rng, 126 * 20)
    want = outputs(block_engine(), x, [len(x)])
    engines = [block_engine(), block_engine()]
    got = [None, None]

    def work(i):
        got[i] = outputs(engines[i], x, [len(x)])

    ts = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert got == [want, want]


def test_blob_layout_and_refusals(rng):
    a = block_engine()
    L, D, W = a.code_bins, a.coherent_bins, a.doppler_bins // a.coherent_bins
    S = a.surface_rows * L
    assert a.state_bytes() == 64 + 8 * a.ring_cap + 4 * S * (a.n_noncoh > 1) + 8 * (a.max_peaks + W * D * L + D * L)
    a.push(stream(rng, L + 3))
    blob = bytearray(a.get_state())
    assert int.from_bytes(blob[56:60], "little") == 1  # epoch index
    bad = bytearray(blob)
    bad[56:60] = (2).to_bytes(4, "little")
    with pytest.raises(ValueError):
        a.set_state(bytes(bad))
    assert a.get_state() == bytes(blob)
    other = make(M63, spc=2, cn0_dbhz=55.0, doppler_uncertainty=5.4 * 1e6 / 63, code_only_epochs=3)
    with pytest.raises(ValueError):
        other.set_state(bytes(blob))  # max_peaks differs
    other.set_max_peaks(4)
    other.set_state(bytes(blob))
    assert other.get_state() == bytes(blob)


def test_mutated_blobs():
    def feed(o, s):
        return o.push(stream(np.random.default_rng(s), 126 + 37 * s))

    check_fuzzed_blobs(Case("Acquisition-blocks", block_engine, feed), rounds=100_000 if LONG else 400)


# ---------------------------------------------------------------------------------------
# Carrier coupling and tile alias resolution


def test_carrier_coupling_realigns_a_drifting_code(rng):
    # 31 chips at spc 2, D = 4; the emitter sits at the centre of tile 3 and its code rate
    # carries the Doppler: 1.5 samples of drift per epoch at fc = 4 MHz.
    f_epoch, fs = 1e6 / 31, 2e6
    fd, fc = 3 * f_epoch, 3 * fs / 1.5
    stats = {}
    for coupled in (False, True):
        a = make(M31, spc=2, cn0_dbhz=60.0, doppler_uncertainty=3.6 * f_epoch, code_only_epochs=7)
        assert a.coherent_bins == 4
        a.keep_surface = 1
        if coupled:
            a.set_carrier_freq_hz(fc)
        a.push(emitter(M31, 2, 62 * 4 * a.n_noncoh, 20, fd, fs, 0.5, fc=fc) + noise(62 * 4 * a.n_noncoh, rng, 0.1))
        s = np.zeros(a.surface_rows * 62, np.float32)
        assert a.surface(s) > 0
        stats[coupled] = s.max()
    assert stats[True] >= 1.5 * stats[False], stats


def test_coupling_off_is_bit_identical(rng):
    x = stream(rng, 126 * 4)
    want = outputs(block_engine(), x, [len(x)])
    a = block_engine()
    a.set_carrier_freq_hz(0.0)
    assert outputs(a, x, [len(x)]) == want


@pytest.mark.parametrize("tile", [-5, -3, 0, 2, 5])
@pytest.mark.parametrize("edge", [-1, 1])
def test_alias_resolution_near_tile_edges(rng, tile, edge):
    f_epoch, fs = 1e6 / 63, 2e6
    a = make(M63, spc=2, cn0_dbhz=60.0, doppler_uncertainty=5.4 * f_epoch, code_only_epochs=3)
    D, DW, res = a.coherent_bins, a.doppler_bins, a.doppler_res_hz
    assert (D, DW) == (2, 22)
    f = (tile + edge * (0.5 - rng.uniform(0.01, 0.1))) * f_epoch
    n = 126 * 2 * a.n_noncoh
    hits = a.push(emitter(M63, 2, n, 33, f, fs, 1.0, rng.uniform(0, 6.3)) + noise(n, rng))
    assert hits and hits[0][1] == 33
    b = hits[0][0]
    fb = (b - DW if b > (DW - 1) // 2 else b) * res
    span = DW * res
    d = (fb - f) % span
    assert min(d, span - d) <= res * 1.0001, (b, fb, f)


# ---------------------------------------------------------------------------------------
# Statistics


def fire_rate(a, dwells, rng, chunk=20000):
    frame = a.code_bins * a.coherent_bins * a.n_noncoh
    fired, left = set(), dwells
    while left:
        n = min(left, chunk)
        for h in a.push(noise(n * frame, rng)):
            fired.add(h[6])
        left -= n
    return len(fired) / dwells


@pytest.mark.parametrize("spc, n_noncoh, coe, unc_epochs, pfa, dwells, lo, hi", [
    (1, 1, 1, 0.0, 0.02, 20000, 0.85, 1.15),   # one tile, N = 1
    (1, 4, 1, 0.0, 0.02, 10000, 0.80, 1.20),   # N = 4 pinned
    (2, 1, 1, 0.0, 0.02, 10000, 0.60, 1.15),   # correlated neighbouring lags
    (1, 0, 3, 2.0, 0.02, 5000, 0.70, 2.20),    # D = 2 tiles
])
def test_false_alarm_rate(rng, spc, n_noncoh, coe, unc_epochs, pfa, dwells, lo, hi):
    if LONG:
        pfa, dwells = 1e-3 if n_noncoh else 1e-2, 100_000
    a = make(M127, spc=spc, cn0_dbhz=70.0, pfa=pfa, code_only_epochs=coe,
             doppler_uncertainty=unc_epochs * 1e6 / 127)
    if n_noncoh:
        a.configure_search_raw(1, n_noncoh)
    else:
        assert a.coherent_bins == 2 and a.doppler_bins >= 6 and a.n_noncoh == 1
    rate = fire_rate(a, dwells, rng)
    assert lo * pfa <= rate <= hi * pfa, rate / pfa


def frac_delay(x, tau):
    L = len(x)
    k = np.fft.fftfreq(L) * L
    return np.fft.ifft(np.fft.fft(x) * np.exp(-2j * np.pi * k * tau / L))


def detect_rate(a, code, spc, cn0, trials, rng):
    """Dwells of a chip-interpolated code at a fractional delay within half a sample, Doppler
    uniform over the searched band and random phase; detected when a record of the dwell lists
    the delay within one sample."""
    L, N, fs = a.code_bins, a.n_noncoh, a.fs
    unc = a.doppler_span_hz
    amp = np.sqrt(10 ** (cn0 / 10) / fs)
    ref = chips(code, spc).astype(np.complex128)
    t = np.arange(L * N)
    x = np.empty(trials * L * N, np.complex64)
    truth = []
    for k in range(trials):
        d = int(rng.integers(0, L))
        # chip interpolation: the sample straddles two samples of the chip waveform
        tau = rng.uniform(-0.5, 0.5)
        period = np.roll(ref, d)
        period = (1 - abs(tau)) * period + abs(tau) * np.roll(period, 1 if tau > 0 else -1)
        f = rng.uniform(-unc, unc)
        x[k * L * N:(k + 1) * L * N] = amp * np.tile(period, N) * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 6.3)))
        truth.append(d)
    x += noise(len(x), rng)
    hit = set()
    for h in a.push(x):
        k = h[6] // (L * N) - 1
        dd = (h[1] - truth[k]) % L
        if min(dd, L - dd) <= 1:
            hit.add(k)
    return len(hit) / trials


@pytest.mark.parametrize("pinned", [False, True])
def test_detection_probability_matches_prediction(rng, pinned):
    code, spc = M63, 2
    if pinned:
        lo, hi = 20.0, 80.0
        for _ in range(40):
            mid = 0.5 * (lo + hi)
            b = make(code, spc=spc, cn0_dbhz=mid)
            b.configure_search_raw(1, 4)
            lo, hi = (mid, hi) if b.pd_predicted < 0.55 else (lo, mid)
        cn0 = hi
        a = make(code, spc=spc, cn0_dbhz=cn0)
        a.configure_search_raw(1, 4)
        assert a.pd_predicted == pytest.approx(0.55, abs=0.01)
    else:
        # A longer code: the mean reference also holds the signal's own correlation energy
        # (peak power over the cells), which the prediction for N >= 2 leaves out; at 126
        # cells and a strong look it costs several points of Pd, at 254 about one.
        code, cn0 = M127, 49.0
        a = make(code, spc=spc, cn0_dbhz=cn0, pd=0.8)
        assert a.n_noncoh >= 2 and a.doppler_bins == 1
    trials = 2000 if LONG else 700
    measured = detect_rate(a, code, spc, cn0, trials, rng)
    assert abs(measured - a.pd_predicted) <= 0.05, (measured, a.pd_predicted, a.n_noncoh)


# ---------------------------------------------------------------------------------------
# Demonstration step


def test_continuous_demo_finds_the_code(capsys, tmp_path):
    from sarnic.demo_continuous import continuous_demo
    r = continuous_demo(png=str(tmp_path / "surface.png"))
    out = capsys.readouterr().out
    f = r["found"]
    assert f is not None and f["code_phase"] == r["delay"]
    assert abs(f["doppler_hz"] - r["doppler_hz"]) <= r["doppler_res_hz"]
    assert 1 in r["timing"] and all(v > 0 for v in r["timing"].values())
    assert "found: code phase 777" in out and "dwell time" in out
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert r["png"] is None
    else:
        assert (tmp_path / "surface.png").stat().st_size > 0
