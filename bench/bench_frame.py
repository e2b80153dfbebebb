"""Frame throughput: the Reed-Solomon (255,223) codec in C++ (codewords/s for encode and for
decode with 0, 8 and 16 byte errors, against the throughput the codec must reach and against
a batched NumPy encoder), and Frame-level check/deframe/build of CADU-like frames."""

import numpy as np

from run import best_time
from sarnic import STAGE_RANDOMISE, STAGE_RS, sig

# Single-thread codewords/s the codec must at least reach.
TARGETS = {"encode": 83000, "decode_0": 49000, "decode_8": 33000, "decode_16": 23000}


def _gf_tables():
    exp = [0] * 510
    a = 1
    for i in range(255):
        exp[i] = exp[i + 255] = a
        a <<= 1
        if a & 0x100:
            a ^= 0x187
    log = [0] * 256
    for i in range(255):
        log[exp[i]] = i
    return exp, log


def numpy_rs_encoder():
    """Batched table-driven encoder (conventional basis, the dual-basis step omitted, which
    only favours NumPy): one vectorised LFSR step per data byte over all codewords."""
    exp, log = _gf_tables()

    def mul(x, y):
        return 0 if x == 0 or y == 0 else exp[log[x] + log[y]]

    g = [1]
    for j in range(112, 144):
        r = exp[(11 * j) % 255]
        g = [a ^ mul(b, r) for a, b in zip(g + [0], [0] + g)]
    table = np.array([[mul(fb, g[k]) for k in range(1, 33)] for fb in range(256)], np.uint8)

    def encode(data):  # data: (n, 223) uint8
        rem = np.zeros((data.shape[0], 32), np.uint8)
        for i in range(223):
            fb = data[:, i] ^ rem[:, 0]
            rem[:, :-1] = rem[:, 1:]
            rem[:, -1] = 0
            rem ^= table[fb]
        return rem

    return encode


def cadu(depth):
    rng = np.random.default_rng(depth)
    d = sig.FrameDesc(np.zeros(0, np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint8))
    d.add_hex("asm", "1ACFFC1D")
    d.add_field(rng.integers(0, 2, 8 * 223 * depth).astype(np.uint8))
    d.name_field(1, "data")
    d.add_derived("check", 256 * depth)
    d.add_stage_over(STAGE_RS, "data", "check", depth=depth)
    d.add_stage_over(STAGE_RANDOMISE, "data", "check", depth=2)
    d.build()
    return d


def corrupt(d, depth, per_codeword, rng):
    tx = d.bits()
    body = np.packbits(tx[32:])
    for j in range(depth):
        pos = rng.choice(255, per_codeword, replace=False)
        body[pos * depth + j] ^= rng.integers(1, 256, per_codeword).astype(np.uint8)
    return np.concatenate([tx[:32], np.unpackbits(body)])


def run(report):
    report.section("frame: Reed-Solomon (255,223) codec, C++ core, kcodewords/s (single thread)")
    text = report.cpp("rs_bench")
    rates = {}
    if text:
        for row in text.strip().splitlines():
            name, value = row.split()
            rates[name] = float(value)
        enc_np = numpy_rs_encoder()
        data = np.random.default_rng(0).integers(0, 256, (4096, 223)).astype(np.uint8)
        t_np = best_time(lambda: enc_np(data), min_time=0.5, repeat=3)
        np_rate = 4096 / t_np / 1e3
        report.rate("RS encode", rates["encode"] / 1e3, "k/s", "batched NumPy encoder", np_rate)
        for name in ("encode", "decode_0", "decode_8", "decode_16"):
            label = "RS encode" if name == "encode" else f"RS decode, {name.split('_')[1]} byte errors"
            report.rate(label, rates[name] / 1e3, "k/s", "required", TARGETS[name] / 1e3)

    report.section("frame: CADU-like frames (ASM + RS + randomiser), frames/s through Frame methods")
    rng = np.random.default_rng(1)
    for depth in (1, 5):
        d = cadu(depth)
        clean = d.bits()
        out = np.empty(d.nbits, np.uint8)
        for errs in (0, 8, 16):
            rx = clean if errs == 0 else corrupt(d, depth, errs, rng)
            t = best_time(lambda: d.check(rx))
            t_d = best_time(lambda: d.deframe(rx, out=out))
            # Reference: the codec alone on the same codewords (the binding and the bit
            # packing are the difference).
            key = f"decode_{errs}"
            ref = rates.get(key, 0) / depth / 1e3 if rates else None
            report.rate(f"check depth {depth}, {errs} errors/codeword", 1 / t / 1e3, "k/s",
                        "C++ codec alone" if ref else None, ref)
            report.rate(f"deframe depth {depth}, {errs} errors/codeword", 1 / t_d / 1e3, "k/s",
                        "C++ codec alone" if ref else None, ref)
    d = cadu(1)
    buf = np.empty(d.nbits * 64, np.uint8)
    t = best_time(lambda: d.bits(64, out=buf))
    report.rate("bits(64) of a depth-1 CADU", 64 * d.nbits / t / 1e6, "M/s", "NumPy tile",
                64 * d.nbits / best_time(lambda: np.tile(d.bits(), 64)) / 1e6)
