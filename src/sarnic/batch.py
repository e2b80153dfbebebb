"""`sarnic batch`: many recordings, and recordings too long for one core, received on a Dask
cluster (`dask.distributed`, the `sarnic[cluster]` extra) with exactly the output a serial
`sarnic receive` gives.

A recording longer than one chunk becomes several tasks. Chunk k *owns* the preamble starts
in [own_start, own_end) and feeds a fresh `BurstReceiver` from `read_start` = own_start minus
an overlap (the capture's retained look-back plus one burst) to `read_end` = own_end plus a
tail long enough for every burst it owns to come out; the last chunk reads to the end of the
file and lets the pending bursts out with `finish()`, as `receive` does. The receiver is
causal and its acquisition engine decides on dwells aligned to the stream's first sample, so
chunk boundaries sit on multiples of the dwell length: from the end of the overlap on, a
chunk's receiver sees the stream exactly as the whole-file receiver does, and keeping only
the records a chunk owns reports every burst once.

Tasks carry plain data (file paths, the link configuration as a dict, sample ranges) and
write their result atomically (a temporary file, then a rename) under `--out`, so a rerun
skips every chunk and recording already done, whatever interrupted the batch.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import glob
import hashlib
import io
import json
import math
import os
import sys
import time
import uuid
from typing import Any, Sequence

from .link import BurstReceiver, BurstRecord, LinkConfig

RESULT_MAGIC = "sarnic-batch-result"
RESULT_VERSION = 1
DEFAULT_CHUNK_SECONDS = 120.0
DEFAULT_OUT = "sarnic-batch"
TABLE_FIELDS = ["recording", "index", "start", "doppler_hz", "cn0_dbhz", "esno_db", "repaired", "crc_ok", "payload"]
SUMMARY_FIELDS = ["recording", "path", "status", "samples", "duration_s", "bursts", "crc_ok", "decode_rate",
                  "seconds", "error"]


class BatchUsageError(ValueError):
    """A batch that cannot start (nothing matches, bad chunking, no scheduler): exit status 2."""


# ------------------------------------------------------------------------------------------
# One sample range of one recording


def receive_range(path: str, config: LinkConfig, start: int = 0, stop: int | None = None,
                  block: int | None = None) -> tuple[list[BurstRecord], int]:
    """The records a fresh `BurstReceiver` finds in samples [start, stop) of the recording at
    `path`, their `start` made absolute (sample index in the whole recording). When the range
    reaches the end of the recording the pending bursts are let out with `finish()`, exactly
    as `sarnic receive` does. Returns the records and the recording's length in samples."""
    from .io import open_recording

    with open_recording(path) as reader:
        return _receive_reader(reader, config, start, stop, block), reader.n_samples


def _receive_reader(reader, config: LinkConfig, start: int, stop: int | None, block: int | None) -> list[BurstRecord]:
    from .cli import DEFAULT_BLOCK

    block = block or DEFAULT_BLOCK
    n = reader.n_samples
    stop = n if stop is None else min(int(stop), n)
    if not 0 <= start <= stop:
        raise ValueError(f"sample range {start}..{stop} outside 0..{n}")
    rx = BurstReceiver(config)
    reader.seek(start)
    recs: list[BurstRecord] = []
    while reader.tell() < stop:
        recs.extend(rx.push(reader.read(min(block, stop - reader.tell()))))
    if stop == n:
        recs.extend(rx.finish())
    for r in recs:
        r.start += start
    return recs


# ------------------------------------------------------------------------------------------
# Planning


@dataclasses.dataclass(frozen=True)
class Chunk:
    """One task's sample ranges: it reads [read_start, read_end) and keeps the bursts whose
    preamble starts in [own_start, own_end); `read_end` equal to the recording's length means
    the chunk also lets the pending bursts out at the end."""

    index: int
    read_start: int
    own_start: int
    own_end: int
    read_end: int


def geometry(config: LinkConfig) -> dict[str, int]:
    """The receiver's chunking quantities in samples: `grid` (the acquisition dwell: chunk
    boundaries are multiples of it), `overlap` (look-back plus one burst, rounded up to the
    grid) and `tail` (what a chunk reads past its end so that every burst it owns comes out)."""
    cap = BurstReceiver(config).capture
    # The engine decides once per dwell of n_noncoh blocks of doppler_bins preamble periods,
    # counted from the stream's first sample; a chunk that starts on a dwell boundary sees the
    # same dwells as the whole-file run.
    grid = int(cap.code_bins) * int(cap.doppler_bins) * int(cap.n_noncoh)
    up = lambda v: -(-int(v) // grid) * grid  # noqa: E731
    return dict(grid=grid, overlap=up(cap.retain_span + config.burst_len),
                tail=up(2 * cap.retain_span + config.burst_len))


def chunk_size(chunk: int, geo: dict[str, int]) -> int:
    """The chunk length actually used for a requested `chunk` samples: rounded up to the grid."""
    grid = geo["grid"]
    return max(grid, -(-int(chunk) // grid) * grid)


def plan_chunks(n_samples: int, chunk: int, geo: dict[str, int]) -> list[Chunk]:
    """Chunks of about `chunk` samples (rounded up to the grid) covering a recording."""
    overlap, tail = geo["overlap"], geo["tail"]
    size = chunk_size(chunk, geo)
    bounds = list(range(0, n_samples, size)) or [0]
    # A last piece shorter than the overlap costs more than it saves: fold it into its neighbour.
    if len(bounds) > 1 and n_samples - bounds[-1] < overlap:
        bounds.pop()
    out = []
    for i, b in enumerate(bounds):
        last = i == len(bounds) - 1
        own_end = n_samples if last else bounds[i + 1]
        out.append(Chunk(i, max(0, b - overlap), b, own_end, n_samples if last else min(n_samples, own_end + tail)))
    return out


def _file_identity(reader) -> dict[str, Any]:
    st = os.stat(reader._data_path)
    return dict(path=os.path.abspath(reader.path), samples=int(reader.n_samples), size=int(st.st_size),
                mtime_ns=int(st.st_mtime_ns))


def _key(*parts: Any) -> str:
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()[:16]


# ------------------------------------------------------------------------------------------
# Results on disk


def write_atomic(path: str, text: str) -> None:
    """Write `text` to `path` so that a reader sees the old file or the whole new one, never a
    part: a uniquely named temporary file beside it, flushed to disk, then renamed."""
    tmp = f"{path}.{os.getpid()}.{uuid.uuid4().hex[:8]}.tmp"
    try:
        with open(tmp, "w", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def read_result(path: str, key: str) -> dict | None:
    """A complete result written for `key`, or None (absent, partial, stale or foreign)."""
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(doc, dict) or doc.get("magic") != RESULT_MAGIC or doc.get("version") != RESULT_VERSION \
            or doc.get("key") != key or doc.get("complete") is not True:
        return None
    return doc


# ------------------------------------------------------------------------------------------
# The task


def run_chunk(task: dict) -> dict:
    """Receive one chunk on a worker: `task` holds only plain data (the recording's path and
    identity, the link configuration as a dict, the chunk's ranges, the result path and key).
    Writes the chunk's records (those whose preamble starts in its own range) atomically and
    returns a small summary."""
    from .cli import _record_dict
    from .io import open_recording

    t0 = time.perf_counter()
    config = LinkConfig.from_mapping(task["config"])
    c = Chunk(**task["chunk"])
    with open_recording(task["path"]) as reader:
        if _file_identity(reader) != task["identity"]:
            raise RuntimeError(f"{task['path']}: the recording changed since the batch was planned")
        recs = _receive_reader(reader, config, c.read_start, c.read_end, None)
    rows = [_record_dict(r) for r in recs if c.own_start <= r.start < c.own_end]
    seconds = time.perf_counter() - t0
    doc = dict(magic=RESULT_MAGIC, version=RESULT_VERSION, key=task["key"], chunk=task["chunk"], records=rows,
               seconds=seconds, complete=True)
    write_atomic(task["result"], json.dumps(doc))
    return dict(records=len(rows), seconds=seconds)


# ------------------------------------------------------------------------------------------
# The batch


@dataclasses.dataclass
class Recording:
    """One recording of the batch and what became of it."""

    name: str
    path: str
    samples: int = 0
    duration_s: float = float("nan")
    status: str = "pending"  # pending, done, failed
    error: str = ""
    records: list[dict] = dataclasses.field(default_factory=list)
    seconds: float = 0.0
    resumed: bool = False
    key: str = ""
    done_key: str = ""
    chunks: list[Chunk] = dataclasses.field(default_factory=list)
    identity: dict = dataclasses.field(default_factory=dict)

    @property
    def parts_dir(self) -> str:
        return f"{self.name}-{self.key}"

    def summary_line(self) -> str:
        if self.status != "done":
            return f"{self.name}: FAILED: {self.error}"
        good = sum(r["crc_ok"] for r in self.records)
        rate = f"{good / len(self.records):.1%}" if self.records else "n/a"
        speed = f", {self.duration_s / self.seconds:.1f}x real time" if self.seconds > 0 else ""
        return (f"{self.name}: {self.duration_s:.3f} s ({self.samples} samples), {len(self.records)} bursts, "
                f"decode rate {rate} ({good} good CRC), {self.seconds:.2f} s of receiving{speed}"
                + (" (resumed)" if self.resumed else ""))


@dataclasses.dataclass
class BatchResult:
    recordings: list[Recording]
    out_dir: str
    table: str
    parquet: str | None
    wall_seconds: float
    tasks_run: int

    @property
    def failed(self) -> list[Recording]:
        return [r for r in self.recordings if r.status != "done"]


def find_recordings(patterns: Sequence[str]) -> list[str]:
    """Recording paths matching the patterns (glob syntax, or plain paths), each once, in the
    order given: a SigMF pair counts once (as its .sigmf-meta), files a glob matches that are
    neither SigMF nor BLUE (truth and burst CSVs beside them) are left out."""
    from .io import BLUE_EXTS, is_sigmf
    from .io._sigmf import sigmf_paths

    out: list[str] = []
    seen: set[str] = set()
    for pat in patterns:
        literal = not glob.has_magic(pat)
        hits = [pat] if literal else sorted(glob.glob(pat, recursive=True))
        for h in hits:
            if not literal and (os.path.isdir(h) or not (h.endswith((".sigmf-meta", ".sigmf-data"))
                                                         or h.lower().endswith(BLUE_EXTS))):
                continue
            p = sigmf_paths(h)[0] if (h.endswith(".sigmf-data") or (literal and is_sigmf(h))) else h
            a = os.path.abspath(p)
            if a not in seen:
                seen.add(a)
                out.append(p)
    return out


def recording_name(path: str) -> str:
    from .cli import _base

    return os.path.basename(_base(path))


def _plan(rec: Recording, config: LinkConfig, chunk: int, geo: dict[str, int]) -> None:
    from .io import open_recording

    with open_recording(rec.path) as reader:
        if math.isfinite(reader.sample_rate) and abs(reader.sample_rate - config.fs) > 1e-6 * config.fs:
            raise ValueError(f"the recording's sample rate is {reader.sample_rate:g}, the link's {config.fs:g}")
        rec.identity = _file_identity(reader)
        rec.samples = reader.n_samples
    rec.duration_s = rec.samples / config.fs
    rec.chunks = plan_chunks(rec.samples, chunk, geo)
    # The merged output does not depend on the chunking, its parts do.
    rec.done_key = _key(rec.identity, config.to_dict())
    rec.key = _key(rec.identity, config.to_dict(), chunk, geo)


def _done_path(out_dir: str, rec: Recording) -> str:
    return os.path.join(out_dir, rec.name + ".done.json")


def _csv_text(rows: list[dict], fields: list[str], quote: bool = False) -> str:
    """CSV text: the `receive` layout (values as str() gives them), or with `quote` the csv
    module's minimal quoting, for tables holding names and messages (the same text whenever
    no value holds a comma, a quote or a line break)."""
    if not quote:
        return "".join(",".join(str(r[k]) for k in fields) + "\n" for r in [dict(zip(fields, fields))] + rows)
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    w.writerow(fields)
    w.writerows([str(r[k]) for k in fields] for r in rows)
    return buf.getvalue()


def _finish_recording(out_dir: str, rec: Recording, chunk_docs: list[dict]) -> None:
    """Merge the chunks' records in stream order and number them as one receiver would; write
    the recording's CSV (the `receive` format) and then its completion marker."""
    from .cli import CSV_FIELDS

    rows = []
    for doc in chunk_docs:
        rows.extend(doc["records"])
    for i, r in enumerate(rows):
        r["index"] = i
    rec.records = rows
    rec.seconds = sum(float(d["seconds"]) for d in chunk_docs)
    write_atomic(os.path.join(out_dir, rec.name + ".bursts.csv"), _csv_text(rows, CSV_FIELDS))
    done = dict(magic=RESULT_MAGIC, version=RESULT_VERSION, key=rec.done_key, complete=True, name=rec.name,
                path=rec.path, samples=rec.samples, records=rows, seconds=rec.seconds)
    write_atomic(_done_path(out_dir, rec), json.dumps(done))
    rec.status = "done"


def _write_tables(out_dir: str, recs: list[Recording]) -> tuple[str, str | None]:
    rows = []
    for rec in recs:
        if rec.status == "done":
            rows.extend(dict(r, recording=rec.name) for r in rec.records)
    table = os.path.join(out_dir, "bursts.csv")
    write_atomic(table, _csv_text(rows, TABLE_FIELDS, quote=True))
    summ = []
    for rec in recs:
        good = sum(r["crc_ok"] for r in rec.records) if rec.status == "done" else 0
        summ.append(dict(recording=rec.name, path=rec.path, status=rec.status, samples=rec.samples,
                         duration_s=f"{rec.duration_s:.6f}", bursts=len(rec.records), crc_ok=good,
                         decode_rate=f"{good / len(rec.records):.4f}" if rec.records else "",
                         seconds=f"{rec.seconds:.3f}", error=rec.error))
    write_atomic(os.path.join(out_dir, "summary.csv"), _csv_text(summ, SUMMARY_FIELDS, quote=True))
    parquet = None
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        return table, None
    cols = {k: [r[k] for r in rows] for k in TABLE_FIELDS}
    t = pa.table({"recording": pa.array(cols["recording"], pa.string()),
                  "index": pa.array(cols["index"], pa.int64()), "start": pa.array(cols["start"], pa.int64()),
                  "doppler_hz": pa.array(cols["doppler_hz"], pa.float64()),
                  "cn0_dbhz": pa.array(cols["cn0_dbhz"], pa.float64()),
                  "esno_db": pa.array(cols["esno_db"], pa.float64()),
                  "repaired": pa.array(cols["repaired"], pa.int64()), "crc_ok": pa.array(cols["crc_ok"], pa.int8()),
                  "payload": pa.array(cols["payload"], pa.string())})
    parquet = os.path.join(out_dir, "bursts.parquet")
    tmp = f"{parquet}.{os.getpid()}.{uuid.uuid4().hex[:8]}.tmp"
    pq.write_table(t, tmp)
    os.replace(tmp, parquet)
    return table, parquet


def _error_text(e: BaseException) -> str:
    text = str(e) or type(e).__name__
    return text if isinstance(e, (ValueError, OSError)) else f"{type(e).__name__}: {text}"


def run_batch(paths: Sequence[str], config: LinkConfig, out_dir: str, client, chunk_samples: int,
              quiet: bool = True, echo=None) -> BatchResult:
    """Receive every recording in `paths` on the Dask `client`; results go under `out_dir`.
    Recordings and chunks whose complete results are already there are not received again.
    `echo(line)` is called with each recording's summary line as it completes."""
    from dask.distributed import as_completed

    from .cli import _progress

    t0 = time.perf_counter()
    os.makedirs(out_dir, exist_ok=True)
    parts_root = os.path.join(out_dir, "parts")
    geo = geometry(config)
    cfg = config.to_dict()
    echo = echo or (lambda line: None)

    names: dict[str, int] = {}
    recs: list[Recording] = []
    for p in paths:
        base = recording_name(p)
        k = names[base] = names.get(base, 0) + 1
        recs.append(Recording(name=base if k == 1 else f"{base}-{k}", path=p))

    futures = {}
    pending_chunks: dict[int, dict[int, dict]] = {}
    bar = _progress(0, "batch", "sample", quiet)
    for ri, rec in enumerate(recs):
        try:
            _plan(rec, config, chunk_samples, geo)
        except Exception as e:  # an unreadable recording fails alone
            rec.status, rec.error = "failed", _error_text(e)
            echo(rec.summary_line())
            continue
        bar.total += rec.samples
        done = read_result(_done_path(out_dir, rec), rec.done_key)
        if done is not None:
            rec.records, rec.seconds, rec.status, rec.resumed = done["records"], float(done["seconds"]), "done", True
            bar.update(rec.samples)
            echo(rec.summary_line())
            continue
        os.makedirs(os.path.join(parts_root, rec.parts_dir), exist_ok=True)
        pending_chunks[ri] = {}
        for c in rec.chunks:
            result = os.path.join(parts_root, rec.parts_dir, f"chunk-{c.index:05d}.json")
            doc = read_result(result, rec.key)
            if doc is not None and doc["chunk"] == dataclasses.asdict(c):
                pending_chunks[ri][c.index] = doc
                rec.resumed = True
                bar.update(c.own_end - c.own_start)
                continue
            task = dict(path=os.path.abspath(rec.path), identity=rec.identity, config=cfg,
                        chunk=dataclasses.asdict(c), result=os.path.abspath(result), key=rec.key)
            fut = client.submit(run_chunk, task, key=f"sarnic-chunk-{rec.key}-{c.index}-{uuid.uuid4().hex[:8]}",
                                pure=False)
            futures[fut] = (ri, c)
        bar.refresh()

    def complete(ri: int) -> None:
        rec = recs[ri]
        if rec.status == "pending" and len(pending_chunks[ri]) == len(rec.chunks):
            _finish_recording(out_dir, rec, [pending_chunks[ri][i] for i in range(len(rec.chunks))])
            del pending_chunks[ri]
            echo(rec.summary_line())

    for ri in list(pending_chunks):  # every chunk already on disk
        complete(ri)

    tasks_run = 0
    for fut in as_completed(list(futures)):
        ri, c = futures.pop(fut)
        rec = recs[ri]
        try:
            fut.result()
            doc = read_result(os.path.join(parts_root, rec.parts_dir, f"chunk-{c.index:05d}.json"), rec.key)
            if doc is None:
                raise RuntimeError(f"chunk {c.index}: the worker reported success but its result is not on disk "
                                   f"(is --out on a file system every worker shares?)")
        except Exception as e:
            bar.update(c.own_end - c.own_start)
            if rec.status == "pending":
                rec.status, rec.error = "failed", f"chunk {c.index} (samples {c.own_start}..{c.own_end}): " \
                                                  f"{_error_text(e)}"
                pending_chunks.pop(ri, None)
                for f2, (rj, _) in list(futures.items()):
                    if rj == ri:
                        f2.cancel()
                echo(rec.summary_line())
            continue
        tasks_run += 1
        bar.update(c.own_end - c.own_start)
        if rec.status == "pending":
            pending_chunks[ri][c.index] = doc
            complete(ri)
    bar.close()
    table, parquet = _write_tables(out_dir, recs)
    return BatchResult(recs, out_dir, table, parquet, time.perf_counter() - t0, tasks_run)


# ------------------------------------------------------------------------------------------
# Command line


def add_parser(sub) -> argparse.ArgumentParser:
    from .cli import _add_link_options, _positive_int

    b = sub.add_parser("batch", help="receive many recordings on a Dask cluster",
                       description="Receive every recording (SigMF or BLUE) matching the patterns with the same link "
                                   "as `receive`, on a Dask cluster: a local one of --workers processes, or the "
                                   "scheduler at --scheduler. Long recordings are split in time into chunks received "
                                   "in parallel; the output is what `receive` gives on each whole file. Results go "
                                   "to --out: NAME.bursts.csv per recording (the `receive` CSV), bursts.csv (all "
                                   "records with the recording's name; bursts.parquet too when pyarrow is "
                                   "installed) and summary.csv. A rerun skips what is already done. Exit status 1 "
                                   "when any recording failed. Needs the cluster extra: pip install "
                                   "'sarnic[cluster]'.")
    b.add_argument("patterns", metavar="PATTERN", nargs="+",
                   help="recordings or glob patterns (quote them; ** recurses)")
    b.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler (e.g. tcp://host:8786)")
    b.add_argument("--workers", type=_positive_int, metavar="N",
                   help="worker processes of the local cluster, one thread each (default: the CPU count)")
    b.add_argument("--out", metavar="DIR", default=DEFAULT_OUT, help=f"where results go (default {DEFAULT_OUT})")
    b.add_argument("--chunk", type=float, metavar="SECONDS", default=DEFAULT_CHUNK_SECONDS,
                   help=f"the length of one task's piece of a long recording, seconds (default "
                        f"{DEFAULT_CHUNK_SECONDS:g})")
    b.add_argument("--quiet", action="store_true", help="no progress bar")
    _add_link_options(b)
    return b


def cmd_batch(args: argparse.Namespace, config: LinkConfig) -> int:
    from .cli import _UsageError

    if args.scheduler and args.workers:
        raise _UsageError("--workers sizes a local cluster; with --scheduler the cluster is already running")
    if not (math.isfinite(args.chunk) and args.chunk > 0):
        raise _UsageError(f"--chunk: must be a positive number of seconds, got {args.chunk}")
    chunk = int(round(args.chunk * config.fs))
    if chunk < 1:
        raise _UsageError(f"--chunk: {args.chunk} s is less than one sample at {config.fs:g} sample/s")
    paths = find_recordings(args.patterns)
    if not paths:
        raise _UsageError(f"no recording matches {' '.join(args.patterns)}")
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print(f"{args.prog}: error: needs dask.distributed: pip install 'sarnic[cluster]'", file=sys.stderr)
        return 2

    from tqdm import tqdm

    cluster = None
    try:
        if args.scheduler:
            try:
                client = Client(args.scheduler, timeout="10s")
            except (OSError, TimeoutError) as e:
                print(f"{args.prog}: error: cannot reach the scheduler at {args.scheduler}: {e}", file=sys.stderr)
                return 1
        else:
            import logging

            cluster = LocalCluster(n_workers=args.workers or os.cpu_count() or 1, threads_per_worker=1,
                                   processes=True, dashboard_address=":0", silence_logs=logging.ERROR)
            client = Client(cluster)
        with client:
            res = run_batch(paths, config, args.out, client, chunk, quiet=args.quiet,
                            echo=lambda line: tqdm.write(line, file=sys.stdout))
    finally:
        if cluster is not None:
            cluster.close()
    n_bursts = sum(len(r.records) for r in res.recordings)
    print(f"{len(res.recordings) - len(res.failed)} of {len(res.recordings)} recordings received, {n_bursts} bursts "
          f"in {res.wall_seconds:.1f} s ({res.tasks_run} tasks run); records in {res.table}"
          + (f" and {res.parquet}" if res.parquet else ""))
    for r in res.failed:
        print(f"{args.prog}: failed: {r.name} ({r.path}): {r.error}", file=sys.stderr)
    return 1 if res.failed else 0
