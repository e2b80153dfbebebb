"""BLUE recordings: a 512-byte header control block (with its type-1000 adjunct), the
samples, and optionally an extended header of tagged keywords after them."""

from __future__ import annotations

import math
import os
import struct
from typing import Any

import numpy as np

from ._common import Reader, SampleFormat, check_block, fail

HEADER_BYTES = 512
BYTE_ORDERS = {"EEEI": "<", "IEEE": ">"}  # the header's and the data's byte-order names

# The header control block, one row per field: (name, offset, struct code). Everything else
# in the 512 bytes is written as zeros and ignored on reading.
HEADER_FIELDS = [
    ("version", 0, "4s"),
    ("head_rep", 4, "4s"),
    ("data_rep", 8, "4s"),
    ("detached", 12, "i"),
    ("protected", 16, "i"),
    ("pipe", 20, "i"),
    ("ext_start", 24, "i"),   # in 512-byte blocks
    ("ext_size", 28, "i"),    # bytes
    ("data_start", 32, "d"),  # bytes
    ("data_size", 40, "d"),   # bytes
    ("type", 48, "i"),
    ("format", 52, "2s"),
    ("flagmask", 54, "h"),
    ("timecode", 56, "d"),
    ("keylength", 160, "i"),
    ("keywords", 164, "92s"),
    # type-1000 adjunct
    ("xstart", 256, "d"),
    ("xdelta", 264, "d"),
    ("xunits", 272, "i"),
]

# Sample formats: first letter S (scalar) or C (complex), second the element type.
_ELEMENTS = {"F": ("f4", 1.0), "I": ("i2", 1.0 / 32768.0), "B": ("i1", 1.0 / 128.0)}
BLUE_FORMATS = ("CF", "CI", "CB", "SF", "SI")

# Extended-header value types.
_KEY_TYPES = {"A": None, "D": "f8", "F": "f4", "L": "i4", "I": "i2", "B": "i1", "X": "i8"}


def blue_format(code: str, order: str) -> SampleFormat:
    elem, scale = _ELEMENTS[code[1]]
    return SampleFormat(code, np.dtype(order + elem), code[0] == "C", scale)


def _unpack_header(raw: bytes, order: str) -> dict[str, Any]:
    return {name: struct.unpack_from(order + code, raw, off)[0] for name, off, code in HEADER_FIELDS}


def _pack_header(h: dict[str, Any], order: str) -> bytes:
    buf = bytearray(HEADER_BYTES)
    for name, off, code in HEADER_FIELDS:
        struct.pack_into(order + code, buf, off, h[name])
    return bytes(buf)


def _whole_bytes(path: str, field: str, v: float) -> int:
    if not math.isfinite(v) or v < 0 or v != int(v):
        raise fail(path, field, f"must be a whole, non-negative byte count, got {v!r}")
    return int(v)


def parse_main_keywords(raw: bytes) -> dict[str, str]:
    """The header's own "TAG=value" keywords (NUL separated)."""
    out = {}
    for item in raw.split(b"\0"):
        if b"=" in item:
            k, _, v = item.partition(b"=")
            out[k.decode("latin-1").strip()] = v.decode("latin-1")
    return out


def parse_ext_keywords(path: str, raw: bytes, order: str) -> dict[str, Any]:
    """Tagged keywords of an extended header: records of (lkey i32, lext i16, ltag i8, type
    char, value, tag, padding), lkey the record's whole length."""
    out: dict[str, Any] = {}
    pos = 0
    while pos + 8 <= len(raw):
        lkey, lext, ltag, typ = struct.unpack_from(order + "ihbc", raw, pos)
        typ = typ.decode("latin-1")
        vlen = lkey - lext
        if lkey < 8 or lext < 8 or ltag < 0 or vlen < 0 or pos + lkey > len(raw) or 8 + vlen + ltag > lkey:
            raise fail(path, "extended header", f"malformed keyword record at byte {pos}")
        if typ not in _KEY_TYPES:
            raise fail(path, "extended header", f"unknown keyword type {typ!r} at byte {pos}")
        value = raw[pos + 8 : pos + 8 + vlen]
        tag = raw[pos + 8 + vlen : pos + 8 + vlen + ltag].decode("latin-1")
        if _KEY_TYPES[typ] is None:
            out[tag] = value.decode("latin-1")
        else:
            dt = np.dtype(order + _KEY_TYPES[typ])
            if vlen % dt.itemsize:
                raise fail(path, "extended header", f"keyword {tag!r} has a partial value")
            arr = np.frombuffer(value, dt)
            out[tag] = arr[0].item() if arr.size == 1 else arr.tolist()
        pos += lkey
    return out


def pack_ext_keywords(keywords: dict[str, Any], order: str) -> bytes:
    out = bytearray()
    for tag, v in keywords.items():
        t = tag.encode("latin-1")
        if isinstance(v, str):
            typ, value = b"A", v.encode("latin-1")
        elif isinstance(v, bool) or isinstance(v, (int, np.integer)):
            typ, value = b"X", np.array(v, order + "i8").tobytes()
        else:
            typ, value = b"D", np.array(float(v), order + "f8").tobytes()
        body = 8 + len(value) + len(t)
        lkey = (body + 7) // 8 * 8
        out += struct.pack(order + "ihbc", lkey, lkey - len(value), len(t), typ) + value + t + bytes(lkey - body)
    return bytes(out)


class BlueReader(Reader):
    """A BLUE type-1000 recording read in blocks of complex64 samples.

    Formats CF, CI, CB, SF, SI in either byte order; integers are scaled to full scale 1.0
    and scalar formats give samples with a zero imaginary part. `sample_rate` is 1/xdelta,
    `center_freq` the extended keyword CENTER_FREQ (NaN when absent); `header` holds the
    header fields, `keywords` the header's and the extended header's keywords.
    """

    def __init__(self, path: os.PathLike | str):
        self.path = p = os.fspath(path)
        try:
            size = os.path.getsize(p)
            with open(p, "rb") as f:
                raw = f.read(HEADER_BYTES)
        except OSError as e:
            raise fail(p, "header", e.strerror or str(e)) from None
        if len(raw) < HEADER_BYTES:
            raise fail(p, "header", f"truncated: {len(raw)} of {HEADER_BYTES} bytes")
        if raw[0:4] != b"BLUE":
            raise fail(p, "version", f"not a BLUE file (starts {raw[0:4]!r})")
        head_rep = raw[4:8].decode("latin-1")
        if head_rep not in BYTE_ORDERS:
            raise fail(p, "head_rep", f"unknown byte order {head_rep!r}")
        h = _unpack_header(raw, BYTE_ORDERS[head_rep])
        data_rep = h["data_rep"].decode("latin-1")
        if data_rep not in BYTE_ORDERS:
            raise fail(p, "data_rep", f"unknown byte order {data_rep!r}")
        if h["type"] != 1000:
            raise fail(p, "type", f"only type 1000 is supported, got {h['type']}")
        code = h["format"].decode("latin-1")
        if code not in BLUE_FORMATS:
            raise fail(p, "format", f"unsupported format {code!r} (supported: {', '.join(BLUE_FORMATS)})")
        if h["detached"]:
            raise fail(p, "detached", "detached data files are not supported")
        self.fmt = blue_format(code, BYTE_ORDERS[data_rep])
        start = _whole_bytes(p, "data_start", h["data_start"])
        nbytes = _whole_bytes(p, "data_size", h["data_size"])
        if start < HEADER_BYTES:
            raise fail(p, "data_start", f"{start} overlaps the {HEADER_BYTES}-byte header")
        if start + nbytes > size:
            raise fail(p, "data_size", f"data ends at byte {start + nbytes}, past the end of the file ({size} bytes)")
        if nbytes % self.fmt.sample_bytes:
            raise fail(p, "data_size", f"{nbytes} bytes is not a whole number of {code} samples")
        if not (math.isfinite(h["xdelta"]) and h["xdelta"] > 0):
            raise fail(p, "xdelta", f"must be a positive sample spacing, got {h['xdelta']!r}")
        if not math.isfinite(h["xstart"]):
            raise fail(p, "xstart", f"must be finite, got {h['xstart']!r}")
        if not 0 <= h["keylength"] <= 92:
            raise fail(p, "keylength", f"must be 0..92, got {h['keylength']}")
        keywords: dict[str, Any] = parse_main_keywords(h["keywords"][: h["keylength"]])
        if h["ext_size"]:
            ext_off = h["ext_start"] * HEADER_BYTES
            if h["ext_start"] < 1 or h["ext_size"] < 0 or ext_off + h["ext_size"] > size:
                raise fail(p, "ext_start", f"extended header ({h['ext_start']}, {h['ext_size']}) lies outside the file")
            with open(p, "rb") as f:
                f.seek(ext_off)
                keywords.update(parse_ext_keywords(p, f.read(h["ext_size"]), BYTE_ORDERS[head_rep]))
        self.header = h
        self.keywords = keywords
        self.metadata = {"header": h, "keywords": keywords}
        self.n_samples = nbytes // self.fmt.sample_bytes
        self.sample_rate = 1.0 / h["xdelta"]
        self.xstart = h["xstart"]
        self.xdelta = h["xdelta"]
        cf = keywords.get("CENTER_FREQ", float("nan"))
        self.center_freq = float(cf) if isinstance(cf, (int, float)) else float("nan")
        self.captures = []
        self.annotations = []
        self._data_path = p
        self._data_offset = start
        self._open_data()


class BlueWriter:
    """Appends complex64 blocks to a new BLUE type-1000 file; `close()` completes the header
    and writes `keywords` (plus CENTER_FREQ when given) as an extended header.

    `format` is one of CF, CI, CB, SF, SI; `byte_order` "<" (EEEI) or ">" (IEEE).
    """

    def __init__(self, path: os.PathLike | str, sample_rate: float, center_freq: float | None = None,
                 format: str = "CF", byte_order: str = "<", keywords: dict[str, Any] | None = None,
                 xstart: float = 0.0):
        if format not in BLUE_FORMATS:
            raise ValueError(f"format must be one of {', '.join(BLUE_FORMATS)}, got {format!r}")
        if byte_order not in ("<", ">"):
            raise ValueError(f"byte_order must be '<' or '>', got {byte_order!r}")
        if not (math.isfinite(sample_rate) and sample_rate > 0):
            raise ValueError(f"sample_rate must be positive, got {sample_rate!r}")
        self.path = os.fspath(path)
        self.order = byte_order
        self.fmt = blue_format(format, byte_order)
        self.sample_rate = float(sample_rate)
        self.xstart = float(xstart)
        self.keywords = dict(keywords or {})
        if center_freq is not None:
            self.keywords["CENTER_FREQ"] = float(center_freq)
        self.n_samples = 0
        self._f = open(self.path, "wb")
        self._f.write(bytes(HEADER_BYTES))

    def __enter__(self) -> "BlueWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def write(self, block: Any) -> None:
        """Append samples (any array convertible to complex64, one-dimensional)."""
        x = check_block(block)
        self._f.write(self.fmt.encode(x))
        self.n_samples += x.size

    def close(self) -> None:
        """Write the extended header and the completed header control block."""
        if self._f is None:
            return
        f, self._f = self._f, None
        nbytes = self.n_samples * self.fmt.sample_bytes
        ext = pack_ext_keywords(self.keywords, self.order)
        ext_start = 0
        if ext:
            ext_start = -(-(HEADER_BYTES + nbytes) // HEADER_BYTES)
            f.seek(ext_start * HEADER_BYTES)
            f.write(ext)
        rep = "EEEI" if self.order == "<" else "IEEE"
        h = {"version": b"BLUE", "head_rep": rep.encode(), "data_rep": rep.encode(), "detached": 0, "protected": 0,
             "pipe": 0, "ext_start": ext_start, "ext_size": len(ext), "data_start": float(HEADER_BYTES),
             "data_size": float(nbytes), "type": 1000, "format": self.fmt.name.encode(), "flagmask": 0,
             "timecode": 0.0, "keylength": 0, "keywords": b"", "xstart": self.xstart,
             "xdelta": 1.0 / self.sample_rate, "xunits": 1}
        f.seek(0)
        f.write(_pack_header(h, self.order))
        f.close()
