"""FFT facility: nanoseconds per transform of fft_execute (C++, bench/fft_bench.cpp) against a
bare FFTW execute of the same plan and against scipy.fft.fft applied to a batch of 41 complex64
rows of the same length, all measured in the same run. Single-precision plans come from the
FFTW wisdom timed at build time (the default) and, for comparison, from FFTW's estimator. For
the lengths on the double-precision engine it also prints the alternatives that were measured
for them: timed FFTW planning, one FFTW call over 41 rows, and Bluestein over a power-of-two
plan."""

import os

import numpy as np
import scipy.fft

from run import best_time

SIZES = (1024, 2046, 3000, 4096, 65536)
ROWS = 41


def _parse(text):
    res = {}
    for line in text.splitlines():
        n, case, value = line.split()
        res[(int(n), case)] = float(value)
    return res


def _scipy_ns_per_row(n):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal((ROWS, n)) + 1j * rng.standard_normal((ROWS, n))).astype(np.complex64)
    return best_time(lambda: scipy.fft.fft(x, axis=-1)) / ROWS * 1e9


def run(report):
    args = ("patient",) if os.environ.get("SARNIC_FFT_PATIENT") else ()
    out = report.cpp("fft_bench", *args)
    if out is None:
        return
    res = _parse(out)
    ref = {n: _scipy_ns_per_row(n) for n in SIZES}

    report.section("FFT facility: fft_execute, cf32, aligned, out of place (Msamples/s)")
    for n in SIZES:
        ours = res[(n, "ours")]
        report.rate(f"fft_execute n={n}", n / ours * 1e3, "M/s", f"scipy.fft.fft, {ROWS} rows", n / ref[n] * 1e3)
    report.line("")
    report.line(f"{'n':>6s} {'ours ns':>10s} {'bare FFTW ns':>13s} {'overhead':>9s} {'scipy ns/row':>13s} "
                f"{'scipy/ours':>11s}")
    for n in SIZES:
        ours, bare = res[(n, "ours")], res[(n, "bare")]
        report.line(f"{n:6d} {ours:10.0f} {bare:13.0f} {ours / bare - 1:+9.1%} {ref[n]:13.0f} {ref[n] / ours:10.2f}x")

    report.line("")
    report.line("Double-precision lengths: candidates per transform (ns; ratio to scipy's batched cf32 row)")
    cases = ["ours", "ours_estimate", "ours_measure", "bare", "bare_measure", "bare_patient", "bare_many41_per_row", "bluestein"]
    for n in SIZES:
        if (n, "bluestein") not in res:
            continue
        parts = [f"{c} {res[(n, c)]:.0f} ({res[(n, c)] / ref[n]:.2f}x)" for c in cases if (n, c) in res]
        report.line(f"  n={n}: " + ", ".join(parts))
        report.line(f"  n={n}: Bluestein agrees with fft_execute to {res[(n, 'bluestein_rel_diff')]:.1e} of the peak")
    for n in SIZES:
        if (n, "bluestein") in res:
            continue
        source = "build-time wisdom" if res.get((n, "from_wisdom")) == 1 else "estimated (no wisdom for it)"
        report.line(f"  n={n}: single-precision plan from {source} (default) {res[(n, 'ours')]:.0f} ns, "
                    f"estimated at run time {res[(n, 'ours_estimate')]:.0f} ns")
