"""Full-count statistics of Acquisition (the continuous engine), run once by hand; the test
suite runs cheaper versions (tests/acquire/test_acquisition.py):

- false alarms over 10^5 noise dwells (noise mode mean, pfa 0.01, an m-sequence at 1 sample per
  chip unless stated): N = 1, N = 4 pinned by configure_search_raw, spc = 2, and D = 2 tiles;
- detection over 2000 dwells (chip-interpolated fractional delay within half a sample, Doppler
  uniform over the searched band, random phase): N sized from the design point (W = 1), N = 4
  pinned at pd_predicted near 0.55 (W = 1), and a W = 5 grid, where pd_predicted credits the
  tiles as if summed coherently (n = D*L*W) and the sizing loop's own prediction uses
  n = D*L (computed here with the independent derivation of tests/core/data).

    PYTHONPATH=build/dev/pkg python bench/acq_cont_stats.py
"""

import math
import pathlib
import sys
import time
import warnings

import numpy as np

from sarnic.acquire import Acquisition

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "core" / "data"))
import make_sizing_golden as ref  # noqa: E402


def make(code, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Acquisition(code, **kw)


def mseq(n, taps):
    s, out = [1] * n, []
    for _ in range(2 ** n - 1):
        out.append(s[-1])
        fb = 0
        for t in taps:
            fb ^= s[t - 1]
        s = [fb] + s[:-1]
    return np.array(out, np.uint8)


M127, M255 = mseq(7, (7, 6)), mseq(8, (8, 6, 5, 4))


def noise(n, rng):
    return (np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


def fire_rate(a, dwells, rng, chunk=4000):
    frame = a.code_bins * a.coherent_bins * a.n_noncoh
    fired, left = set(), dwells
    while left:
        n = min(left, chunk)
        for h in a.push(noise(n * frame, rng)):
            fired.add(h[6])
        left -= n
    return len(fired) / dwells


def chips(code, spc):
    return np.where(code & 1, -1.0, 1.0).repeat(spc)


def detect_rate(a, code, spc, cn0, trials, rng, unc):
    L, D, N, fs = a.code_bins, a.coherent_bins, a.n_noncoh, a.fs
    per = L * D * N
    amp = np.sqrt(10 ** (cn0 / 10) / fs)
    r0 = chips(code, spc).astype(np.complex128)
    t = np.arange(per)
    x = np.empty(trials * per, np.complex64)
    truth = []
    for k in range(trials):
        d = int(rng.integers(0, L))
        tau = rng.uniform(-0.5, 0.5)
        p = np.roll(r0, d)
        p = (1 - abs(tau)) * p + abs(tau) * np.roll(p, 1 if tau > 0 else -1)
        f = rng.uniform(-unc, unc)
        x[k * per:(k + 1) * per] = amp * np.tile(p, D * N) * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 6.3)))
        truth.append(d)
    x += noise(len(x), rng)
    hit = set()
    for h in a.push(x):
        k = h[6] // per - 1
        dd = (h[1] - truth[k]) % L
        if min(dd, L - dd) <= 1:
            hit.add(k)
    return len(hit) / trials


def own_prediction(code, spc, a, cn0):
    """The sizing loop's prediction (n = D*L, no tile credit) for the engine's grid."""
    L, D, N, fs = a.code_bins, a.coherent_bins, a.n_noncoh, a.fs
    W = a.doppler_bins // D
    d = ref.describe(ref.chips_to_ref(code, spc), null=spc, analytic_spc=spc)
    span = a.doppler_span_hz
    unc = a.doppler_span_hz * (2 * (W // 2) + 1) if W > 1 else span
    frac = 1.0
    interp = 1 if D == 1 else 2
    pc = ref.pfa_cell(1e-3, L * D * W)  # the engines here keep the default pfa
    gate = ref.thr_nc(pc, N) if N >= 2 else ref.thr_rayleigh(pc)
    return ref.pd_average(ref.amplitude(cn0, fs), D, 0.5 * min(frac, W), D * L, gate, N, interp, 0,
                          D * L * W, d), unc


def main():
    rng = np.random.default_rng(20261217)
    t0 = time.time()
    print("False alarms, 10^5 noise dwells each, pfa 0.01, noise mode mean")
    for label, code, spc, N, coe, unc_ep in [
        ("m255 spc 1, N = 1", M255, 1, 1, 1, 0.0),
        ("m255 spc 1, N = 4 pinned", M255, 1, 4, 1, 0.0),
        ("m255 spc 2, N = 1", M255, 2, 1, 1, 0.0),
        ("m255 spc 1, D = 2 tiles", M255, 1, 0, 3, 2.0),
    ]:
        a = make(code, spc=spc, cn0_dbhz=80.0, pfa=0.01, code_only_epochs=coe,
                 doppler_uncertainty=unc_ep * 1e6 / len(code))
        if N:
            a.configure_search_raw(1, N)
        rate = fire_rate(a, 100_000, rng)
        print(f"  {label:28s} D={a.coherent_bins} W={a.doppler_bins // a.coherent_bins} N={a.n_noncoh}: "
              f"rate {rate:.5f} = {rate / 0.01:.3f} x pfa")
    print(f"  ({time.time() - t0:.0f} s)")

    print("Detection, 2000 dwells each")
    # N sized from the design point, W = 1
    code, spc, cn0 = M127, 2, 49.0
    a = make(code, spc=spc, cn0_dbhz=cn0, pd=0.8)
    m = detect_rate(a, code, spc, cn0, 2000, rng, a.doppler_span_hz)
    print(f"  sized N={a.n_noncoh}, W=1: measured {m:.3f}, pd_predicted {a.pd_predicted:.3f}")
    # N = 4 pinned at pd_predicted near 0.55
    lo, hi = 20.0, 80.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        b = make(code, spc=spc, cn0_dbhz=mid)
        b.configure_search_raw(1, 4)
        lo, hi = (mid, hi) if b.pd_predicted < 0.55 else (lo, mid)
    a = make(code, spc=spc, cn0_dbhz=hi)
    a.configure_search_raw(1, 4)
    m = detect_rate(a, code, spc, hi, 2000, rng, a.doppler_span_hz)
    print(f"  pinned N=4, W=1, cn0 {hi:.2f}: measured {m:.3f}, pd_predicted {a.pd_predicted:.3f}")
    # W = 5 grid: the ladder credits the tiles; the sizing loop's own prediction does not.
    f_epoch = 1e6 / len(code)
    for cn0 in (44.0, 46.0):
        a = make(code, spc=spc, cn0_dbhz=cn0, doppler_uncertainty=2.4 * f_epoch, pd=0.8)
        unc = 2.4 * f_epoch
        m = detect_rate(a, code, spc, cn0, 2000, rng, unc)
        own, _ = own_prediction(code, spc, a, cn0)
        print(f"  W={a.doppler_bins} tiles, N={a.n_noncoh}, cn0 {cn0:g}: measured {m:.3f}, pd_predicted "
              f"{a.pd_predicted:.3f} (n = D*L*W), sizing loop's prediction {own:.3f} (n = D*L)")
    print(f"  ({time.time() - t0:.0f} s)")


if __name__ == "__main__":
    main()
