"""The waveform synthesizer against independent models: PN sequences from `PN`, bit-pattern
symbols from a plain-Python Gray mapper, shaped output from numpy.convolve, SNR and spectra
measured with NumPy/SciPy, chirp frequency from the phase of consecutive samples."""

import doctest
import math
import struct

import numpy as np
import pytest
from scipy import signal

from sarnic import sig
from sarnic.sig import PN, _SynthEngine as Synth, mls_poly, rrc_taps

A = np.float32(0.70710677)

# ---------------------------------------------------------------------------------------
# Independent models


def held(symbols, nsps):
    """Rectangular pulses: every symbol repeated nsps times."""
    return np.repeat(np.asarray(symbols, np.complex64), nsps)


def pn_chips(n, length=7, poly=0, seed=0, lfsr="galois"):
    return PN(poly=poly or mls_poly(length), seed=seed or 1, length=length, lfsr=lfsr).generate(n)


def pattern_symbols(pattern, m, count):
    """Bit-pattern symbols: m bits per symbol, first bit most significant, the pattern wrapping
    (also in mid-symbol), Gray-decoded, theta = 2 pi k / 2^m (+ pi/4 for QPSK)."""
    out, pos = [], 0
    for _ in range(count):
        if m <= 0:
            out.append(1.0 if pattern[pos] else 0.0)
            pos = (pos + 1) % len(pattern)
            continue
        g = 0
        for _ in range(m):
            g = (g << 1) | (1 if pattern[pos] else 0)
            pos = (pos + 1) % len(pattern)
        k, sh = g, g >> 1
        while sh:
            k ^= sh
            sh >>= 1
        th = 2.0 * math.pi * k / (1 << m) + (math.pi / 4 if m == 2 else 0.0)
        out.append(complex(math.cos(th), math.sin(th)))
    return np.asarray(out, np.complex64)


def shaped(symbols, taps, nsps, n):
    """Impulse train of the symbols (one per nsps samples) through the sqrt(nsps)-scaled taps."""
    x = np.zeros(len(symbols) * nsps, np.complex128)
    x[::nsps] = symbols
    h = (np.asarray(taps, np.float64) * math.sqrt(nsps)).astype(np.float32).astype(np.float64)
    return np.convolve(x, h)[:n]


def split_steps(g, n, sizes):
    parts, done = [], 0
    for s in sizes:
        s = min(s, n - done)
        parts.append(g.steps(s))
        done += s
    parts.append(g.steps(n - done))
    return np.concatenate(parts)


def same(a, b):
    return np.asarray(a).tobytes() == np.asarray(b).tobytes()


# ---------------------------------------------------------------------------------------
# Construction


def test_constructor_defaults_and_accessors():
    g = Synth()
    assert (g.get_wtype(), g.get_nsps(), g.get_sym_pos()) == (0, 8, 0)
    assert (g.get_cur_re(), g.get_cur_im()) == (1.0, 0.0)
    assert g.step() == 1 + 0j
    assert type(g).__name__ == "_SynthEngine" and type(g).__module__ == "siggen"
    assert Synth(type="noise").get_cur_re() == 0.0
    assert Synth(type="chirp").get_cur_re() == 1.0
    for sps, nsps in ((0, 1), (1, 1), (-4, 1), (2, 2), (6, 6)):
        assert Synth(type="bpsk", sps=sps).get_nsps() == nsps
    # Positional order of the keywords.
    g = Synth("bpsk", "fs", 2.0, 0.0, 100.0, 3, 4, 9, 0, "fibonacci", 0.0)
    assert (g.get_wtype(), g.get_nsps()) == (3, 4)


@pytest.mark.parametrize("kw, msg", [
    (dict(type="sine", snr_mode="x", lfsr="y"),
     "type must be one of \"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", \"bits\", \"symbols\", "
     "\"dsss\", got 'sine'"),
    (dict(snr_mode="x", lfsr="y"), "snr_mode must be one of \"auto\", \"fs\", \"ebno\", \"esno\", got 'x'"),
    (dict(lfsr="y"), "lfsr must be \"galois\" or \"fibonacci\", got 'y'"),
])
def test_string_checks_in_keyword_order(kw, msg):
    with pytest.raises(ValueError) as e:
        Synth(**kw)
    assert str(e.value) == msg


@pytest.mark.parametrize("kw", [dict(type="pn", pn_length=1), dict(type="bpsk", pn_length=65),
                                dict(type="qpsk", pn_length=0), dict(type="bpsk", pn_poly=0x60, pn_length=0)])
def test_no_usable_register_fails_creation(kw):
    with pytest.raises(MemoryError, match=r"^sig_synth_create returned NULL$"):
        Synth(**kw)


def test_dsss_without_register_is_created():
    g = Synth(type="dsss", pn_length=0)
    with pytest.raises(ValueError, match="set_dsss_cont: invalid geometry"):
        g.set_dsss_cont([0, 1], 2.0, data="prbs")
    g.set_dsss_cont([0, 1], 2.0, data="none")


# ---------------------------------------------------------------------------------------
# Worked examples and sources


def test_tone_and_quarter_rate_tone():
    assert same(Synth(type="tone", fs=1.0, freq=0.0, snr=100.0).steps(4), np.ones(4, np.complex64))
    y = Synth(type="tone", fs=4.0, freq=1.0).steps(8)
    np.testing.assert_allclose(y, np.tile([1, 1j, -1, -1j], 2), atol=2e-4)
    # An offset tone: the phase advances by freq/fs per sample (table precision, 2^-16 turn).
    y = Synth(type="tone", fs=1e6, freq=12345.0).steps(5000)
    np.testing.assert_allclose(np.abs(y), 1.0, atol=2e-4)
    step = np.angle(y[1:] * np.conj(y[:-1])) / (2 * np.pi)
    np.testing.assert_allclose(step, 12345.0 / 1e6, atol=1.6e-5)


def test_qpsk_example_repeats_after_reset():
    g = Synth(type="qpsk", sps=4, seed=1, snr=100.0)
    a = g.steps(16)
    g.reset()
    assert same(g.steps(16), a)
    assert set(np.abs(a.real)) == {A} and set(np.abs(a.imag)) == {A}
    assert all(same(a[i:i + 4], np.repeat(a[i], 4)) for i in range(0, 16, 4))
    c = pn_chips(8, seed=1)
    want = (1 - 2 * c[0::2].astype(np.float32)) * A + 1j * (1 - 2 * c[1::2].astype(np.float32)) * A
    assert same(a[::4], want.astype(np.complex64))


@pytest.mark.parametrize("wtype", ["pn", "bpsk"])
@pytest.mark.parametrize("kw", [dict(seed=0, pn_poly=0x60, pn_length=7), dict(seed=77, pn_length=23),
                                dict(seed=5, pn_length=9, lfsr="fibonacci")])
def test_pn_symbols_follow_register(wtype, kw):
    g = Synth(type=wtype, sps=3, **kw)
    y = g.steps(300)
    chips = PN(poly=kw.get("pn_poly") or mls_poly(kw["pn_length"]), seed=kw["seed"] or 1, length=kw["pn_length"],
               lfsr=kw.get("lfsr", "galois")).generate(100)
    assert same(y, held(1.0 - 2.0 * chips, 3))


def test_sym_pos_cycle_and_latch():
    g = Synth(type="bpsk", sps=8)
    seen = []
    for _ in range(16):
        g.step()
        seen.append(g.get_sym_pos())
    assert seen == [1, 2, 3, 4, 5, 6, 7, 0] * 2
    # Forcing position 0 latches a new chip on the next step.
    ref = Synth(type="bpsk", sps=1).steps(4)
    g = Synth(type="bpsk", sps=8)
    g.step()
    g.set_sym_pos(0)
    assert g.step() == complex(ref[1])


def test_sps_one_new_chip_every_sample():
    for sps in (0, 1):
        assert same(Synth(type="pn", sps=sps).steps(50), (1 - 2 * pn_chips(50).astype(np.float32)).astype(np.complex64))


def test_set_bits_examples():
    g = Synth(type="bits", sps=3)
    g.set_bits([1, 0, 1, 1], 2)
    y = g.steps(12)
    np.testing.assert_array_equal(y, held([A - 1j * A, -A - 1j * A] * 2, 3))
    with pytest.raises(ValueError, match=r"^set_bits: empty pattern, modulation not in 0\.\.2, or not a bits synth$"):
        g.set_bits([], 1)
    for bad in (4, -1, 2**31 - 1):
        with pytest.raises(ValueError, match=r"^set_bits: empty pattern"):
            g.set_bits([1], bad)
    t = Synth(type="tone")
    assert t.set_bits([1], 1) is None and t.get_state() == Synth(type="tone").get_state()
    assert same(t.steps(4), np.ones(4, np.complex64))


@pytest.mark.parametrize("m", [0, 1, 2, 3])
@pytest.mark.parametrize("pattern", [[1, 0, 1, 1, 0], [0, 1, 1], [1, 2, 0, 0, 7, 1, 0]])
def test_bit_patterns_against_gray_model(m, pattern):
    g = Synth(type="bits", sps=2)
    g.set_bits(pattern, m)
    assert same(g.steps(2 * 40), held(pattern_symbols(pattern, m, 40), 2))


def test_bpsk_pattern_levels():
    g = Synth(type="bits", sps=1)
    g.set_bits([0, 1], 1)
    assert same(g.steps(2), np.array([1, complex(-1, 1.2246469e-16)], np.complex64))


def test_symbol_stream_cycles():
    syms = np.array([1 + 2j, -3j, 0.5], np.complex64)
    g = Synth(type="symbols", sps=2)
    g.set_symbols(syms)
    np.testing.assert_array_equal(g.steps(14), held(np.resize(syms, 7), 2))  # w + c*s turns -0 into +0
    with pytest.raises(ValueError, match=r"^set_symbols: empty stream or not a symbols synth$"):
        g.set_symbols([])
    assert Synth(type="bpsk").set_symbols(syms) is None


def test_sources_with_nothing_attached_hold_their_symbol():
    assert same(Synth(type="bits", sps=2).steps(6), np.zeros(6, np.complex64))
    assert same(Synth(type="symbols").steps(6), np.zeros(6, np.complex64))
    assert same(Synth(type="dsss").steps(6), np.zeros(6, np.complex64))


# ---------------------------------------------------------------------------------------
# Chirp


@pytest.mark.parametrize("f0, f1", [(0.0, 0.25), (0.2, -0.1), (0.05, 0.3)])
def test_chirp_instantaneous_frequency(f0, f1):
    fs, span = 1000.0, 1000
    g = Synth(type="chirp", fs=fs, freq=f0 * fs, f_end=f1 * fs)
    g.set_chirp_span(span=span)
    y = g.steps(1500).astype(np.complex128)
    step = np.angle(y[1:] * np.conj(y[:-1])) / (2 * np.pi)
    n = np.arange(1499)
    want = f0 + np.minimum(n, span) * (f1 - f0) / span
    np.testing.assert_allclose(np.mod(step - want + 0.5, 1.0) - 0.5, 0, atol=1e-5)
    if (f0, f1) == (0.0, 0.25):
        np.testing.assert_allclose(step[1000:], 0.25, atol=1e-5)


def test_chirp_unpinned_and_pinned_once():
    g = Synth(type="chirp", fs=1.0, freq=0.0, f_end=0.25)
    assert same(g.steps(10), np.ones(10, np.complex64))
    g = Synth(type="chirp", fs=1.0, freq=0.0, f_end=0.25)
    g.set_chirp_span(span=100)
    h = Synth(type="chirp", fs=1.0, freq=0.0, f_end=0.25)
    h.set_chirp_span(span=100)
    h.set_chirp_span(span=5)
    h.set_chirp_span(span=0)
    assert same(g.steps(300), h.steps(300))


# ---------------------------------------------------------------------------------------
# Pulse shaping


@pytest.mark.parametrize("sps", [8, 6, 4, 1, 3])
def test_shaping_matches_convolution(sps):
    taps = rrc_taps(0.35, sps, 6)
    g = Synth(type="bpsk", sps=sps, pn_length=11, seed=3)
    g.set_rrc(taps)
    n = 40 * sps
    y = g.steps(n)
    chips = pn_chips(60, length=11, seed=3)
    want = shaped(1.0 - 2.0 * chips, taps, sps, n)
    np.testing.assert_allclose(y, want, atol=2e-6, rtol=0)
    # The first sample is the first tap times sqrt(sps) times the first chip.
    assert y[0] == pytest.approx(taps[0] * math.sqrt(sps) * (1 - 2 * int(chips[0])), rel=1e-6)


def test_shaping_other_types_and_errors():
    for t in ("tone", "noise", "chirp"):
        g = Synth(type=t)
        g.set_rrc(rrc_taps(0.35, 8, 6))
        assert g.state_bytes() == Synth(type=t).state_bytes()
    g = Synth(type="qpsk", sps=4)
    with pytest.raises(ValueError, match=r"^set_rrc: empty taps or alloc failed$"):
        g.set_rrc([])
    # Refusal keeps the previous shaping; a new one replaces it.
    g.set_rrc(rrc_taps(0.5, 4, 2))
    size = g.state_bytes()
    with pytest.raises(ValueError):
        g.set_rrc(np.zeros(0, np.float32))
    assert g.state_bytes() == size
    g.set_rrc(rrc_taps(0.5, 4, 4))
    assert g.state_bytes() != size


def test_shaped_symbols_and_patterns():
    taps = rrc_taps(0.25, 4, 3)
    g = Synth(type="bits", sps=4)
    g.set_bits([1, 1, 0, 1, 0, 0, 0], 2)
    g.set_rrc(taps)
    want = shaped(pattern_symbols([1, 1, 0, 1, 0, 0, 0], 2, 60), taps, 4, 200)
    np.testing.assert_allclose(g.steps(200), want, atol=2e-6)


# ---------------------------------------------------------------------------------------
# Noise and calibration


def test_noise_type_unit_power_whatever_snr():
    for snr in (100.0, 3.0, -20.0):
        y = Synth(type="noise", snr=snr, seed=9).steps(400_000)
        assert np.mean(np.abs(y) ** 2) == pytest.approx(1.0, abs=0.01)
    assert same(Synth(type="bpsk", snr=100.0).steps(64), Synth(type="bpsk").steps(64))


def test_noise_is_gaussian_with_the_requested_sigma():
    g = Synth(type="tone", snr=10.0, snr_mode="fs", seed=4)
    w = g.steps(1_000_000) - 1.0
    sigma = math.sqrt(10 ** -1 * 0.5)
    assert sigma == pytest.approx(0.2236, abs=1e-4)
    for comp in (w.real.astype(np.float64), w.imag.astype(np.float64)):
        z = comp / sigma
        assert np.var(z) == pytest.approx(1.0, abs=0.01)
        assert np.mean(z ** 4) == pytest.approx(3.0, abs=0.05)
        assert np.mean(np.abs(z) > 3) == pytest.approx(math.erfc(3 / math.sqrt(2)), rel=0.1)
    assert abs(np.mean(w.real * w.imag)) / sigma ** 2 < 0.01


CAL_TYPES = [("tone", None), ("pn", None), ("bpsk", None), ("qpsk", None), ("bits", None), ("bpsk", "rrc")]


@pytest.mark.parametrize("mode", ["auto", "fs", "esno", "ebno"])
@pytest.mark.parametrize("wtype, shaping", CAL_TYPES)
def test_snr_calibration(mode, wtype, shaping):
    sps, snr, n = 4, 7.0, 1_000_000
    kw = dict(type=wtype, fs=1e6, freq=1234.5, sps=sps, seed=11, pn_length=17, snr_mode=mode)

    def make(s):
        g = Synth(snr=s, **kw)
        if wtype == "bits":
            g.set_bits(pn_chips(4095, length=12), 1)
        if shaping:
            g.set_rrc(rrc_taps(0.35, sps, 6))
        return g

    clean = make(100.0).steps(n).astype(np.complex128)
    noisy = make(snr).steps(n).astype(np.complex128)
    p_sig = np.mean(np.abs(clean) ** 2)
    p_noise = np.mean(np.abs(noisy - clean) ** 2)
    measured = 10 * math.log10(p_sig / p_noise)
    b = 2 if wtype == "qpsk" else 1
    eff = mode if mode != "auto" else ("esno" if wtype in ("bpsk", "qpsk") else "fs")
    want = {"fs": snr, "esno": snr - 10 * math.log10(sps),
            "ebno": snr + 10 * math.log10(b) - 10 * math.log10(sps)}[eff]
    assert measured == pytest.approx(want, abs=0.1)


def test_rrc_bpsk_spectrum():
    sps, beta = 8, 0.35
    g = Synth(type="bpsk", sps=sps, pn_length=20, seed=2)
    g.set_rrc(rrc_taps(beta, sps, 6))
    y = g.steps(1 << 21)
    f, p = signal.welch(y, fs=1.0, nperseg=1024, return_onesided=False, detrend=False)
    f, p = np.fft.fftshift(f), np.fft.fftshift(p)
    rs = 1.0 / sps
    db = 10 * np.log10(p / np.mean(p[np.abs(f) < 0.1 * rs]))
    flat = np.abs(f) < (1 - beta) / 2 * rs
    assert np.max(np.abs(db[flat])) < 0.5
    edge = db[np.argmin(np.abs(f - rs / 2))], db[np.argmin(np.abs(f + rs / 2))]
    assert all(-3.5 <= e <= -2.5 for e in edge)
    assert np.max(db[np.abs(f) > 0.8 * rs]) <= -38


# ---------------------------------------------------------------------------------------
# Exactness: splits, step(), reset, snapshots

CONFIGS = {
    "tone": dict(type="tone", fs=1e6, freq=1e5 / 3),
    "tone-noise": dict(type="tone", fs=1e6, freq=-2e5, snr=5.0),
    "noise": dict(type="noise", seed=3),
    "pn": dict(type="pn", sps=3, snr=20.0, freq=1000.0),
    "bpsk-fir": dict(type="bpsk", sps=6, snr=12.0, freq=3e4, _rrc=True),
    "bpsk-interp": dict(type="bpsk", sps=8, snr=12.0, freq=3e4, _rrc=True),
    "qpsk-interp-clean": dict(type="qpsk", sps=4, _rrc=True),
    "qpsk": dict(type="qpsk", sps=5, snr=3.0, snr_mode="ebno", lfsr="fibonacci"),
    "chirp": dict(type="chirp", fs=1e3, freq=10.0, f_end=300.0, snr=30.0, _span=700),
    "bits": dict(type="bits", sps=3, freq=5e4, _bits=([1, 0, 0, 1, 1, 1, 0], 3)),
    "bits-interp": dict(type="bits", sps=2, snr=8.0, _bits=([1, 0, 1], 2), _rrc=True),
    "symbols": dict(type="symbols", sps=2, snr=15.0, freq=-7e3, _syms=True),
    "dsss-burst": dict(type="dsss", sps=2, freq=2e3, snr=0.0, _burst=True),
    "dsss-cont": dict(type="dsss", sps=1, snr=-3.0, pn_length=9, _cont=True),
    "dsss-cont-fir": dict(type="dsss", sps=3, seed=8, _cont=True, _rrc=True),
}


def build(name):
    kw = dict(CONFIGS[name])
    rrc, span, bits = kw.pop("_rrc", False), kw.pop("_span", 0), kw.pop("_bits", None)
    syms, burst, cont = kw.pop("_syms", False), kw.pop("_burst", False), kw.pop("_cont", False)
    g = Synth(**kw)
    if span:
        g.set_chirp_span(span=span)
    if bits:
        g.set_bits(*bits)
    if syms:
        g.set_symbols(np.exp(1j * np.arange(5)).astype(np.complex64))
    if burst:
        g.set_dsss(acq_code=pn_chips(31, length=5), acq_reps=3, data_code=[0, 1, 1, 0, 1], payload=[1, 0] * 9,
                   sync=[1, 1, 0])
    if cont:
        g.set_dsss_cont(pn_chips(63, length=6), 7.3, data="prbs")
        g.set_dsss_window(2, 9)
    if rrc:
        g.set_rrc(rrc_taps(0.3, g.get_nsps(), 4))
    return g


@pytest.mark.parametrize("name", sorted(CONFIGS))
def test_split_step_reset_and_snapshot(name):
    n = 5000
    whole = build(name).steps(n)
    for sizes in ([1, 2047, 2048, 2049], [0, 3, 64, 1000, 777], [4096, 1]):
        assert same(split_steps(build(name), n, sizes), whole), sizes
    g = build(name)
    singles = np.array([g.step() for _ in range(700)], np.complex64)
    assert same(singles, whole[:700])
    g.steps(n - 700)
    g.reset()
    assert same(g.steps(n), whole)
    for cut in (0, 1, 5, 2049):
        a = build(name)
        a.steps(cut)
        b = build(name)
        b.set_state(a.get_state())
        assert same(b.steps(n - cut), whole[cut:])


def test_blob_layout_and_sizes():
    g = Synth(type="bpsk", snr=10.0, sps=8)
    assert g.state_bytes() == 83 + 304 + 24 == 411
    with pytest.raises(ValueError):
        Synth(type="bpsk", sps=8).set_state(g.get_state())
    assert Synth(type="tone").state_bytes() == 83
    assert Synth(type="tone", freq=5.0).state_bytes() == 83 + 20
    g.steps(13)
    b = g.get_state()
    assert b[:4] == b"SIGS" and struct.unpack_from("<HBBI", b, 4) == (2, 1, 0, 411)
    sym_pos, cre, cim = struct.unpack_from("<iff", b, 16)
    assert (sym_pos, cre, cim) == (g.get_sym_pos(), g.get_cur_re(), g.get_cur_im()) == (5, cre, 0.0)
    assert list(b[78:83]) == [0, 0, 0, 1, 1]
    assert b[83:87] == b"AWGN" and b[387:391] == b"PN__"
    c = build("chirp")
    c.steps(10)
    phase, cn = struct.unpack_from("<dQ", c.get_state(), 44)
    assert cn == 10 and 0 <= phase < 1
    s = build("symbols")
    s.steps(7)
    assert struct.unpack_from("<Q", s.get_state(), 36)[0] == 4
    p = build("bits-interp")
    p.steps(1)
    st = p.get_state()
    assert st[77] == 1 and list(st[78:83]) == [0, 1, 0, 1, 0] and st[83:87] == b"RSMP"
    f = build("bpsk-fir")
    assert list(f.get_state()[78:83]) == [1, 0, 1, 1, 1] and f.get_state()[83:87] == b"FIR_"


def test_refused_blob_changes_nothing():
    a = build("bpsk-fir")
    a.steps(100)
    b = build("bpsk-fir")
    b.steps(37)
    before = b.get_state()
    blob = bytearray(a.get_state())
    blob[80] = 0  # local-oscillator presence flag no longer matches
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(bytes(blob))
    assert b.get_state() == before


@pytest.mark.parametrize("name", ["bits", "symbols", "dsss-burst", "bits-interp"])
def test_restored_positions_are_reduced(name):
    a = build(name)
    ref = build(name)
    blob = bytearray(a.get_state())
    struct.pack_into("<QQ", blob, 28, 2**64 - 3, 2**63 + 11)
    a.set_state(bytes(blob))
    y = a.steps(3000)
    assert np.all(np.isfinite(y))
    got = a.get_state()
    blen = {"bits": 7, "symbols": 0, "dsss-burst": 0, "bits-interp": 3}[name]
    if blen:
        ref_blob = bytearray(ref.get_state())
        struct.pack_into("<Q", ref_blob, 28, (2**64 - 3) % blen)
        struct.pack_into("<Q", ref_blob, 36, 2**63 + 11)
        ref.set_state(bytes(ref_blob))
        assert same(ref.steps(3000), y)
    assert got is not None


def test_fuzzed_blobs_never_crash():
    rng = np.random.default_rng(5)
    for name in ("bpsk-fir", "bits-interp", "dsss-cont", "chirp", "symbols"):
        good = build(name)
        good.steps(50)
        blob = good.get_state()
        for k in range(150):
            g = build(name)
            b = bytearray(blob)
            if k % 3 == 0:
                b[16:] = rng.integers(0, 256, len(b) - 16, dtype=np.uint8).tobytes()
            else:
                for _ in range(int(rng.integers(1, 6))):
                    b[int(rng.integers(16, len(b)))] = int(rng.integers(0, 256))
            try:
                g.set_state(bytes(b))
            except ValueError as e:
                assert str(e) == "set_state rejected the blob"
                assert g.get_state() == build(name).get_state()
            y = g.steps(700)
            assert y.shape == (700,)


# ---------------------------------------------------------------------------------------
# Unchecked accessors and argument errors


@pytest.mark.parametrize("setup", [
    lambda g: g.set_wtype(2),            # PN-driven type without a register
    lambda g: g.set_wtype(4),
    lambda g: g.set_wtype(99),           # outside 0..8
    lambda g: g.set_wtype(2**32 - 1),
    lambda g: g.set_nsps(0),
    lambda g: g.set_nsps(-7),
    lambda g: (g.set_nsps(3), g.set_sym_pos(-5)),
    lambda g: g.set_sym_pos(2**31 - 1),
])
@pytest.mark.parametrize("base", ["tone", "bits-interp", "bpsk-fir", "dsss-burst"])
def test_hostile_accessors_run_on(setup, base):
    a, b = build(base), build(base)
    setup(a)
    setup(b)
    y = a.steps(3000)
    z = np.array([b.step() for _ in range(3000)], np.complex64)
    assert same(y, z)


def test_small_nsps_latches_every_sample():
    g = Synth(type="pn", sps=4)
    g.set_nsps(0)
    assert same(g.steps(20), (1 - 2 * pn_chips(20).astype(np.float32)).astype(np.complex64))
    assert g.get_sym_pos() == 0


def test_out_of_range_wtype_with_shaping_is_a_tone():
    g = Synth(type="bpsk", sps=8, freq=1e5)
    g.set_rrc(rrc_taps(0.35, 8, 6))
    g.set_wtype(42)
    g.set_cur_re(0.5)
    g.set_cur_im(-2.0)
    t = Synth(type="tone", freq=1e5)
    t.set_cur_re(0.5)
    t.set_cur_im(-2.0)
    assert same(g.steps(100), t.steps(100))
    assert g.get_wtype() == 42 and g.get_cur_im() == -2.0


def test_steps_arguments():
    g = Synth()
    assert g.steps().shape == (1,) and g.steps(0).shape == (0,)
    assert g.steps(3).dtype == np.complex64
    with pytest.raises(ValueError):
        g.steps(-1)
    with pytest.raises(TypeError):
        g.steps(n=3)


def test_docstring_example_runs():
    assert "Examples" in Synth.__doc__
    t = doctest.DocTestFinder().find(Synth, "_SynthEngine", globs={})
    res = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE).run(t[0])
    assert res.attempted >= 5 and res.failed == 0
    assert sig.__dict__["_SynthEngine"] is Synth
