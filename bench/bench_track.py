"""Tracking loops: Costas and LoopFilter throughput against NumPy/SciPy on the same data, the
cost of telemetry at decim 1, and several Costas objects stepped from several threads."""

import math
import threading
import time

import numpy as np
import scipy.signal

from run import best_time
from sarnic.telemetry import Telemetry
from sarnic.track import Costas, Dll, LoopFilter

BLOCK = 1 << 18


def _signal(n, sps, f=0.002, seed=0):
    r = np.random.default_rng(seed)
    s = np.repeat(r.choice([-1.0, 1.0], n // sps + 1), sps)[:n]
    x = s * np.exp(2j * np.pi * f * np.arange(n)) + 0.3 * (r.standard_normal(n) + 1j * r.standard_normal(n))
    return x.astype(np.complex64)


def _numpy_costas(x, tsamps, bn=0.05, zeta=0.707):
    """The same loop written in NumPy: each symbol de-rotated and summed as one vector
    operation, the loop update in Python (the feedback makes symbols sequential)."""
    theta = bn * 8 * zeta / (4 * zeta * zeta + 1)
    d = 4 * zeta * theta + 4 + theta * theta
    kp, ki = 8 * zeta * theta / d, 4 * theta * theta / d
    integ, phase = 0.0, 0.0
    k = np.arange(tsamps)
    out = np.empty(len(x) // tsamps, np.complex64)
    for s in range(len(out)):
        f = integ / (2 * math.pi) / tsamps
        p = x[s * tsamps:(s + 1) * tsamps] @ np.exp(-1j * (phase + 2 * math.pi * f * k)).astype(np.complex64)
        phase += 2 * math.pi * f * tsamps
        e = (p.imag if p.real >= 0 else -p.imag) / (abs(p) + 1e-12)
        integ += ki * e
        phase += e * kp
        out[s] = p / tsamps
    return out


def _numpy_open_loop(x, tsamps, f=0.002):
    """Lower bound without feedback: one fixed carrier removed and symbols summed in bulk."""
    y = x * np.exp(-2j * np.pi * f * np.arange(len(x))).astype(np.complex64)
    return y.reshape(-1, tsamps).sum(axis=1)


def run(report):
    x = _signal(BLOCK, 64)
    out = np.empty(BLOCK, np.complex64)

    report.section(f"track: Costas.steps, block {BLOCK}, Msamples/s (single thread)")
    rates = {}
    for tsamps in (8, 64):
        c = Costas(tsamps=tsamps, bn_fll=0.01)
        t = best_time(lambda: c.steps(x, out=out))
        rates[tsamps] = BLOCK / t / 1e6
        nsub = 16384
        t_np = best_time(lambda: _numpy_costas(x[:nsub], tsamps), min_time=0.1, repeat=2)
        report.rate(f"Costas tsamps {tsamps}", rates[tsamps], "M/s", "NumPy closed loop", nsub / t_np / 1e6)
        t_ol = best_time(lambda: _numpy_open_loop(x, tsamps))
        report.rate(f"Costas tsamps {tsamps}", rates[tsamps], "M/s", "NumPy open loop", BLOCK / t_ol / 1e6)

    report.section("track: Costas.steps with telemetry attached (decim 1), ratio to detached")
    for tsamps in (8, 64):
        c = Costas(tsamps=tsamps, bn_fll=0.01)
        d = Costas(tsamps=tsamps, bn_fll=0.01)
        # A ring that holds one call's records: the consumer drains after every call.
        tlm = Telemetry(1 << (4 * BLOCK // tsamps - 1).bit_length())
        c.set_telemetry(tlm, "car", 1)
        # Alternate attached and detached calls so machine load affects both alike; the
        # consumer drains between calls, outside the timed region (its NumPy copy is the
        # reader's cost, not the loop's).
        t_on = t_off = float("inf")
        for _ in range(60):
            t0 = time.perf_counter()
            c.steps(x, out=out)
            t1 = time.perf_counter()
            d.steps(x, out=out)
            t2 = time.perf_counter()
            tlm.read()
            t_on, t_off = min(t_on, t1 - t0), min(t_off, t2 - t1)
        report.rate(f"Costas tsamps {tsamps} + telemetry", BLOCK / t_on / 1e6, "M/s", "detached",
                    BLOCK / t_off / 1e6)
        report.line(f"    records per call: {4 * BLOCK // tsamps}, dropped: {tlm.dropped}")

    out_cpp = report.cpp("costas_bench", "20")
    if out_cpp:
        report.line("  core only (bench/costas_bench.cpp), Msamples/s, detached / telemetry at decim 1:")
        rows = {}
        for line in out_cpp.split("\n"):
            if line.startswith("tsamps"):
                _, ts, _, tl, v = line.split()
                rows.setdefault(int(ts), {})[int(tl)] = float(v)
        for ts, r in sorted(rows.items()):
            report.rate(f"core Costas tsamps {ts} + telemetry", r[1], "M/s", "core detached", r[0])

    report.section("track: 4 Costas objects on 4 threads (tsamps 64), aggregate Msamples/s")
    xs = [_signal(BLOCK, 64, seed=s) for s in range(4)]
    objs = [Costas(tsamps=64) for _ in range(4)]
    outs = [np.empty(BLOCK, np.complex64) for _ in range(4)]

    def serial():
        for o, xi, oi in zip(objs, xs, outs):
            o.steps(xi, out=oi)

    def threaded():
        th = [threading.Thread(target=o.steps, args=(xi,), kwargs={"out": oi}) for o, xi, oi in zip(objs, xs, outs)]
        for t in th:
            t.start()
        for t in th:
            t.join()

    t_ser = best_time(serial)
    t_thr = best_time(threaded)
    report.rate("Costas x4 threads", 4 * BLOCK / t_thr / 1e6, "M/s", "same 4 serially", 4 * BLOCK / t_ser / 1e6)

    report.section(f"track: LoopFilter.steps, block {BLOCK}, Msamples/s")
    e = np.random.default_rng(1).standard_normal(BLOCK)
    lf = LoopFilter(0.02)
    eo = np.empty(BLOCK)
    t = best_time(lambda: lf.steps(e, out=eo))
    b, a = [lf.kp + lf.ki, -lf.kp], [1.0, -1.0]
    t_lf = best_time(lambda: scipy.signal.lfilter(b, a, e))
    t_cs = best_time(lambda: lf.ki * np.cumsum(e) + lf.kp * e)
    report.rate("LoopFilter", BLOCK / t / 1e6, "M/s", "lfilter", BLOCK / t_lf / 1e6)
    report.rate("LoopFilter", BLOCK / t / 1e6, "M/s", "cumsum (open loop)", BLOCK / t_cs / 1e6)

    _dll_rows(report)


def _dll_code(n=10):
    """A 2^n - 1 chip m-sequence from a Fibonacci register (x^10 + x^3 + 1 for n = 10)."""
    taps = {10: (10, 3)}[n]
    reg = [1] * n
    out = []
    for _ in range(2 ** n - 1):
        out.append(reg[-1])
        fb = reg[taps[0] - 1] ^ reg[taps[1] - 1]
        reg = [fb] + reg[:-1]
    return np.array(out, np.uint8)


def _dll_signal(code, sps, n, seed=0):
    r = np.random.default_rng(seed)
    chips = 1.0 - 2.0 * code
    s = chips[(np.arange(n) // sps) % len(code)]
    return (s + 0.7 * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


def _numpy_dll(x, code, sps, bn=0.01, zeta=0.707, spacing=0.5, noise_off=100.0):
    """The same single-epoch loop in NumPy: per epoch the four replicas (mid-sample phases,
    half-chip ramps) and correlations as vector operations, the discriminator and the loop
    update in Python (the feedback makes epochs sequential)."""
    L = len(code)
    ext = np.append(1.0 - 2.0 * code, 1.0 - 2.0 * code[0])
    theta = bn * 8 * zeta / (4 * zeta * zeta + 1)
    d = 4 * zeta * theta + 4 + theta * theta
    kp, ki = 8 * zeta * theta / d, 4 * theta * theta / d
    nom = 1.0 / (sps * L)
    rate, phase, integ, i = nom, 0.0, 0.0, 0
    out = []

    def rep(q):
        t = np.fmod(2.0 * np.fmod(q, L) - 0.5 + 2 * L, 2.0 * L)
        k = t.astype(np.int64)
        a = ext[k >> 1]
        return ((ext[(k + 1) >> 1] - a) * (t - k) + a).astype(np.float32)

    while True:
        m = int(math.ceil((1.0 - phase) / rate))
        if i + m > len(x):
            break
        p = (phase + rate * (np.arange(m) + 0.5)) * L
        xs = x[i:i + m]
        e, pr, lt, o = (xs @ rep(p + off) for off in (spacing, 0.0, L - spacing, noise_off))
        dd = min(1.0, max(-1.0, 0.5 * (abs(e) ** 2 - abs(lt) ** 2) / (abs(pr) ** 2 + 1e-12)))
        phase += m * rate - 1.0
        integ += ki * dd
        rate = nom + kp * dd * nom / L + integ * nom
        out.append(pr * nom)
        i += m
    return np.array(out, np.complex64)


def _dll_rows(report):
    code = _dll_code()
    L, sps = len(code), 2
    x = _dll_signal(code, sps, BLOCK)
    out = np.empty(BLOCK + 64, np.complex64)

    report.section(f"track: Dll.steps, L {L}, sps {sps}, block {BLOCK}, Msamples/s (single thread)")
    d1 = Dll(code, sps=sps)
    t1 = best_time(lambda: d1.steps(x, out=out))
    r1 = BLOCK / t1 / 1e6
    nsub = 40 * sps * L
    t_np = best_time(lambda: _numpy_dll(x[:nsub], code, sps), min_time=0.2, repeat=3)
    report.rate("Dll segments 1", r1, "M/s", "NumPy per-epoch loop", nsub / t_np / 1e6)
    for segments, period in ((4, None), (8, 8 * 2.37)):
        d = Dll(code, sps=sps, segments=segments)
        if period:
            d.set_symbol_period(period)
        t = best_time(lambda: d.steps(x, out=out))
        name = f"Dll segments {segments}" + (f", symbol period {period:g}" if period else "")
        report.rate(name, BLOCK / t / 1e6, "M/s", "segments 1", r1)

    report.section("track: Dll.steps with telemetry attached (decim 1), ratio to detached")
    on, off = Dll(code, sps=sps), Dll(code, sps=sps)
    tlm = Telemetry(1 << 12)
    on.set_telemetry(tlm, "code", 1)
    t_on = t_off = float("inf")
    for _ in range(40):
        t0 = time.perf_counter()
        on.steps(x, out=out)
        t1_ = time.perf_counter()
        off.steps(x, out=out)
        t2 = time.perf_counter()
        tlm.read()
        t_on, t_off = min(t_on, t1_ - t0), min(t_off, t2 - t1_)
    report.rate("Dll segments 1 + telemetry", BLOCK / t_on / 1e6, "M/s", "detached", BLOCK / t_off / 1e6)

    report.section("track: 4 Dll objects on 4 threads (L 1023, sps 2), aggregate Msamples/s")
    xs = [_dll_signal(code, sps, BLOCK, seed=s) for s in range(4)]
    objs = [Dll(code, sps=sps) for _ in range(4)]
    outs = [np.empty(BLOCK, np.complex64) for _ in range(4)]

    def serial():
        for o, xi, oi in zip(objs, xs, outs):
            o.steps(xi, out=oi)

    def threaded():
        th = [threading.Thread(target=o.steps, args=(xi,), kwargs={"out": oi}) for o, xi, oi in zip(objs, xs, outs)]
        for t in th:
            t.start()
        for t in th:
            t.join()

    t_ser = best_time(serial)
    t_thr = best_time(threaded)
    report.rate("Dll x4 threads", 4 * BLOCK / t_thr / 1e6, "M/s", "same 4 serially", 4 * BLOCK / t_ser / 1e6)
