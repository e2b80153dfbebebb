"""PersistentBurstCapture: the history file (size, reuse, resize and zero-fill, permissions,
refusals), the blob without history samples, restores over the same file (straddling windows,
across a process killed with SIGKILL mid-stream, at the crash contract's boundary), and the
restores it must refuse."""

import doctest
import os
import pathlib
import signal
import stat
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

from capture_streams import burst_stream, capture, qpsk
from sarnic.acquire import BurstCapture, PersistentBurstCapture

INVALID = ("BurstCapture: invalid parameter (need a non-empty preamble with finite, non-zero energy, reps >= 1, "
           "fs > 0, burst_len >= 1, cn0_dbhz finite or NaN, doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)")
PRE = qpsk(31)
KW = dict(burst_len=600, reps=4, doppler_uncertainty=0.004)


def mapping_samples(retain_span):
    """M: the history capacity (smallest power of two >= 2 retain_span), doubled until its
    bytes are a whole number of pages."""
    z = 1
    while z < 2 * retain_span:
        z *= 2
    while (z * 8) % os.sysconf("SC_PAGESIZE"):
        z *= 2
    return z


@pytest.fixture
def path(tmp_path):
    return tmp_path / "history.cf32"


@pytest.fixture(scope="module")
def stream():
    starts = [400, 1700, 2330, 4100, 4400, 6900, 9000, 9700, 12345, 15000, 17000]
    return burst_stream(PRE, 4, starts, 19000, np.random.default_rng(11), sigma=0.5, unc=0.004, payload=600 - 124)


def persistent(path, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # the persistent type never warns
        return PersistentBurstCapture(path, PRE, **{**KW, **kw})


def outputs(cap, x):
    return cap.push(x).tobytes() + cap.events().tobytes() + cap.detections().tobytes()


# ---------------------------------------------------------------------------------------
# The file


def test_file_size_permissions_and_blob_size(path, stream):
    cap = persistent(path)
    cap.push(stream.x[:5000])
    m = mapping_samples(cap.retain_span)
    assert path.stat().st_size == m * 8 > 0
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    anon = capture(PRE, **KW)
    assert anon.state_bytes() - cap.state_bytes() == 8 * cap.retain_span
    # Same windows as the anonymous history.
    assert cap.push(stream.x[5000:]).tobytes() == (anon.push(stream.x[:5000]), anon.push(stream.x[5000:]))[1].tobytes()
    # The file holds the stream at slot p mod M.
    cap.get_state()  # flushes
    raw = np.fromfile(path, np.complex64)
    n = len(stream.x)
    lo = n - cap.retain_span
    assert np.array_equal(raw[np.arange(lo, n) % m], stream.x[lo:n])
    cap.destroy()
    assert path.exists()


def test_docstring_example_runs():
    tests = doctest.DocTestFinder().find(PersistentBurstCapture, globs={})
    runner = doctest.DocTestRunner()
    for t in tests:
        runner.run(t)
    res = runner.summarize(verbose=False)
    assert res.attempted > 0 and res.failed == 0


def test_same_configuration_reuses_the_file(path, stream):
    cap = persistent(path)
    cap.push(stream.x[:9000])
    cap.get_state()
    cap.destroy()
    before = path.read_bytes()
    assert any(before)
    again = persistent(str(path))  # str as well as PathLike
    assert path.read_bytes() == before
    # A burst_len that leaves M alone reuses it too.
    assert mapping_samples(again.retain_span) == mapping_samples(601 + again.refine_span)
    again.destroy()
    persistent(os.fsencode(path), burst_len=601).destroy()
    assert path.read_bytes() == before


@pytest.mark.parametrize("kw", [dict(burst_len=5000), dict(reps=2, burst_len=100), dict(reps=12)])
def test_a_configuration_that_changes_the_mapping_resizes_and_zero_fills(path, stream, kw):
    cap = persistent(path)
    cap.push(stream.x[:9000])
    cap.get_state()
    old = path.stat().st_size
    cap.destroy()
    other = persistent(path, **kw)
    m = mapping_samples(other.retain_span)
    assert m * 8 != old
    data = path.read_bytes()
    assert len(data) == m * 8 and not any(data)


def test_larger_file_is_truncated_and_zero_filled(path):
    path.write_bytes(b"\x5a" * (1 << 20))
    cap = persistent(path)
    m = mapping_samples(cap.retain_span)
    data = path.read_bytes()
    assert len(data) == m * 8 and not any(data)


@pytest.mark.parametrize("bad", ["", "dir", "missing/history.cf32", "nul", "fifo"])
def test_paths_that_cannot_hold_a_history(tmp_path, bad):
    if bad == "dir":
        p = tmp_path
    elif bad == "nul":
        p = str(tmp_path / "a\0b")
    elif bad == "fifo":
        p = tmp_path / "fifo"
        os.mkfifo(p)
    elif bad == "":
        p = ""
    else:
        p = tmp_path / bad
    with pytest.raises(ValueError) as e:
        persistent(p)
    assert str(e.value) == INVALID
    if bad == "fifo":
        assert stat.S_ISFIFO(os.stat(p).st_mode)


def test_other_errors(path):
    with pytest.raises(TypeError):
        PersistentBurstCapture(3, PRE)
    with pytest.raises(ValueError) as e:
        persistent(path, noise_mode="bad")
    assert str(e.value).startswith('noise_mode must be one of "mean", "median", "min", "max", got')
    with pytest.raises(ValueError) as e:
        persistent("", noise_mode="bad")
    assert str(e.value).startswith("noise_mode must be one of")
    for kw in (dict(burst_len=0), dict(reps=2**32 - 1), dict(burst_len=2**64 - 1), dict(pd=1.0)):
        with pytest.raises(ValueError) as e:
            persistent(path, **kw)
        assert str(e.value) == INVALID


def test_no_warning_when_underpowered(path):
    cap = persistent(path, cn0_dbhz=-20.0)  # warnings are errors inside persistent()
    assert cap.underpowered is True
    with pytest.warns(UserWarning):
        BurstCapture(PRE, cn0_dbhz=-20.0, **KW)


# ---------------------------------------------------------------------------------------
# Restores over the file


@pytest.mark.parametrize("cut", [2000, 4150, 4450, 9800])
def test_blob_restored_over_the_same_file_continues(path, stream, cut):
    """A new capture over the same file resumes from the blob: windows straddling the restore
    point come out as in the uninterrupted run."""
    ref = capture(PRE, **KW)
    ref.push(stream.x[:cut])
    want = outputs(ref, stream.x[cut:])
    a = persistent(path)
    a.push(stream.x[:cut])
    blob = a.get_state()
    a.destroy()
    b = persistent(path)
    b.set_state(blob)
    assert b.get_state() == blob
    assert outputs(b, stream.x[cut:]) == want


def test_restore_over_a_recreated_file_is_refused(path, stream):
    a = persistent(path)
    a.push(stream.x[:5000])
    blob = a.get_state()
    a.destroy()
    path.unlink()
    b = persistent(path)
    before = b.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(blob)
    assert b.get_state() == before
    # A blob without history (H = 0) needs nothing from the file.
    fresh = persistent(path.with_name("other.cf32"))
    b.set_state(fresh.get_state())


def test_restore_of_overwritten_history_is_refused(path, stream):
    a = persistent(path)
    a.push(stream.x[:3000])
    blob = a.get_state()
    z = mapping_samples(a.retain_span)  # M = Z for this configuration
    assert z * 8 % os.sysconf("SC_PAGESIZE") == 0
    a.push(np.zeros(z + 100, np.complex64))
    before = a.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(blob)
    assert a.get_state() == before


def test_restore_in_the_same_object_within_the_history(path, stream):
    ref = capture(PRE, **KW)
    ref.push(stream.x[:3000])
    want = outputs(ref, stream.x[3000:])
    a = persistent(path)
    a.push(stream.x[:3000])
    blob = a.get_state()
    a.push(stream.x[3000:3000 + 1000])  # a different continuation, well within the history
    a.set_state(blob)
    assert outputs(a, stream.x[3000:]) == want


CHILD = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    from sarnic.acquire import PersistentBurstCapture
    path, blob_path, data_path, cut, after = sys.argv[1:6]
    cut, after = int(cut), int(after)
    x = np.load(data_path)
    pre = np.load(data_path.replace(".npy", "_pre.npy"))
    cap = PersistentBurstCapture(path, pre, burst_len=600, reps=4, doppler_uncertainty=0.004)
    cap.push(x[:cut])
    blob = cap.get_state()
    with open(blob_path + ".tmp", "wb") as f:
        f.write(blob)
        f.flush()
        os.fsync(f.fileno())
    os.replace(blob_path + ".tmp", blob_path)
    print("go", flush=True)
    # The next `after` samples, pushed in pieces; the parent kills this process part way.
    for i in range(cut, cut + after, 200):
        cap.push(x[i:min(i + 200, cut + after)])
        time.sleep(0.002)
    print("done", flush=True)
    time.sleep(60)
""")


def test_crash_and_resume_in_a_new_process(tmp_path, stream):
    """The crash contract at its boundary: the process pushes exactly M - retain_span samples
    after its last blob and is killed with SIGKILL while doing so; a new process restores the
    blob over the same file and produces what an uninterrupted run produces."""
    path = tmp_path / "history.cf32"
    data = tmp_path / "x.npy"
    np.save(data, stream.x)
    np.save(tmp_path / "x_pre.npy", PRE)
    cut = 4450
    probe = capture(PRE, **KW)
    after = mapping_samples(probe.retain_span) - probe.retain_span
    assert cut + after < len(stream.x)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(tmp_path / "blob"), str(data), str(cut),
                             str(after)], stdout=subprocess.PIPE, env=env, text=True)
    try:
        assert proc.stdout.readline().strip() == "go"
        time.sleep(0.01)  # the child is now pushing the continuation
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait(timeout=30)
    assert proc.returncode == -signal.SIGKILL
    blob = (tmp_path / "blob").read_bytes()

    ref = capture(PRE, **KW)
    ref.push(stream.x[:cut])
    want = outputs(ref, stream.x[cut:])
    b = persistent(path)
    b.set_state(blob)
    assert outputs(b, stream.x[cut:]) == want
    assert len(b.events()) >= 4


def test_persistent_writes_its_history_only_inside_the_file(path, stream):
    """The file never grows or shrinks while the capture runs, whatever it is fed."""
    cap = persistent(path)
    size = path.stat().st_size
    for k in range(0, len(stream.x), 1234):
        cap.push(stream.x[k:k + 1234])
    cap.get_state()
    assert path.stat().st_size == size
    assert pathlib.Path(path).is_file()


def test_mutated_blobs_never_crash(path, stream):
    """Mutated blobs (queue entries, counts, positions, the engine blob) never crash the
    file-backed capture: a rejected one changes nothing, an accepted one runs (its history may
    be another stream's: the file holds whatever was last written there)."""
    a = persistent(path)
    a.push(stream.x[:4450])
    good = a.get_state()
    rng = np.random.default_rng(7)
    q = 2 * (a.burst_len // a.refine_span) + 8
    total = int.from_bytes(good[16:24], "little")
    words = [0, 1, 4, 5, 31, total - 1, total, total + 1, 2**32 - 1, 2**63, 2**64 - 1]
    accepted = 0
    for k in range(400):
        b = bytearray(good)
        off = (88 + 72 * int(rng.integers(0, q)) + int(rng.choice([0, 8, 40, 56, 60, 64]))) if k % 2 else \
            int(rng.choice([16, 24, 32, 72, 80, 84, 88 + 72 * q, 92 + 72 * q, 96 + 72 * q]))
        size = 8 if off in (16, 24, 32, 72) or ((off - 88) % 72 in (0, 8) and off < 88 + 72 * q) else 4
        b[off:off + size] = (int(rng.choice(words)) % (1 << (8 * size))).to_bytes(size, "little")
        before = a.get_state()
        try:
            a.set_state(bytes(b))
        except ValueError as e:
            assert str(e) == "set_state rejected the blob"
            assert a.get_state() == before
            continue
        accepted += 1
        a.push(stream.x[:700])
        a.events()
        a.reset()
    assert accepted > 0
