"""Monte Carlo of a wideband burst search (D = 1, W >= 5 tiles) against the ladder's
predictions, simulating the engine's surface independently in NumPy: per epoch the spectrum
moved by each tile's k bins times the conjugated reference spectrum, inverse-transformed; the
CFAR reference is the mean magnitude over all W*L cells; a dwell fires when the strongest cell
over that mean exceeds the single-precision threshold. Signal: the reference at a fractional
delay uniform within +-1/2 sample (periodic band-limited delay), Doppler uniform within the
uncertainty, random phase, unit complex noise. Prints measured Pd beside pd_predicted (the
ladder's n = D*L*W) and beside the same average with n = D*L (the sizing loop's count).

    .venv/bin/python tests/core/data/sizing_wideband_mc.py [trials]
"""

import math
import sys

import numpy as np

import make_sizing_golden as g


def simulate(pid, fs, cn0, unc, pfa, trials, seed=1):
    x0 = g.PREAMBLES[pid]
    ref = g.burst_reference(x0)
    L = len(ref)
    d = g.describe(ref)
    f_epoch = fs / L
    span = f_epoch / 2
    W = g.tiles(unc, span)
    lad = g.ladder(L, f_epoch, fs, 1, cn0, unc, pfa, 0.9, 0, 1, W, 1, True, d)
    threshold = np.float32(lad[7])
    A = g.amplitude(cn0, fs)
    rows = lad[4]
    pc = lad[5]
    eta = g.thr_rayleigh(pc)
    kappa = 0.5 * min(1.0, rows / 1)
    pd_sizing_n = g.pd_average(A, 1, kappa, L, eta, 1, 1, 0, L * W, d)
    rng = np.random.default_rng(seed)
    R = np.fft.fft(ref)
    kbin = np.fft.fftfreq(L) * L
    tiles = np.array([t - W if t > (W - 1) // 2 else t for t in range(W)])
    fires = right = 0
    batch = 500
    done = 0
    while done < trials:
        b = min(batch, trials - done)
        tau = rng.uniform(-0.5, 0.5, b)
        dop = rng.uniform(-unc, unc, b)
        phase = rng.uniform(0, 2 * np.pi, b)
        delay = rng.integers(0, L, b)
        shift = delay + tau
        sig = np.fft.ifft(R[None, :] * np.exp(-2j * np.pi * kbin[None, :] * shift[:, None] / L), axis=1)
        t = np.arange(L)
        sig = sig * np.exp(1j * (2 * np.pi * dop[:, None] * t[None, :] / fs + phase[:, None]))
        noise = (rng.standard_normal((b, L)) + 1j * rng.standard_normal((b, L))) / math.sqrt(2)
        x = (A * sig + noise).astype(np.complex64).astype(np.complex128)
        X = np.fft.fft(x, axis=1)
        surf = np.empty((b, W, L))
        for i, k in enumerate(tiles):
            surf[:, i, :] = np.abs(np.fft.ifft(np.roll(X, -k, axis=1) * np.conj(R)[None, :], axis=1) * L)
        surf = surf.astype(np.float32)
        E = surf.reshape(b, -1).mean(axis=1, dtype=np.float64).astype(np.float32)
        peak = surf.reshape(b, -1).max(axis=1)
        stat = peak / E
        hit = stat > threshold
        fires += int(hit.sum())
        idx = surf.reshape(b, -1).argmax(axis=1)
        col = idx % L
        near = np.minimum((col - delay) % L, (delay - col) % L) <= 1
        right += int((hit & near).sum())
        done += b
    return dict(W=W, L=L, cn0=cn0, trials=trials, pd_measured=fires / trials,
                pd_measured_right_phase=right / trials, pd_predicted=lad[10], pd_burst=lad[11],
                pd_with_n_DL=pd_sizing_n, threshold=float(threshold))


if __name__ == "__main__":
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    # A 127-chip m-sequence at 2 samples per chip, 2 MHz, over +-20 kHz: W = 7 tiles of
    # 7874 Hz. (A Zadoff-Chu preamble is a poor choice here: its tile rows are shifted copies
    # of one another, so both its false-alarm rate and its peak position move with the tile.)
    for cn0 in (50.0, 51.0, 52.0, 53.0):
        r = simulate(6, 2e6, cn0, 20000.0, 1e-3, trials)
        print(" ".join(f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}" for k, v in r.items()))
    r = simulate(6, 2e6, -300.0, 20000.0, 1e-3, 20 * trials, seed=2)
    print(f"noise only: false-alarm rate {r['pd_measured']:.3g} (pfa 1e-3)")
