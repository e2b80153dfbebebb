"""Continuous-acquisition step of the demonstration: a 1023-chip code at 2 samples per chip
arrives in noise with an unknown code phase and a Doppler offset somewhere within +-20 kHz;
Acquisition searches every code phase over 41 frequency tiles with its worker pool, reports
where it found the code and at what frequency, times one dwell at several thread counts, and
saves a picture of the kept surface when matplotlib is installed."""

from __future__ import annotations

import os
import time
import warnings

import numpy as np

from sarnic.acquire import Acquisition


def _code(n: int = 1023, seed: int = 3) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def _signal(code, spc, n, delay, f_hz, fs, cn0_dbhz, rng):
    """Unit-power complex noise plus the code (delayed by `delay` samples) at C/N0 cn0_dbhz,
    carried at f_hz with a random phase."""
    t = np.arange(n)
    chips = np.where(code[((t - delay) // spc) % len(code)] & 1, -1.0, 1.0)
    amp = np.sqrt(10 ** (cn0_dbhz / 10) / fs)
    x = amp * chips * np.exp(1j * (2 * np.pi * f_hz * t / fs + rng.uniform(0, 2 * np.pi)))
    x += np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


def continuous_demo(cn0_dbhz: float = 48.0, doppler_hz: float = -13_370.0, delay: int = 777,
                    uncertainty_hz: float = 20_000.0, png: str | None = "acquisition_surface.png",
                    seed: int = 9) -> dict:
    """Find the code, time a dwell per thread count; print and return the figures."""
    rng = np.random.default_rng(seed)
    code, spc, chip_rate = _code(), 2, 1.023e6
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        acq = Acquisition(code, spc=spc, chip_rate=chip_rate, cn0_dbhz=cn0_dbhz, doppler_uncertainty=uncertainty_hz)
    fs, L = acq.fs, acq.code_bins
    W = acq.doppler_bins // acq.coherent_bins
    print(f"continuous: {len(code)}-chip code at {spc} samples per chip, {chip_rate / 1e6:g} Mchip/s, "
          f"C/N0 {cn0_dbhz:g} dB-Hz, Doppler uncertainty +-{uncertainty_hz / 1e3:g} kHz")
    print(f"  grid: {W} tiles x {acq.coherent_bins} epochs, {acq.n_noncoh} look(s) per dwell, "
          f"{acq.doppler_res_hz:.0f} Hz bins, pd_predicted {acq.pd_predicted:.3f}, {acq.threads} threads"
          + (" (under-powered)" if caught else ""))
    dwell = L * acq.coherent_bins * acq.n_noncoh
    x = _signal(code, spc, 3 * dwell, delay, doppler_hz, fs, cn0_dbhz, rng)
    acq.keep_surface = 1
    hits = acq.push(x)
    found = None
    if hits:
        b, cp, _, _, stat, cn0, _ = hits[0]
        DW = acq.doppler_bins
        f = (b - DW if b > (DW - 1) // 2 else b) * acq.doppler_res_hz
        found = {"code_phase": cp, "doppler_hz": f, "test_stat": stat, "cn0_dbhz": cn0}
        print(f"  found: code phase {cp} samples ({cp / spc:.1f} chips; true {delay}), Doppler {f:+.0f} Hz "
              f"(true {doppler_hz:+.0f}), statistic {stat:.2f}, C/N0 estimate {cn0:.1f} dB-Hz")
    else:
        print("  found: nothing (no dwell cleared the gate)")

    # Dwell time per thread count, on noise.
    noise = (np.sqrt(0.5) * (rng.standard_normal(8 * dwell) + 1j * rng.standard_normal(8 * dwell))).astype(np.complex64)
    timing = {}
    for n in sorted({1, 2, 4, os.cpu_count() or 1}):
        acq.set_threads(n)
        acq.push(noise[:dwell])
        t0 = time.perf_counter()
        acq.push(noise)
        timing[acq.threads] = (time.perf_counter() - t0) / 8
    acq.set_threads(0)
    print("  dwell time: " + ", ".join(f"{k} thread{'s' if k > 1 else ''} {v * 1e3:.2f} ms" for k, v in timing.items())
          + f" (one dwell is {dwell / fs * 1e3:.2f} ms of signal)")

    saved = None
    if png and found is not None:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("  surface picture skipped: matplotlib is not installed")
        else:
            # The kept surface belongs to the last decided dwell; show the one with the code.
            acq.set_threads(1)
            acq.reset()
            acq.push(x[:dwell])
            s = np.zeros(acq.surface_rows * L, np.float32)
            acq.surface(s)
            f_ax = np.zeros(acq.surface_rows)
            acq.surface_doppler_hz(f_ax)
            order = np.argsort(f_ax)
            # Columns pooled by their maximum, so a one-cell peak survives the picture's width.
            pool = 4
            img = s.reshape(acq.surface_rows, L)[order]
            img = np.pad(img, ((0, 0), (0, -L % pool))).reshape(acq.surface_rows, -1, pool).max(axis=2)
            fig, ax = plt.subplots(figsize=(8, 4))
            im = ax.imshow(img, aspect="auto", origin="lower", interpolation="nearest",
                           extent=[0, L / spc, f_ax.min() / 1e3, f_ax.max() / 1e3], cmap="viridis")
            ax.set_xlabel("code delay (chips)")
            ax.set_ylabel("Doppler (kHz)")
            ax.set_title(f"test statistic (gate {acq.threshold if acq.n_noncoh == 1 else acq.eta_nc:.2f})")
            fig.colorbar(im, ax=ax)
            fig.savefig(png, dpi=100)
            plt.close(fig)
            saved = png
            print(f"  surface saved to {png}")
    return {"found": found, "delay": delay, "doppler_hz": doppler_hz, "timing": timing,
            "doppler_res_hz": acq.doppler_res_hz, "png": saved}
