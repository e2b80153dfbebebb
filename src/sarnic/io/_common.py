"""What SigMF and BLUE recordings share: sample formats, block reading, the reader base."""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Iterator

import numpy as np


@dataclasses.dataclass(frozen=True)
class SampleFormat:
    """One on-disk sample format: element type, complex or real, and the scale to full-scale 1.0."""

    name: str          # the format's own name ("ci16_le", "CI", ...)
    base: np.dtype     # element type with its byte order
    complex: bool      # two elements (I, Q) per sample
    scale: float       # stored value * scale = sample value
    offset: float = 0.0  # subtracted before scaling (unsigned formats)

    @property
    def sample_bytes(self) -> int:
        return self.base.itemsize * (2 if self.complex else 1)

    def decode(self, raw: np.ndarray) -> np.ndarray:
        """complex64 samples from a flat array of stored elements."""
        if self.base == np.dtype("<f4") and self.complex:
            return raw.view(np.complex64).copy()
        v = raw.astype(np.float32)
        if self.offset:
            v -= np.float32(self.offset)
        if self.scale != 1.0:
            v *= np.float32(self.scale)
        if self.complex:
            return v.view(np.complex64)
        out = np.zeros(v.size, np.complex64)
        out.real = v
        return out

    def encode(self, x: np.ndarray) -> bytes:
        """Stored bytes of complex64 samples (real formats keep the real part; integers round and clip)."""
        x = np.ascontiguousarray(x, np.complex64)
        v = x.view(np.float32) if self.complex else x.real.astype(np.float32)
        if self.base.kind == "f":
            return v.astype(self.base).tobytes()
        info = np.iinfo(self.base)
        w = np.rint(v.astype(np.float64) / self.scale + self.offset)
        return np.clip(w, info.min, info.max).astype(self.base).tobytes()


def fail(path: os.PathLike | str, field: str, why: str) -> ValueError:
    return ValueError(f"{os.fspath(path)}: {field}: {why}")


class Reader:
    """A recording opened for reading: samples come out in blocks, memory stays constant.

    Subclasses set `path`, `fmt`, `n_samples`, `sample_rate`, `center_freq`, `annotations`,
    `captures`, `metadata` and the byte range of the samples (`_data_path`, `_data_offset`).
    """

    path: str
    fmt: SampleFormat
    n_samples: int
    sample_rate: float
    center_freq: float
    annotations: list[dict[str, Any]]
    captures: list[dict[str, Any]]
    metadata: dict[str, Any]
    _data_path: str
    _data_offset: int

    def _open_data(self) -> None:
        self._pos = 0
        if self.n_samples == 0:
            self._raw = np.zeros(0, self.fmt.base)
            return
        count = self.n_samples * (2 if self.fmt.complex else 1)
        # A read-only map of exactly the declared samples: the reader can never see past them.
        self._raw = np.memmap(self._data_path, dtype=self.fmt.base, mode="r", offset=self._data_offset, shape=(count,))

    def __len__(self) -> int:
        return self.n_samples

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Release the file mapping; further reads raise."""
        self._raw = None

    def tell(self) -> int:
        """Index of the next sample `read` returns."""
        return self._pos

    def seek(self, sample: int) -> None:
        """Continue reading at sample index `sample` (0 <= sample <= len)."""
        if not 0 <= sample <= self.n_samples:
            raise ValueError(f"seek position {sample} outside 0..{self.n_samples}")
        self._pos = int(sample)

    def read(self, n: int | None = None) -> np.ndarray:
        """The next `n` samples as complex64 (fewer at the end; all that remain when n is None)."""
        if self._raw is None:
            raise ValueError(f"{self.path}: recording is closed")
        stop = self.n_samples if n is None else min(self.n_samples, self._pos + max(0, int(n)))
        k = 2 if self.fmt.complex else 1
        out = self.fmt.decode(np.asarray(self._raw[self._pos * k : stop * k]))
        self._pos = stop
        return out

    def blocks(self, block_size: int) -> Iterator[np.ndarray]:
        """Yield the rest of the recording in blocks of `block_size` samples (the last may be shorter)."""
        if block_size < 1:
            raise ValueError("block_size must be >= 1")
        while self._pos < self.n_samples:
            yield self.read(block_size)


def check_block(x: Any) -> np.ndarray:
    a = np.asarray(x)
    if a.ndim != 1:
        raise ValueError("a block of samples must be one-dimensional")
    return a.astype(np.complex64, copy=False)
