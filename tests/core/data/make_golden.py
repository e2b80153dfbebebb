"""Golden vectors for the detection-statistics and FFT tests in tests/core, computed with
SciPy / NumPy (independent of the code under test). Rerun from the repository root:

    .venv/bin/python tests/core/data/make_golden.py

Text tables hold one case per line, values printed with 17 significant digits. FFT files are
raw little-endian arrays: *_in.c64 complex64 inputs, *.c128 complex128 references computed in
double precision from those exact float32 inputs.
"""

import pathlib

import numpy as np
import scipy.fft
import scipy.special as sp
import scipy.stats as st

HERE = pathlib.Path(__file__).resolve().parent


def write_table(name, header, rows):
    with open(HERE / name, "w") as f:
        f.write("# " + header + "\n")
        for r in rows:
            f.write(" ".join(f"{v:.17g}" if isinstance(v, float) else str(v) for v in r) + "\n")


def gamma_table():
    rows = []
    for s in (1, 2, 3, 5, 10, 30, 100, 256):
        for x in sorted({0.01, 0.5, 1.0, 2.0, s * 0.5, s + 0.5, s + 1.5, s * 1.5 + 2, s * 2.0 + 10, s + 60.0}):
            rows.append((s, float(x), float(sp.gammaincc(s, x))))
    write_table("gamma_q.txt", "s x Q(s,x) from scipy.special.gammaincc", rows)


def marcum_ref(m, a, b):
    """Q_m(a, b) = P(X > b^2) for X non-central chi-square with 2m degrees of freedom and
    non-centrality a^2."""
    if a == 0.0:
        return float(st.chi2.sf(b * b, 2 * m))
    return float(st.ncx2.sf(b * b, 2 * m, a * a))


def marcum_table():
    rows = []
    # Thresholds just above the largest non-centralities, at high orders, are where the
    # Poisson sum runs longest and its error peaks.
    for m in (1, 2, 3, 4, 8, 16, 32, 64, 128, 200, 256):
        for a in (0.0, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 40.0, 60.0):
            for b in (0.25, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 64.0, 70.0, 80.0):
                rows.append((m, a, b, marcum_ref(m, a, b)))
    write_table("marcum_q.txt", "m a b Q_m(a,b) from scipy.stats.ncx2.sf(b^2, 2m, a^2)", rows)


def threshold_table():
    rows = []
    for n in list(range(1, 17)) + [24, 32, 48, 64, 100, 128, 160, 200, 245, 255, 256]:
        for pfa in (1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 0.0113, 0.05, 0.1):
            x = float(sp.gammainccinv(n, pfa))
            rows.append((n, pfa, float(np.sqrt(2 * x))))
    write_table("threshold.txt", "n pfa t with Q(n,t^2/2)=pfa from sqrt(2*scipy.special.gammainccinv)", rows)


def pd_at(A, n, N, pfa):
    t = np.sqrt(2 * sp.gammainccinv(N, pfa))
    return marcum_ref(N, float(np.sqrt(2.0 * N * n) * A), float(t))


def looks_table():
    """Smallest look count reaching pd at pfa, found by direct search over the counts."""
    rows = []
    for A, n, pd, pfa, n_max in ((0.1, 64, 0.9, 1e-3, 256), (0.05, 100, 0.9, 1e-6, 256),
                                 (0.02, 500, 0.5, 1e-3, 1000), (0.3, 8, 0.99, 1e-4, 256),
                                 (0.01, 1000, 0.9, 1e-3, 256), (1.0, 16, 0.9, 1e-3, 256)):
        pds = [pd_at(A, n, N, pfa) for N in range(1, n_max + 1)]
        hit = [N for N, p in zip(range(1, n_max + 1), pds) if p >= pd]
        N = hit[0] if hit else -1
        if N > 0:  # keep only cases that rounding cannot tip over
            assert pds[N - 1] - pd > 1e-7 and (N == 1 or pd - pds[N - 2] > 1e-7), (A, n)
        rows.append((A, n, pd, pfa, n_max, N))
    write_table("looks.txt", "A n pd pfa n_max smallest-N (-1 none) from scipy thresholds and ncx2", rows)


def fft_vectors():
    rng = np.random.default_rng(20261217)
    for n in (8, 16, 48, 51, 194, 1021, 1024, 2038, 2046):
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        x.tofile(HERE / f"fft_{n}_in.c64")
        xd = x.astype(np.complex128)
        scipy.fft.fft(xd).tofile(HERE / f"fft_{n}_fwd.c128")
        (scipy.fft.ifft(xd) * n).tofile(HERE / f"fft_{n}_inv.c128")
    for rows, cols in ((16, 32), (12, 10)):
        x = (rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))).astype(np.complex64)
        x.tofile(HERE / f"fft2_{rows}x{cols}_in.c64")
        scipy.fft.fft2(x.astype(np.complex128)).tofile(HERE / f"fft2_{rows}x{cols}_fwd.c128")


if __name__ == "__main__":
    gamma_table()
    marcum_table()
    threshold_table()
    looks_table()
    fft_vectors()
