"""Sequence, CRC and noise throughput of the sig module against the best NumPy / standard
library way of doing the same work, measured in the same run."""

import binascii

import numpy as np

from run import best_time
from sarnic.sig import PN, Gold, _SynthEngine, crc16, mls_poly, rrc_taps

CHIPS = 1 << 20


def numpy_recurrence(lags, history, count):
    """x[t] = XOR of x[t - l] over the lags, in vectorised blocks. Squaring the characteristic
    polynomial gives the same recurrence on lags scaled by 2^j, so once the history is long
    enough each block is min(lags) * 2^j chips computed by one XOR of shifted slices."""
    lags = sorted(lags)
    lo, hi = lags[0], lags[-1]
    x = np.empty(count + len(history), np.uint8)
    x[:len(history)] = history
    filled = len(history)
    end = len(x)
    step = 1
    while filled < end:
        while hi * step * 2 <= filled:
            step *= 2
        new = min(lo * step, end - filled)
        acc = x[filled - lags[0] * step:filled - lags[0] * step + new].copy()
        for lag in lags[1:]:
            acc ^= x[filled - lag * step:filled - lag * step + new]
        x[filled:filled + new] = acc
        filled += new
    return x[len(history):]


def _pn_lags(n):
    """Fibonacci form: s[t+n] = XOR of s[t+k] over the taps, i.e. lags n - k."""
    taps = ((mls_poly(n) << 1) | 1) & ((1 << n) - 1)
    return [n - k for k in range(n) if (taps >> k) & 1]


def _bench_pn(report, n):
    out = np.empty(CHIPS, np.uint8)
    p = PN(seed=1, length=n, lfsr="fibonacci")
    t = best_time(lambda: p.generate(CHIPS, out=out))
    g = PN(seed=1, length=n)
    t_g = best_time(lambda: g.generate(CHIPS, out=out))
    head = PN(seed=1, length=n, lfsr="fibonacci").generate(n + CHIPS)
    lags = _pn_lags(n)
    same = np.array_equal(numpy_recurrence(lags, head[:n], CHIPS), head[n:])
    t_np = best_time(lambda: numpy_recurrence(lags, head[:n], CHIPS))
    ref = CHIPS / t_np / 1e6
    report.rate(f"PN.generate degree {n} fibonacci", CHIPS / t / 1e6, "M/s", "NumPy block recurrence", ref)
    report.rate(f"PN.generate degree {n} galois", CHIPS / t_g / 1e6, "M/s", "NumPy block recurrence", ref)
    if not same:
        report.line("  (NumPy reference disagrees with PN: check the benchmark)")


def _bench_gold(report, cfg, label):
    taps_a, seed_a, taps_b, seed_b, n = cfg
    out = np.empty(CHIPS, np.uint8)
    g = Gold(*cfg)
    t = best_time(lambda: g.generate(CHIPS, out=out))

    def regs(taps, seed):
        # Left-shift register: the bit entering now is the XOR of the bits that entered
        # i + 1 chips ago over the taps i; the chip is the bit that entered n - 1 chips ago.
        lags = [i + 1 for i in range(n) if (taps >> i) & 1]
        hist = np.array([(seed >> (n - 1 - j)) & 1 for j in range(n)], np.uint8)
        return lags, hist

    la, ha = regs(taps_a, seed_a)
    lb, hb = regs(taps_b, seed_b)

    def np_gold():
        a = numpy_recurrence(la, ha, CHIPS)
        b = numpy_recurrence(lb, hb, CHIPS)
        return np.concatenate([ha ^ hb, a[:CHIPS - n] ^ b[:CHIPS - n]])

    same = np.array_equal(np_gold(), Gold(*cfg).generate(CHIPS))
    t_np = best_time(np_gold)
    report.rate(f"Gold.generate degree {n} ({label})", CHIPS / t / 1e6, "M/s", "NumPy block recurrence",
                CHIPS / t_np / 1e6)
    if not same:
        report.line("  (NumPy reference disagrees with Gold: check the benchmark)")


def _bench_synth(report):
    """steps(65536) of the synthesizer beside the NumPy way of making the same signal."""
    n, fs, f = 65536, 1e6, 123456.7
    gen = np.random.default_rng(1)
    t_idx = np.arange(n, dtype=np.float32)
    noise = np.empty(2 * n, np.float32)
    report.section(f"sig: synthesizer steps({n}), Msamples/s (single thread)")

    def np_tone():
        ph = np.float32(2 * np.pi * f / fs) * t_idx
        return np.cos(ph) + 1j * np.sin(ph)

    def np_carrier():
        ph = np.float32(2 * np.pi * f / fs) * t_idx
        return (np.cos(ph) + 1j * np.sin(ph)).astype(np.complex64)

    chips = (1 - 2 * PN(seed=1, length=15).generate(n // 8).astype(np.float32))

    def np_bpsk():
        return np.repeat(chips, 8) * np_carrier()

    def np_bpsk_noise():
        return np_bpsk() + np.float32(0.3) * gen.standard_normal(dtype=np.float32, out=noise).view(np.complex64)

    q = PN(seed=1, length=15).generate(n // 2)
    qsyms = ((1 - 2 * q[0::2].astype(np.float32)) + 1j * (1 - 2 * q[1::2].astype(np.float32))) * np.float32(0.7071)
    taps = rrc_taps(0.35, 8, 6) * np.float32(np.sqrt(8))
    train = np.zeros(n, np.complex64)

    def np_qpsk_rrc():
        train[::8] = qsyms[: n // 8]
        y = np.convolve(train, taps)[:n]
        return y + np.float32(0.3) * gen.standard_normal(dtype=np.float32, out=noise).view(np.complex64)

    code = PN(seed=1, length=10).generate(1023)
    dsym = 1 - 2 * PN(seed=3, length=9).generate(n // 4).astype(np.float32)

    def np_dsss():
        k = (np.arange(n // 2) / 5.5).astype(np.int64)
        d = dsym[k % len(dsym)]
        ch = np.repeat(d * (1 - 2 * code[np.arange(n // 2) % 1023].astype(np.float32)), 2)
        return ch * np_carrier() + np.float32(0.3) * gen.standard_normal(dtype=np.float32, out=noise).view(np.complex64)

    def make(label):
        if label == "tone":
            return _SynthEngine(type="tone", fs=fs, freq=f)
        if label == "bpsk":
            return _SynthEngine(type="bpsk", fs=fs, freq=f, sps=8, pn_length=15)
        if label == "bpsk+noise":
            return _SynthEngine(type="bpsk", fs=fs, freq=f, sps=8, pn_length=15, snr=10.0)
        if label == "qpsk rrc+noise":
            g = _SynthEngine(type="qpsk", fs=fs, freq=f, sps=8, pn_length=15, snr=10.0)
            g.set_rrc(rrc_taps(0.35, 8, 6))
            return g
        g = _SynthEngine(type="dsss", fs=fs, freq=f, sps=2, pn_length=9, snr=0.0)
        g.set_dsss_cont(code, 5.5, data="prbs")
        g.set_dsss_window(2, 16)
        return g

    rows = [("tone on an offset", "tone", "float32 cos + 1j*sin", np_tone),
            ("BPSK sps 8 on a carrier, no noise", "bpsk", "np.repeat * exp", np_bpsk),
            ("BPSK sps 8 on a carrier, snr 10", "bpsk+noise", "np.repeat * exp + float32 normal", np_bpsk_noise),
            ("QPSK sps 8, RRC span 6, snr 10", "qpsk rrc+noise", "np.convolve shaping + float32 normal",
             np_qpsk_rrc),
            ("DSSS stream 5.5 chips/sym, window, prbs, snr 0", "dsss", "index arithmetic + exp + normal", np_dsss)]
    for name, label, ref_name, ref in rows:
        g = make(label)
        g.steps(n)
        t = best_time(lambda: g.steps(n))
        t_np = best_time(ref)
        report.rate(f"_SynthEngine {name}", n / t / 1e6, "M/s", ref_name, n / t_np / 1e6)


def run(report):
    _bench_synth(report)
    report.section(f"sig: PN and Gold chips, {CHIPS} per call, Mchips/s (single thread)")
    for n in (10, 23):
        _bench_pn(report, n)
    _bench_gold(report, (934, 350, 567, 73, 10), "CCSDS")
    _bench_gold(report, ((1 << 22) | (1 << 17), 1, (1 << 22) | (1 << 20) | (1 << 19) | (1 << 17), 1, 23),
                "degree-23 taps")

    nbits = 1 << 20
    rng = np.random.default_rng(0)
    packed = rng.integers(0, 256, nbits // 8, dtype=np.uint8)
    bits = np.unpackbits(packed)
    raw = packed.tobytes()
    t = best_time(lambda: crc16(bits))
    t_hqx = best_time(lambda: binascii.crc_hqx(raw, 0xFFFF))
    t_pack = best_time(lambda: binascii.crc_hqx(np.packbits(bits).tobytes(), 0xFFFF))
    report.section(f"sig: crc16 over {nbits} unpacked bits, Mbit/s")
    report.rate("crc16 (unpacked bits)", nbits / t / 1e6, "M/s", "crc_hqx, data packed", nbits / t_hqx / 1e6)
    report.rate("crc16 (unpacked bits)", nbits / t / 1e6, "M/s", "packbits + crc_hqx", nbits / t_pack / 1e6)
    if crc16(bits) != binascii.crc_hqx(raw, 0xFFFF):
        report.line("  (crc16 disagrees with crc_hqx: check the benchmark)")

    n = 65536
    gen = np.random.default_rng()
    buf = np.empty(2 * n, np.float32)
    t32 = best_time(lambda: gen.standard_normal(dtype=np.float32, out=buf).view(np.complex64))
    t64 = best_time(lambda: (gen.standard_normal(n) + 1j * gen.standard_normal(n)).astype(np.complex64))
    ref_name, t_ref = ("standard_normal float32", t32) if t32 <= t64 else ("standard_normal float64", t64)
    report.section(f"sig: noise source (C++ core), complex64 samples in blocks of {n}, Msamples/s")
    text = report.cpp("awgn_bench")
    if text:
        ours = float(text.split()[1])
        report.rate("awgn_generate", ours, "M/s", ref_name, n / t_ref / 1e6)
