"""FIR and moving-average throughput against SciPy/NumPy on the same data."""

import numpy as np
import scipy.ndimage
import scipy.signal

from run import best_time
from sarnic.filter import FIR, MovingAverage

BLOCK = 65536


def _ref_fir(h, x):
    """Fastest of lfilter and np.convolve on the same block (complex64 in, as users call it)."""
    t_lf = best_time(lambda: scipy.signal.lfilter(h, [1.0], x))
    t_cv = best_time(lambda: np.convolve(x, h)[: len(x)])
    return ("lfilter", t_lf) if t_lf <= t_cv else ("np.convolve", t_cv), t_lf


def run(report):
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(BLOCK) + 1j * rng.standard_normal(BLOCK)).astype(np.complex64)
    out = np.empty(BLOCK, np.complex64)
    report.section(f"filter: FIR, block {BLOCK}, Msamples/s (single thread)")
    for ntaps, kind in [(16, "real"), (64, "real"), (64, "complex")]:
        if kind == "real":
            h = rng.standard_normal(ntaps).astype(np.float32)
        else:
            h = (rng.standard_normal(ntaps) + 1j * rng.standard_normal(ntaps)).astype(np.complex64)
        f = FIR(h)
        t = best_time(lambda: f.execute(x, out=out))
        (best_name, t_best), t_lf = _ref_fir(h, x)
        report.rate(f"FIR {ntaps} {kind} taps", BLOCK / t / 1e6, "M/s", "lfilter", BLOCK / t_lf / 1e6)
        if best_name != "lfilter":
            report.rate(f"FIR {ntaps} {kind} taps", BLOCK / t / 1e6, "M/s", best_name, BLOCK / t_best / 1e6)

    report.section(f"filter: MovingAverage len 16, block {BLOCK}, Msamples/s")
    m = MovingAverage(16)
    t = best_time(lambda: m.steps(x, out=out))

    def cumsum_ma():
        c = np.cumsum(x)
        y = c.copy()
        y[16:] -= c[:-16]
        return y * np.float32(1 / 16)

    t_uf = best_time(lambda: (scipy.ndimage.uniform_filter1d(x.real, 16, origin=7),
                              scipy.ndimage.uniform_filter1d(x.imag, 16, origin=7)))
    t_cs = best_time(cumsum_ma)
    report.rate("MovingAverage len 16", BLOCK / t / 1e6, "M/s", "uniform_filter1d", BLOCK / t_uf / 1e6)
    report.rate("MovingAverage len 16", BLOCK / t / 1e6, "M/s", "cumsum", BLOCK / t_cs / 1e6)
