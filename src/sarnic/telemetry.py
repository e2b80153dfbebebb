"""Telemetry contexts: where tracking loops, receivers and acquisition engines publish probes.

A :class:`Telemetry` owns one context: a table of up to 64 named probes and a ring of
16-byte records (stamp, value, probe index). Native objects attach to it with
``obj.set_telemetry(tlm, "prefix", decim)`` and append records while they run, without
locks and without the interpreter lock; :meth:`Telemetry.read` drains what they wrote.

One producer thread and one consumer per context: every object attached to a context must
be stepped from one thread at a time, and ``set_telemetry`` must not run while an attached
object is being stepped. An attached object keeps its ``Telemetry`` alive until it detaches
(``set_telemetry(None, ...)``) or is destroyed; one attached through the bare ``_capsule``
keeps the context memory alive the same way.

Examples
--------
>>> import numpy as np
>>> from sarnic.telemetry import Telemetry
>>> from sarnic.track import Costas
>>> tlm = Telemetry(1024)
>>> c = Costas(tsamps=8)
>>> c.set_telemetry(tlm, "car", decim=2)
>>> tlm.probe_names
['car.lock', 'car.e', 'car.freq', 'car.locked']
>>> _ = c.steps(np.ones(64, np.complex64))   # 8 symbols
>>> rec = tlm.read()
>>> len(rec), int((rec["probe"] == tlm.probe_id("car.freq")).sum())
(16, 4)
"""

from __future__ import annotations

import ctypes

import numpy as np

from sarnic import filter as _native  # the ring's ordered index accesses

__all__ = ["Telemetry", "RECORD_DTYPE", "CAPSULE_NAME", "MAX_PROBES"]

CAPSULE_NAME = "sarnic.telemetry.sn_tlm"
MAX_PROBES = 64

# The capsule keeps a pointer to its name; this bytes object lives as long as the module.
_CAPSULE_NAME_B = CAPSULE_NAME.encode()

# The byte layout shared with the native side (core/common/telemetry.hpp, which checks the
# same numbers at compile time). Every offset this module uses is here.
#
# Context: ring pointer, stamp word, probe count, then the probe table.
_CTX_RING, _CTX_STAMP, _CTX_COUNT, _CTX_PROBES = 0, 8, 16, 24
_PROBE_SIZE = 48
_CTX_SIZE = _CTX_PROBES + MAX_PROBES * _PROBE_SIZE
_PROBE_DTYPE = np.dtype({"names": ["name", "decim", "phase", "emitted"],
                         "formats": ["S32", "<u4", "<u4", "<u8"],
                         "offsets": [0, 32, 36, 40], "itemsize": _PROBE_SIZE})
# Ring header: records pointer, mask, capacity, then the write index, read index and drop
# count, each on its own 64-byte line.
_RING_RECORDS, _RING_MASK, _RING_CAPACITY = 0, 8, 16
_RING_WRITE, _RING_READ, _RING_DROPPED = 64, 128, 192
_RING_SIZE = 256
_RECORD_SIZE = 16

#: One record as the native side writes it (16 bytes; bytes 14-15 are reserved, zero).
RECORD_DTYPE = np.dtype({"names": ["stamp", "value", "probe"],
                         "formats": ["<u8", "<f4", "<u2"],
                         "offsets": [0, 8, 12], "itemsize": _RECORD_SIZE})

# Private prototypes: ctypes.pythonapi hands out one shared function object per name, whose
# argtypes any other code may change.
_capsule_new = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)(
    ("PyCapsule_New", ctypes.pythonapi))


# The capsule owns the context memory: the memory is released by the capsule's destructor,
# so whoever holds the capsule (the Telemetry, or a loop attached through the bare capsule)
# keeps it valid, and it goes exactly when the last holder lets go.
_owned: dict[int, np.ndarray] = {}
_capsule_get = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


@ctypes.CFUNCTYPE(None, ctypes.c_void_p)
def _release_capsule_memory(capsule: int) -> None:
    # Runs inside the capsule's deallocation: only a pointer read, no new references to it.
    try:
        _owned.pop(_capsule_get(capsule, _CAPSULE_NAME_B), None)
    except Exception:  # interpreter shutdown: module globals may already be gone
        pass


def _aligned(nbytes: int, align: int = 64) -> np.ndarray:
    raw = np.zeros(nbytes + align, np.uint8)
    off = (-raw.ctypes.data) % align
    return raw[off:off + nbytes]


class Telemetry:
    """Telemetry(capacity=4096)

    A telemetry context with a record ring of ``capacity`` records (a power of two, at least
    1). When the ring is full, new records are dropped and counted in :attr:`dropped`.
    """

    def __init__(self, capacity: int = 4096) -> None:
        capacity = int(capacity)
        if capacity < 1 or capacity & (capacity - 1):
            raise ValueError(f"capacity must be a power of two >= 1, got {capacity}")
        self._capacity = capacity
        # One 64-byte-aligned block: context, ring header (on its own lines), records.
        ring_off = (_CTX_SIZE + 63) // 64 * 64
        rec_off = ring_off + _RING_SIZE
        self._mem = _aligned(rec_off + _RECORD_SIZE * capacity)
        base = self._mem.ctypes.data
        self._ctx = self._mem[:_CTX_SIZE]
        self._hdr = self._ctx[:_CTX_PROBES].view(np.uint64)  # word k at byte 8k
        self._count = self._ctx[_CTX_COUNT:_CTX_COUNT + 4].view(np.uint32)
        self._probes = self._ctx[_CTX_PROBES:].view(_PROBE_DTYPE)
        self._ring = self._mem[ring_off:ring_off + _RING_SIZE].view(np.uint64)  # word k at byte 8k
        self._records = self._mem[rec_off:rec_off + _RECORD_SIZE * capacity].view(RECORD_DTYPE)
        assert len(self._records) == capacity
        self._hdr[_CTX_RING // 8] = base + ring_off
        self._ring[_RING_RECORDS // 8] = base + rec_off
        self._ring[_RING_MASK // 8] = capacity - 1
        self._ring[_RING_CAPACITY // 8] = capacity
        _owned[base] = self._mem
        self._capsule = _capsule_new(base, _CAPSULE_NAME_B, ctypes.cast(_release_capsule_memory, ctypes.c_void_p))

    # -- probes -------------------------------------------------------------------------
    @property
    def capacity(self) -> int:
        """Ring capacity in records."""
        return self._capacity

    @property
    def probe_count(self) -> int:
        """Number of registered probes (0..64)."""
        return min(int(self._count[0]), MAX_PROBES)

    @property
    def probe_names(self) -> list[str]:
        """Registered probe names, in index order."""
        return [bytes(n).decode("utf-8", "replace") for n in self._probes["name"][:self.probe_count]]

    def probe_id(self, name: str) -> int:
        """Index of a registered probe; KeyError when no probe has that name."""
        try:
            return self.probe_names.index(name)
        except ValueError:
            raise KeyError(name) from None

    def emitted(self, name: str) -> int:
        """Records queued so far by the named probe (dropped ones not included)."""
        return int(self._probes["emitted"][self.probe_id(name)])

    # -- ring ---------------------------------------------------------------------------
    @property
    def stamp(self) -> int:
        """64-bit word copied into every record published from now on."""
        return int(self._hdr[_CTX_STAMP // 8])

    @stamp.setter
    def stamp(self, value: int) -> None:
        self._hdr[_CTX_STAMP // 8] = np.uint64(int(value) & 0xFFFFFFFFFFFFFFFF)

    @property
    def dropped(self) -> int:
        """Records lost because the ring was full."""
        return int(self._ring[_RING_DROPPED // 8])

    @property
    def pending(self) -> int:
        """Records written and not yet read."""
        return _native._tlm_write_index(self._capsule) - int(self._ring[_RING_READ // 8])

    def read(self, max_records: int | None = None) -> np.ndarray:
        """Drain up to ``max_records`` (default all) queued records, oldest first.

        Returns a structured array with fields ``stamp`` (uint64), ``value`` (float32) and
        ``probe`` (uint16, the probe index).
        """
        # Acquire: the records the write index counts are complete before they are copied.
        w = _native._tlm_write_index(self._capsule)
        r = int(self._ring[_RING_READ // 8])
        n = min(w - r, self._capacity)  # never more than the ring holds
        if max_records is not None:
            n = max(0, min(n, int(max_records)))
        cap = self._capacity
        start = r & (cap - 1)
        first = min(n, cap - start)
        out = np.empty(n, RECORD_DTYPE)
        out[:first] = self._records[start:start + first]
        out[first:] = self._records[:n - first]
        # Only now that the records are copied may the producer reuse their slots (a release
        # store: the copies are complete before the producer can see the new index).
        _native._tlm_set_read_index(self._capsule, r + n)
        return out

    def __repr__(self) -> str:
        return (f"Telemetry(capacity={self._capacity}, probes={self.probe_count}, "
                f"pending={self.pending}, dropped={self.dropped})")
