"""The `sarnic` command line: `demo` (the end-to-end burst link over an Eb/N0 sweep), `synth OUT`
(a test recording with known bursts) and `receive IN` (every burst of a recording, as SigMF
annotations and a CSV). The link parameters come from options or a TOML file (`--config`),
and `synth` and `receive` default to the same link."""

from __future__ import annotations

import argparse
import base64
import dataclasses
import json
import math
import os
import sys
import time
import tomllib
from typing import Any, Sequence

import numpy as np

from .link import (BurstReceiver, BurstRecord, BurstTransmitter, ConfigError, LinkConfig, channel,
                   random_bursts)

DEFAULT_BLOCK = 65536


class _UsageError(Exception):
    pass


def _option(name: str) -> str:
    return "--" + name.replace("_", "-")


def _add_link_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("link parameters (defaults describe the link `synth` writes; a TOML file "
                             "given with --config sets them by the same names, options win)")
    g.add_argument("--config", metavar="TOML", help="a TOML file of link parameters (top level or a [link] table)")
    defaults = LinkConfig()
    for f in LinkConfig.fields():
        d = getattr(defaults, f.name)
        kind = {float: float, int: int, str: str}[type(d)]
        g.add_argument(_option(f.name), dest=f"link_{f.name}", type=kind, default=None, metavar=kind.__name__.upper(),
                       help=f"(default {d})")


def _link_config(args: argparse.Namespace) -> LinkConfig:
    values: dict[str, Any] = {}
    if args.config:
        try:
            with open(args.config, "rb") as fh:
                doc = tomllib.load(fh)
        except OSError as e:
            raise _UsageError(f"--config: cannot read {args.config}: {e.strerror or e}") from None
        except tomllib.TOMLDecodeError as e:
            raise _UsageError(f"--config: {args.config} is not valid TOML ({e})") from None
        table = doc.get("link", doc)
        if not isinstance(table, dict):
            raise _UsageError(f"--config: [link] in {args.config} must be a table")
        values.update(table)
    for f in LinkConfig.fields():
        v = getattr(args, f"link_{f.name}")
        if v is not None:
            values[f.name] = v
    try:
        return LinkConfig.from_mapping(values)
    except ConfigError as e:
        where = _option(e.option) if e.option in {f.name for f in LinkConfig.fields()} else e.option
        src = f" (in {args.config})" if args.config and e.option in values and getattr(
            args, f"link_{e.option}", None) is None else ""
        raise _UsageError(f"{where}{src}: {e.message}") from None


def _progress(total: float, desc: str, unit: str = "it", quiet: bool = False):
    from tqdm import tqdm

    return tqdm(total=total, desc=desc, unit=unit, unit_scale=True, leave=False, disable=quiet or None,
                file=sys.stderr)


def _q(x: float) -> float:
    return 0.5 * math.erfc(x / math.sqrt(2.0))


def _rs_fer(p: float) -> float:
    """A RS(255,223) codeword fails when more than 16 of its octets hold a bit error."""
    ps = 1.0 - (1.0 - p) ** 8
    return 1.0 - sum(math.comb(255, k) * ps ** k * (1.0 - ps) ** (255 - k) for k in range(17))


# ------------------------------------------------------------------------------------------
# demo


def pd_predicted(config: LinkConfig, cn0_dbhz: float) -> float:
    """The capture's own predicted burst detection probability at `cn0_dbhz` for the grid the
    receiver searches (the configured Doppler rows)."""
    import warnings

    from . import acquire

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an under-powered design point is what is being asked about
        cap = acquire.BurstCapture(config.preamble, burst_len=config.burst_len, reps=config.acq_reps, fs=config.fs,
                                   cn0_dbhz=cn0_dbhz, doppler_uncertainty=config.doppler_uncertainty,
                                   pfa=config.pfa, pd=config.pd)
        rx_cap = BurstReceiver(config).capture
        if (cap.doppler_bins, cap.n_noncoh) != (rx_cap.doppler_bins, rx_cap.n_noncoh):
            cap.configure_search_raw(rx_cap.doppler_bins, rx_cap.n_noncoh)
    return float(cap.pd_burst)


def run_demo(config: LinkConfig, ebno_db: Sequence[float], bursts: int, seed: int = 1, sco_ppm: float = 20.0,
             quiet: bool = False) -> dict:
    """The end-to-end link at each Eb/N0: `bursts` random bursts through the channel and the
    receiver; returns per-point figures beside their theory, and one burst kept for figures."""
    tx = BurstTransmitter(config)
    rows, example = [], None
    nb = config.frame_bits
    bar = _progress(len(ebno_db) * bursts, "link demo", "burst", quiet)
    for k, eb in enumerate(ebno_db):
        rng = np.random.default_rng(seed * 1000 + k)
        payloads, starts, dop, ph, n = random_bursts(config, bursts, rng)
        x, truth = channel(tx, payloads, starts, n, eb, dop, sco_ppm, ph, seed=seed * 1000 + k)
        rx = BurstReceiver(config)
        by_start = {t.start: t for t in truth}
        recs: list[BurstRecord] = []
        for i in range(0, n, DEFAULT_BLOCK):
            got = rx.push(x[i:i + DEFAULT_BLOCK])
            recs.extend(got)
            bar.update(len(got))
        got = rx.finish()
        recs.extend(got)
        bar.update(len(got))
        exact = [r for r in recs if r.start in by_start]
        bit_errors = sum(int(np.count_nonzero(r.bits != by_start[r.start].bits)) for r in exact)
        good = sum(1 for r in exact if r.crc_ok and r.payload == by_start[r.start].payload)
        ber = bit_errors / (len(exact) * nb) if exact else float("nan")
        p = _q(math.sqrt(2.0 * 10 ** (eb / 10)))
        rs = config.outer_code == "rs"
        if rs:  # what the payload and CRC would suffer without the outer code: any raw error in them
            lo = config.sync_bits.size
            hi = lo + config.payload_bits + 16
            raw_bad = sum(bool(np.any(r.bits[lo:hi] != by_start[r.start].bits[lo:hi])) for r in exact)
        rows.append(dict(ebno_db=eb, cn0_dbhz=config.cn0_from_ebno(eb), sent=bursts, captured=len(recs),
                         exact=len(exact), pd_burst=pd_predicted(config, config.cn0_from_ebno(eb)), ber=ber, ber_theory=p,
                         fer=(1 - good / len(exact)) if exact else float("nan"),
                         fer_theory=_rs_fer(p) if rs else 1 - (1 - p) ** nb,
                         fer_uncoded=(raw_bad / len(exact) if exact else float("nan")) if rs else None,
                         fer_uncoded_theory=1 - (1 - p) ** (config.payload_bits + 16) if rs else None,
                         esno_db=float(np.median([r.esno_db for r in exact])) if exact else float("nan")))
        if exact and (example is None or eb <= config.ebno_from_cn0(config.cn0_dbhz) + 3):
            r0 = exact[0]
            example = dict(ebno_db=eb, record=r0, window=x[r0.start:r0.start + config.burst_len].copy())
    bar.close()
    return dict(rows=rows, example=example, config=config)


def print_table(result: dict, out=None) -> None:
    out = out or sys.stdout
    c = result["config"]
    print(f"sarnic link: {c.acq_reps} x {c.acq_chips}-chip preamble, [{c.sync_bits.size}-bit sync | "
          f"{c.payload_bits}-bit payload | CRC-16] spread by a {(1 << c.data_length) - 1}-chip code, {c.sps} samples "
          f"per chip at {c.fs / 1e6:g} Msample/s ({c.bit_rate / 1e3:.2f} kbit/s); capture design point "
          f"{c.cn0_dbhz:g} dB-Hz", file=out)
    rs = c.outer_code == "rs"
    extra = f" {'FER noRS':>8} {'th':>7}" if rs else ""
    print(f"{'Eb/N0':>6} {'C/N0':>6} {'sent':>5} {'capt':>5} {'exact':>5} {'Pd':>5} {'Pd th':>5} "
          f"{'BER':>9} {'BER th':>9} {'FER':>7} {'FER th':>7}{extra} {'Es/N0':>6}", file=out)
    for r in result["rows"]:
        extra = f" {r['fer_uncoded']:8.3f} {r['fer_uncoded_theory']:7.3f}" if rs else ""
        print(f"{r['ebno_db']:6.1f} {r['cn0_dbhz']:6.1f} {r['sent']:5d} {r['captured']:5d} {r['exact']:5d} "
              f"{r['captured'] / r['sent']:5.2f} {r['pd_burst']:5.2f} {r['ber']:9.2e} {r['ber_theory']:9.2e} "
              f"{r['fer']:7.3f} {r['fer_theory']:7.3f}{extra} {r['esno_db']:6.1f}", file=out)
    print("(Eb/N0, C/N0, Es/N0 in dB / dB-Hz; Pd th is the capture's predicted pd_burst at that C/N0; BER "
          "before decoding, theory Q(sqrt(2 Eb/N0)); FER of the CRC-checked frames, theory 1-(1-BER)^bits; "
          "Es/N0 is the receiver's median estimate)" + (
              "; with the RS(255,223) outer code, FER th is P(more than 16 octet errors) and FER noRS counts "
              "frames whose payload or CRC held any raw bit error, theory 1-(1-BER)^bits" if rs else ""), file=out)


def write_figures(result: dict, out_dir: str) -> list[str]:
    """PNG figures of a demo result (needs matplotlib); returns the paths written."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(out_dir, exist_ok=True)
    rows = result["rows"]
    paths = []
    eb = np.array([r["ebno_db"] for r in rows])
    fine = np.linspace(eb.min(), eb.max(), 100)
    pth = np.array([_q(math.sqrt(2.0 * 10 ** (e / 10))) for e in fine])
    nb = result["config"].frame_bits
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.semilogy(fine, pth, "k-", label="BER theory Q(sqrt(2Eb/N0))")
    ber = np.array([r["ber"] for r in rows])
    fer = np.array([r["fer"] for r in rows])
    ax.semilogy(eb[ber > 0], ber[ber > 0], "o", label="BER measured (before decoding)")
    rs = result["config"].outer_code == "rs"
    if rs:
        nd = result["config"].payload_bits + 16
        ax.semilogy(fine, [_rs_fer(q) for q in pth], "k--", label="FER theory, RS(255,223), hard decisions")
        ax.semilogy(eb[fer > 0], fer[fer > 0], "s", label="FER measured (RS + CRC-16)")
        fu = np.array([r["fer_uncoded"] for r in rows])
        ax.semilogy(fine, 1 - (1 - pth) ** nd, "k:", label=f"FER theory without RS ({nd} bits)")
        ax.semilogy(eb[fu > 0], fu[fu > 0], "^", label="FER measured without RS")
    else:
        ax.semilogy(fine, 1 - (1 - pth) ** nb, "k--", label=f"FER theory, {nb}-bit frame, hard decisions")
        ax.semilogy(eb[fer > 0], fer[fer > 0], "s", label="FER measured (CRC-16)")
    if (ber == 0).any():
        ax.semilogy(eb[ber == 0], np.full((ber == 0).sum(), 1.3e-6), "v", color="gray",
                    label="no bit error measured")
    ax.set_xlabel("Eb/N0 (dB)")
    ax.set_ylabel("error rate")
    ax.set_ylim(1e-6, 1.0)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    ax.set_title("DSSS burst link: error rates beside theory")
    paths.append(os.path.join(out_dir, "sarnic_link_errors.png"))
    fig.savefig(paths[-1], dpi=110, bbox_inches="tight")
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.plot(eb, [r["captured"] / r["sent"] for r in rows], "o-", label="bursts captured / sent")
    ax.plot(eb, [r["exact"] / r["sent"] for r in rows], "s-", label="exact preamble starts / sent")
    ax.plot(eb, [r["pd_burst"] for r in rows], "k--", label="pd_burst predicted by the capture")
    ax.axvline(result["config"].ebno_from_cn0(result["config"].cn0_dbhz), color="gray", ls=":",
               label="design C/N0")
    ax.set_xlabel("Eb/N0 (dB)")
    ax.set_ylabel("fraction of bursts")
    ax.set_ylim(0, 1.05)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right")
    ax.set_title("Burst capture")
    paths.append(os.path.join(out_dir, "sarnic_link_capture.png"))
    fig.savefig(paths[-1], dpi=110, bbox_inches="tight")
    plt.close(fig)

    ex = result.get("example")
    if ex is not None:
        r = ex["record"]
        fig, axs = plt.subplots(1, 3, figsize=(14, 4.4), layout="constrained")
        p = r.prompts / (np.abs(r.prompts).mean() or 1.0)
        s = r.symbols / (np.abs(r.symbols).mean() or 1.0)
        axs[0].plot(p.real, p.imag, ".", ms=3, label="Dll prompts (carrier still on)")
        axs[1].plot(s.real, s.imag, ".", ms=3, color="C1", label="after the Costas loop")
        for a, t in zip(axs[:2], ("before carrier tracking", "after carrier tracking")):
            a.set_xlabel("in-phase")
            a.set_ylabel("quadrature")
            a.set_aspect("equal")
            a.set_xlim(-2, 2)
            a.set_ylim(-2, 2)
            a.grid(True, alpha=0.3)
            a.legend(loc="upper right", fontsize=8)
            a.set_title(f"{t}, Eb/N0 {ex['ebno_db']:.1f} dB")
        axs[2].plot(np.unwrap(np.angle(p ** 2)) / (4 * np.pi), label="prompt phase, data removed (cycles)")
        axs[2].plot(np.unwrap(np.angle(s ** 2)) / (4 * np.pi), label="tracked symbol phase (cycles)")
        axs[2].set_xlabel("frame bit")
        axs[2].set_ylabel("phase (cycles)")
        axs[2].grid(True, alpha=0.3)
        axs[2].legend(fontsize=8)
        axs[2].set_title(f"carrier seeded at {r.doppler_hz:.0f} Hz")
        paths.append(os.path.join(out_dir, "sarnic_link_constellation.png"))
        fig.savefig(paths[-1], dpi=110, bbox_inches="tight")
        plt.close(fig)
        paths.append(_telemetry_figure(result["config"], ex, out_dir, plt))
    return paths


def _telemetry_figure(config: LinkConfig, ex: dict, out_dir: str, plt) -> str:
    """The loops' own telemetry while they decode the example burst again."""
    from .link import BurstDemodulator
    from .telemetry import Telemetry

    tlm = Telemetry(8192)
    d = BurstDemodulator(config)
    d.dll.set_telemetry(tlm, "code")
    d.costas.set_telemetry(tlm, "car")
    r = ex["record"]
    d.decode(ex["window"], r.start, r.doppler_hz)
    rec = tlm.read()

    def probe(name):
        return rec["value"][rec["probe"] == tlm.probe_id(name)]

    fig, axs = plt.subplots(2, 2, figsize=(11, 6), sharex=True, layout="constrained")
    panels = [("code.e", "Dll discriminator (chips)"), ("code.rate", "code rate (chips per nominal chip)"),
              ("car.freq", "Costas frequency (cycles per bit)"), ("car.lock", "Costas lock metric")]
    for a, (name, label) in zip(axs.flat, panels):
        v = probe(name)
        a.plot(np.arange(v.size), v, label=name)
        a.set_ylabel(label)
        a.grid(True, alpha=0.3)
        a.legend(loc="best", fontsize=8)
    for a in axs[1]:
        a.set_xlabel("frame bit (one loop update each)")
    fig.suptitle(f"Tracking loops' telemetry over one burst (Eb/N0 {ex['ebno_db']:.1f} dB)")
    path = os.path.join(out_dir, "sarnic_link_loops.png")
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return path


def cmd_demo(args: argparse.Namespace, config: LinkConfig) -> int:
    t0 = time.perf_counter()
    design = config.ebno_from_cn0(config.cn0_dbhz)
    if args.ebno:
        sweep = args.ebno
    elif args.quick:
        sweep = [round(design, 1), round(design + 3, 1)]
    else:
        sweep = [round(design + d, 1) for d in (-4, -3, -2, -1, 0, 1, 2, 3)]
    bursts = args.bursts or (20 if args.quick else 100)
    result = run_demo(config, sweep, bursts, seed=args.seed, sco_ppm=args.sco_ppm, quiet=args.quiet)
    print_table(result)
    if not args.no_figures:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("(matplotlib is not installed: no figures; pip install 'sarnic[plot]')")
        else:
            for p in write_figures(result, args.out_dir):
                print(f"wrote {p}")
    print(f"demo took {time.perf_counter() - t0:.1f} s")
    return 0


# ------------------------------------------------------------------------------------------
# synth


def _base(path: str) -> str:
    for ext in (".sigmf-meta", ".sigmf-data"):
        if path.endswith(ext):
            return path[: -len(ext)]
    return path


def cmd_synth(args: argparse.Namespace, config: LinkConfig) -> int:
    from .io import SigMFWriter, create_recording

    ebno = args.ebno if args.ebno is not None else config.ebno_from_cn0(config.cn0_dbhz) + 3.0
    rng = np.random.default_rng(args.seed)
    tx = BurstTransmitter(config)
    payloads, starts, dop, ph, n = random_bursts(config, args.bursts, rng, doppler_max=args.doppler_max)
    x, truth = channel(tx, payloads, starts, n, ebno, dop, args.sco_ppm, ph, seed=args.seed)
    out = args.out
    blue = out.lower().endswith((".blue", ".tmp", ".prm", ".det", ".cdif"))
    w = create_recording(out, config.fs)
    with w:
        for i in range(0, n, DEFAULT_BLOCK):
            w.write(x[i:i + DEFAULT_BLOCK])
        if isinstance(w, SigMFWriter):
            w.global_info["core:description"] = (f"sarnic synth: {len(truth)} DSSS bursts at Eb/N0 {ebno:.2f} dB, "
                                                 f"sampling clock {args.sco_ppm:g} ppm fast")
            for t in truth:
                w.add_annotation(t.start, config.burst_len, label="burst", **{
                    "sarnic:doppler_hz": round(t.doppler_hz, 3), "sarnic:payload": t.payload.hex()})
    truth_csv = _base(out) + ".truth.csv"
    with open(truth_csv, "w") as f:
        f.write("start,doppler_hz,phase,payload\n")
        for t in truth:
            f.write(f"{t.start},{t.doppler_hz:.3f},{t.phase:.6f},{t.payload.hex()}\n")
    kind = "BLUE" if blue else "SigMF"
    print(f"wrote {kind} recording {out if blue else _base(out) + '.sigmf-meta'}: {n} samples at "
          f"{config.fs / 1e6:g} Msample/s, {len(truth)} bursts at Eb/N0 {ebno:.2f} dB; truth in {truth_csv}")
    return 0


# ------------------------------------------------------------------------------------------
# receive

_STATE_MAGIC = "sarnic-receive-state"


def _save_state(path: str, doc: dict, blob: bytes) -> None:
    doc = dict(doc, magic=_STATE_MAGIC, receiver=base64.b64encode(blob).decode())
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _load_state(path: str) -> tuple[dict, bytes]:
    try:
        with open(path) as f:
            doc = json.load(f)
        if doc.get("magic") != _STATE_MAGIC:
            raise ValueError("not a receive state file")
        return doc, base64.b64decode(doc["receiver"])
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise _UsageError(f"--resume: cannot use state file {path}: {e}") from None


def _write_annotations(path: str, reader, records: list[dict], config: LinkConfig) -> str:
    """Burst annotations beside the recording: into a SigMF recording's own metadata (earlier
    receive annotations replaced), or a new SigMF metadata file naming a BLUE file as its
    dataset."""
    from .io import SigMFReader

    def ann(r: dict) -> dict:
        return {"core:sample_start": r["start"], "core:sample_count": config.burst_len, "core:label": "sarnic burst",
                "sarnic:doppler_hz": r["doppler_hz"], "sarnic:cn0_dbhz": r["cn0_dbhz"], "sarnic:esno_db": r["esno_db"],
                "sarnic:crc_ok": bool(r["crc_ok"]), "sarnic:payload": r["payload"]}

    if isinstance(reader, SigMFReader):
        meta = json.loads(json.dumps(reader.metadata))
        meta_path = reader.path
        keep = [a for a in meta.get("annotations", []) if a.get("core:label") != "sarnic burst"]
    else:
        meta_path = reader.path + ".sigmf-meta"
        meta = {"global": {"core:datatype": "cf32_le", "core:sample_rate": reader.sample_rate,
                           "core:version": "1.2.0", "core:dataset": os.path.basename(reader.path),
                           "core:description": "sarnic receive: bursts found in a BLUE recording (sample indices "
                                               "count from its first data sample)"},
                "captures": [{"core:sample_start": 0}]}
        keep = []
    ext = meta["global"].setdefault("core:extensions", [])
    if not any(e.get("name") == "sarnic" for e in ext):
        ext.append({"name": "sarnic", "version": "1.0.0", "optional": True})
    meta["annotations"] = sorted(keep + [ann(r) for r in records], key=lambda a: a["core:sample_start"])
    tmp = meta_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(meta, f, indent=2)
    os.replace(tmp, meta_path)
    return meta_path


def _record_dict(r: BurstRecord) -> dict:
    return dict(index=r.index, start=r.start, doppler_hz=round(r.doppler_hz, 3), cn0_dbhz=round(r.cn0_dbhz, 3),
                esno_db=round(r.esno_db, 3), repaired=r.repaired, crc_ok=int(r.crc_ok), payload=r.payload.hex())


CSV_FIELDS = ["index", "start", "doppler_hz", "cn0_dbhz", "esno_db", "repaired", "crc_ok", "payload"]


def cmd_receive(args: argparse.Namespace, config: LinkConfig) -> int:
    from .io import open_recording

    if args.resume and not args.state:
        raise _UsageError("--resume needs --state FILE")
    try:
        reader = open_recording(args.input)
    except ValueError as e:
        print(f"{args.prog}: error: {e}", file=sys.stderr)
        return 1
    if math.isfinite(reader.sample_rate) and abs(reader.sample_rate - config.fs) > 1e-6 * config.fs:
        raise _UsageError(f"--fs: the recording's sample rate is {reader.sample_rate:g}, the link's {config.fs:g} "
                          f"(give --fs {reader.sample_rate:g})")
    rx = BurstReceiver(config, history=args.history)
    records: list[dict] = []
    blocks_done = 0
    if args.resume and os.path.exists(args.state):
        doc, blob = _load_state(args.state)
        if doc.get("input") != os.path.abspath(reader.path):
            raise _UsageError(f"--resume: {args.state} was saved for {doc.get('input')}")
        try:
            rx.set_state(blob)
        except ValueError as e:
            raise _UsageError(f"--resume: {e}") from None
        records = doc["records"]
        reader.seek(int(doc["position"]))
        blocks_done = int(doc["blocks"])
    bar = _progress(reader.n_samples, f"receive {os.path.basename(reader.path)}", "sample", args.quiet)
    bar.update(reader.tell())
    finished = True
    for n_blocks, block in enumerate(reader.blocks(args.block), start=1):
        records.extend(_record_dict(r) for r in rx.push(block))
        bar.update(block.size)
        blocks_done += 1
        if args.state and blocks_done % args.state_every == 0:
            _save_state(args.state, dict(input=os.path.abspath(reader.path), position=reader.tell(),
                                         blocks=blocks_done, records=records), rx.get_state())
        if args.max_blocks and n_blocks >= args.max_blocks and reader.tell() < reader.n_samples:
            finished = False
            break
    bar.close()
    if not finished:
        if args.state:
            _save_state(args.state, dict(input=os.path.abspath(reader.path), position=reader.tell(),
                                         blocks=blocks_done, records=records), rx.get_state())
        print(f"stopped after {args.max_blocks} blocks at sample {reader.tell()}; {len(records)} bursts so far"
              + (f"; continue with --resume --state {args.state}" if args.state else ""))
        return 0
    records.extend(_record_dict(r) for r in rx.finish())
    csv_path = args.csv or _base(reader.path) + ".bursts.csv"
    with open(csv_path, "w") as f:
        f.write(",".join(CSV_FIELDS) + "\n")
        for r in records:
            f.write(",".join(str(r[k]) for k in CSV_FIELDS) + "\n")
    good = sum(r["crc_ok"] for r in records)
    print(f"{len(records)} bursts in {reader.n_samples} samples, {good} with a good CRC; records in {csv_path}")
    if not args.no_annotate:
        print(f"annotations in {_write_annotations(reader.path, reader, records, config)}")
    reader.close()
    return 0


# ------------------------------------------------------------------------------------------
# parser


def _positive_int(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be an integer, got {text!r}") from None
    if v < 1:
        raise argparse.ArgumentTypeError(f"must be >= 1, got {v}")
    return v


def _ebno_list(text: str) -> list[float]:
    try:
        v = [float(t) for t in text.split(",") if t.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be comma-separated numbers, got {text!r}") from None
    if not v or not all(math.isfinite(x) for x in v):
        raise argparse.ArgumentTypeError(f"must be comma-separated finite numbers, got {text!r}")
    return v


def parser(prog: str = "sarnic") -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=prog, description="The sarnic DSSS burst link from the command line.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    d = sub.add_parser("demo", help="the end-to-end link over an Eb/N0 sweep, beside theory",
                       description="Bursts from BurstTransmitter through the channel (delay, Doppler, 20 ppm clock "
                                   "offset, noise) into BurstReceiver, at each Eb/N0 of a sweep: a table of bursts "
                                   "sent, captured, exact starts, bit and frame error rates beside theory, and PNG "
                                   "figures when matplotlib is installed.")
    d.add_argument("--quick", action="store_true", help="two Eb/N0 points and 20 bursts each (a few seconds)")
    d.add_argument("--ebno", type=_ebno_list, metavar="DB,DB,...", help="the Eb/N0 sweep (dB)")
    d.add_argument("--bursts", type=_positive_int, help="bursts per Eb/N0 (default 100, 20 with --quick)")
    d.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    d.add_argument("--sco-ppm", type=float, default=20.0, help="sampling-clock offset, ppm (default 20)")
    d.add_argument("--out-dir", default=".", help="where the PNG figures go (default: here)")
    d.add_argument("--no-figures", action="store_true", help="print the table only")
    d.add_argument("--quiet", action="store_true", help="no progress bar")
    _add_link_options(d)

    s = sub.add_parser("synth", help="write a test recording with known bursts",
                       description="Write a recording (SigMF, or BLUE when OUT ends in .blue/.tmp/.prm/.det/.cdif) of "
                                   "DSSS bursts at random starts, Doppler within the link's uncertainty and a "
                                   "sampling-clock offset, in noise; SigMF gets the truth as annotations, and "
                                   "OUT.truth.csv holds it for either format.")
    s.add_argument("out", metavar="OUT", help="output path (a SigMF base name, or a BLUE file)")
    s.add_argument("--bursts", type=_positive_int, default=20, help="number of bursts (default 20)")
    s.add_argument("--ebno", type=float, help="Eb/N0 in dB (default: 3 dB above the capture's design point)")
    s.add_argument("--doppler-max", type=float, help="Doppler drawn within +- this, Hz (default: the link's uncertainty)")
    s.add_argument("--sco-ppm", type=float, default=20.0, help="sampling-clock offset, ppm (default 20)")
    s.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    _add_link_options(s)

    r = sub.add_parser("receive", help="find, capture and decode every burst of a recording",
                       description="Stream a recording (SigMF or BLUE) through BurstReceiver in blocks and write "
                                   "what it found: a CSV of the burst records and SigMF annotations (into the "
                                   "recording's metadata, or a new IN.sigmf-meta beside a BLUE file). Output is the "
                                   "same for any block size, and across --state/--resume.")
    r.add_argument("input", metavar="IN", help="the recording (.sigmf-meta, .sigmf-data or a BLUE file)")
    r.add_argument("--block", type=_positive_int, default=DEFAULT_BLOCK, help=f"samples per block (default {DEFAULT_BLOCK})")
    r.add_argument("--csv", help="where the burst records go (default IN.bursts.csv)")
    r.add_argument("--no-annotate", action="store_true", help="do not write SigMF annotations")
    r.add_argument("--history", metavar="FILE", help="keep the capture's look-back history in this file")
    r.add_argument("--state", metavar="FILE", help="save the receiver's state here every --state-every blocks")
    r.add_argument("--state-every", type=_positive_int, default=16, metavar="N", help="blocks between saves (default 16)")
    r.add_argument("--resume", action="store_true", help="continue from the state in --state (when it exists)")
    r.add_argument("--max-blocks", type=_positive_int, metavar="N", help="stop after N blocks (state saved)")
    r.add_argument("--quiet", action="store_true", help="no progress bar")
    _add_link_options(r)
    from .batch import add_parser as _add_batch_parser
    _add_batch_parser(sub)
    return p


def _cmd_batch(args: argparse.Namespace, config: LinkConfig) -> int:
    from .batch import cmd_batch  # Dask is an optional extra, imported only by this command
    return cmd_batch(args, config)


COMMANDS = {"demo": cmd_demo, "synth": cmd_synth, "receive": cmd_receive, "batch": _cmd_batch}


def main(argv: Sequence[str] | None = None, prog: str = "sarnic") -> int:
    p = parser(prog)
    args = p.parse_args(argv)
    args.prog = f"{prog} {args.command}"
    try:
        config = _link_config(args)
        return COMMANDS[args.command](args, config)
    except _UsageError as e:
        print(f"{args.prog}: error: {e}", file=sys.stderr)
        return 2
    except ConfigError as e:
        print(f"{args.prog}: error: {_option(e.option)}: {e.message}", file=sys.stderr)
        return 2


def link_demo() -> dict:
    """The link step of `python -m sarnic`: the full sweep, table and figures."""
    config = LinkConfig()
    design = config.ebno_from_cn0(config.cn0_dbhz)
    result = run_demo(config, [round(design + d, 1) for d in (-4, -3, -2, -1, 0, 1, 2, 3)], 100)
    print("\n== link: DSSS bursts end to end (BurstTransmitter -> channel -> BurstReceiver)")
    print_table(result)
    try:
        paths = write_figures(result, ".")
    except ImportError:
        print("(matplotlib is not installed: no figures; pip install 'sarnic[plot]')")
    else:
        for p in paths:
            print(f"wrote {p}")
    return result


if __name__ == "__main__":
    sys.exit(main())
