"""`sarnic batch` on a local Dask cluster: throughput with 1 and with 4 worker processes on the
same recordings, beside the receiver run serially in this process on the same samples, and
the cost of one task (scheduling, opening the recording, building the receiver, the chunk's
overlap and tail) as a share of a one-minute chunk at 2 Msample/s.

The recordings are `--copies` links to one synthesized SigMF recording of `--seconds` seconds
(a burst every 10 ms in noise), so reading is from the page cache for every configuration.
Cluster start-up is not counted: each batch is timed from submission to its merged tables.

    PYTHONPATH=build/dev/pkg python bench/bench_batch.py [--seconds 16] [--copies 4] [--chunk 4]
"""

from __future__ import annotations

import argparse
import logging
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


def _recording(d: str, config, seconds: float, copies: int) -> list[str]:
    from sarnic.io import SigMFWriter
    from sarnic.link import BurstTransmitter, channel

    rng = np.random.default_rng(7)
    n = int(seconds * config.fs)
    step = int(0.010 * config.fs)
    starts = list(range(step // 4, n - config.burst_len, step))
    payloads = [rng.integers(0, 256, config.payload_bytes, dtype=np.uint8).tobytes() for _ in starts]
    dop = rng.uniform(-config.doppler_uncertainty, config.doppler_uncertainty, len(starts))
    x, _ = channel(BurstTransmitter(config), payloads, starts, n, config.ebno_from_cn0(config.cn0_dbhz) + 3.0, dop,
                   20.0, rng.uniform(-np.pi, np.pi, len(starts)), seed=3)
    base = os.path.join(d, "rec0")
    with SigMFWriter(base, config.fs) as w:
        for i in range(0, n, 1 << 20):
            w.write(x[i:i + (1 << 20)])
    paths = [base + ".sigmf-meta"]
    for k in range(1, copies):
        b = os.path.join(d, f"rec{k}")
        shutil.copyfile(base + ".sigmf-meta", b + ".sigmf-meta")
        os.link(base + ".sigmf-data", b + ".sigmf-data")
        paths.append(b + ".sigmf-meta")
    return paths


def _noop(i: int) -> int:
    return i


def _serial_in_worker(paths: list[str], config_dict: dict) -> float:
    """The serial reference again, inside a worker process: is a worker slower per sample?"""
    from sarnic import batch
    from sarnic.link import LinkConfig

    config = LinkConfig.from_mapping(config_dict)
    return min(_timed(lambda: [batch.receive_range(p, config) for p in paths]) for _ in range(2))


def _fixed_cost(path: str, config, geo: dict) -> float:
    """What a task costs besides its own samples: opening the recording, a fresh receiver,
    the overlap before and the tail after its range (best of 5, in this process)."""
    from sarnic import batch

    span = geo["overlap"] + geo["tail"]
    return min(_timed(lambda: batch.receive_range(path, config, geo["overlap"], geo["overlap"] + span))
               for _ in range(5))


def measure(seconds: float = 16.0, copies: int = 4, chunk_s: float = 4.0, workers=(1, 4), out=print) -> dict:
    from dask.distributed import Client, LocalCluster

    from sarnic import batch
    from sarnic.link import LinkConfig

    config = LinkConfig()
    res: dict = {}
    with tempfile.TemporaryDirectory() as d:
        paths = _recording(d, config, seconds, copies)
        n_total = copies * int(seconds * config.fs)
        # Serial reference: the receiver over each whole recording in this process (best of 2).
        serial = min(_timed(lambda: [batch.receive_range(p, config) for p in paths]) for _ in range(2))
        res["serial_s"] = serial
        res["serial_msps"] = n_total / serial / 1e6
        chunk = int(chunk_s * config.fs)
        n_tasks = sum(len(batch.plan_chunks(int(seconds * config.fs), chunk, batch.geometry(config))) for _ in paths)
        out(f"\n== sarnic batch: {copies} recordings x {seconds:g} s at {config.fs / 1e6:g} Msample/s "
            f"({n_total / 1e6:.0f} Msamples), chunks of {chunk_s:g} s: {n_tasks} tasks; {os.cpu_count()} CPUs, "
            f"load average {os.getloadavg()[0]:.1f} at start")
        out(f"{'configuration':34s} {'wall s':>8s} {'Msample/s':>10s} {'x real time':>12s} {'vs 1 worker':>12s}")
        out(f"{'serial, in process (no Dask)':34s} {serial:8.2f} {res['serial_msps']:10.1f} "
            f"{n_total / config.fs / serial:12.0f} {'':>12s}")
        for nw in workers:
            with LocalCluster(n_workers=nw, threads_per_worker=1, processes=True, dashboard_address=":0",
                              silence_logs=logging.ERROR) as cl, Client(cl) as client:
                client.submit(_noop, 0).result()  # workers up and the function shipped
                if nw == workers[0]:
                    t_noop = _timed(lambda: client.gather(client.map(_noop, range(200), pure=False))) / 200
                    res["noop_task_s"] = t_noop
                    if nw == 1:
                        t = client.submit(_serial_in_worker, paths, config.to_dict(), pure=False).result()
                        res["serial_worker_msps"] = n_total / t / 1e6
                        out(f"{'serial, inside one Dask worker':34s} {t:8.2f} {res['serial_worker_msps']:10.1f} "
                            f"{n_total / config.fs / t:12.0f} {'':>12s}")
                best = None
                for rep in range(2):
                    o = os.path.join(d, f"out-{nw}-{rep}")
                    t0 = time.perf_counter()
                    r = batch.run_batch(paths, config, o, client, chunk)
                    t = time.perf_counter() - t0
                    if best is None or t < best:
                        best, in_tasks = t, sum(rec.seconds for rec in r.recordings)
                res[f"w{nw}_s"] = best
                res[f"w{nw}_in_tasks_s"] = in_tasks
                res[f"w{nw}_msps"] = n_total / best / 1e6
                ratio = f"{res[f'w{workers[0]}_s'] / best:11.2f}x"
                out(f"{f'batch, {nw} worker(s)':34s} {best:8.2f} {res[f'w{nw}_msps']:10.1f} "
                    f"{n_total / config.fs / best:12.0f} {ratio:>12s}")
        geo = batch.geometry(config)
        fixed = _fixed_cost(paths[0], config, geo)
        w1 = workers[0]
        per_task = (res[f"w{w1}_s"] - serial) / n_tasks if w1 == 1 else float("nan")
        between = (res[f"w{w1}_s"] - res[f"w{w1}_in_tasks_s"]) / n_tasks if w1 == 1 else float("nan")
        inside = (res[f"w{w1}_in_tasks_s"] - serial) / n_tasks if w1 == 1 else float("nan")
        res.update(between_tasks_s=between, inside_tasks_s=inside)
        minute = 60.0 * config.fs
        minute_compute = minute / (res["serial_msps"] * 1e6)
        per_task_fixed = fixed + max(between, 0.0)
        res.update(per_task_s=per_task, minute_compute_s=minute_compute, fixed_s=fixed,
                   overhead_share=per_task_fixed / minute_compute)
        out(f"per task (1 worker): {per_task * 1e3:.0f} ms beyond the serial receiver's time for the same samples, "
            f"{inside * 1e3:.0f} ms of it inside the task, {between * 1e3:.0f} ms between tasks (scheduling, "
            f"results, merging); an empty task's round trip {res['noop_task_s'] * 1e3:.1f} ms")
        out(f"fixed cost of a task, in process: {fixed * 1e3:.0f} ms (opening, a fresh receiver, "
            f"{geo['overlap'] + geo['tail']} samples of overlap and tail)")
        out(f"a one-minute chunk ({minute / 1e6:.0f} Msamples) takes {minute_compute:.1f} s to receive serially here: "
            f"fixed cost + time between tasks = {per_task_fixed * 1e3:.0f} ms per task, {res['overhead_share']:.2%}"
            f" of it")
    return res


def _timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def run(report) -> None:
    try:
        import distributed  # noqa: F401
    except ImportError:
        report.line("\n== sarnic batch: skipped (dask.distributed is not installed: pip install 'sarnic[cluster]')")
        return
    measure(seconds=8.0, copies=4, chunk_s=2.0, out=report.line)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=16.0, help="length of the recording, s (default 16)")
    p.add_argument("--copies", type=int, default=4, help="recordings in the batch (default 4)")
    p.add_argument("--chunk", type=float, default=4.0, help="chunk length, s (default 4)")
    a = p.parse_args(argv)
    measure(a.seconds, a.copies, a.chunk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
