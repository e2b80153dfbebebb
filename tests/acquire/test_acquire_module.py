"""The acquire module surface and the Doppler-bin fold."""

import doctest

import numpy as np
import pytest

from sarnic import acquire
from sarnic.acquire import bin_to_signed


def test_module_docstring_and_examples():
    assert acquire.__doc__.startswith("Acquisition: the searches that find a signal before anything tracks it.")
    res = doctest.testmod(acquire, verbose=False)
    assert res.attempted > 0 and res.failed == 0


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 64, 1023, 2046])
def test_fold_matches_fftfreq(n):
    expect = np.rint(np.fft.fftfreq(n) * n).astype(int).tolist()
    assert [bin_to_signed(b, n) for b in range(n)] == expect


@pytest.mark.parametrize("args, expect", [
    ((4, 8), -4),        # even grid: Nyquist folds negative
    ((4, 7), -3),        # odd grid
    ((3, 7), 3),
    ((0, 1), 0),
    ((9, 8), 1),         # bin past n_bins is not checked: 9 - 8
    ((2**32 + 5, 2**32 + 6), -1),  # 64-bit arithmetic before the 32-bit result
    ((2**33 + 3, 2**34), 3),       # the result is taken as a signed 32-bit integer
    ((5, 0), 5),                   # an empty grid is only arithmetic, never a fault
])
def test_fold_values(args, expect):
    assert bin_to_signed(*args) == expect
    assert bin_to_signed(bin=args[0], n_bins=args[1]) == expect


def test_fold_integer_results_and_argument_errors():
    assert type(bin_to_signed(3, 8)) is int
    assert [bin_to_signed(b, 8) for b in range(8)] == (np.fft.fftfreq(8) * 8).astype(int).tolist()
    with pytest.raises(TypeError):
        bin_to_signed(1.5, 8)
    with pytest.raises(TypeError):
        bin_to_signed(1)
