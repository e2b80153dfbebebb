"""Tracking loops: Costas, LoopFilter, SymbolSync, CarrierMpsk and CarrierNda throughput against
NumPy/SciPy on the same data, the cost of telemetry at decim 1, and several Costas objects
stepped from several threads."""

import math
import threading
import time

import numpy as np
import scipy.signal

from run import best_time
from sarnic.telemetry import Telemetry
from sarnic.track import CarrierMpsk, CarrierNda, Costas, Dll, LoopFilter, SymbolSync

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


def _shaped(n, sps, seed=0):
    """Raised-cosine-like QPSK at sps samples per symbol with noise (a smooth eye to track)."""
    r = np.random.default_rng(seed)
    a = (r.choice([-1.0, 1.0], n // sps + 8) + 1j * r.choice([-1.0, 1.0], n // sps + 8)) / math.sqrt(2)
    up = np.zeros(len(a) * sps, complex)
    up[::sps] = a
    t = np.arange(-4 * sps, 4 * sps + 1) / sps
    den = 1 - (0.7 * t) ** 2
    near = np.abs(den) < 1e-9  # the removable singularity at |t| = 1/(2 beta)
    h = np.where(near, np.pi / 4 * np.sinc(1 / 0.7), np.sinc(t) * np.cos(np.pi * 0.35 * t) / np.where(near, 1, den))
    y = np.convolve(up, h)[4 * sps:4 * sps + n]
    return (y + 0.1 * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


def _numpy_sync_open_loop(x, sps, mu=np.float32(0.375)):
    """Fixed-timing reference: the cubic Farrow interpolant at every on-time and mid point and
    the Gardner detector, each one vectorised NumPy expression over the whole block."""
    n = (len(x) - 4) // sps
    base = np.arange(n) * sps

    def cubic(start):
        ym1, y0, y1, y2 = (x[start + k] for k in range(4))
        b1 = ((np.float32(6) * y1 - np.float32(2) * ym1) - (np.float32(3) * y0 + y2)) * np.float32(1 / 6)
        b2 = ((ym1 - np.float32(2) * y0) + y1) * np.float32(0.5)
        b3 = (((np.float32(3) * y0 - ym1) + y2) - np.float32(3) * y1) * np.float32(1 / 6)
        return y0 + mu * (b1 + mu * (mu * b3 + b2))

    on = cubic(base)
    mid = cubic(base + sps // 2)
    d = on[1:] - on[:-1]
    e = d.real * mid[:-1].real + d.imag * mid[:-1].imag
    return on, e


def _numpy_nda_open_loop(x, win, f=0.002):
    """Open-loop reference of the non-data-aided loop: de-rotation by a fixed carrier, the
    moving-average arm (cumulative-sum difference) and the normalised fourth power."""
    y = x * np.exp(-2j * np.pi * f * np.arange(len(x))).astype(np.complex64)
    c = np.cumsum(y)
    a = (c[win:] - c[:-win]) * np.float32(1 / win)
    a2 = a * a
    z = a2 * a2 / np.maximum(np.abs(a2) ** 2, 1e-24)
    return y, z


def _telemetry_pair(report, name, make, x, out, records_per_call):
    """Attached (decim 1) against detached, calls alternated; the consumer drains between calls."""
    c, d = make(), make()
    tlm = Telemetry(1 << (2 * records_per_call - 1).bit_length())
    c.set_telemetry(tlm, "t", 1)
    t_on = t_off = float("inf")
    for _ in range(30):
        t0 = time.perf_counter()
        c.steps(x, out=out)
        t1 = time.perf_counter()
        d.steps(x, out=out)
        t2 = time.perf_counter()
        tlm.read()
        t_on, t_off = min(t_on, t1 - t0), min(t_off, t2 - t1)
    report.rate(f"{name} + telemetry", len(x) / t_on / 1e6, "M/s", "detached", len(x) / t_off / 1e6)
    report.line(f"    records per call: {records_per_call}, dropped: {tlm.dropped}")


def run_sync_and_carriers(report):
    out = np.empty(BLOCK, np.complex64)

    report.section(f"track: SymbolSync.steps, block {BLOCK}, Msamples/s (single thread)")
    for sps in (4, 16):
        x = _shaped(BLOCK, sps)
        s = SymbolSync(sps=sps, bn=0.01, order="cubic", ted="gardner")
        t = best_time(lambda: s.steps(x, out=out))
        t_np = best_time(lambda: _numpy_sync_open_loop(x, sps))
        report.rate(f"SymbolSync sps {sps} cubic gardner", BLOCK / t / 1e6, "M/s", "NumPy open loop",
                    BLOCK / t_np / 1e6)
    x4 = _shaped(BLOCK, 4)
    _telemetry_pair(report, "SymbolSync sps 4", lambda: SymbolSync(sps=4), x4, out, 5 * BLOCK // 4)

    report.section(f"track: CarrierMpsk.steps beside Costas, block {BLOCK}, Msamples/s (single thread)")
    xq = _signal(BLOCK, 64)
    for tsamps in (8, 64):
        m = CarrierMpsk(tsamps=tsamps, bn_fll=0.01, m=4)
        c = Costas(tsamps=tsamps, bn_fll=0.01)
        t_c = best_time(lambda: c.steps(xq, out=out))
        t_m = best_time(lambda: m.steps(xq, out=out))
        report.rate(f"CarrierMpsk tsamps {tsamps} (M 4)", BLOCK / t_m / 1e6, "M/s", "Costas", BLOCK / t_c / 1e6)
    c1 = Costas(tsamps=1, bn_fll=0.01)
    t_c1 = best_time(lambda: c1.steps(xq, out=out))
    t_ol = best_time(lambda: _numpy_open_loop(xq, 1))
    report.rate("Costas tsamps 1 (loop closed every sample)", BLOCK / t_c1 / 1e6, "M/s", "NumPy open loop",
                BLOCK / t_ol / 1e6)
    for tsamps in (8, 64):
        t_ol = best_time(lambda: _numpy_open_loop(xq, tsamps))
        m = CarrierMpsk(tsamps=tsamps, bn_fll=0.01, m=4)
        t_m = best_time(lambda: m.steps(xq, out=out))
        report.rate(f"CarrierMpsk tsamps {tsamps} (M 4)", BLOCK / t_m / 1e6, "M/s", "NumPy open loop",
                    BLOCK / t_ol / 1e6)

    report.section(f"track: CarrierNda.steps, block {BLOCK}, Msamples/s (single thread, loop closed every sample)")
    xn = _shaped(BLOCK, 8) * np.exp(2j * np.pi * 0.002 * np.arange(BLOCK)).astype(np.complex64)
    n = CarrierNda(sps=8, n=4, m=4)
    t = best_time(lambda: n.steps(xn, out=out))
    t_np = best_time(lambda: _numpy_nda_open_loop(xn, 2))
    report.rate("CarrierNda sps 8 n 4 (M 4)", BLOCK / t / 1e6, "M/s", "NumPy open loop", BLOCK / t_np / 1e6)
    _telemetry_pair(report, "CarrierNda sps 8", lambda: CarrierNda(sps=8, n=4), xn, out, 4 * BLOCK)


def run(report):
    run_sync_and_carriers(report)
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
    _run_rate(report)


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


def _rrc_taps(sps, span=8, beta=0.35):
    """Root-raised-cosine taps at integer samples per symbol (the same pulse as the matched
    bank's arm 0), scaled to unit on-time gain."""
    t = (np.arange(-span * sps, span * sps + 1) / sps).astype(np.float64)
    h = np.empty_like(t)
    for i, v in enumerate(t):
        if abs(v) < 1e-9:
            h[i] = 1 + beta * (4 / math.pi - 1)
        elif abs(abs(v) - 1 / (4 * beta)) < 1e-9:
            h[i] = beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * beta))
                                          + (1 - 2 / math.pi) * math.cos(math.pi / (4 * beta)))
        else:
            h[i] = (math.sin(math.pi * v * (1 - beta)) + 4 * beta * v * math.cos(math.pi * v * (1 + beta))) / (
                math.pi * v * (1 - (4 * beta * v) ** 2))
    return (h / np.sum(h * h)).astype(np.float32)


def _run_rate(report):
    from sarnic.track import RateSync

    r = np.random.default_rng(3)
    x = (0.5 * (r.standard_normal(BLOCK) + 1j * r.standard_normal(BLOCK))).astype(np.complex64)

    # SciPy references, same run
    t_rp = {(6, 13): best_time(lambda: scipy.signal.resample_poly(x, 6, 13)),
            (2, 1): best_time(lambda: scipy.signal.resample_poly(x, 2, 1))}
    rp = {k: BLOCK / t / 1e6 for k, t in t_rp.items()}
    power = np.empty(BLOCK)

    def numpy_agc():
        y = x * np.float32(0.8)
        p = (y.real.astype(np.float64) ** 2 + y.imag.astype(np.float64) ** 2)
        power[:] = scipy.signal.lfilter([0.05], [1.0, -0.95], p)
        return y

    agc_ref = BLOCK / best_time(numpy_agc) / 1e6

    out_cpp = report.cpp("rate_bench", "15")
    if out_cpp:
        report.section("track: polyphase resampler, cascade and gain control (core, bench/rate_bench.cpp), "
                       "input Msamples/s")
        for line in out_cpp.strip().split("\n"):
            f = line.split()
            if f[0] == "resamp_steps":
                ratio = float(f[2])
                ref = rp[(6, 13)] if ratio < 1 else rp[(2, 1)]
                name = "resample_poly 6/13" if ratio < 1 else "resample_poly 2/1"
                report.rate(f"resamp_steps {f[1]} ratio {ratio:g}", float(f[3]), "M/s", name, ref)
            elif f[0] == "resamp_push":
                report.rate(f"resamp_push {f[1]} ratio {float(f[2]):g}", float(f[3]), "M/s")
            elif f[0] == "rateconv":
                label = {"cic32": "1/32 (CIC 32)", "halfband2": "1/4 (two halfbands)",
                         "single": "8/17.33389 (one stage)"}[f[1]]
                report.rate(f"RateConverter_push {label}, AGC", float(f[2]), "M/s")
            elif f[0] == "agc_apply":
                report.rate("agc_apply", float(f[1]), "M/s", "NumPy gain + lfilter power", agc_ref)

    report.section(f"track: RateSync.steps, block {BLOCK}, input Msamples/s (single thread)")
    out = np.empty(BLOCK, np.complex64)
    for label, kw, sps_int in (("sps 4 (defaults)", dict(sps=4.0), 4),
                               ("sps 8, iandd, m 4", dict(sps=8.0, pulse="iandd", m=4), 8),
                               ("sps 17.33389, m 8", dict(sps=17.33389, m=8), 17),
                               ("sps 64 (CIC)", dict(sps=64.0), 64)):
        s = RateSync(**kw)
        t = best_time(lambda: s.steps(x, out=out))
        # Open-loop SciPy matched filter at fixed timing: the same RRC taps (iandd: a boxcar),
        # every sample filtered, then one sample per symbol kept; the faster of lfilter and upfirdn.
        h = np.ones(sps_int, np.float32) / sps_int if kw.get("pulse") == "iandd" else _rrc_taps(sps_int)
        t_lf = best_time(lambda: scipy.signal.lfilter(h, [1.0], x)[::sps_int])
        t_up = best_time(lambda: scipy.signal.upfirdn(h, x, 1, sps_int))
        ref_name = "lfilter" if t_lf < t_up else "upfirdn"
        report.rate(f"RateSync {label}", BLOCK / t / 1e6, "M/s", f"SciPy {ref_name} open loop",
                    BLOCK / min(t_lf, t_up) / 1e6)
