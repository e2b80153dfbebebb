"""Behaviour every handle type shares, applied to each type through one table.

Add one Case per type: `make` builds it, `feed` drives it with input derived from a seed and
returns what it produced, `call` is any method that must refuse a destroyed handle.
"""

import numpy as np
import pytest

from helpers import (Case, check_fuzzed_blobs, check_lifecycle, check_reset, check_state_errors,
                     check_state_roundtrip, rng_cf32)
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
    Case("RateSync-halfband", lambda: track.RateSync(sps=8.0, m=2),
         lambda o, s: o.steps(rng_cf32(120 + s, s)), call=lambda o: o.steps_max_out(), composite=True,
         fuzz_rounds=500),
    Case("RateSync-cic", lambda: track.RateSync(sps=64.0, pulse="iandd", m=4),
         lambda o, s: o.steps(rng_cf32(300 + s, s)), call=lambda o: o.rate, composite=True,
         fuzz_rounds=500),
    Case("MpskReceiver-rrc", lambda: track.MpskReceiver(m=4, sps=6.5, pulse="rrc", rrc_span=3),
         lambda o, s: (o.steps(rng_cf32(200 + s, s)), o.bits(rng_cf32(90 + s, s + 1))),
         call=lambda o: o.bits_max_out(), composite=True, fuzz_rounds=300),
    Case("BpskReceiver-cic", lambda: track.BpskReceiver(64e3, 1e3, carrier_freq_hz=500.0, differential=1),
         lambda o, s: o.bits(rng_cf32(700 + s, s)), call=lambda o: o.steps_max_out(), composite=True,
         fuzz_rounds=300),
    Case("MpskReceiverR", lambda: track.MpskReceiverR(m=8, sps=20.5, init_norm_freq=0.24),
         lambda o, s: o.steps(np.random.default_rng(s).standard_normal(301 + s).astype(np.float32)),
         call=lambda o: o.reset(), composite=True, fuzz_rounds=300),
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


@pytest.mark.parametrize("case", STATEFUL, ids=repr)
def test_fuzzed_blobs(case):
    check_fuzzed_blobs(case)
