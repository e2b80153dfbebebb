"""Behaviour every handle type shares, applied to each type through one table.

Add one Case per type: `make` builds it, `feed` drives it with input derived from a seed and
returns what it produced, `call` is any method that must refuse a destroyed handle, `busy`
a method that takes an array (or count) argument, for the concurrent-use checks.
"""

import atexit
import os
import tempfile

import numpy as np
import pytest

from helpers import (Busy, Case, check_busy_refuses, check_fuzzed_blobs, check_lifecycle,
                     check_refuses_during_core_call, check_reset, check_state_errors, check_state_roundtrip,
                     rng_cf32)
from sarnic import acquire
from sarnic import filter as sfilter
from sarnic import sig
from sarnic import track

def _synth_rrc(g):
    g.set_rrc(sig.rrc_taps(0.35, g.get_nsps(), 4))
    return g


def _synth_chirp(g):
    g.set_chirp_span(span=500)
    return g


def _synth_bits(g):
    g.set_bits([1, 0, 0, 1, 1, 0, 1], 2)
    return g


def _synth_syms(g):
    g.set_symbols(np.exp(0.7j * np.arange(7)).astype(np.complex64))
    return _synth_rrc(g)


def _synth_burst(g):
    g.set_dsss(acq_code=[1, 0, 1, 1, 0], acq_reps=2, data_code=[0, 1, 1], payload=[1, 0, 0, 1] * 4, sync=[1, 1])
    return g


def _synth_dsss(g):
    g.set_dsss_cont(sig.PN(length=5, seed=3).generate(31), 4.5, data="prbs")
    g.set_dsss_window(2, 7)
    return g


def _dll_symbol_period():
    d = track.Dll(np.arange(31) % 3 == 0, sps=2, segments=8, bn=0.05)
    d.set_symbol_period(11.3)
    return d


CASES = [
    Case("FIR-complex", lambda: sfilter.FIR(rng_cf32(9, 1)),
         lambda o, s: o.execute(rng_cf32(50, s)), call=lambda o: o.execute([1]),
         busy=Busy(lambda o, x: o.execute(x), lambda: rng_cf32(300, 2), init=(rng_cf32(4, 1),))),
    Case("FIR-real", lambda: sfilter.FIR(np.linspace(-1, 1, 16, dtype=np.float32)),
         lambda o, s: o.execute(rng_cf32(40, s)), call=lambda o: o.num_taps),
    Case("FIR-one-tap", lambda: sfilter.FIR(np.array([0.5], np.float32)),
         lambda o, s: o.execute(rng_cf32(5, s)), call=lambda o: o.reset()),
    Case("MovingAverage", lambda: sfilter.MovingAverage(5, 0.5),
         lambda o, s: o.steps(rng_cf32(23, s)), call=lambda o: o.step(1),
         busy=Busy(lambda o, x: o.steps(x), lambda: rng_cf32(100, 3), setter=("gain", 2.0), init=(3,))),
    Case("PN-galois", lambda: sig.PN(seed=0xACE1, length=23),
         lambda o, s: o.generate(50 + s), call=lambda o: o.generate(3),
         busy=Busy(lambda o, n: o.generate(n), lambda: 500, init=(0, 1, 7))),
    Case("PN-fibonacci", lambda: sig.PN(seed=5, length=9, lfsr="fibonacci"),
         lambda o, s: o.generate(30 + s), call=lambda o: o.reset()),
    Case("Synth-tone", lambda: sig._SynthEngine(type="tone", fs=1e6, freq=1.5e5, snr=20.0, seed=3),
         lambda o, s: o.steps(100 + s), call=lambda o: o.step()),
    Case("Synth-bpsk-rrc", lambda: _synth_rrc(sig._SynthEngine(type="bpsk", sps=8, freq=2e4, snr=10.0)),
         lambda o, s: o.steps(300 + s), call=lambda o: o.get_sym_pos()),
    Case("Synth-qpsk-fir", lambda: _synth_rrc(sig._SynthEngine(type="qpsk", sps=6, snr=5.0, snr_mode="ebno")),
         lambda o, s: o.steps(200 + s), call=lambda o: o.steps(2)),
    Case("Synth-chirp", lambda: _synth_chirp(sig._SynthEngine(type="chirp", fs=1e3, freq=5.0, f_end=250.0, snr=15.0)),
         lambda o, s: o.steps(150 + s), call=lambda o: o.set_chirp_span(span=3)),
    Case("Synth-bits", lambda: _synth_bits(sig._SynthEngine(type="bits", sps=3, freq=-4e4, snr=12.0)),
         lambda o, s: o.steps(90 + s), call=lambda o: o.set_bits([1], 1)),
    Case("Synth-dsss-cont", lambda: _synth_dsss(sig._SynthEngine(type="dsss", sps=2, snr=0.0, pn_length=9)),
         lambda o, s: o.steps(400 + s), call=lambda o: o.set_dsss_window(1, 2)),
    Case("Synth-noise", lambda: sig._SynthEngine(type="noise", seed=17),
         lambda o, s: o.steps(64 + s), call=lambda o: o.get_cur_re()),
    Case("Synth-symbols-rrc", lambda: _synth_syms(sig._SynthEngine(type="symbols", sps=4, freq=-3e4, snr=9.0)),
         lambda o, s: o.steps(120 + s), call=lambda o: o.set_symbols([1j])),
    Case("Synth-dsss-burst", lambda: _synth_burst(sig._SynthEngine(type="dsss", sps=2, freq=1e4, snr=3.0)),
         lambda o, s: o.steps(250 + s), call=lambda o: o.set_dsss(acq_code=[1])),
    Case("Gold", lambda: sig.Gold(),
         lambda o, s: o.generate(40 + s), call=lambda o: o.generate_max_out(),
         busy=Busy(lambda o, n: o.generate(n), lambda: 1023)),
    Case("Frame", lambda: sig.Frame(np.zeros(0, np.uint8), [1, 0, 1], [0, 1] * 8, crc="crc16"),
         lambda o, s: (o.bits(1 + s % 3), o.check(o.bits())), stateful=False, resettable=False,
         call=lambda o: o.nbits,
         busy=Busy(lambda o, x: o.check(x), lambda: sig.Frame(np.zeros(0, np.uint8), [1, 0, 1], [0, 1] * 8,
                                                               crc="crc16").bits(),
                   shared=True, init=(np.zeros(0, np.uint8), [1], [1]))),
    Case("FrameDesc", lambda: sig.FrameDesc(np.zeros(0, np.uint8), [1, 1], [0, 1, 1]),
         lambda o, s: o.add_value(f"v{s}", s, 4), stateful=False, resettable=False,
         call=lambda o: o.check([1, 0]),
         busy=Busy(lambda o, x: o.deframe(x), lambda: [1, 1, 0, 1, 1, 0, 0],
                   init=(np.zeros(0, np.uint8), [1], [1]))),
    Case("LoopFilter", lambda: track.LoopFilter(0.03, 0.8, 1.0),
         lambda o, s: o.steps(np.random.default_rng(s).standard_normal(20)), call=lambda o: o.step(1.0),
         busy=Busy(lambda o, x: o.steps(x), lambda: np.linspace(-1, 1, 50), setter=("integ", 0.5))),
    Case("Costas", lambda: track.Costas(bn=0.05, tsamps=16, bn_fll=0.02),
         lambda o, s: o.steps(rng_cf32(100 + s, s)), call=lambda o: o.steps_max_out(),
         busy=Busy(lambda o, x: o.steps(x), lambda: rng_cf32(1000, 4), setter=("bn", 0.1))),
    Case("Dll", lambda: track.Dll(np.arange(31) % 3 == 0, sps=3, init_chip=0.4, bn=0.05),
         lambda o, s: o.steps(rng_cf32(400 + 17 * s, s)), call=lambda o: o.code_rate),
    Case("Dll-partials", lambda: track.Dll(np.arange(31) % 3 == 0, sps=2, segments=4, bn=0.05),
         lambda o, s: o.steps(rng_cf32(400 + 17 * s, s)), call=lambda o: o.set_code_phase(1.0)),
    Case("Dll-symbol-period", lambda: _dll_symbol_period(),
         lambda o, s: o.steps(rng_cf32(400 + 17 * s, s)), call=lambda o: o.set_symbol_period(0.0)),
]



def _burst_acquisition(n_noncoh):
    pre = np.exp(1j * np.pi / 4 * (2 * np.arange(62) ** 2 % 8 + 1)).astype(np.complex64)

    def make():
        a = acquire.BurstAcquisition(pre, reps=2)
        if n_noncoh > 1:
            a.configure_search_raw(2, n_noncoh)
        a.set_max_peaks(3)
        return a

    def feed(o, s):
        return o.push(np.tile(np.roll(pre, s), 3) + rng_cf32(186 + 37 * s, s, 0.5)[:186])

    return make, feed


CASES += [
    Case("BurstAcquisition", *_burst_acquisition(1), call=lambda o: o.push([1])),
    Case("BurstAcquisition-looks", *_burst_acquisition(2), call=lambda o: o.code_bins),
]

def _burst_capture(persistent):
    pre = np.exp(1j * np.pi / 4 * (2 * np.random.default_rng(5).integers(0, 4, 31) + 1)).astype(np.complex64)
    # One history file for every object of the persistent row: a restored blob refers to it.
    path = os.path.join(tempfile.gettempdir(), f"sarnic-test-handles-{os.getpid()}.cf32")
    if persistent:
        atexit.register(lambda: os.path.exists(path) and os.remove(path))

    def make():
        kw = dict(burst_len=300, reps=3)
        return acquire.PersistentBurstCapture(path, pre, **kw) if persistent else acquire.BurstCapture(pre, **kw)

    def feed(o, s):
        x = rng_cf32(2500 + 97 * s, s, 0.3)
        for k in (200 + 31 * s, 1400):
            x[k:k + 93] += np.tile(pre, 3)
        return o.push(x), o.events(), o.detections()

    return make, feed


CASES += [
    Case("BurstCapture", *_burst_capture(False), call=lambda o: o.push([1])),
    Case("PersistentBurstCapture", *_burst_capture(True), call=lambda o: o.pending),
]

STATEFUL = [c for c in CASES if c.stateful]

# Composite kinds whose restore writes their own leading fields (up to this offset) before it
# examines the presence flags and nested blobs: a blob refused there leaves those fields
# restored (the caller resets), and everything past them unchanged.
PARTIAL_RESTORE = {c.id: 78 for c in CASES if c.id.startswith("Synth-")}


def check_fuzzed_blobs_partial(case, fixed_end, rounds=300):
    rng = np.random.default_rng(4321)
    a = case.make()
    case.feed(a, 8)
    good = a.get_state()
    n = len(good)
    for k in range(rounds):
        before = a.get_state()
        b = bytearray(good)
        if k % 3 == 0:
            b[16:] = rng.integers(0, 256, n - 16, dtype=np.uint8).tobytes()
        elif k % 3 == 1:
            for _ in range(int(rng.integers(1, 6))):
                b[int(rng.integers(16, n))] = int(rng.integers(0, 256))
        else:
            pos = int(rng.integers(16, n))
            word = [b"\xff" * 8, b"\0" * 8, b"\x00\x00\xc0\x7f" * 2][k % 3][: n - pos]
            b[pos:pos + len(word)] = word
        try:
            a.set_state(bytes(b))
        except ValueError as e:
            assert str(e) == "set_state rejected the blob"
            assert a.get_state()[fixed_end:] == before[fixed_end:]
        case.feed(a, 9)
    a.set_state(good)
    assert a.get_state() == good


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_lifecycle(case):
    check_lifecycle(case)


@pytest.mark.parametrize("case", [c for c in CASES if c.resettable], ids=repr)
def test_reset_reproduces(case):
    check_reset(case)


@pytest.mark.parametrize("case", STATEFUL, ids=repr)
def test_state_roundtrip(case):
    check_state_roundtrip(case)


@pytest.mark.parametrize("case", STATEFUL, ids=repr)
def test_state_errors(case):
    check_state_errors(case)


# The file-backed capture may rightly refuse the good blob after an accepted mutation has
# overwritten the history it refers to; tests/acquire/test_persistent_capture.py fuzzes it.
@pytest.mark.parametrize("case", [c for c in STATEFUL if c.id != "PersistentBurstCapture"], ids=repr)
def test_fuzzed_blobs(case):
    if case.id in PARTIAL_RESTORE:
        check_fuzzed_blobs_partial(case, PARTIAL_RESTORE[case.id])
    else:
        check_fuzzed_blobs(case)


@pytest.mark.parametrize("case", [c for c in CASES if c.busy], ids=repr)
def test_busy_object_refuses_other_threads(case):
    check_busy_refuses(case)


def _costas():
    return next(c for c in CASES if c.id == "Costas")


def test_costas_refuses_while_its_core_call_runs():
    # 40 million samples keep the call (run without the interpreter lock) going for a
    # good fraction of a second; every refusal happens inside it.
    x = np.empty(40_000_000, np.complex64)
    x.real, x.imag = 1.0, 0.25
    check_refuses_during_core_call(_costas(), x, lambda o: o.bn)
