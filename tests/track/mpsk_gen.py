"""Reference M-PSK generator for the receiver tests: random symbols, rectangular or
root-raised-cosine pulses at any real samples per symbol, a carrier offset, a transmit clock
offset and an exact Es/N0, as complex baseband or as a real IF. Independent of the package:
plain NumPy."""

from __future__ import annotations

import numpy as np

_GRID = 4096  # pulse table points per symbol (linear interpolation between them)


def rrc(t: np.ndarray, beta: float) -> np.ndarray:
    """Unit-energy root-raised-cosine pulse at t symbols (integral of p^2 dt is 1)."""
    t = np.asarray(t, dtype=np.float64)
    out = np.empty_like(t)
    b = beta
    z = np.abs(t) < 1e-12
    s = (b > 0) & (np.abs(np.abs(4 * b * t) - 1) < 1e-9)
    o = ~(z | s)
    out[z] = 1 - b + 4 * b / np.pi
    if b > 0:
        out[s] = b / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * b)) + (1 - 2 / np.pi) * np.cos(np.pi / (4 * b)))
    to = t[o]
    out[o] = (np.sin(np.pi * to * (1 - b)) + 4 * b * to * np.cos(np.pi * to * (1 + b))) / (
        np.pi * to * (1 - (4 * b * to) ** 2))
    return out


def psk_points(m: int, idx: np.ndarray) -> np.ndarray:
    """Constellation points: BPSK on the real axis, QPSK at odd multiples of pi/4, 8PSK at
    multiples of pi/4 (the receivers' output constellation)."""
    off = np.pi / 4 if m == 4 else 0.0
    return np.exp(1j * (2 * np.pi * idx / m + off))


def gray(idx: np.ndarray) -> np.ndarray:
    return idx ^ (idx >> 1)


def shape(sym: np.ndarray, sps_true: float, pulse: str, beta: float = 0.35, span: int = 8,
          t0: float = 0.3) -> np.ndarray:
    """Pulse train sum_k sym[k] p(n/sps_true - k - t0) over the samples that the symbols cover."""
    n_samp = int(np.floor((len(sym) - 1 + t0) * sps_true))
    tn = np.arange(n_samp) / sps_true - t0  # time in symbols
    if pulse == "iandd":
        k = np.floor(tn).astype(np.int64)
        x = np.zeros(n_samp, np.complex128)
        ok = (k >= 0) & (k < len(sym))
        x[ok] = sym[k[ok]]
        return x
    grid = np.arange(-span * _GRID, span * _GRID + 1) / _GRID
    tab = rrc(grid, beta)
    x = np.zeros(n_samp, np.complex128)
    kc = np.floor(tn).astype(np.int64)
    for j in range(-span, span + 1):
        k = kc + j
        u = (tn - k) * _GRID + span * _GRID  # table position
        ok = (k >= 0) & (k < len(sym)) & (u >= 0) & (u < len(tab) - 1)
        i = np.floor(u[ok]).astype(np.int64)
        f = u[ok] - i
        x[ok] += sym[k[ok]] * (tab[i] * (1 - f) + tab[i + 1] * f)
    return x


def mpsk_signal(m: int, nsym: int, sps: float, *, pulse: str = "rrc", beta: float = 0.35, span: int = 8,
                esn0_db: float | None = None, freq: float = 0.0, ppm: float = 0.0, phase: float = 0.0,
                amp: float = 1.0, seed: int = 0, real_if: float | None = None):
    """Returns (samples, symbol indices). The transmit clock runs ppm fast or slow: the true
    samples per symbol are sps / (1 + ppm*1e-6). Noise is set for Es/N0 = esn0_db against unit
    symbol energy per symbol period (complex noise of variance sps/EsN0 per sample). For a real
    IF the signal Re(x) carries Es/2 per symbol and N0 is the real noise's one-sided density
    (twice its variance per sample), so the real noise variance is sps/(4 EsN0)."""
    rng = np.random.default_rng(seed)
    idx = rng.integers(0, m, nsym)
    sps_true = sps / (1 + ppm * 1e-6)
    x = shape(psk_points(m, idx), sps_true, pulse, beta, span)
    n = np.arange(len(x))
    fc = freq + (real_if or 0.0)
    x = amp * x * np.exp(1j * (2 * np.pi * fc * n + phase))
    sigma2 = 0.0 if esn0_db is None else amp * amp * sps_true / 10 ** (esn0_db / 10)
    if real_if is not None:
        y = x.real
        if sigma2:
            y = y + rng.normal(0, np.sqrt(sigma2 / 4), len(y))
        return y.astype(np.float32), idx
    if sigma2:
        x = x + np.sqrt(sigma2 / 2) * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))
    return x.astype(np.complex64), idx


def demap(m: int, z: np.ndarray) -> np.ndarray:
    """Constellation index of each received symbol (round half away from zero, modulo M)."""
    ang = np.arctan2(z.imag.astype(np.float64), z.real.astype(np.float64)) - (np.pi / 4 if m == 4 else 0.0)
    v = m / (2 * np.pi) * ang
    r = np.sign(v) * np.floor(np.abs(v) + 0.5)
    return r.astype(np.int64) & (m - 1)


def bits_of(m: int, labels: np.ndarray) -> np.ndarray:
    nb = {2: 1, 4: 2, 8: 3}[m]
    return ((labels[:, None] >> np.arange(nb)) & 1).astype(np.uint8).ravel()


def align_errors(m: int, rx_idx: np.ndarray, tx_idx: np.ndarray, skip: int):
    """Bit errors of the received indices after `skip` symbols, against the transmitted ones,
    at the best lag (timing lead) and constellation rotation (phase ambiguity). Returns
    (errors, bits compared, lag, rotation)."""
    rx = rx_idx[skip:]
    best = None
    probe = rx[:400]
    for lag in range(-40, 41):
        s = skip + lag
        if s < 0 or s + len(probe) > len(tx_idx):
            continue
        for rot in range(m):
            e = np.count_nonzero((probe + rot) % m != tx_idx[s:s + len(probe)])
            if best is None or e < best[0]:
                best = (e, lag, rot)
    _, lag, rot = best
    n = min(len(rx), len(tx_idx) - (skip + lag))
    a = bits_of(m, gray((rx[:n] + rot) % m))
    b = bits_of(m, gray(tx_idx[skip + lag:skip + lag + n]))
    return int(np.count_nonzero(a != b)), len(a), lag, rot
