"""BurstAcquisition: the documented examples, records against a NumPy evaluation of the
surface, the Doppler fold on both correlation paths, streaming (block splits, reset, snapshots
mid-frame and mid-look, nothing lost past the record capacity), the twin rule, the guards on
construction, and the statistics of false alarms and detections.

The statistical tests use the fewest dwells their tolerance needs; SARNIC_LONG=1 runs them
(and the blob fuzzing) at the full counts (10^5 noise dwells, 2000 detection dwells, 10^5
mutated blobs)."""

import os
import time
import warnings

import numpy as np
import pytest

from helpers import Case, check_fuzzed_blobs
from sarnic.acquire import BurstAcquisition

LONG = os.environ.get("SARNIC_LONG") == "1"
INVALID = ("BurstAcquisition: invalid parameter (need a non-empty preamble with finite, non-zero energy, "
           "reps >= 1, fs > 0, cn0_dbhz finite or NaN, doppler_uncertainty >= 0, doppler_rate >= 0, "
           "0 < pfa < 1, 0 < pd < 1)")
UNDERPOWERED = ("BurstAcquisition is under-powered: pd_burst < pd at this reps/cn0_dbhz. Raise reps or "
                "cn0_dbhz, or narrow doppler_uncertainty.")


def mseq31(spc=1):
    """31-chip m-sequence (x^5 + x^2 + 1), chips 0/1 as +1/-1, spc samples per chip."""
    s, chips = 0x1F, []
    for _ in range(31):
        chips.append(s & 1)
        s = (s >> 1) | ((((s ^ (s >> 2)) & 1)) << 4)
    return np.repeat(1 - 2 * np.array(chips), spc).astype(np.complex64)


def zadoff_chu(n, u=1):
    k = np.arange(n)
    if n % 2:
        return np.exp(-1j * np.pi * u * k * (k + 1) / n).astype(np.complex64)
    return np.exp(-1j * np.pi * u * k * k / n).astype(np.complex64)


def qpsk(n, seed=5):
    """A random QPSK preamble: low sidelobes everywhere in delay and Doppler (a Zadoff-Chu
    sequence would couple Doppler to delay)."""
    r = np.random.default_rng(seed)
    return np.exp(1j * np.pi / 4 * (2 * r.integers(0, 4, n) + 1)).astype(np.complex64)


def make(pre, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return BurstAcquisition(pre, **kw)


def carrier(x, f_cycles_per_sample, phase=0.0):
    return (x * np.exp(1j * (2 * np.pi * f_cycles_per_sample * np.arange(len(x)) + phase))).astype(np.complex64)


def noise(n, rng, sigma=1.0):
    """Complex Gaussian noise of total variance sigma^2 per sample."""
    return (sigma * np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


# ---------------------------------------------------------------------------------------
# The documented examples


def test_rolled_msequence_first_record():
    p = mseq31(4)
    with pytest.warns(UserWarning):
        a = BurstAcquisition(p, reps=8, fs=4e6, cn0_dbhz=50)
    hits = a.push(np.tile(np.roll(p, 17), 24))
    assert hits[0][:2] == (0, 17)
    assert all(len(h) == 7 for h in hits)
    assert [type(v) for v in hits[0]] == [int, int, float, float, float, float, int]


def test_zadoff_chu_rolled_by_40():
    zc = zadoff_chu(127)
    a = BurstAcquisition(zc)
    assert a.code_bins == 127
    assert a.push(np.roll(zc, 40))[0][:2] == (0, 40)


def test_docstring_example_runs():
    import doctest
    parser = doctest.DocTestParser()
    test = parser.get_doctest(BurstAcquisition.__doc__, {}, "BurstAcquisition", None, 0)
    assert test.examples
    result = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS).run(test)
    assert result.failed == 0


def test_psl_of_msequence_at_one_sample_per_chip():
    assert BurstAcquisition(mseq31(1)).psl_db == pytest.approx(20 * np.log10(1 / 31), abs=0.01)


def test_no_design_point():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        a = BurstAcquisition(mseq31(2), reps=5)
    assert np.isnan(a.pd_predicted) and np.isnan(a.pd_burst)
    assert not a.underpowered
    assert a.doppler_bins == 5 and a.reps == 5 and a.n_noncoh == 1
    assert np.isnan(a.cn0_dbhz)


@pytest.mark.parametrize("spans, tiles", [(1.0, 1), (1.5, 3), (3.0, 3), (3.1, 5)])
def test_uncertainty_in_spans_sets_tiles(spans, tiles):
    a = BurstAcquisition(mseq31(2), fs=62e3, doppler_uncertainty=spans * 500.0)
    assert a.doppler_span_hz == 500.0
    assert a.doppler_bins == tiles


def test_configure_search_raw_pins_and_refuses():
    a = make(mseq31(2), reps=8, cn0_dbhz=20)
    a.configure_search_raw(4, 2)
    assert (a.doppler_bins, a.n_noncoh) == (4, 2)
    assert a.threshold == 0 and a.eta_nc > 0
    assert a.doppler_res_hz == pytest.approx(1.0 / (62 * 4))
    before = (a.doppler_bins, a.n_noncoh, a.eta_nc, a.pfa_cell, a.ring_cap, a.get_state())
    for d, n in [(9, 1), (4, 257), (0, 1), (4, 0)]:
        with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-1\)$"):
            a.configure_search_raw(d, n)
        assert (a.doppler_bins, a.n_noncoh, a.eta_nc, a.pfa_cell, a.ring_cap, a.get_state()) == before


def test_set_max_peaks_range():
    a = BurstAcquisition(mseq31(2))
    assert a.max_peaks == 1
    for n in (0, 65):
        with pytest.raises(ValueError, match=r"^set_max_peaks failed \(rc=-1\)$"):
            a.set_max_peaks(n)
    a.set_max_peaks(64)
    assert a.max_peaks == 64


@pytest.mark.parametrize("pre", [np.zeros(16, np.complex64), np.array([1, np.nan, 1], np.complex64),
                                 np.array([1, np.inf], np.complex64), np.zeros(0, np.complex64)])
def test_invalid_preamble(pre):
    with pytest.raises(ValueError) as e:
        BurstAcquisition(pre)
    assert str(e.value) == INVALID


def test_noise_mode_message():
    with pytest.raises(ValueError) as e:
        BurstAcquisition(mseq31(), noise_mode="average")
    assert str(e.value) == "noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got 'average'"


def test_underpowered_warning_text_and_as_error():
    with pytest.warns(UserWarning) as w:
        a = BurstAcquisition(mseq31(1), fs=1e6, cn0_dbhz=40, pd=0.99)
    assert a.underpowered
    assert str(w[0].message) == UNDERPOWERED
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning):
            BurstAcquisition(mseq31(1), fs=1e6, cn0_dbhz=40, pd=0.99)


@pytest.mark.parametrize("kw", [
    dict(reps=2**32 - 1), dict(doppler_uncertainty=1e300), dict(doppler_uncertainty=np.inf),
    dict(fs=np.inf), dict(fs=0.0), dict(fs=np.nan), dict(reps=0), dict(cn0_dbhz=np.inf),
    dict(doppler_uncertainty=-1.0), dict(doppler_rate=-1.0), dict(doppler_rate=np.inf), dict(pfa=0.0),
    dict(pfa=1.0), dict(pd=1.0), dict(pd=np.nan)])
def test_invalid_parameters_raise_quickly(kw):
    t = time.perf_counter()
    with pytest.raises(ValueError) as e:
        BurstAcquisition(mseq31(4), **kw)
    assert str(e.value) == INVALID
    assert time.perf_counter() - t < 1.0


def test_huge_reps_with_design_point_sizes_quickly():
    # The search over D stops at the deepest grid that could be allocated; the first depth that
    # reaches pd is shallow here, so the engine is built at once.
    t = time.perf_counter()
    a = make(mseq31(4), reps=2**32 - 1, fs=4e6, cn0_dbhz=60)
    assert time.perf_counter() - t < 1.0
    assert a.reps == 2**32 - 1
    assert 1 <= a.doppler_bins < 2**20


# ---------------------------------------------------------------------------------------
# Records against a NumPy evaluation of the surface


def numpy_surface(x, ref, d, w):
    """The complex surface (interp*d*w rows by L columns) of one frame, in double precision:
    epoch spectra, slow-time transform zero-padded to interp*d points (single tile) or the
    spectrum moved by each tile's k bins (tiles), conjugated reference, unscaled inverse."""
    L = len(ref)
    R = np.fft.fft(ref.astype(np.complex128))
    if w >= 2:
        X = np.fft.fft(x[:L].astype(np.complex128))
        rows = [np.fft.ifft(np.roll(X, -(t - w if t > (w - 1) // 2 else t)) * np.conj(R)) * L for t in range(w)]
        return np.array(rows), 1
    interp = 1 if d == 1 else 2
    X = np.fft.fft(x[:d * L].reshape(d, L).astype(np.complex128), axis=1)
    Y = np.fft.fft(X, n=interp * d, axis=0)
    return np.fft.ifft(Y * np.conj(R), axis=1) * L, interp


@pytest.mark.parametrize("d, unc_spans, n_noncoh", [(1, 0, 1), (4, 0, 1), (1, 2.2, 1), (2, 0, 3)])
def test_records_follow_the_surface(rng, d, unc_spans, n_noncoh):
    pre = qpsk(64)
    fs = 6400.0
    span = fs / 64 / 2
    a = make(pre, reps=4, fs=fs, doppler_uncertainty=unc_spans * span)
    if unc_spans == 0:
        a.configure_search_raw(d, n_noncoh)
    w = a.doppler_bins if unc_spans else 1
    L, frame = 64, d * 64
    ref = pre * np.sqrt(L / np.sum(np.abs(pre.astype(np.complex128)) ** 2))
    # One native bin below zero (folded to the last bin) wherever the grid has more than one.
    f = -a.doppler_res_hz if d * w > 1 else 0.0
    x = carrier(np.tile(np.roll(pre, 23), d * n_noncoh), f / fs) + noise(frame * n_noncoh, rng)
    hits = a.push(x)
    acc = 0
    for k in range(n_noncoh):
        s, interp = numpy_surface(x[k * frame:], ref, d, w)
        acc = acc + np.abs(s) ** 2
    if n_noncoh == 1:
        mag = np.sqrt(acc)
        E = mag.mean()
        peak = mag.max()
        stat, noise_est, q = peak / E, E, np.sqrt(2 * d * L) * 0.7978846
        gate = a.threshold
    else:
        E = acc.mean()
        peak = np.sqrt(acc.max())
        stat, noise_est, q = np.sqrt(acc.max() * 2 * n_noncoh / E), np.sqrt(E), np.sqrt(2 * d * L * n_noncoh)
        gate = a.eta_nc
    assert stat > gate
    assert len(hits) == 1
    bin_, cp, pk, ne, ts, cn0, consumed = hits[0]
    assert cp == 23
    assert bin_ == d * w - 1
    assert consumed == frame * n_noncoh
    assert pk == pytest.approx(peak, rel=2e-4)
    assert ne == pytest.approx(noise_est, rel=2e-4)
    assert ts == pytest.approx(stat, rel=2e-4)
    assert ts == pytest.approx(pk / ne if n_noncoh == 1 else np.sqrt(2 * n_noncoh) * pk / ne, rel=1e-6)
    assert cn0 == pytest.approx(10 * np.log10(fs) + 20 * np.log10(ts / q), abs=1e-4)


@pytest.mark.parametrize("path", ["single", "tiles"])
@pytest.mark.parametrize("sign", [+1, -1])
def test_doppler_fold_on_both_paths(path, sign):
    pre = qpsk(128)
    fs = 1.28e6
    if path == "single":
        a = BurstAcquisition(pre, reps=4, fs=fs)
        d = 4
    else:
        a = BurstAcquisition(pre, fs=fs, doppler_uncertainty=3.1 * fs / 256)
        d = 1
    assert a.doppler_res_hz == pytest.approx(fs / (128 * d))
    bins = a.doppler_bins if path == "tiles" else d
    x = carrier(np.tile(np.roll(pre, 5), d), sign * a.doppler_res_hz / fs, 0.3)
    hit = a.push(x)[0]
    assert hit[:2] == ((1 if sign > 0 else bins - 1), 5)


# ---------------------------------------------------------------------------------------
# Streaming


def stream_case(rng, n=6000):
    p = mseq31(4)
    x = noise(n, rng, 0.8)
    for start in (300, 1700, 3100, 4500):
        x[start:start + 8 * 124] += carrier(np.tile(p, 8), 0.0007, start)
    return p, x


@pytest.mark.parametrize("setup", ["d4", "d2n3", "tiles", "median"])
def test_block_split_reset_and_snapshots(rng, setup):
    p, x = stream_case(rng)

    def fresh():
        if setup == "tiles":
            a = make(p, fs=124.0, doppler_uncertainty=1.6)
        elif setup == "median":
            a = make(p, reps=3, noise_mode="median")
        else:
            a = make(p, reps=4)
            if setup == "d2n3":
                a.configure_search_raw(2, 3)
        a.set_max_peaks(4)
        return a

    whole = fresh().push(x)
    assert whole
    for sizes in ([1, 7, 123, 1000], [4999, 1], [62, 63, 64]):
        a, got, at, k = fresh(), [], 0, 0
        while at < len(x):
            n = sizes[k % len(sizes)]
            got += a.push(x[at:at + n])
            at, k = at + n, k + 1
        assert got == whole, sizes
    a = fresh()
    first = a.push(x)
    a.push(x[:777])
    a.reset()
    assert a.push(x) == first
    # Snapshots at awkward points: mid-frame, mid-look, right after a dwell.
    for cut in (1, 300, 555, 1000, 2111):
        a = fresh()
        head = a.push(x[:cut])
        blob = a.get_state()
        b = fresh()
        b.set_state(blob)
        assert b.get_state() == blob
        assert head + b.push(x[cut:]) == whole


def test_blob_size_formula():
    p = mseq31(4)
    a = make(p, reps=4)
    assert a.ring_cap == 512
    assert a.state_bytes() == 64 + 8 * a.ring_cap + 8 * 1
    a.configure_search_raw(2, 3)
    S = 2 * 2 * 124
    assert a.state_bytes() == 64 + 8 * a.ring_cap + 4 * S + 8
    a.set_max_peaks(7)
    assert a.state_bytes() == 64 + 8 * a.ring_cap + 4 * S + 8 * 7
    b = make(p, reps=8)  # one block of 8 periods is 992 samples: ring of 1024
    assert b.ring_cap == 1024 and b.state_bytes() == 64 + 8 * 1024 + 8
    b.configure_search_raw(1, 1)  # a smaller frame keeps the ring
    assert b.ring_cap == 1024 and b.state_bytes() == 64 + 8 * 1024 + 8


def test_blob_from_another_grid_or_peak_capacity_is_refused():
    p = mseq31(4)
    a, b = make(p, reps=4), make(p, reps=4)
    a.configure_search_raw(2, 1)
    c = make(p, reps=4)
    c.set_max_peaks(2)
    blob = b.get_state()
    for other in (a, c):
        if other.state_bytes() == len(blob):
            before = other.get_state()
            with pytest.raises(ValueError, match="^set_state rejected the blob$"):
                other.set_state(blob)
            assert other.get_state() == before
        else:
            with pytest.raises(ValueError, match="^state blob size mismatch$"):
                other.set_state(blob)


def test_nothing_is_lost_past_the_record_capacity():
    # 100 dwells, each a hit: one call returns all 100 records at consecutive dwell ends.
    p = mseq31(1)
    a = BurstAcquisition(p)
    a.set_max_peaks(1)
    hits = a.push(np.tile(np.roll(p, 3), 100))
    assert len(hits) == 100
    assert [h[6] for h in hits] == [31 * (k + 1) for k in range(100)]
    assert {h[:2] for h in hits} == {(0, 3)}


@pytest.mark.skipif(not LONG, reason="SARNIC_LONG=1 runs 10^5 mutated blobs")
def test_mutated_blobs_long():
    p = mseq31(2)

    def mk():
        a = make(p, reps=4)
        a.configure_search_raw(2, 2)
        a.set_max_peaks(3)
        return a

    def feed(o, s):
        r = np.random.default_rng(s)
        return o.push(np.tile(p, 6) + noise(6 * 62, r))

    check_fuzzed_blobs(Case("BurstAcquisition-long", mk, feed), rounds=100_000)


# ---------------------------------------------------------------------------------------
# Twins


def two_emitters(p, periods, bins_apart, res, fs, rng, amp=0.3):
    """Two emitters at one code phase, bins_apart native bins apart, in unit noise (weak enough
    that their delay sidelobes stay under the gate)."""
    x = np.tile(np.roll(p, 11), periods)
    return (carrier(x, 0.0) * amp + carrier(x, bins_apart * res / fs, 1.0) * amp + noise(len(x), rng))


@pytest.mark.parametrize("path", ["single", "tiles"])
def test_twins_are_held_once_then_listed(rng, path):
    p = qpsk(128)
    fs = 128e3
    if path == "single":  # D = 8: emitters four native bins apart
        mk = lambda: BurstAcquisition(p, reps=8, fs=fs)
        apart = 4
    else:  # W = 5 tiles of one epoch rate: emitters two tiles apart
        mk = lambda: BurstAcquisition(p, fs=fs, doppler_uncertainty=4.5 * fs / 256)
        apart = 2
    a = mk()
    a.set_max_peaks(8)
    frame = 128 * (a.doppler_bins if path == "single" else 1)
    amp = 0.3 if path == "single" else 1.0
    x = two_emitters(p, 2 * frame // 128, apart, a.doppler_res_hz, fs, rng, amp)
    first = a.push(x[:frame])
    second = a.push(x[frame:])
    assert len(first) == 1 and first[0][:2] in ((0, 11), (apart, 11))
    assert sorted(h[:2] for h in second) == [(0, 11), (apart, 11)]
    # set_max_peaks forgets held candidates: the second emitter is held again.
    a.set_max_peaks(8)
    assert len(a.push(x[:frame])) == 1
    # One peak a dwell: one emitter only, every dwell.
    b = mk()
    assert [len(b.push(x[k * frame:(k + 1) * frame])) for k in range(2)] == [1, 1]


def test_separate_code_phases_are_both_listed(rng):
    p = qpsk(128)
    a = BurstAcquisition(p)
    a.set_max_peaks(8)
    x = np.roll(p, 11) + np.roll(p, 70) + noise(128, rng, 0.2)
    assert sorted(h[1] for h in a.push(x)) == [11, 70]


# ---------------------------------------------------------------------------------------
# Statistics


def false_alarm_rate(a, dwells, rng, chunk=20000):
    frame = a.code_bins * (a.doppler_bins if a.doppler_bins and a.n_noncoh == 1 and a.doppler_bins > 1 and
                           a.doppler_res_hz < a.fs / a.code_bins else 1)
    fired, left = set(), dwells
    while left:
        n = min(left, chunk)
        for h in a.push(noise(n * frame, rng)):
            fired.add(h[6])
        left -= n
    return len(fired) / dwells


@pytest.mark.parametrize("reps, pfa, dwells, lo, hi", [
    (1, 0.05, 20000, 0.90, 1.10),   # D = 1: the ladder counts every trial
    (2, 0.05, 20000, 1.00, 2.20),   # D = 2: interp-2 rows add correlated trials
])
def test_false_alarm_rate(rng, reps, pfa, dwells, lo, hi):
    if LONG:
        pfa, dwells = 0.01, 100_000
    a = BurstAcquisition(zadoff_chu(256, 1), reps=reps, pfa=pfa)
    assert a.doppler_bins == reps
    rate = false_alarm_rate(a, dwells, rng)
    assert lo * pfa <= rate <= hi * pfa, rate / pfa


def pinned(pre, cn0, reps, **kw):
    a = make(pre, cn0_dbhz=cn0, reps=reps, **kw)
    a.configure_search_raw(reps, 1)
    return a


def cn0_for_pd(pre, target, **kw):
    """A design C/N0 whose pd_predicted lies near target (bisection on the engine's own ladder)."""
    lo, hi = 0.0, 120.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        if pinned(pre, mid, **kw).pd_predicted < target:
            lo = mid
        else:
            hi = mid
    return hi


def frac_delay(x, tau):
    """Periodic band-limited delay of one period by tau samples."""
    L = len(x)
    k = np.fft.fftfreq(L) * L
    return np.fft.ifft(np.fft.fft(x) * np.exp(-2j * np.pi * k * tau / L))


@pytest.mark.parametrize("reps", [1, 4])
def test_detection_probability_matches_prediction(rng, reps):
    pre = zadoff_chu(256, 1)
    fs = 256e3
    span = fs / 256 / 2
    unc = 0.8 * span
    kw = dict(reps=reps, fs=fs, doppler_uncertainty=unc)
    cn0 = cn0_for_pd(pre, 0.65, **kw)
    a = pinned(pre, cn0, **kw)
    assert a.doppler_bins == reps
    pd = a.pd_predicted
    assert 0.5 <= pd <= 0.8
    trials = 2000
    L, D = 256, reps
    amp = np.sqrt(10 ** (cn0 / 10) / fs)
    ref = pre / np.sqrt(np.mean(np.abs(pre) ** 2))
    t = np.arange(D * L)
    x = np.empty(trials * D * L, np.complex64)
    truth = []
    for k in range(trials):
        tau = rng.uniform(-0.5, 0.5)
        f = rng.uniform(-unc, unc)
        code = int(rng.integers(0, L))
        period = frac_delay(np.roll(ref, code), tau)
        sig = amp * np.tile(period, D) * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 2 * np.pi)))
        x[k * D * L:(k + 1) * D * L] = sig
        truth.append(code)
    x += noise(len(x), rng)
    detected = set()
    for h in a.push(x):
        k = h[6] // (D * L) - 1
        d = (h[1] - truth[k]) % L
        if min(d, L - d) <= 1:
            detected.add(k)
    measured = len(detected) / trials
    assert pd - 0.04 <= measured <= pd + 0.10, (measured, pd)


def test_burst_detection_probability_matches_prediction(rng):
    """Bursts of reps periods at random alignment (whole and fractional samples), Doppler and
    phase, each in a fresh stream: detected when any dwell lists the burst's delay."""
    pre = qpsk(256, 11)
    fs, reps, unc = 256e3, 6, 300.0
    kw = dict(reps=reps, fs=fs, doppler_uncertainty=unc)
    lo, hi = 0.0, 80.0
    for _ in range(30):  # a design point with pd_burst near 0.65
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if make(pre, cn0_dbhz=mid, **kw).pd_burst < 0.65 else (lo, mid)
    a = make(pre, cn0_dbhz=hi, **kw)
    D, L = a.doppler_bins, 256
    assert 0.5 <= a.pd_burst <= 0.8
    amp = np.sqrt(10 ** (hi / 10) / fs)
    trials = 2000 if LONG else 800
    hits = 0
    for _ in range(trials):
        a.reset()
        start = int(rng.integers(0, D * L))
        n = start + reps * L + D * L
        x = noise(n, rng).astype(np.complex128)
        f = rng.uniform(-unc, unc)
        period = frac_delay(pre, rng.uniform(-0.5, 0.5))
        t = np.arange(reps * L)
        x[start:start + reps * L] += amp * np.tile(period, reps) * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 6.3)))
        want = start % L
        hits += any(min((h[1] - want) % L, (want - h[1]) % L) <= 1 for h in a.push(x.astype(np.complex64)))
    measured = hits / trials
    # 800 trials: one standard deviation is about 0.017.
    assert a.pd_burst - 0.04 - (0 if LONG else 0.02) <= measured <= a.pd_burst + 0.10, (measured, a.pd_burst)
