import numpy as np
import pytest
import scipy.special

from sarnic.filter import FIR, design_lowpass


@pytest.mark.parametrize("args, n", [((), 39), ((0.2, 0.3, 40), 47), ((0.1, 0.2, 80), 103),
                                     ((0.4, 0.4, 60), 3), ((0.4, 0.6, 7.99), 3)])
def test_lengths(args, n):
    h = design_lowpass(*args)
    assert h.dtype == np.float32 and h.shape == (n,)


def test_default_design_shape():
    h = design_lowpass()
    assert h[19] == np.float32(0.5)
    np.testing.assert_allclose(h, h[::-1], atol=1e-7)
    assert abs(h.sum() - 1) < 0.01
    assert FIR(h).is_real


def _window_from(h, fpass, fstop):
    n = len(h)
    d = np.arange(n) - (n - 1) // 2
    fc = (fpass + fstop) / 2
    g = np.where(d == 0, fc, np.sin(np.pi / 2 * (fpass + fstop) * d) / (np.pi * np.where(d == 0, 1, d)))
    return h / g


@pytest.mark.parametrize("atten, beta", [
    (15.0, 0.0),
    (30.0, 0.5842 * 9 ** 0.4 + 0.07886 * 9),
    (50.0, 0.5842 * 29 ** 0.4 + 0.07886 * 29),
    (50.0001, 0.1102 * 50.0001 - 0.95874),
    (70.0, 0.1102 * 70 - 0.95874),
])
def test_window_matches_closed_form_kaiser(atten, beta):
    fpass, fstop = 0.3, 0.5
    h = design_lowpass(fpass, fstop, atten)
    n = len(h)
    t = np.linspace(-1, 1, n)
    b = float(np.float32(beta))
    ref = scipy.special.i0(b * np.sqrt(1 - t * t)) / scipy.special.i0(b)
    w = _window_from(h.astype(np.float64), fpass, fstop)
    keep = np.abs(_window_from(np.ones(n), fpass, fstop)) < 1e6  # skip zeros of the sinc
    np.testing.assert_allclose(w[keep], ref[keep], rtol=2e-6, atol=1e-7)


def test_stopband_rejection():
    h = design_lowpass(0.2, 0.3, 60.0).astype(np.float64)
    f = np.linspace(0, 1, 4096)
    H = np.abs(np.exp(-1j * np.pi * np.outer(f, np.arange(len(h)))) @ h)
    assert 20 * np.log10(H[f >= 0.3].max()) < -57
    assert np.all(np.abs(H[f <= 0.2] - 1) < 0.01)


def test_negative_length_reaches_numpy():
    with pytest.raises(ValueError, match="negative"):
        design_lowpass(0.6, 0.4, 60.0)
