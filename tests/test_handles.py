"""Behaviour every handle type shares, applied to each type through one table.

Add one Case per type: `make` builds it, `feed` drives it with input derived from a seed and
returns what it produced, `call` is any method that must refuse a destroyed handle.
"""

import numpy as np
import pytest

from helpers import (Case, check_fuzzed_blobs, check_lifecycle, check_reset, check_state_errors,
                     check_state_roundtrip, rng_cf32)
from sarnic import filter as sfilter

CASES = [
    Case("FIR-complex", lambda: sfilter.FIR(rng_cf32(9, 1)),
         lambda o, s: o.execute(rng_cf32(50, s)), call=lambda o: o.execute([1])),
    Case("FIR-real", lambda: sfilter.FIR(np.linspace(-1, 1, 16, dtype=np.float32)),
         lambda o, s: o.execute(rng_cf32(40, s)), call=lambda o: o.num_taps),
    Case("FIR-one-tap", lambda: sfilter.FIR(np.array([0.5], np.float32)),
         lambda o, s: o.execute(rng_cf32(5, s)), call=lambda o: o.reset()),
    Case("MovingAverage", lambda: sfilter.MovingAverage(5, 0.5),
         lambda o, s: o.steps(rng_cf32(23, s)), call=lambda o: o.step(1)),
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
