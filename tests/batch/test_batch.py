"""sarnic batch on a Dask cluster started here (two worker processes): the same records as
`sarnic receive` on each whole file, long recordings split in chunks with bursts across the
chunk boundaries, interruptions (a worker killed, the client killed) and unreadable
recordings."""

import csv
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

from sarnic import batch, cli  # noqa: E402
from sarnic.io import create_recording  # noqa: E402
from sarnic.link import BurstReceiver, BurstTransmitter, LinkConfig, channel  # noqa: E402

CONFIG = LinkConfig()
CHUNK_S = 0.05  # seconds: 100000 samples, rounded up to the acquisition dwell


@pytest.fixture(scope="module")
def cluster():
    import logging

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=logging.ERROR) as c, distributed.Client(c) as client:
        yield c, client


def _chunk_samples(chunk_s=CHUNK_S):
    return int(round(chunk_s * CONFIG.fs))


def _write(path, x):
    with create_recording(path, CONFIG.fs) as w:
        for i in range(0, x.size, 65536):
            w.write(x[i:i + 65536])


def _long_recording(path, n_chunks, offsets, seed):
    """A recording of n_chunks + 0.5 chunks with bursts placed around every chunk boundary b:
    one starting at b + offsets[k] (k cycling), and one near where the next chunk starts
    reading (b - overlap), the hard places for a chunked receiver. Returns the true starts."""
    size = batch.chunk_size(_chunk_samples(), batch.geometry(CONFIG))
    L = CONFIG.burst_len
    # Where the next chunk starts reading: the capture's look-back plus one burst before the
    # boundary, rounded to the 1024-sample dwell (four Doppler rows of one 256-sample period).
    cap = BurstReceiver(CONFIG).capture
    lead = -(-(cap.retain_span + L) // 1024) * 1024
    n = int(size * (n_chunks + 0.5))
    starts = []
    for k in range(1, n_chunks + 1):
        b = k * size
        starts += [b - lead + (k * 977) % L - L // 2, b + offsets[(k - 1) % len(offsets)]]
    starts = sorted(s for s in starts if 0 <= s and s + L <= n)
    rng = np.random.default_rng(seed)
    payloads = [rng.integers(0, 256, CONFIG.payload_bytes, dtype=np.uint8).tobytes() for _ in starts]
    dop = rng.uniform(-2500, 2500, len(starts))
    ph = rng.uniform(-np.pi, np.pi, len(starts))
    ebno = CONFIG.ebno_from_cn0(CONFIG.cn0_dbhz) + 5.0
    x, truth = channel(BurstTransmitter(CONFIG), payloads, starts, n, ebno, dop, 20.0, ph, seed=seed)
    _write(path, x)
    return [t.start for t in truth], size


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Twelve recordings: ten short ones from `sarnic synth` (SigMF and BLUE), two longer than
    three chunks with bursts across the chunk boundaries."""
    d = tmp_path_factory.mktemp("recs")
    paths = []
    for i in range(10):
        p = str(d / (f"short{i:02d}.blue" if i % 3 == 2 else f"short{i:02d}"))
        assert cli.main(["synth", p, "--bursts", str(2 + i % 4), "--seed", str(10 + i)]) == 0
        paths.append(p if p.endswith(".blue") else p + ".sigmf-meta")
    L = CONFIG.burst_len
    P = CONFIG.preamble.size
    truth = {}
    # Preambles that start just before, at and just after a boundary, and bursts that straddle it.
    for name, offsets, seed in (("longA", [-1, 0, 1, -L // 2], 1), ("longB.blue", [-L + 1, -P * CONFIG.acq_reps, 7,
                                                                                  -6000], 2)):
        p = str(d / name)
        truth[name], size = _long_recording(p, 4, offsets, seed)
        paths.append(p if p.endswith(".blue") else p + ".sigmf-meta")
    return d, paths, truth, size


def _receive_all(paths, where):
    """`sarnic receive` on each file in turn: the reference."""
    out = {}
    for p in paths:
        name = batch.recording_name(p)
        csv_path = str(where / f"{name}.ref.csv")
        assert cli.main(["receive", p, "--no-annotate", "--quiet", "--csv", csv_path]) == 0
        with open(csv_path, "rb") as f:
            out[name] = f.read()
    return out


@pytest.fixture(scope="module")
def reference(recordings, tmp_path_factory):
    d, paths, _, _ = recordings
    return _receive_all(paths, tmp_path_factory.mktemp("ref"))


def _batch(cluster, out, *patterns, chunk=CHUNK_S, extra=()):
    c, _ = cluster
    return cli.main(["batch", *patterns, "--scheduler", c.scheduler_address, "--out", str(out), "--chunk", str(chunk),
                     "--quiet", *extra])


def _outputs(out, names):
    res = {}
    for n in names:
        with open(os.path.join(out, f"{n}.bursts.csv"), "rb") as f:
            res[n] = f.read()
    return res


@pytest.fixture(scope="module")
def first_run(cluster, recordings, tmp_path_factory):
    d, paths, _, _ = recordings
    out = tmp_path_factory.mktemp("batch")
    assert _batch(cluster, out, str(d / "*.sigmf-meta"), str(d / "*.blue")) == 0
    return out


def test_batch_output_is_receive_output_on_each_whole_file(recordings, reference, first_run, capsys):
    d, paths, truth, size = recordings
    assert len(paths) == 12
    assert _outputs(first_run, reference) == reference
    # The long recordings were really split, with bursts across boundaries, and each true
    # burst is reported exactly once (by its exact preamble start).
    for name, starts in truth.items():
        assert len(batch.plan_chunks(int(size * 4.5), _chunk_samples(), batch.geometry(CONFIG))) == 5
        bounds = [k * size for k in range(1, 5)]
        assert sum(any(b - CONFIG.burst_len < s < b for b in bounds) for s in starts) >= 2  # straddlers
        with open(os.path.join(first_run, f"{name}.bursts.csv")) as f:
            got = [int(r["start"]) for r in csv.DictReader(f)]
        assert got == starts
    # One table: every recording's records with its name, starts absolute.
    with open(os.path.join(first_run, "bursts.csv")) as f:
        text = f.read()
    lines = text.splitlines()
    assert lines[0] == "recording," + ",".join(cli.CSV_FIELDS)
    expect = []
    for n in sorted(reference, key=lambda n: [batch.recording_name(p) for p in paths].index(n)):
        expect += [f"{n},{row}" for row in reference[n].decode().splitlines()[1:]]
    assert sorted(lines[1:]) == sorted(expect)
    with open(os.path.join(first_run, "summary.csv")) as f:
        summ = {r["recording"]: r for r in csv.DictReader(f)}
    assert set(summ) == set(reference) and all(r["status"] == "done" for r in summ.values())
    assert all(int(summ[n]["bursts"]) == reference[n].count(b"\n") - 1 for n in reference)


def test_rerun_skips_complete_results_and_redoes_partial_ones(cluster, recordings, reference, first_run, capsys):
    d, paths, truth, _ = recordings
    _, client = cluster
    cfg = CONFIG
    # Complete recordings are skipped whatever the chunking asked for.
    for chunk in (_chunk_samples(0.02), _chunk_samples()):
        res = batch.run_batch(paths, cfg, str(first_run), client, chunk)
        assert res.tasks_run == 0 and not res.failed and all(r.resumed for r in res.recordings)
    assert _outputs(first_run, reference) == reference
    # A recording whose marker is gone and one of whose chunk results was cut short (what a
    # writer without the rename could leave): only that chunk is received again.
    rec = next(r for r in res.recordings if r.name == "longA")
    os.unlink(os.path.join(first_run, "longA.done.json"))
    part = os.path.join(first_run, "parts", rec.parts_dir, "chunk-00002.json")
    with open(part, "r+") as f:
        f.truncate(os.path.getsize(part) // 2)
    res = batch.run_batch(paths, cfg, str(first_run), client, _chunk_samples())
    assert res.tasks_run == 1 and not res.failed
    assert _outputs(first_run, reference) == reference


def _pids(client):
    return client.run(os.getpid)


def test_worker_killed_mid_batch_gives_the_same_output(cluster, recordings, reference, tmp_path):
    d, paths, _, _ = recordings
    _, client = cluster
    out = tmp_path / "killed"
    pids = _pids(client)
    box = {}

    def go():
        box["res"] = batch.run_batch(paths, CONFIG, str(out), client, _chunk_samples(0.02))

    t = threading.Thread(target=go)
    t.start()
    victim = None
    deadline = time.monotonic() + 30
    while victim is None and time.monotonic() < deadline and t.is_alive():
        busy = [w for w, keys in client.processing().items() if keys and w in pids]
        if busy:
            victim = busy[0]
        else:
            time.sleep(0.005)
    assert victim is not None and t.is_alive(), "the batch ended before a worker could be killed"
    os.kill(pids[victim], signal.SIGKILL)
    t.join(120)
    assert not t.is_alive()
    res = box["res"]
    assert not res.failed
    assert _outputs(out, reference) == reference
    client.wait_for_workers(2, timeout=30)  # the nanny restarts it for the tests that follow


def test_client_killed_then_rerun_gives_the_same_output(cluster, recordings, reference, tmp_path):
    d, paths, _, _ = recordings
    c, client = cluster
    out = tmp_path / "interrupted"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = "import sys, sarnic.cli as c; sys.exit(c.main())"
    p = subprocess.Popen([sys.executable, "-c", code, "batch", *paths, "--scheduler", c.scheduler_address,
                          "--out", str(out), "--chunk", "0.02", "--quiet"], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    parts = out / "parts"
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline and p.poll() is None:
            if parts.is_dir() and sum(len(fs) for _, _, fs in os.walk(parts)) >= 3:
                break
            time.sleep(0.005)
        assert p.poll() is None, "the batch ended before the client could be killed"
        p.send_signal(signal.SIGKILL)
    finally:
        p.wait(30)
    assert not (out / "bursts.csv").exists()
    res = batch.run_batch(paths, CONFIG, str(out), client, _chunk_samples(0.02))
    n_chunks = sum(len(r.chunks) for r in res.recordings)
    assert not res.failed and 0 < n_chunks - res.tasks_run  # the killed run's finished chunks were kept
    assert _outputs(out, reference) == reference


def test_unreadable_recordings_are_reported_by_name_and_the_rest_complete(recordings, reference, tmp_path):
    d, paths, _, _ = recordings
    bad_blue = tmp_path / "garbage.blue"
    bad_blue.write_bytes(b"not a header" * 10)
    bad_meta = tmp_path / "broken.sigmf-meta"
    bad_meta.write_text("{ not json")
    (tmp_path / "broken.sigmf-data").write_bytes(b"\0" * 64)
    slow = tmp_path / "slowrate"
    with create_recording(str(slow), CONFIG.fs / 2) as w:
        w.write(np.zeros(1000, np.complex64))
    good = [paths[0], paths[2]]
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = "import sys, sarnic.cli as c; sys.exit(c.main())"
    # Its own local cluster this time (no --scheduler).
    r = subprocess.run([sys.executable, "-c", code, "batch", good[0], str(bad_blue), str(tmp_path / "*.sigmf-meta"),
                        good[1], "--workers", "2", "--out", str(out), "--quiet"], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 1, r.stderr
    for name, why in (("garbage.blue", "garbage.blue"), ("broken", "not JSON"), ("slowrate", "sample rate")):
        line = [ln for ln in r.stderr.splitlines() if f"failed: {name} " in ln]
        assert len(line) == 1 and why in line[0], r.stderr
    names = [batch.recording_name(p) for p in good]
    assert _outputs(out, names) == {n: reference[n] for n in names}
    with open(out / "summary.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    status = {row["recording"]: row["status"] for row in rows}
    assert "not JSON" in next(r["error"] for r in rows if r["recording"] == "broken")
    assert status == {names[0]: "done", "garbage.blue": "failed", "broken": "failed", "slowrate": "failed",
                      names[1]: "done"}
    assert "2 of 5 recordings received" in r.stdout


def test_help():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-m", "sarnic", "batch", "--help"], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("usage: ")
    for opt in ("--scheduler", "--workers", "--out", "--chunk", "--config", "PATTERN"):
        assert opt in r.stdout


@pytest.mark.parametrize("args, needle", [
    ((), "PATTERN"),
    (("x.blue", "--workers", "0"), "--workers"),
    (("x.blue", "--chunk", "0"), "--chunk"),
    (("x.blue", "--chunk", "nan"), "--chunk"),
    (("x.blue", "--scheduler", "tcp://127.0.0.1:1", "--workers", "2"), "--workers"),
    (("nothing-here-*.sigmf-meta",), "no recording matches"),
    (("x.blue", "--sps", "0"), "--sps"),
])
def test_usage_errors_exit_2(args, needle, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    try:
        rc = cli.main(["batch", *args])
    except SystemExit as e:
        rc = e.code
    err = capsys.readouterr().err
    assert rc == 2 and needle in err


@pytest.mark.parametrize("n", [0, 1, 99_999, 100_352, 100_353, 100_352 * 3 + 5_000, 100_352 * 3 + 80_000])
def test_chunks_tile_the_recording_on_the_dwell_grid(n):
    geo = batch.geometry(CONFIG)
    cap = batch.BurstReceiver(CONFIG).capture
    assert geo["overlap"] >= cap.retain_span + CONFIG.burst_len and geo["tail"] >= 2 * cap.retain_span
    plan = batch.plan_chunks(n, _chunk_samples(), geo)
    assert plan[0].own_start == 0 and plan[-1].own_end == n and plan[-1].read_end == n
    for a, b in zip(plan, plan[1:]):
        assert a.own_end == b.own_start and a.read_end >= min(n, a.own_end + geo["tail"])
    for c in plan:
        assert c.read_start % geo["grid"] == 0 and c.read_start == max(0, c.own_start - geo["overlap"])
        assert c.own_start < c.own_end or n == 0
    assert all(n - c.own_start >= geo["overlap"] for c in plan[1:])  # no sliver of a last chunk


def test_task_refuses_a_recording_changed_since_planning(recordings, tmp_path):
    """A task carries the recording's identity (size, time stamp) from planning and refuses
    to mix results of two versions of a file."""
    d, paths, _, _ = recordings
    from sarnic.io import open_recording

    with open_recording(paths[0]) as r:
        ident = batch._file_identity(r)
        n = r.n_samples
    chunk = batch.plan_chunks(n, n, batch.geometry(CONFIG))[0]
    task = dict(path=os.path.abspath(paths[0]), identity=ident, config=CONFIG.to_dict(),
                chunk=batch.dataclasses.asdict(chunk), result=str(tmp_path / "c.json"), key="k")
    whole, _ = batch.receive_range(paths[0], CONFIG)
    assert batch.run_chunk(task)["records"] == len(whole) > 0
    assert [r["start"] for r in batch.read_result(str(tmp_path / "c.json"), "k")["records"]] == [r.start for r in whole]
    task.update(identity=dict(ident, mtime_ns=ident["mtime_ns"] + 1), result=str(tmp_path / "d.json"))
    with pytest.raises(RuntimeError, match="changed since the batch was planned"):
        batch.run_chunk(task)
    assert not os.path.exists(tmp_path / "d.json")


def test_four_workers_give_the_same_output(recordings, reference, tmp_path):
    import logging

    d, paths, _, _ = recordings
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=logging.ERROR) as c, distributed.Client(c) as client:
        res = batch.run_batch(paths, CONFIG, str(tmp_path), client, _chunk_samples())
    assert not res.failed and res.tasks_run == sum(len(r.chunks) for r in res.recordings)
    assert _outputs(tmp_path, reference) == reference


def test_parquet_table_holds_the_csv_table(first_run):
    pq = pytest.importorskip("pyarrow.parquet")
    with open(os.path.join(first_run, "bursts.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    t = pq.read_table(os.path.join(first_run, "bursts.parquet")).to_pylist()
    assert [(r["recording"], r["start"], r["payload"]) for r in t] == \
        [(r["recording"], int(r["start"]), r["payload"]) for r in rows]
