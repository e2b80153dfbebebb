#!/usr/bin/env python3
"""Golden vectors for the rate-conversion core tests, computed independently with NumPy.

Run from this directory: python make_rate_golden.py
Writes whitespace-separated text files read by tests/core/test_resamp.cpp and
tests/core/test_rateconv.cpp.
"""
import math

import numpy as np


def builtin_bank():
    # Kaiser-windowed sinc, 77825 points, beta 5.65326, cut into 4096 arms of 19 taps.
    n = 77825
    win = np.kaiser(n, 5.65326)
    d = np.arange(n) - 38912.0
    proto = win * np.sinc(d / 4096.0)
    return proto[:4096 * 19].reshape(19, 4096).T.astype(np.float32)  # [arm, tap]


def rrc(tau, beta):
    # Root-raised-cosine pulse, unit symbol period; the two removable singularities by limit.
    tau = np.asarray(tau, dtype=np.float64)
    out = np.empty_like(tau)
    for i, t in np.ndenumerate(tau):
        if abs(t) < 1e-9:
            out[i] = 1 + beta * (4 / np.pi - 1)
        elif beta > 0 and abs(abs(t) - 1 / (4 * beta)) < 1e-9:
            out[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                          + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            out[i] = (np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta))) / (
                np.pi * t * (1 - (4 * beta * t) ** 2))
    return out


def matched_bank(pulse, beta, span, m_out, P, g, comp=None):
    sps_in = m_out / g
    h = 1 / sps_in
    M0 = span if pulse == 1 else 0.5
    m = int(np.ceil((2 * M0 + h) * sps_in))
    T = m + (7 if comp is not None else 1)
    bank = np.zeros((P, T), dtype=np.float32)
    k = np.arange(m + 1)
    for j in range(P):
        tau = M0 - j / (P * sps_in) - k * h
        v = rrc(tau, beta) if pulse == 1 else ((tau >= -0.5) & (tau < 0.5)).astype(np.float64)
        if comp is None:
            bank[j] = v.astype(np.float32)
        else:
            for kk in range(m + 1):
                for l in range(7):
                    bank[j, kk + l] = np.float32(bank[j, kk + l] + np.float32(comp[l] * v[kk]))
    v0 = rrc(M0 - k * h, beta) if pulse == 1 else ((M0 - k * h >= -0.5) & (M0 - k * h < 0.5)).astype(float)
    u = float(np.sum(v0 ** 2))
    scale = np.float32(1 / u) if u != 0 else np.float32(1)
    return (bank * scale).astype(np.float32), T, sps_in, u


def write_bank(fname, bank, T, sps_in, u):
    with open(fname, "w") as f:
        f.write(f"{bank.shape[0]} {T} {sps_in!r} {u!r}\n")
        for row in bank:
            f.write(" ".join(repr(float(v)) for v in row) + "\n")


def main():
    b = builtin_bank()
    with open("resamp_builtin.txt", "w") as f:
        for arm in (0, 1, 1000, 2048, 4095):
            f.write(f"{arm} " + " ".join(repr(float(v)) for v in b[arm]) + "\n")
    # Matched banks: RRC, an RRC whose grid hits the 1/(4 beta) singularity, RRC with
    # compensation taps, and integrate-and-dump at 4 samples per symbol.
    comp = [-0.01, 0.05, -0.2, 1.32, -0.2, 0.05, -0.01]
    write_bank("matched_rrc.txt", *matched_bank(1, 0.35, 2, 2, 8, 0.5))
    write_bank("matched_rrc_sing.txt", *matched_bank(1, 0.25, 2, 4, 4, 1.0))
    write_bank("matched_rrc_comp.txt", *matched_bank(1, 0.5, 1, 2, 4, 0.4, comp))
    write_bank("matched_iandd.txt", *matched_bank(0, 0.0, 1, 2, 16, 2 / 5.3))


if __name__ == "__main__":
    main()


# ---------------------------------------------------------------------------- cascade stages

HB_TABLE = np.array([0.001579053234, -0.004675773438, 0.01044317894, -0.0201746244, 0.03579892591,
                     -0.0608663708, 0.1041134074, -0.1975378096, 0.6316009164, 0.6316009164,
                     -0.1975378096, 0.1041134074, -0.0608663708, 0.03579892591, -0.0201746244,
                     0.01044317894, -0.004675773438, 0.001579053234, 0.0], dtype=np.float32)


def cic_reference(x, R):
    """Order-4 CIC in Python integers (wrapping mod 2^64), offset-binary 16-bit input."""
    mask = (1 << 64) - 1
    shift = 4 * int(np.log2(R))
    out = []
    state = {c: ([0] * 4, [0] * 4) for c in ("re", "im")}
    clipped = False
    count = 0
    pending = []
    for v in x:
        qs = {}
        for c, comp in (("re", v.real), ("im", v.imag)):
            f = np.float32(comp) * np.float32(16384)
            if f > 32767:
                q, clipped = 32767, True
            elif f >= -32768:
                q = int(np.trunc(f))
            else:
                q, clipped = -32768, True
            qs[c] = q + 32768
        for c in ("re", "im"):
            integ, _ = state[c]
            integ[0] = (integ[0] + qs[c]) & mask
            for k in range(1, 4):
                integ[k] = (integ[k] + integ[k - 1]) & mask
        count += 1
        if count == R:
            count = 0
            vals = []
            for c in ("re", "im"):
                integ, d = state[c]
                v4 = integ[3]
                for k in range(4):
                    cur = (v4 - d[k]) & mask
                    d[k] = v4
                    v4 = cur
                vals.append(np.float32((v4 >> shift) & 0xFFFF) * np.float32(2.0 ** -14) - np.float32(2))
            out.append(complex(vals[0], vals[1]))
    return np.array(out, dtype=np.complex64), clipped


def hb_reference(x):
    t = HB_TABLE.astype(np.float64) * 0.5
    xp = np.concatenate([np.zeros(64, np.complex128), x.astype(np.complex128)])
    off = 64
    y = []
    for m in range(len(x) // 2):
        acc = 0.5 * xp[off + 2 * m - 18]
        for k in range(18):
            acc += t[k] * xp[off + 2 * m - 1 - 2 * k]
        y.append(acc)
    return np.array(y)


def taylor_inverse_cic(N, R, nterms):
    """Coefficients of w^0, w^2, ... of [R sin(w/2R) / sin(w/2)]^N by power-series algebra in w."""
    P = np.polynomial.polynomial
    deg = 2 * nterms + 2

    def sin_series(a):  # sin(a w) / w
        c = np.zeros(deg + 1)
        for k in range(0, deg // 2 + 1):
            if 2 * k <= deg:
                c[2 * k] = (-1) ** k * a ** (2 * k + 1) / math.factorial(2 * k + 1)
        return c

    num = R * sin_series(1 / (2 * R))
    den = sin_series(0.5)
    # invert den as a power series
    inv = np.zeros(deg + 1)
    inv[0] = 1 / den[0]
    for n in range(1, deg + 1):
        inv[n] = -sum(den[j] * inv[n - j] for j in range(1, n + 1)) / den[0]
    r = P.polymul(num, inv)[:deg + 1]
    out = np.array([1.0])
    for _ in range(N):
        out = P.polymul(out, r)[:deg + 1]
    return out[0::2][:nterms + 1]


def cic_comp_reference(N, R, K):
    if K == 1:
        return np.array([1.0])
    Q = K // 2
    if K % 2:
        c = taylor_inverse_cic(N, R, Q)
        A = np.array([[2 * (-1) ** j * k ** (2 * j) / math.factorial(2 * j) for k in range(1, Q + 1)]
                      for j in range(1, Q + 1)])
        ck = np.linalg.solve(A, c[1:Q + 1])
        centre = 1 - 2 * ck.sum()
        return np.concatenate([ck[::-1], [centre], ck])
    n = Q - 1
    c = taylor_inverse_cic(N, R, max(n, 1))
    half = [k + 0.5 for k in range(Q)]
    # unknowns c_0..c_{Q-1}: DC 2 sum c = 1 and the w^2j conditions
    A = [[2.0] * Q]
    b = [1.0]
    for j in range(1, n + 1):
        A.append([2 * (-1) ** j * h ** (2 * j) / math.factorial(2 * j) for h in half])
        b.append(c[j])
    ck = np.linalg.solve(np.array(A), np.array(b))
    return np.concatenate([ck[::-1], ck])


def write_cascade():
    rng = np.random.default_rng(7)
    x = (rng.uniform(-1.9, 1.9, 700) + 1j * rng.uniform(-1.9, 1.9, 700)).astype(np.complex64)
    x[100] = 2.5 + 0.3j   # clipped high
    x[101] = -2.2 - 3j    # clipped low
    for R in (8, 32):
        y, clipped = cic_reference(x, R)
        with open(f"cic_R{R}.txt", "w") as f:
            f.write(f"{len(x)} {len(y)} {int(clipped)}\n")
            for v in x:
                f.write(f"{float(v.real)!r} {float(v.imag)!r}\n")
            for v in y:
                f.write(f"{float(v.real)!r} {float(v.imag)!r}\n")
    xh = (rng.standard_normal(301) + 1j * rng.standard_normal(301)).astype(np.complex64)
    yh = hb_reference(xh)
    with open("hbdc.txt", "w") as f:
        f.write(f"{len(xh)} {len(yh)}\n")
        for v in xh:
            f.write(f"{float(v.real)!r} {float(v.imag)!r}\n")
        for v in yh:
            f.write(f"{float(v.real)!r} {float(v.imag)!r}\n")
    with open("cic_comp.txt", "w") as f:
        for N, R, K in ((4, 8, 7), (4, 32, 7), (4, 2048, 7), (4, 16, 5), (3, 8, 3), (4, 16, 6), (4, 64, 4),
                        (4, 16, 11), (4, 16, 1)):
            t = cic_comp_reference(N, R, K)
            f.write(f"{N} {R} {K} " + " ".join(repr(float(v)) for v in t) + "\n")


if __name__ == "__main__":
    write_cascade()
