"""Full-count statistics of BurstAcquisition, run once by hand (the test suite runs cheaper
versions): false-alarm rates over 10^5 noise dwells (noise mode mean, Zadoff-Chu preamble) at
D = 1, 2 and 4; detection over 2000 dwells at pd_predicted near 0.65 for D = 1 and D = 4
(fractional delay uniform within half a sample, Doppler uniform within the uncertainty, random
phase); bursts of reps periods at random alignment against pd_burst; and a wideband search
(W >= 5 tiles) against pd_predicted, which credits the W tiles as if summed coherently.

    PYTHONPATH=build/dev/pkg python bench/acq_stats.py
"""

import sys
import time
import warnings

import numpy as np

from sarnic.acquire import BurstAcquisition


def make(pre, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return BurstAcquisition(pre, **kw)


def zc(n, u=1):
    k = np.arange(n)
    return np.exp(-1j * np.pi * u * k * (k + (n % 2)) / n).astype(np.complex64)


def qpsk(n, seed=11):
    r = np.random.default_rng(seed)
    return np.exp(1j * np.pi / 4 * (2 * r.integers(0, 4, n) + 1)).astype(np.complex64)


def noise(n, rng):
    return (np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


def frac_delay(p, tau):
    k = np.fft.fftfreq(len(p)) * len(p)
    return np.fft.ifft(np.fft.fft(p) * np.exp(-2j * np.pi * k * tau / len(p)))


def binom(p, n):
    return np.sqrt(max(p * (1 - p), 1e-12) / n)


def false_alarms(rng, dwells=100_000, pfa=0.01):
    for reps in (1, 2, 4):
        a = make(zc(256), reps=reps, pfa=pfa)
        frame = 256 * a.doppler_bins
        fired, left = set(), dwells
        while left:
            n = min(left, 20000)
            for h in a.push(noise(n * frame, rng)):
                fired.add(h[6])
            left -= n
        rate = len(fired) / dwells
        print(f"false alarms D={a.doppler_bins}: {rate:.5f} over {dwells} dwells = {rate / pfa:.3f} x pfa "
              f"(+-{binom(rate, dwells) / pfa:.3f})")


def pinned(pre, cn0, reps, **kw):
    a = make(pre, cn0_dbhz=cn0, reps=reps, **kw)
    a.configure_search_raw(reps, 1)
    return a


def design(fn, target):
    lo, hi = 0.0, 120.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if fn(mid) < target else (lo, mid)
    return hi


def dwell_detection(rng, pre, D, unc, fs, a, cn0, trials):
    L = len(pre)
    amp = np.sqrt(10 ** (cn0 / 10) / fs)
    ref = pre / np.sqrt(np.mean(np.abs(pre) ** 2))
    t = np.arange(D * L)
    x = np.empty(trials * D * L, np.complex64)
    truth = rng.integers(0, L, trials)
    for k in range(trials):
        period = frac_delay(np.roll(ref, truth[k]), rng.uniform(-0.5, 0.5))
        f = rng.uniform(-unc, unc)
        x[k * D * L:(k + 1) * D * L] = amp * np.tile(period, D) * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 6.3)))
    x += noise(len(x), rng)
    det = set()
    for h in a.push(x):
        k = h[6] // (D * L) - 1
        d = (h[1] - truth[k]) % L
        if min(d, L - d) <= 1:
            det.add(k)
    return len(det) / trials


def detection(rng, trials=2000):
    pre, fs = zc(256), 256e3
    unc = 0.8 * fs / 512
    for reps in (1, 4):
        cn0 = design(lambda c: pinned(pre, c, reps, fs=fs, doppler_uncertainty=unc).pd_predicted, 0.65)
        a = pinned(pre, cn0, reps, fs=fs, doppler_uncertainty=unc)
        pd = dwell_detection(rng, pre, reps, unc, fs, a, cn0, trials)
        print(f"detection D={reps}: measured {pd:.3f} (+-{binom(pd, trials):.3f}) over {trials} dwells, "
              f"pd_predicted {a.pd_predicted:.3f}, difference {pd - a.pd_predicted:+.3f}")


def wideband(rng, trials=2000):
    pre, fs = qpsk(256), 256e3
    unc = 4.5 * fs / 512  # W = 5 tiles
    cn0 = design(lambda c: make(pre, cn0_dbhz=c, fs=fs, doppler_uncertainty=unc).pd_predicted, 0.65)
    a = make(pre, cn0_dbhz=cn0, fs=fs, doppler_uncertainty=unc)
    pd = dwell_detection(rng, pre, 1, unc, fs, a, cn0, trials)
    print(f"wideband W={a.doppler_bins} D=1 at cn0 {cn0:.2f} dB-Hz: measured {pd:.3f} (+-{binom(pd, trials):.3f}) "
          f"over {trials} dwells, pd_predicted {a.pd_predicted:.3f} (n = D*L*W credits the tiles coherently)")
    # The same design point with the tiles' n = D*L only: a single-tile engine at this C/N0.
    b = make(pre, cn0_dbhz=cn0, fs=fs, doppler_uncertainty=0.8 * fs / 512)
    print(f"  for scale: a single-tile engine at the same C/N0 predicts {b.pd_predicted:.3f}")


def bursts(rng, trials=2000):
    pre, fs, reps, unc = qpsk(256), 256e3, 6, 300.0
    cn0 = design(lambda c: make(pre, cn0_dbhz=c, reps=reps, fs=fs, doppler_uncertainty=unc).pd_burst, 0.65)
    a = make(pre, cn0_dbhz=cn0, reps=reps, fs=fs, doppler_uncertainty=unc)
    D, L = a.doppler_bins, 256
    amp = np.sqrt(10 ** (cn0 / 10) / fs)
    hits = 0
    for _ in range(trials):
        a.reset()
        start = int(rng.integers(0, D * L))
        x = noise(start + reps * L + D * L, rng).astype(np.complex128)
        t = np.arange(reps * L)
        x[start:start + reps * L] += amp * np.tile(frac_delay(pre, rng.uniform(-0.5, 0.5)), reps) * np.exp(
            1j * (2 * np.pi * rng.uniform(-unc, unc) * t / fs + rng.uniform(0, 6.3)))
        want = start % L
        hits += any(min((h[1] - want) % L, (want - h[1]) % L) <= 1 for h in a.push(x.astype(np.complex64)))
    pd = hits / trials
    print(f"bursts of {reps} periods, D={D}: measured {pd:.3f} (+-{binom(pd, trials):.3f}) over {trials} bursts, "
          f"pd_burst {a.pd_burst:.3f}, difference {pd - a.pd_burst:+.3f}")


def main():
    rng = np.random.default_rng(int(sys.argv[1]) if len(sys.argv) > 1 else 2026)
    t = time.time()
    false_alarms(rng)
    detection(rng)
    bursts(rng)
    wideband(rng)
    print(f"({time.time() - t:.1f} s)")


if __name__ == "__main__":
    main()
