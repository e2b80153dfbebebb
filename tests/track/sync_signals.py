"""Independent NumPy references for the timing and carrier loop tests: pulse shapes, shaped
QPSK streams and the linear-loop noise bandwidth."""

import math

import numpy as np


def rrc_taps(beta, sps, span):
    """Unit-energy root-raised-cosine taps over +-span symbols (closed form)."""
    t = np.arange(-span * sps, span * sps + 1) / sps
    h = np.empty(len(t))
    for i, ti in enumerate(t):
        if abs(ti) < 1e-12:
            h[i] = 1 - beta + 4 * beta / math.pi
        elif beta > 0 and abs(abs(ti) - 1 / (4 * beta)) < 1e-12:
            h[i] = beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * beta))
                                          + (1 - 2 / math.pi) * math.cos(math.pi / (4 * beta)))
        else:
            h[i] = (math.sin(math.pi * ti * (1 - beta)) + 4 * beta * ti * math.cos(math.pi * ti * (1 + beta))) / (
                math.pi * ti * (1 - (4 * beta * ti) ** 2))
    return h / math.sqrt(np.sum(h * h))


def rc(t, beta):
    """Raised-cosine pulse at t symbols (peak 1 at t = 0)."""
    t = np.asarray(t, float)
    den = 1 - (2 * beta * t) ** 2
    near = np.abs(den) < 1e-10
    out = np.sinc(t) * np.cos(math.pi * beta * t) / np.where(near, 1.0, den)
    return np.where(near, math.pi / 4 * np.sinc(1 / (2 * beta)), out)


def qpsk(n, seed):
    r = np.random.default_rng(seed)
    return ((2 * r.integers(0, 2, n) - 1) + 1j * (2 * r.integers(0, 2, n) - 1)) / math.sqrt(2)


def matched_qpsk(nsym, sps, beta, esno_db, seed, span=8, lead=2):
    """QPSK through an RRC transmit filter, complex white noise at Es/N0, and the RRC matched
    filter. Returned from the point where the pulse train is in steady state, with symbol
    peaks on samples lead, lead + sps, ...; also returns the symbols at those peaks."""
    a = qpsk(nsym + 4 * span, seed)
    h = rrc_taps(beta, sps, span)
    up = np.zeros(len(a) * sps, complex)
    up[::sps] = a
    tx = np.convolve(up, h)
    r = np.random.default_rng(seed + 1000)
    if esno_db is not None:
        n0 = 10 ** (-esno_db / 10)
        tx = tx + math.sqrt(n0 / 2) * (r.standard_normal(len(tx)) + 1j * r.standard_normal(len(tx)))
    y = np.convolve(tx, h)
    d = 2 * span * sps  # combined filter delay: symbol k peaks at d + k sps
    first = 2 * span  # first symbol with full neighbours on both sides
    start = d + first * sps - lead
    y = y[start:start + nsym * sps]
    return y.astype(np.complex64), a[first:first + nsym]


def rc_stream(nsym, period, beta, seed, reach=12):
    """Raised-cosine QPSK sampled at `period` samples per symbol (any real value)."""
    a = qpsk(nsym + 2 * reach, seed)
    n = np.arange(int((nsym) * period))
    u = n / period + reach
    k0 = np.floor(u).astype(int)
    y = np.zeros(len(n), complex)
    for d in range(-reach, reach + 1):
        k = k0 + d
        y += a[k] * rc(u - k, beta)
    return y.astype(np.complex64)


def noise_bandwidth(kp, ki, n=4000):
    """One-sided noise bandwidth (cycles per update) of the PI tracking loop
    est[k+1] = est[k] + kp*err[k] + integ[k], integ[k] = integ[k-1] + ki*err[k], err = in - est:
    half the energy of its impulse response from input to estimate."""
    est, integ, h = 0.0, 0.0, np.empty(n)
    for k in range(n):
        err = (1.0 if k == 0 else 0.0) - est
        integ += ki * err
        h[k] = est
        est = est + kp * err + integ
    # h[0] is the estimate before the impulse; the response starts one update later.
    return 0.5 * float(np.sum(h[1:] ** 2))


def loop_gains(bn, zeta):
    theta = bn * (8 * zeta) / (4 * zeta ** 2 + 1)
    d = 4 * zeta * theta + 4 + theta ** 2
    return 8 * zeta * theta / d, 4 * theta ** 2 / d
