"""Streams of repeated-preamble bursts in noise for the burst-capture tests, and the scoring of
captured windows against the bursts sent."""

from __future__ import annotations

import dataclasses
import warnings

import numpy as np

from sarnic.acquire import BurstCapture


def qpsk(n: int, seed: int = 5) -> np.ndarray:
    """A random QPSK preamble: low sidelobes in delay and Doppler."""
    r = np.random.default_rng(seed)
    return np.exp(1j * np.pi / 4 * (2 * r.integers(0, 4, n) + 1)).astype(np.complex64)


SEVEN = np.repeat(np.array([1, 1, 1, -1, -1, 1, -1], np.complex64), 2)  # 7 chips, 2 samples per chip


def capture(pre, **kw) -> BurstCapture:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return BurstCapture(pre, **kw)


@dataclasses.dataclass
class Stream:
    x: np.ndarray          # complex64 samples
    starts: np.ndarray     # true preamble starts (int64, ascending)
    dopplers: np.ndarray   # Hz


def frac_delay(period, tau):
    """One period delayed by tau samples (periodic, band-limited)."""
    k = np.fft.fftfreq(len(period)) * len(period)
    return np.fft.ifft(np.fft.fft(period) * np.exp(-2j * np.pi * k * tau / len(period)))


def burst_stream(pre, reps, starts, n, rng, amp=1.0, sigma=0.0, unc=0.0, fs=1.0, payload=0,
                 frac=False) -> Stream:
    """Bursts of `reps` periods (then `payload` random QPSK samples) at the given starts, each
    with a Doppler uniform in +-unc Hz and a random carrier phase, in complex Gaussian noise of
    variance sigma^2 per sample; with frac, each preamble is also delayed by a fraction of a
    sample uniform in +-0.5."""
    P = len(pre)
    x = np.zeros(n, np.complex128)
    if sigma > 0:
        x += sigma * np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    dops = rng.uniform(-unc, unc, len(starts)) if unc > 0 else np.zeros(len(starts))
    body = np.tile(pre, reps).astype(np.complex128)
    if payload:
        body = np.concatenate([body, np.exp(1j * np.pi / 4 * (2 * rng.integers(0, 4, payload) + 1))])
    t = np.arange(len(body))
    for s, f in zip(starts, dops):
        m = min(len(body), n - s)
        b = body
        if frac:
            b = body.copy()
            b[:reps * P] = np.tile(frac_delay(pre, rng.uniform(-0.5, 0.5)), reps)
        x[s:s + m] += (amp * b * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 2 * np.pi))))[:m]
    return Stream(x.astype(np.complex64), np.asarray(starts, np.int64), dops)


def spaced_starts(rng, count, first, gap, jitter):
    """Ascending starts: each `gap` + uniform(0, jitter) samples after the previous one, so
    every alignment to the engine's dwell grid occurs."""
    steps = gap + rng.integers(0, jitter, count)
    return first + np.cumsum(steps) - steps[0]


@dataclasses.dataclass
class Score:
    exact: int = 0
    early: int = 0
    late: int = 0
    false: int = 0
    captured: np.ndarray | None = None  # windows per burst

    @property
    def windows(self):
        return self.exact + self.early + self.late


def score(windows_start, starts, burst_len, preamble_len) -> Score:
    """Matches each window to the last burst starting before the window ends. A window that
    contains that burst's first sample is early (or exact); one that starts inside the preamble
    is late; anything else is a false capture."""
    sc = Score(captured=np.zeros(len(starts), int))
    for s in np.asarray(windows_start, np.int64):
        j = int(np.searchsorted(starts, s + burst_len, side="left")) - 1
        d = s - starts[j] if j >= 0 else None
        if d is None or not (-burst_len < d < preamble_len):
            sc.false += 1
            continue
        sc.captured[j] += 1
        if d == 0:
            sc.exact += 1
        elif d < 0:
            sc.early += 1
        else:
            sc.late += 1
    return sc


def push_in_blocks(cap, x, sizes):
    """Pushes x in blocks of the given sizes (cycled); returns the windows, events and
    detections of all pushes concatenated."""
    wins, evs, dets = [], [], []
    i = k = 0
    while i < len(x):
        n = int(sizes[k % len(sizes)])
        k += 1
        wins.append(cap.push(x[i:i + n]))
        evs.append(cap.events())
        dets.append(cap.detections())
        i += n
    return np.concatenate(wins), np.concatenate(evs), np.concatenate(dets)
