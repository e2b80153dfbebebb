"""Full-count statistics of BurstCapture, run once by hand (the test suite runs cheaper
versions): bursts of reps preamble periods at random positions (every alignment to the dwell
grid), Doppler uniform within the uncertainty and random phase, in unit-power noise. For each
operating point: windows that start exactly at the preamble, early (the window holds the
preamble start) and late (the window starts inside the preamble), windows that hold no
preamble start (false alarms), and the fraction of bursts captured beside pd_burst.

    PYTHONPATH=build/dev/pkg python bench/capture_stats.py [bursts]
"""

import sys
import warnings

import numpy as np

from sarnic.acquire import BurstCapture


def qpsk(n, seed=5):
    r = np.random.default_rng(seed)
    return np.exp(1j * np.pi / 4 * (2 * r.integers(0, 4, n) + 1)).astype(np.complex64)


def make(pre, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return BurstCapture(pre, **kw)


def design_cn0(pre, target, **kw):
    lo, hi = -30.0, 40.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if make(pre, cn0_dbhz=mid, **kw).pd_burst < target else (lo, mid)
    return hi


def trial(P, reps, bl, pfa, design, cn0, n_bursts, seed):
    pre, fs = qpsk(P), 1.0
    unc = 0.3 * fs / P
    cap = make(pre, burst_len=bl, reps=reps, fs=fs, doppler_uncertainty=unc, pfa=pfa, cn0_dbhz=design)
    rng = np.random.default_rng(seed)
    gap = bl + cap.min_gap + cap.refine_span
    starts = 300 + np.cumsum(gap + rng.integers(0, 3 * P, n_bursts))
    n = int(starts[-1]) + bl + cap.retain_span
    x = np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    amp = np.sqrt(10 ** (cn0 / 10) / fs)
    t = np.arange(reps * P)
    for s in starts:
        f = rng.uniform(-unc, unc)
        x[s:s + reps * P] += amp * np.tile(pre, reps) * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 6.3)))
    cap.push(x.astype(np.complex64))
    exact = early = late = false = 0
    got = np.zeros(n_bursts, bool)
    for s in cap.events()["preamble_start"].astype(np.int64):
        j = int(np.searchsorted(starts, s + bl, side="left")) - 1
        d = s - starts[j] if j >= 0 else None
        if d is None or not (-bl < d < reps * P):
            false += 1
            continue
        got[j] = True
        exact += d == 0
        early += d < 0
        late += d > 0
    w = max(exact + early + late, 1)
    print(f"P={P:3d} reps={reps} pfa={pfa:g} design {design:6.2f} dB-Hz pd_burst={cap.pd_burst:.3f} | at "
          f"{cn0:6.2f} dB-Hz (A*sqrt(P)={amp * np.sqrt(P):4.1f}): captured {got.mean():.4f}, exact "
          f"{exact / w:.4f}, early {early / w:.4f}, late {late / w:.4f} ({late}), false windows {false}")


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 2000
    for P, reps, bl in ((31, 4, 256), (62, 5, 2000)):
        for pfa in (1e-3, 1e-6):
            kw = dict(burst_len=bl, reps=reps, fs=1.0, doppler_uncertainty=0.3 / P, pfa=pfa)
            design = design_cn0(qpsk(P), 0.9, **kw)
            for off in (0.0, 6.0):
                trial(P, reps, bl, pfa, design, design + off, n, 1)
        # The refinement alone at the per-period SNRs the note quotes (grid sized 6 dB lower).
        for snr in (2.0, 4.0):
            cn0 = 10 * np.log10(snr ** 2 / P)
            trial(P, reps, bl, 1e-6, cn0 - 6, cn0, n, 2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
