"""SigMF and BLUE recordings: round trips in blocks, metadata, and every malformed header
refused with a ValueError naming the file and the field."""

from __future__ import annotations

import json
import os
import struct

import numpy as np
import pytest

from sarnic.io import (BLUE_FORMATS, SIGMF_FORMATS, BlueReader, BlueWriter, SigMFReader, SigMFWriter,
                       create_recording, open_recording)

rng = np.random.default_rng(5)


def signal(n: int) -> np.ndarray:
    x = 0.4 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return np.clip(x.real, -0.99, 0.99) + 1j * np.clip(x.imag, -0.99, 0.99)


def write_in_blocks(w, x, seed=0):
    r = np.random.default_rng(seed)
    i = 0
    while i < x.size:
        k = int(r.integers(0, 700))
        w.write(x[i : i + k])
        i += k
    w.close()


def read_in_blocks(reader, seed=1):
    r = np.random.default_rng(seed)
    parts = []
    while reader.tell() < len(reader):
        parts.append(reader.read(int(r.integers(1, 900))))
    return np.concatenate(parts) if parts else np.zeros(0, np.complex64)


# (kind, format, byte order, largest error against the written samples)
CASES = [("sigmf", dt, "<", {"cf32_le": 0, "ci16_le": 0.5 / 32768, "ci8": 0.5 / 128, "cu8": 0.5 / 128}[dt])
         for dt in SIGMF_FORMATS]
CASES += [("blue", f, bo, {"F": 0, "I": 0.5 / 32768, "B": 0.5 / 128}[f[1]]) for f in BLUE_FORMATS for bo in "<>"]


def make_writer(kind, path, fmt, order):
    if kind == "sigmf":
        return SigMFWriter(path, sample_rate=2.5e6, center_freq=1.2e9, datatype=fmt)
    return BlueWriter(path + ".blue", sample_rate=2.5e6, center_freq=1.2e9, format=fmt, byte_order=order,
                      keywords={"NOTE": "bench", "GAIN": 12})


@pytest.mark.parametrize("kind,fmt,order,tol", CASES, ids=[f"{c[0]}-{c[1]}-{'le' if c[2] == '<' else 'be'}" for c in CASES])
def test_round_trip_in_blocks(tmp_path, kind, fmt, order, tol):
    x = signal(5000).astype(np.complex64)
    base = str(tmp_path / "rec")
    w = make_writer(kind, base, fmt, order)
    write_in_blocks(w, x)
    path = base + (".sigmf-meta" if kind == "sigmf" else ".blue")
    with open_recording(path) as r:
        assert len(r) == x.size
        blocks = read_in_blocks(r)
        r.seek(0)
        whole = r.read()
        assert r.read(10).size == 0
        assert r.sample_rate == pytest.approx(2.5e6, rel=1e-12) and r.center_freq == 1.2e9
    assert blocks.dtype == np.complex64 and blocks.tobytes() == whole.tobytes()
    want = x if fmt[0] != "S" else x.real.astype(np.complex64)
    assert np.max(np.abs(whole.real - want.real)) <= tol * 1.0001
    assert np.max(np.abs(whole.imag - want.imag)) <= tol * 1.0001


def test_sigmf_annotations_and_globals_survive(tmp_path):
    base = str(tmp_path / "a")
    with SigMFWriter(base, 1e6, 915e6, global_info={"core:description": "test"}) as w:
        w.write(np.zeros(100, np.complex64))
        w.add_annotation(40, 20, label="burst", **{"sarnic:doppler_hz": -125.5})
        w.add_annotation(10, 5)
    r = SigMFReader(base + ".sigmf-data")
    assert [(a["core:sample_start"], a["core:sample_count"]) for a in r.annotations] == [(10, 5), (40, 20)]
    assert r.annotations[1]["core:label"] == "burst" and r.annotations[1]["sarnic:doppler_hz"] == -125.5
    assert r.metadata["global"]["core:description"] == "test" and r.datatype == "cf32_le"


def test_create_recording_picks_the_format_by_name(tmp_path):
    for name, cls in (("x.blue", BlueReader), ("y", SigMFReader)):
        w = create_recording(tmp_path / name, 8e3)
        w.write(np.arange(3, dtype=np.complex64))
        w.close()
        opened = open_recording(tmp_path / (name if name.endswith(".blue") else name + ".sigmf-meta"))
        assert isinstance(opened, cls) and opened.read().tolist() == [0, 1, 2]


def blue_by_hand(path, order=">", fmt=b"CI", samples=(), ext=b"", xdelta=1e-3, **override):
    """A BLUE file assembled field by field from the format's layout, independent of the writer."""
    data = np.asarray(samples, np.dtype(order + ("i2" if fmt[1:] == b"I" else "f4"))).tobytes()
    fields = dict(version=b"BLUE", head_rep=b"IEEE" if order == ">" else b"EEEI",
                  data_rep=b"IEEE" if order == ">" else b"EEEI", ext_start=0, ext_size=0,
                  data_start=512.0, data_size=float(len(data)), type=1000, format=fmt, xstart=0.0, xdelta=xdelta)
    if ext:
        fields["ext_start"] = -(-(512 + len(data)) // 512)
        fields["ext_size"] = len(ext)
    fields.update(override)
    h = bytearray(512)
    h[0:4], h[4:8], h[8:12] = fields["version"], fields["head_rep"], fields["data_rep"]
    struct.pack_into(order + "ii", h, 24, fields["ext_start"], fields["ext_size"])
    struct.pack_into(order + "dd", h, 32, fields["data_start"], fields["data_size"])
    struct.pack_into(order + "i", h, 48, fields["type"])
    h[52:54] = fields["format"]
    struct.pack_into(order + "dd", h, 256, fields["xstart"], fields["xdelta"])
    body = bytes(h) + data
    if ext:
        body += bytes(fields["ext_start"] * 512 - len(body)) + ext
    with open(path, "wb") as f:
        f.write(body)
    return path


def ext_keyword(order, tag, typ, value):
    body = 8 + len(value) + len(tag)
    lkey = (body + 7) // 8 * 8
    return struct.pack(order + "ihbc", lkey, lkey - len(value), len(tag), typ) + value + tag + bytes(lkey - body)


def test_blue_built_by_hand_big_endian_with_keywords(tmp_path):
    ext = ext_keyword(">", b"CENTER_FREQ", b"D", struct.pack(">d", 433.92e6)) + ext_keyword(">", b"SITE", b"A", b"roof")
    p = blue_by_hand(tmp_path / "h.blue", ">", b"CI", [16384, -8192, 32767, -32768], ext=ext, xdelta=1 / 48000)
    r = BlueReader(p)
    assert r.read().tolist() == [0.5 - 0.25j, (32767 - 32768j) / 32768]
    assert r.sample_rate == pytest.approx(48000) and r.center_freq == 433.92e6 and r.keywords["SITE"] == "roof"


BAD_BLUE = [
    ("version", dict(version=b"BLUX")),
    ("head_rep", dict(head_rep=b"ABCD")),
    ("format", dict(format=b"CZ")),
    ("type", dict(type=2000)),
    ("data_size", dict(data_size=4096.0)),
    ("data_size", dict(data_size=6.0)),
    ("data_size", dict(data_size=float("nan"))),
    ("data_start", dict(data_start=100.0)),
    ("xdelta", dict(xdelta=0.0)),
    ("ext_start", dict(ext_start=40, ext_size=64)),
]


@pytest.mark.parametrize("field,override", BAD_BLUE, ids=[f"{f}-{i}" for i, (f, _) in enumerate(BAD_BLUE)])
def test_blue_bad_header_names_file_and_field(tmp_path, field, override):
    p = blue_by_hand(tmp_path / "bad.blue", "<", b"CI", [1, 2, 3, 4], **override)
    with pytest.raises(ValueError, match=f"bad.blue: {field}:"):
        BlueReader(p)


def test_truncated_files(tmp_path):
    (tmp_path / "short.blue").write_bytes(b"BLUE" + bytes(100))
    with pytest.raises(ValueError, match="short.blue: header: truncated"):
        BlueReader(tmp_path / "short.blue")
    with SigMFWriter(tmp_path / "s", 1e3, datatype="ci16_le") as w:
        w.write(np.ones(10, np.complex64))
    with open(tmp_path / "s.sigmf-data", "ab") as f:
        f.write(b"\0")
    with pytest.raises(ValueError, match=r"s.sigmf-data: data: size 41 is not a whole number"):
        SigMFReader(tmp_path / "s")


@pytest.mark.parametrize("edit,field", [
    (lambda m: m["global"].__setitem__("core:datatype", "rf64_be"), "global/core:datatype"),
    (lambda m: m["global"].__setitem__("core:datatype", "zz"), "global/core:datatype"),
    (lambda m: m["annotations"].append({"core:sample_start": 8, "core:sample_count": 5}), "annotations/0/core:sample_start"),
    (lambda m: m["captures"][0].__setitem__("core:sample_start", 11), "captures/0/core:sample_start"),
    (lambda m: m["global"].__setitem__("core:sample_rate", "fast"), "global/core:sample_rate"),
])
def test_sigmf_bad_metadata_names_file_and_field(tmp_path, edit, field):
    with SigMFWriter(tmp_path / "m", 1e3) as w:
        w.write(np.ones(10, np.complex64))
    meta = json.loads((tmp_path / "m.sigmf-meta").read_text())
    edit(meta)
    (tmp_path / "m.sigmf-meta").write_text(json.dumps(meta))
    with pytest.raises(ValueError, match=f"m.sigmf-meta: {field}:"):
        SigMFReader(tmp_path / "m")


def open_and_read_all(path):
    try:
        r = open_recording(path)
    except ValueError:
        return None
    x = r.read()
    assert x.size == len(r)
    return x


@pytest.mark.filterwarnings("ignore:Found undeclared extensions")
def test_mutated_headers_never_crash(tmp_path):
    r = np.random.default_rng(11)
    blue = tmp_path / "f.blue"
    with BlueWriter(blue, 1e6, 1e9, format="CI", keywords={"A": 1, "B": "text"}) as w:
        w.write(signal(300))
    good_blue = blue.read_bytes()
    with SigMFWriter(tmp_path / "g", 1e6, 1e9) as w:
        w.write(signal(300))
        w.add_annotation(5, 10, label="x")
    good_meta = (tmp_path / "g.sigmf-meta").read_bytes()
    opened = 0
    for i in range(1000):
        if i % 2:
            b = bytearray(good_blue)
            region = [(0, 512), (len(good_blue) - 64, len(good_blue))][i % 4 == 1]
            for _ in range(int(r.integers(1, 4))):
                b[int(r.integers(*region))] = int(r.integers(0, 256))
            blue.write_bytes(bytes(b[: len(b) - int(r.integers(0, 3)) * int(r.integers(0, 200))]))
            opened += open_and_read_all(blue) is not None
        else:
            m = bytearray(good_meta)
            for _ in range(int(r.integers(1, 3))):
                m[int(r.integers(0, len(m)))] = int(r.choice(list(b'0123456789"{}[],:-e .')))
            (tmp_path / "g.sigmf-meta").write_bytes(bytes(m))
            opened += open_and_read_all(tmp_path / "g.sigmf-meta") is not None
    assert 0 < opened < 1000  # both outcomes occur: the mutations are neither all harmless nor all fatal
