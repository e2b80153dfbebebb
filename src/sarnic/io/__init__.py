"""Recordings as streams: SigMF and BLUE files read and written in blocks of complex64.

Readers never load a whole file: `read(n)` and `blocks(n)` convert just the samples asked
for from a read-only memory map. Every problem with a file (truncated, inconsistent, an
unknown datatype, a header pointing outside the file) raises a ValueError naming the file
and the field before any sample is returned.

>>> import numpy as np, tempfile, os
>>> from sarnic.io import open_recording, SigMFWriter
>>> d = tempfile.mkdtemp()
>>> with SigMFWriter(os.path.join(d, "rec"), sample_rate=1e6, datatype="ci16_le") as w:
...     w.write(np.full(10, 0.5 + 0.25j, np.complex64))
>>> with open_recording(os.path.join(d, "rec.sigmf-meta")) as r:
...     [b.size for b in r.blocks(4)], r.sample_rate, complex(r.read(0).sum())
([4, 4, 2], 1000000.0, 0j)
"""

from __future__ import annotations

import os

from ._blue import BLUE_FORMATS, BlueReader, BlueWriter
from ._common import Reader
from ._sigmf import SIGMF_FORMATS, SigMFReader, SigMFWriter, sigmf_paths

__all__ = ["open_recording", "create_recording", "Reader", "SigMFReader", "SigMFWriter", "BlueReader",
           "BlueWriter", "SIGMF_FORMATS", "BLUE_FORMATS", "is_sigmf"]

BLUE_EXTS = (".blue", ".tmp", ".prm", ".det", ".cdif")


def is_sigmf(path: os.PathLike | str) -> bool:
    """True when `path` names a SigMF recording (by extension, or a base name beside a meta file)."""
    p = os.fspath(path)
    if p.endswith((".sigmf-meta", ".sigmf-data")):
        return True
    if p.lower().endswith(BLUE_EXTS):
        return False
    return os.path.exists(sigmf_paths(p)[0])


def open_recording(path: os.PathLike | str) -> Reader:
    """A SigMF or BLUE reader for `path` (SigMF by its extensions, otherwise BLUE)."""
    return SigMFReader(path) if is_sigmf(path) else BlueReader(path)


def create_recording(path: os.PathLike | str, sample_rate: float, center_freq: float | None = None):
    """A writer: BLUE (format CF) when `path` ends in .blue/.tmp/.prm/.det/.cdif, else SigMF (cf32_le)."""
    if os.fspath(path).lower().endswith(BLUE_EXTS):
        return BlueWriter(path, sample_rate, center_freq)
    return SigMFWriter(path, sample_rate, center_freq)
