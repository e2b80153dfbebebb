"""Tracking loops: Costas and LoopFilter throughput against NumPy/SciPy on the same data, the
cost of telemetry at decim 1, and several Costas objects stepped from several threads."""

import math
import threading
import time

import numpy as np
import scipy.signal

from run import best_time
from sarnic.telemetry import Telemetry
from sarnic.track import Costas, LoopFilter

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

    _run_rate(report)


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
