"""Burst link throughput: `sarnic receive` on a 2 Msample/s SigMF recording with a burst every
10 ms (times faster than real time, one thread), and the receiver's cost per sample on noise
beside its BurstCapture alone (what the Python layer adds). The recording lasts 5 s, so
opening it (the SigMF metadata check) and building the receiver are a small share."""

import contextlib
import io
import os
import tempfile

import numpy as np

from run import best_time
from sarnic import acquire, cli
from sarnic.link import BurstReceiver, BurstTransmitter, LinkConfig, channel

BLOCK = 65536


def _recording(path, config, seconds=5.0, period_s=0.010):
    rng = np.random.default_rng(7)
    n = int(seconds * config.fs)
    step = int(period_s * config.fs)
    starts = list(range(step // 4, n - config.burst_len, step))
    payloads = [rng.integers(0, 256, config.payload_bytes, dtype=np.uint8).tobytes() for _ in starts]
    dop = rng.uniform(-config.doppler_uncertainty, config.doppler_uncertainty, len(starts))
    x, _ = channel(BurstTransmitter(config), payloads, starts, n, config.ebno_from_cn0(config.cn0_dbhz) + 3.0, dop,
                   20.0, rng.uniform(-np.pi, np.pi, len(starts)), seed=3)
    from sarnic.io import SigMFWriter

    with SigMFWriter(path, config.fs) as w:
        w.write(x)
    return n, len(starts)


def _capture(c, x):
    """The receiver's capture, configured as BurstReceiver configures it, over `x` in blocks."""
    cap = acquire.BurstCapture(c.preamble, burst_len=c.burst_len, reps=c.acq_reps, fs=c.fs, cn0_dbhz=c.cn0_dbhz,
                               doppler_uncertainty=c.doppler_uncertainty, pfa=c.pfa, pd=c.pd)
    cap.configure_search_raw(c.doppler_bins, cap.n_noncoh)
    for i in range(0, x.size, BLOCK):
        cap.push(x[i:i + BLOCK])
        cap.events()


def run(report):
    c = LinkConfig()
    report.section("burst link (DSSS bursts, 2 Msample/s, one thread)")
    with tempfile.TemporaryDirectory() as d:
        base = os.path.join(d, "rec")
        n, bursts = _recording(base, c)
        csv = os.path.join(d, "out.csv")
        args = ["receive", base + ".sigmf-meta", "--quiet", "--no-annotate", "--csv", csv]
        def receive():
            with contextlib.redirect_stdout(io.StringIO()):
                cli.main(args)

        t = best_time(receive, min_time=0.5, repeat=3)
        with open(csv) as f:
            found = sum(1 for _ in f) - 1
        report.rate(f"sarnic receive, {bursts} bursts ({found} found)", n / c.fs / t, "x", "real time", 1.0)
        from sarnic.io import open_recording

        with open_recording(base + ".sigmf-meta") as r:
            x = r.read()
        t_cap = best_time(lambda: _capture(c, x), min_time=0.5, repeat=3)
        report.rate("  the same bursts through BurstCapture alone", n / c.fs / t_cap, "x", "real time", 1.0)
        report.line(f"  (receive costs {t / t_cap:.2f} times its capture alone on this recording: file reading, "
                    "despreading, tracking, checking, CSV)")

    noise = np.random.default_rng(1).standard_normal(2 << 21).astype(np.float32).view(np.complex64)

    def receiver():
        rx = BurstReceiver(c)
        for i in range(0, noise.size, BLOCK):
            rx.push(noise[i:i + BLOCK])

    t_rx = best_time(receiver, min_time=0.5, repeat=3)
    t_cap = best_time(lambda: _capture(c, noise), min_time=0.5, repeat=3)
    report.rate("BurstReceiver.push on noise", noise.size / t_rx / 1e6, "MS/s", "its BurstCapture alone",
                noise.size / t_cap / 1e6)
