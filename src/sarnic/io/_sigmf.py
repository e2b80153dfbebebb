"""SigMF recordings (a `.sigmf-meta` JSON file beside a `.sigmf-data` file of raw samples)."""

from __future__ import annotations

import json
import os
from typing import Any

import numpy as np

from ._common import Reader, SampleFormat, check_block, fail

META_EXT = ".sigmf-meta"
DATA_EXT = ".sigmf-data"

# The datatypes read and written here, with the scale that maps integer full scale to 1.0.
SIGMF_FORMATS = {
    "cf32_le": SampleFormat("cf32_le", np.dtype("<f4"), True, 1.0),
    "ci16_le": SampleFormat("ci16_le", np.dtype("<i2"), True, 1.0 / 32768.0),
    "ci8": SampleFormat("ci8", np.dtype("i1"), True, 1.0 / 128.0),
    "cu8": SampleFormat("cu8", np.dtype("u1"), True, 1.0 / 128.0, 128.0),
}


def sigmf_paths(path: os.PathLike | str) -> tuple[str, str]:
    """(meta, data) file names of a recording named by its base name or either file."""
    p = os.fspath(path)
    for ext in (META_EXT, DATA_EXT):
        if p.endswith(ext):
            p = p[: -len(ext)]
    return p + META_EXT, p + DATA_EXT


def _validate(meta_path: str, meta: Any) -> None:
    from jsonschema.exceptions import ValidationError
    from sigmf import SigMFFile
    from sigmf.error import SigMFError

    try:
        SigMFFile(metadata=meta, skip_checksum=True).validate()
    except ValidationError as e:
        where = "/".join(str(k) for k in e.absolute_path) or "metadata"
        raise fail(meta_path, where, e.message) from None
    except (SigMFError, KeyError, TypeError, AttributeError) as e:
        raise fail(meta_path, "metadata", str(e) or type(e).__name__) from None


def _int_field(meta_path: str, entry: dict, key: str, where: str, default: int | None = None) -> int:
    v = entry.get(key, default)
    if isinstance(v, bool) or not isinstance(v, int) or v < 0:
        raise fail(meta_path, f"{where}/{key}", f"must be a non-negative integer, got {v!r}")
    return v


class SigMFReader(Reader):
    """A SigMF recording read in blocks of complex64 samples.

    Attributes: `sample_rate` (Hz, NaN when absent), `center_freq` (Hz, the first capture's
    `core:frequency`, NaN when absent), `captures` and `annotations` (lists of dicts as stored),
    `metadata` (the whole metadata), `datatype`, `n_samples` (also `len(reader)`).
    """

    def __init__(self, path: os.PathLike | str):
        meta_path, data_path = sigmf_paths(path)
        self.path = meta_path
        try:
            with open(meta_path, "rb") as f:
                text = f.read()
        except OSError as e:
            raise fail(meta_path, "metadata", e.strerror or str(e)) from None
        try:
            meta = json.loads(text)
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as e:
            raise fail(meta_path, "metadata", f"not JSON ({e})") from None
        if not isinstance(meta, dict) or not isinstance(meta.get("global"), dict):
            raise fail(meta_path, "global", "missing")
        _validate(meta_path, meta)
        g = meta["global"]
        dt = g.get("core:datatype")
        if dt not in SIGMF_FORMATS:
            raise fail(meta_path, "global/core:datatype", f"unsupported datatype {dt!r} (supported: {', '.join(SIGMF_FORMATS)})")
        if g.get("core:num_channels", 1) != 1:
            raise fail(meta_path, "global/core:num_channels", "only single-channel recordings are supported")
        self.fmt = SIGMF_FORMATS[dt]
        self.datatype = dt
        self.metadata = meta
        self.sample_rate = float(g.get("core:sample_rate", float("nan")))
        self.captures = list(meta.get("captures", []))
        self.annotations = list(meta.get("annotations", []))
        for i, c in enumerate(self.captures):
            if c.get("core:header_bytes", 0):
                raise fail(meta_path, f"captures/{i}/core:header_bytes", "headers inside the data file are not supported")
        try:
            size = os.path.getsize(data_path)
        except OSError as e:
            raise fail(data_path, "data", e.strerror or str(e)) from None
        trailing = _int_field(meta_path, g, "core:trailing_bytes", "global", 0)
        if trailing > size or (size - trailing) % self.fmt.sample_bytes:
            raise fail(data_path, "data", f"size {size} is not a whole number of {dt} samples")
        self.n_samples = (size - trailing) // self.fmt.sample_bytes
        for i, c in enumerate(self.captures):
            if _int_field(meta_path, c, "core:sample_start", f"captures/{i}") > self.n_samples:
                raise fail(meta_path, f"captures/{i}/core:sample_start", f"past the end of the data ({self.n_samples} samples)")
        for i, a in enumerate(self.annotations):
            s = _int_field(meta_path, a, "core:sample_start", f"annotations/{i}")
            n = _int_field(meta_path, a, "core:sample_count", f"annotations/{i}", 0)
            if s + n > self.n_samples:
                raise fail(meta_path, f"annotations/{i}/core:sample_start", f"past the end of the data ({self.n_samples} samples)")
        self.center_freq = float(self.captures[0].get("core:frequency", float("nan"))) if self.captures else float("nan")
        self._data_path = data_path
        self._data_offset = 0
        self._open_data()


class SigMFWriter:
    """Appends complex64 blocks to a new SigMF recording; `close()` writes the metadata.

    `datatype` is one of "cf32_le", "ci16_le", "ci8", "cu8" (integers full scale = 1.0,
    rounded and clipped). `global_info` adds fields to the global object.
    """

    def __init__(self, path: os.PathLike | str, sample_rate: float, center_freq: float | None = None,
                 datatype: str = "cf32_le", global_info: dict[str, Any] | None = None):
        if datatype not in SIGMF_FORMATS:
            raise ValueError(f"datatype must be one of {', '.join(SIGMF_FORMATS)}, got {datatype!r}")
        self.meta_path, self.data_path = sigmf_paths(path)
        self.fmt = SIGMF_FORMATS[datatype]
        self.sample_rate = float(sample_rate)
        self.center_freq = center_freq
        self.global_info = dict(global_info or {})
        self.annotations: list[dict[str, Any]] = []
        self.n_samples = 0
        self._f = open(self.data_path, "wb")

    def __enter__(self) -> "SigMFWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def write(self, block: Any) -> None:
        """Append samples (any array convertible to complex64, one-dimensional)."""
        x = check_block(block)
        self._f.write(self.fmt.encode(x))
        self.n_samples += x.size

    def add_annotation(self, start: int, length: int = 0, label: str | None = None, **fields: Any) -> None:
        """Annotate `length` samples from sample `start`; extra fields are stored as given
        (use namespaced keys such as "sarnic:doppler_hz")."""
        a: dict[str, Any] = {"core:sample_start": int(start), "core:sample_count": int(length)}
        if label is not None:
            a["core:label"] = label
        a.update(fields)
        self.annotations.append(a)

    def close(self) -> None:
        """Finish the data file and write the metadata file."""
        if self._f is None:
            return
        self._f.close()
        self._f = None
        import sigmf
        from sigmf import SigMFFile

        g = {"core:datatype": self.fmt.name, "core:sample_rate": self.sample_rate,
             "core:version": sigmf.__specification__}
        g.update(self.global_info)
        # Namespaced fields other than core's must be declared as extensions.
        used = {k.split(":", 1)[0] for a in self.annotations for k in a if ":" in k}
        declared = {e.get("name") for e in g.get("core:extensions", [])}
        extra = sorted(used - declared - {"core"})
        if extra:
            g["core:extensions"] = list(g.get("core:extensions", [])) + [
                {"name": n, "version": "1.0.0", "optional": True} for n in extra]
        m = SigMFFile(global_info=g, skip_checksum=True)
        cap = {} if self.center_freq is None else {"core:frequency": float(self.center_freq)}
        m.add_capture(0, metadata=cap)
        for a in sorted(self.annotations, key=lambda a: a["core:sample_start"]):
            extra = {k: v for k, v in a.items() if k not in ("core:sample_start", "core:sample_count")}
            m.add_annotation(a["core:sample_start"], a["core:sample_count"], metadata=extra)
        m.tofile(self.meta_path, overwrite=True)
