"""Burst acquisition engine: time to decide one dwell (C++ driver bench/acq_bench.cpp) against,
in the same run, the facility transforms that dwell needs (measured in the driver's process)
and a vectorised NumPy/SciPy search of the same grid (scipy.fft on complex64, one dwell per call
for the wideband grids, batched over 32 dwells for the narrowband ones), plus the Python
BurstAcquisition.push throughput on the same grids.

Grids: a 2048-sample preamble over +-20.5 kHz at 2.048 MHz (W = 41 tiles, D = 1); the same at
L = 2046 (double-precision transforms); narrowband L = 1024 with D = 8; L = 62 with D = 5."""

import warnings

import numpy as np
import scipy.fft

from run import best_time

GRIDS = {
    # name: (L, fs, doppler_uncertainty, reps)
    "wide2048": (2048, 2.048e6, 20500.0, 1),
    "wide2046": (2046, 2.046e6, 20500.0, 1),
    "narrow1024": (1024, 1.024e6, 0.0, 8),
    "narrow62": (62, 62e3, 0.0, 5),
}
BATCH = 32


def _parse(text):
    res = {}
    for line in text.splitlines():
        name, key, value = line.split()
        res.setdefault(name, {})[key] = float(value)
    return res


def _preamble(L, seed=1):
    r = np.random.default_rng(seed)
    return (r.standard_normal(L) + 1j * r.standard_normal(L)).astype(np.complex64)


def numpy_tiles(L, W, x):
    """Seconds per dwell of a vectorised tile search: one forward transform, the spectrum moved by
    each tile's k bins against the conjugated reference, a batched inverse over W rows, |z|,
    the mean reference and the strongest cell."""
    R = np.conj(scipy.fft.fft(_preamble(L))).astype(np.complex64)
    ks = np.array([t - W if t > (W - 1) // 2 else t for t in range(W)])
    idx = (np.arange(L)[None, :] + ks[:, None]) % L
    epoch = x[:L]

    def dwell():
        X = scipy.fft.fft(epoch)
        s = scipy.fft.ifft(X[idx] * R, axis=1)
        mag = np.abs(s)
        e = mag.mean()
        return mag.argmax(), e

    return best_time(dwell)


def numpy_single(L, D, x):
    """Seconds per dwell of a vectorised single-tile search batched over BATCH dwells: epoch
    transforms, the slow-time transform zero-padded to 2D points, the product with the
    conjugated reference, the inverse, |z|, per-dwell mean and strongest cell."""
    R = np.conj(scipy.fft.fft(_preamble(L))).astype(np.complex64)
    P = 2 * D if D > 1 else 1
    blocks = x[:BATCH * D * L].reshape(BATCH, D, L)

    def batch():
        X = scipy.fft.fft(blocks, axis=2)
        Y = scipy.fft.fft(X, n=P, axis=1)
        s = scipy.fft.ifft(Y * R, axis=2)
        mag = np.abs(s).reshape(BATCH, -1)
        return mag.argmax(axis=1), mag.mean(axis=1)

    return best_time(batch) / BATCH


def python_push(name, x):
    from sarnic.acquire import BurstAcquisition
    L, fs, unc, reps = GRIDS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = BurstAcquisition(_preamble(L), reps=reps, fs=fs, doppler_uncertainty=unc)
    frame = L if a.doppler_bins > 1 and unc > 0 else L * a.doppler_bins
    n = (len(x) // frame) * frame
    return best_time(lambda: a.push(x[:n])) / (n // frame)


def run(report):
    out = report.cpp("acq_bench")
    if out is None:
        return
    res = _parse(out)
    rng = np.random.default_rng(0)
    x = ((rng.standard_normal(BATCH * 8 * 2048) + 1j * rng.standard_normal(BATCH * 8 * 2048)) * 0.7).astype(np.complex64)

    report.section("Burst acquisition: one decided dwell (Msamples/s of stream)")
    rows = []
    for name, (L, fs, unc, reps) in GRIDS.items():
        r = res.get(name)
        if not r or "dwell_ns" not in r:
            report.line(f"{name}: engine not built")
            continue
        D, W, frame = int(r["D"]), int(r["W"]), int(r["frame"])
        ours = r["dwell_ns"] * 1e-9
        ref = numpy_tiles(L, W, x) if W > 1 else numpy_single(L, D, x)
        py = python_push(name, x)
        label = f"{name} L={L} D={D} W={W}"
        report.rate(label, frame / ours / 1e6, "M/s", "NumPy/SciPy", frame / ref / 1e6)
        rows.append((label, ours, r["fft_part_ns"] * 1e-9, r["fft_ours_ns"] * 1e-9, ref, py))
    report.line("")
    report.line(f"{'grid':28s} {'dwell us':>9s} {'FFTs us':>8s} {'ratio':>6s} {'own FFTs':>9s} {'ratio':>6s} "
                f"{'NumPy us':>9s} {'NumPy/ours':>10s} {'push() us':>10s}")
    for label, ours, part, own, ref, py in rows:
        report.line(f"{label:28s} {ours * 1e6:9.1f} {part * 1e6:8.1f} {ours / part:5.2f}x {own * 1e6:9.1f} "
                    f"{ours / own:5.2f}x {ref * 1e6:9.1f} {ref / ours:9.2f}x {py * 1e6:10.1f}")
    report.line("FFTs: the transforms in the order the engine is described (tile path: 1 forward + W inverse "
                "of length L; single tile: L slow-time transforms, 2D forward and 2D inverse of length L); "
                "own FFTs: the transforms the engine runs (single tile: D forward instead of 2D).")


# ---------------------------------------------------------------------------------------
# Continuous acquisition (Acquisition): time per epoch (D = 1) or per block (D >= 2) at 1, 2,
# 4 and 8 threads (C++ driver bench/acq_cont_bench.cpp) against the facility transforms the
# step needs, measured in the driver's process, and against the vectorised NumPy/SciPy tile
# search above; the Python push at each thread count; two engines pushed from two Python
# threads against one after the other (the lock is released inside push).

CONT_GRIDS = {
    # name: (sf, spc, chip_rate, doppler_uncertainty, code_only_epochs)
    "cont1023": (1023, 2, 1.023e6, 20000.0, 1),
    "cont2048": (1024, 2, 1.024e6, 20000.0, 1),
    "block1023": (1023, 2, 1.023e6, 20000.0, 7),
}


def _cont_engine(name, threads):
    from sarnic.acquire import Acquisition
    sf, spc, chip_rate, unc, coe = CONT_GRIDS[name]
    code = np.random.default_rng(1).integers(0, 2, sf).astype(np.uint8)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = Acquisition(code, spc=spc, chip_rate=chip_rate, cn0_dbhz=60.0, doppler_uncertainty=unc,
                        code_only_epochs=coe)
    a.set_threads(threads)
    return a


def _cont_push(name, threads, x):
    a = _cont_engine(name, threads)
    step = a.code_bins * a.coherent_bins
    n = (len(x) // step) * step
    return best_time(lambda: a.push(x[:n])) / (n // step)


def _two_threads(name, x):
    import threading
    a, b = _cont_engine(name, 1), _cont_engine(name, 1)

    def both():
        ts = [threading.Thread(target=e.push, args=(x,)) for e in (a, b)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    return best_time(lambda: (a.push(x), b.push(x))), best_time(both)


def run_continuous(report):
    out = report.cpp("acq_cont_bench")
    if out is None:
        return
    res = _parse(out)
    rng = np.random.default_rng(3)
    x = ((rng.standard_normal(2046 * 4 * 8) + 1j * rng.standard_normal(2046 * 4 * 8)) * 0.7).astype(np.complex64)
    report.section("Continuous acquisition: one epoch (D = 1) or block (D = 4), Msamples/s of stream")
    rows = []
    for name in CONT_GRIDS:
        r = res.get(name)
        if not r or "t1_ns" not in r:
            report.line(f"{name}: engine not built")
            continue
        L, D, W, step = int(r["L"]), int(r["D"]), int(r["W"]), int(r["step"])
        t = {k: r[f"t{k}_ns"] * 1e-9 for k in (1, 2, 4, 8)}
        ref = numpy_tiles(L, W, x) * D if D == 1 else None
        label = f"{name} L={L} D={D} W={W}"
        report.rate(label + " 1 thread", step / t[1] / 1e6, "M/s", "NumPy/SciPy" if ref else None,
                    step / ref / 1e6 if ref else None)
        report.rate(label + " 8 threads", step / t[8] / 1e6, "M/s", "NumPy/SciPy" if ref else None,
                    step / ref / 1e6 if ref else None)
        py = {k: _cont_push(name, k, x) for k in (1, 8)}
        rows.append((label, t, r["fft_ns"] * 1e-9, ref, py))
    report.line("")
    report.line(f"{'grid':26s} {'1 thr us':>9s} {'FFTs us':>8s} {'ratio':>6s} {'2 thr':>6s} {'4 thr':>6s} {'8 thr':>6s} "
                f"{'NumPy us':>9s} {'NumPy/1':>8s} {'NumPy/8':>8s} {'push 1/8 us':>14s}")
    for label, t, fft, ref, py in rows:
        sp = "".join(f" {t[1] / t[k]:5.2f}x" for k in (2, 4, 8))
        rtxt = f"{ref * 1e6:9.1f} {ref / t[1]:7.2f}x {ref / t[8]:7.2f}x" if ref else f"{'':9s} {'':8s} {'':8s}"
        report.line(f"{label:26s} {t[1] * 1e6:9.1f} {fft * 1e6:8.1f} {t[1] / fft:5.2f}x{sp} {rtxt} "
                    f"{py[1] * 1e6:6.0f}/{py[8] * 1e6:<6.0f}")
    report.line("FFTs: the facility transforms of one step as the engine is described (D = 1: 1 forward + W "
                "inverse of length L; D = 4: D forward, D*W inverse of length L and W*L slow-time transforms of "
                "8 points); 2/4/8 thr: speed-up over one thread (the machine's other load included).")
    seq, par = _two_threads("cont1023", x)
    report.line(f"two engines from two Python threads: {par * 1e3:.2f} ms against {seq * 1e3:.2f} ms one after "
                f"the other ({seq / par:.2f}x)")


_run_burst = run


def run(report):  # noqa: F811 - the burst rows, then the continuous ones
    _run_burst(report)
    run_continuous(report)
