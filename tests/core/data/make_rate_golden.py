#!/usr/bin/env python3
"""Golden vectors for the rate-conversion core tests, computed independently with NumPy.

Run from this directory: python make_rate_golden.py
Writes whitespace-separated text files read by tests/core/test_resamp.cpp and
tests/core/test_rateconv.cpp.
"""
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
