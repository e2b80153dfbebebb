"""M-PSK receivers: steps and bits throughput of MpskReceiver (QPSK at 8 samples per symbol,
integrate-and-dump and RRC), BpskReceiver, MpskReceiverR (real IF at 32 samples per symbol)
and four receivers on four threads, against NumPy/SciPy chains on the same data: an open-loop
chain handed the carrier and the timing (mix by a complex exponential, matched filter by
block sum or upfirdn, decimation, fourth-power phase), and for scale a closed loop in NumPy
with its per-symbol loop updates in Python."""

import math
import threading

import numpy as np
import scipy.signal

from run import best_time
from sarnic.track import BpskReceiver, MpskReceiver, MpskReceiverR

BLOCK = 1 << 18
F0 = 1e-4


def _qpsk(n, sps, pulse_taps=None, seed=0, real_if=None):
    r = np.random.default_rng(seed)
    sym = np.exp(1j * (np.pi / 2 * r.integers(0, 4, n // sps + 1) + np.pi / 4))
    if pulse_taps is None:
        s = np.repeat(sym, sps)[:n]
    else:
        s = scipy.signal.upfirdn(pulse_taps, sym, sps)[:n]
    k = np.arange(n)
    x = s * np.exp(2j * np.pi * (F0 + (real_if or 0.0)) * k)
    if real_if is not None:
        return (x.real + 0.1 * r.standard_normal(n)).astype(np.float32)
    return (x + 0.1 * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


def _rrc(sps, span=8, beta=0.35):
    t = np.arange(-span * sps, span * sps + 1) / sps
    h = np.empty_like(t)
    for i, v in enumerate(t):
        if abs(v) < 1e-9:
            h[i] = 1 + beta * (4 / math.pi - 1)
        elif abs(abs(v) - 1 / (4 * beta)) < 1e-9:
            h[i] = beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * beta))
                                          + (1 - 2 / math.pi) * math.cos(math.pi / (4 * beta)))
        else:
            h[i] = (math.sin(math.pi * v * (1 - beta)) + 4 * beta * v * math.cos(math.pi * v * (1 + beta))) / (
                math.pi * v * (1 - (4 * beta * v) ** 2))
    return (h / np.sqrt(np.sum(h * h) * sps)).astype(np.float32)


def _open_loop(x, sps, taps=None, real_if=None):
    """Handed the carrier and the timing: mix, matched filter, one sample per symbol, and the
    fourth-power phase removed. The fastest NumPy/SciPy formulation found for each piece."""
    n = len(x)
    lo = np.exp(-2j * np.pi * (F0 + (real_if or 0.0)) * np.arange(n)).astype(np.complex64)
    y = x * lo
    if taps is None:
        z = y[:n - n % sps].reshape(-1, sps).sum(axis=1)
    else:
        z = scipy.signal.upfirdn(taps, y, 1, sps)
    ph = np.angle(np.mean(z ** 4)) / 4
    return z * np.complex64(np.exp(-1j * ph))


def _closed_loop(x, sps, bn=0.01, zeta=0.7071):
    """A carrier loop closed per symbol in Python (timing handed over): each symbol's samples
    mixed and summed as one vector operation, the fourth-power detector and PI update in
    Python."""
    theta = bn / (zeta + 1 / (4 * zeta))
    d = 1 + 2 * zeta * theta + theta * theta
    kp, ki = 4 * zeta * theta / d, 4 * theta * theta / d
    integ, phase = 0.0, 0.0
    k = np.arange(sps)
    out = np.empty(len(x) // sps, np.complex64)
    for s in range(len(out)):
        f = integ / (2 * math.pi * sps)
        y = x[s * sps:(s + 1) * sps] @ np.exp(-1j * (phase + 2 * math.pi * f * k)).astype(np.complex64)
        phase += 2 * math.pi * f * sps
        u = y / (abs(y) + 1e-12)
        u2 = u * u
        e = (u2 * u2).imag / 4
        integ += ki * e
        phase += kp * e
        out[s] = y
    return out


def run(report):
    x8 = _qpsk(BLOCK, 8)
    h8 = _rrc(8)
    x8r = _qpsk(BLOCK, 8, pulse_taps=h8 * 8)
    x32 = _qpsk(BLOCK, 32, real_if=0.25)
    out_c = np.empty(BLOCK, np.complex64)
    out_b = np.empty(3 * BLOCK, np.uint8)

    ref_iandd = BLOCK / best_time(lambda: _open_loop(x8, 8)) / 1e6
    ref_rrc = BLOCK / best_time(lambda: _open_loop(x8r, 8, h8)) / 1e6
    # The real IF reference: the same chain on the analytic signal SciPy's hilbert makes.
    ref_real = BLOCK / best_time(lambda: _open_loop(scipy.signal.hilbert(x32).astype(np.complex64), 32,
                                                    real_if=0.25)) / 1e6
    nclosed = 1 << 15
    ref_closed = nclosed / best_time(lambda: _closed_loop(x8[:nclosed], 8), min_time=0.1, repeat=2) / 1e6

    report.section(f"track: receivers, block {BLOCK}, input Msamples/s (single thread)")
    cases = [
        ("MpskReceiver QPSK sps 8 iandd", lambda: MpskReceiver(sps=8.0), x8, "NumPy open loop (given carrier, timing)",
         ref_iandd),
        ("MpskReceiver QPSK sps 8 RRC 0.35/8", lambda: MpskReceiver(sps=8.0, pulse="rrc"), x8r,
         "NumPy/SciPy upfirdn open loop", ref_rrc),
        ("BpskReceiver sps 8 iandd", lambda: BpskReceiver(8e6, 1e6), x8, None, None),
        ("MpskReceiverR QPSK sps 32 iandd", lambda: MpskReceiverR(sps=32.0, init_norm_freq=0.25), x32,
         "SciPy hilbert + open loop", ref_real),
    ]
    for label, make, x, ref_name, ref in cases:
        r = make()
        t = best_time(lambda: r.steps(x, out=out_c))
        report.rate(f"{label} steps", BLOCK / t / 1e6, "M/s", ref_name, ref)
        r = make()
        t = best_time(lambda: r.bits(x, out=out_b))
        report.rate(f"{label} bits", BLOCK / t / 1e6, "M/s", ref_name, ref)
    report.rate("closed-loop carrier in NumPy (per-symbol Python update), sps 8", ref_closed, "M/s")

    report.section(f"track: four MpskReceiver (QPSK sps 8 iandd) on four threads, block {BLOCK}, "
                   "total input Msamples/s")
    rx = [MpskReceiver(sps=8.0) for _ in range(4)]
    outs = [np.empty(BLOCK, np.complex64) for _ in range(4)]

    def one():
        rx[0].steps(x8, out=outs[0])

    def four():
        th = [threading.Thread(target=lambda k=k: rx[k].steps(x8, out=outs[k])) for k in range(4)]
        for t in th:
            t.start()
        for t in th:
            t.join()

    t1 = best_time(one)
    t4 = best_time(four)
    report.rate("one thread", BLOCK / t1 / 1e6, "M/s")
    report.rate("four threads", 4 * BLOCK / t4 / 1e6, "M/s", "one thread", BLOCK / t1 / 1e6)
