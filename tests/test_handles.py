"""Behaviour every handle type shares, applied to each type through one table.

Add one Case per type: `make` builds it, `feed` drives it with input derived from a seed and
returns what it produced, `call` is any method that must refuse a destroyed handle.
"""

import atexit
import os
import tempfile

import numpy as np
import pytest

from helpers import (Case, check_fuzzed_blobs, check_lifecycle, check_reset, check_state_errors,
                     check_state_roundtrip, rng_cf32)
from sarnic import acquire
from sarnic import filter as sfilter
from sarnic import sig
from sarnic import track

CASES = [
    Case("FIR-complex", lambda: sfilter.FIR(rng_cf32(9, 1)),
         lambda o, s: o.execute(rng_cf32(50, s)), call=lambda o: o.execute([1])),
    Case("FIR-real", lambda: sfilter.FIR(np.linspace(-1, 1, 16, dtype=np.float32)),
         lambda o, s: o.execute(rng_cf32(40, s)), call=lambda o: o.num_taps),
    Case("FIR-one-tap", lambda: sfilter.FIR(np.array([0.5], np.float32)),
         lambda o, s: o.execute(rng_cf32(5, s)), call=lambda o: o.reset()),
    Case("MovingAverage", lambda: sfilter.MovingAverage(5, 0.5),
         lambda o, s: o.steps(rng_cf32(23, s)), call=lambda o: o.step(1)),
    Case("PN-galois", lambda: sig.PN(seed=0xACE1, length=23),
         lambda o, s: o.generate(50 + s), call=lambda o: o.generate(3)),
    Case("PN-fibonacci", lambda: sig.PN(seed=5, length=9, lfsr="fibonacci"),
         lambda o, s: o.generate(30 + s), call=lambda o: o.reset()),
    Case("Gold", lambda: sig.Gold(),
         lambda o, s: o.generate(40 + s), call=lambda o: o.generate_max_out()),
    Case("Frame", lambda: sig.Frame(np.zeros(0, np.uint8), [1, 0, 1], [0, 1] * 8, crc="crc16"),
         lambda o, s: (o.bits(1 + s % 3), o.check(o.bits())), stateful=False, resettable=False,
         call=lambda o: o.nbits),
    Case("FrameDesc", lambda: sig.FrameDesc(np.zeros(0, np.uint8), [1, 1], [0, 1, 1]),
         lambda o, s: o.add_value(f"v{s}", s, 4), stateful=False, resettable=False,
         call=lambda o: o.check([1, 0])),
    Case("LoopFilter", lambda: track.LoopFilter(0.03, 0.8, 1.0),
         lambda o, s: o.steps(np.random.default_rng(s).standard_normal(20)), call=lambda o: o.step(1.0)),
    Case("Costas", lambda: track.Costas(bn=0.05, tsamps=16, bn_fll=0.02),
         lambda o, s: o.steps(rng_cf32(100 + s, s)), call=lambda o: o.steps_max_out()),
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
    check_fuzzed_blobs(case)
