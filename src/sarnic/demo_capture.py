"""Capture step of the demonstration: a stream of DSSS-like bursts (a 31-chip m-sequence at two
samples per chip repeated as the preamble, then BPSK data spread by a long PN code) arrives in
noise at random positions and Doppler offsets; BurstCapture cuts each burst out at its exact
preamble start. Then a PersistentBurstCapture running in another process is killed with
SIGKILL part way through the stream and resumed here from its last blob over the same file."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings

import numpy as np

from sarnic.acquire import BurstCapture, PersistentBurstCapture
from sarnic.sig import PN

SPC, REPS, BURST_LEN = 2, 5, 2048


def _code() -> np.ndarray:
    chips = PN(seed=1, length=5).generate(31).astype(np.float32)
    return np.repeat(1 - 2 * chips, SPC).astype(np.complex64)


def _stream(code, n_bursts, fs, cn0_dbhz, unc, rng):
    """Unit-power noise with bursts: REPS preamble periods, then data bits spread by a long PN
    code (15-stage register, so the data never repeats the preamble's period), BURST_LEN
    samples in all, each at a Doppler uniform in +-unc Hz with a random phase."""
    P = len(code)
    gap = BURST_LEN + P * (6 * REPS + 2)
    starts = np.cumsum(gap + rng.integers(0, 3000, n_bursts)) + 1000
    n = int(starts[-1]) + BURST_LEN + 20000
    x = np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    amp = np.sqrt(10 ** (cn0_dbhz / 10) / fs)
    t = np.arange(BURST_LEN)
    n_data = -(-(BURST_LEN - REPS * P) // P)
    long_code = PN(seed=0x1ACE, length=15)
    for s in starts:
        bits = 1 - 2 * rng.integers(0, 2, n_data)
        chips = np.repeat(1 - 2 * long_code.generate(n_data * P // SPC).astype(np.float32), SPC)
        body = np.concatenate([np.tile(code, REPS), np.repeat(bits, P) * chips])[:BURST_LEN]
        f = rng.uniform(-unc, unc)
        x[s:s + BURST_LEN] += amp * body * np.exp(1j * (2 * np.pi * f * t / fs + rng.uniform(0, 2 * np.pi)))
    return x.astype(np.complex64), starts.astype(np.int64)


def _classify(found, starts, P):
    exact = early = late = false = 0
    captured = set()
    for s in found:
        j = int(np.searchsorted(starts, s + BURST_LEN, side="left")) - 1
        d = int(s) - int(starts[j]) if j >= 0 else None
        if d is None or not (-BURST_LEN < d < REPS * P):
            false += 1
            continue
        captured.add(j)
        exact += d == 0
        early += d < 0
        late += d > 0
    return exact, early, late, false, len(captured)


_CHILD = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    from sarnic.acquire import PersistentBurstCapture
    path, blob_path, data_path, fs, unc, block = sys.argv[1:7]
    x = np.load(data_path)
    code = np.load(data_path[:-4] + "_code.npy")
    cap = PersistentBurstCapture(path, code, burst_len=2048, reps=5, fs=float(fs), doppler_uncertainty=float(unc))
    block = int(block)
    for i in range(0, len(x), block):
        cap.push(x[i:i + block])
        blob = cap.get_state()
        with open(blob_path + ".tmp", "wb") as f:
            f.write(i.to_bytes(8, "little") + blob)
        os.replace(blob_path + ".tmp", blob_path)
        print(i, flush=True)
        time.sleep(0.005)
""")


def capture_demo(n_bursts: int = 300, fs: float = 2.0e6, cn0_dbhz: float = 60.0, unc: float = 3000.0,
                 seed: int = 3) -> dict:
    """Capture a stream of bursts, then kill and resume a persistent capture; print and return
    the figures."""
    rng = np.random.default_rng(seed)
    code = _code()
    P = len(code)
    x, starts = _stream(code, n_bursts, fs, cn0_dbhz, unc, rng)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        cap = BurstCapture(code, burst_len=BURST_LEN, reps=REPS, fs=fs, doppler_uncertainty=unc)
    found = []
    t0 = time.perf_counter()
    for i in range(0, len(x), 65536):  # the stream arrives in blocks
        cap.push(x[i:i + 65536])
        found += [int(s) for s in cap.events()["preamble_start"]]
    dt = time.perf_counter() - t0
    exact, early, late, false, captured = _classify(found, starts, P)
    amp_sqrt_p = np.sqrt(10 ** (cn0_dbhz / 10) / fs * P)
    print(f"capture: {P}-sample preamble (31 chips x {SPC}) x {REPS}, burst_len {BURST_LEN}, fs {fs / 1e6:g} MHz, "
          f"C/N0 {cn0_dbhz:g} dB-Hz (per-period SNR A*sqrt(P) = {amp_sqrt_p:.1f}), Doppler within +-{unc:g} Hz")
    print(f"  sent {n_bursts}, captured {captured} ({cap.n_bursts} windows); exact {exact}, early {early}, "
          f"late {late}, false {false}; {len(x) / dt / 1e6:.1f} Msamples/s")

    # Persistent capture: killed mid-stream in another process, resumed here from its blob.
    with tempfile.TemporaryDirectory() as d:
        path, blob_path, data = (os.path.join(d, n) for n in ("history.cf32", "blob", "x.npy"))
        np.save(data, x)
        np.save(data[:-4] + "_code.npy", code)
        block = 4096
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        proc = subprocess.Popen([sys.executable, "-c", _CHILD, path, blob_path, data, str(fs), str(unc),
                                 str(block)], stdout=subprocess.PIPE, text=True, env=env)
        try:
            for _ in range(40):  # let it run a while, then kill it without warning
                proc.stdout.readline()
            proc.send_signal(signal.SIGKILL)
        finally:
            proc.wait(timeout=60)
        raw = open(blob_path, "rb").read()
        at = int.from_bytes(raw[:8], "little") + block
        resumed = PersistentBurstCapture(path, code, burst_len=BURST_LEN, reps=REPS, fs=fs, doppler_uncertainty=unc)
        resumed.set_state(raw[8:])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            straight = BurstCapture(code, burst_len=BURST_LEN, reps=REPS, fs=fs, doppler_uncertainty=unc)
        straight.push(x[:at])
        a = resumed.push(x[at:])
        b = straight.push(x[at:])
        same = a.tobytes() == b.tobytes() and resumed.events().tobytes() == straight.events().tobytes()
        resumed.destroy()
    print(f"  persistent capture killed (SIGKILL) after {at} samples, resumed from its blob: "
          f"{len(b) // BURST_LEN} more windows, identical to an uninterrupted run: {same}")
    return dict(sent=n_bursts, captured=captured, exact=exact, early=early, late=late, false=false,
                killed_at=at, resumed_windows=len(b) // BURST_LEN, resumed_identical=same)
