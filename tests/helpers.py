"""Shared checks applied to every handle type (see test_handles.py for the table).

Each type is described by a ``Case``: how to build one object the same way twice, and a
``feed`` that drives it with a deterministic input and returns its outputs. The checks
compare outputs as raw bytes, so NaN payloads and signed zeros count too.
"""

from __future__ import annotations

import dataclasses
import threading
from typing import Any, Callable

import numpy as np
import pytest


BUSY = "^object is in use by another thread$"


@dataclasses.dataclass
class Busy:
    """How to keep an object busy: a method that converts an array argument (so a gated
    array-like can hold it inside the call) and, for the long-call check, releases the
    interpreter lock while it runs."""
    run: Callable[[Any, Any], Any]       # run(obj, x) -> output
    data: Callable[[], Any]              # a deterministic input for run
    shared: bool = False                 # run only reads the object (shared mark): readers may join it
    setter: tuple[str, Any] | None = None  # an attribute assignment that must be refused
    init: tuple = ()                     # arguments of a re-__init__ that must be refused


@dataclasses.dataclass
class Case:
    id: str
    make: Callable[[], Any]           # builds a fresh object, same parameters every time
    feed: Callable[[Any, int], Any]   # feed(obj, seed) -> outputs (anything; compared as bytes)
    stateful: bool = True             # has state_bytes/get_state/set_state
    resettable: bool = True           # has reset()
    call: Callable[[Any], Any] | None = None  # a method call for the "destroyed" check
    busy: Busy | None = None          # for the concurrent-use checks

    def __repr__(self) -> str:
        return self.id


def as_bytes(v: Any) -> bytes:
    """Bytes of an output: arrays by content, tuples/lists element-wise, scalars by repr."""
    if isinstance(v, np.ndarray):
        return v.dtype.str.encode() + repr(v.shape).encode() + np.ascontiguousarray(v).tobytes()
    if isinstance(v, (tuple, list)):
        return b"(" + b",".join(as_bytes(e) for e in v) + b")"
    if isinstance(v, (float, complex)):
        return np.array(v).tobytes()
    return repr(v).encode()


def rng_cf32(n: int, seed: int = 0, scale: float = 1.0) -> np.ndarray:
    r = np.random.default_rng(seed)
    return (scale * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


def check_lifecycle(case: Case) -> None:
    with case.make() as h:
        h2 = h.__enter__()
        assert h2 is h
        case.feed(h, 1)
    # Leaving the block destroyed it: every other method raises, destroy stays harmless.
    call = case.call or (lambda o: o.feed_probe())
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(h)
    if case.stateful:
        for m in ("state_bytes", "get_state"):
            with pytest.raises(RuntimeError, match="^destroyed$"):
                getattr(h, m)()
        with pytest.raises(RuntimeError, match="^destroyed$"):
            h.set_state(b"")
    assert h.destroy() is None
    assert h.destroy() is None
    assert h.__exit__(None, None, None) is None
    with pytest.raises(TypeError):
        type("Sub", (type(h),), {})


def check_reset(case: Case) -> None:
    a = case.make()
    first = as_bytes(case.feed(a, 3))
    case.feed(a, 4)
    a.reset()
    assert as_bytes(case.feed(a, 3)) == first


def check_state_roundtrip(case: Case) -> None:
    a = case.make()
    fresh = a.get_state()
    assert len(fresh) == a.state_bytes()
    a.set_state(fresh)
    assert a.get_state() == fresh
    case.feed(a, 5)
    blob = a.get_state()
    b = case.make()
    b.set_state(blob)
    assert b.get_state() == blob
    # The restored twin continues exactly like the original.
    assert as_bytes(case.feed(a, 6)) == as_bytes(case.feed(b, 6))
    assert a.get_state() == b.get_state()


def check_state_errors(case: Case) -> None:
    a = case.make()
    case.feed(a, 7)
    blob = a.get_state()
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        a.set_state(bytearray(blob))
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        a.set_state(memoryview(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        a.set_state(blob + b"\0")
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        a.set_state(blob[:-1])
    for i in range(4):  # magic
        bad = bytearray(blob)
        bad[i] ^= 0x20
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            a.set_state(bytes(bad))
    for i in (4, 6, 8):  # version, header version, total length
        bad = bytearray(blob)
        bad[i] ^= 1
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            a.set_state(bytes(bad))
    assert a.get_state() == blob
    # Reserved bytes are ignored.
    ok = bytearray(blob)
    ok[7] = 0x5A
    ok[12:16] = b"\x01\x02\x03\x04"
    a.set_state(bytes(ok))
    assert a.get_state() == blob


def check_fuzzed_blobs(case: Case, rounds: int = 2000) -> None:
    """Random and mutated blobs never crash; a rejected one changes nothing."""
    rng = np.random.default_rng(1234)
    a = case.make()
    case.feed(a, 8)
    good = a.get_state()
    n = len(good)
    for k in range(rounds):
        before = a.get_state()
        kind = k % 4
        if kind == 0:  # random payload under a valid header
            b = bytearray(good[:16]) + bytearray(rng.integers(0, 256, n - 16, dtype=np.uint8).tobytes())
        elif kind == 1:  # a few random byte flips anywhere past the magic
            b = bytearray(good)
            for _ in range(int(rng.integers(1, 6))):
                b[int(rng.integers(16, n)) if n > 16 else int(rng.integers(0, n))] = int(rng.integers(0, 256))
        elif kind == 2:  # fully random bytes
            b = bytearray(rng.integers(0, 256, n, dtype=np.uint8).tobytes())
        else:  # extreme words (0, all ones, huge counts) spliced into the payload
            b = bytearray(good)
            if n > 16:
                pos = int(rng.integers(16, n))
                words = [b"\xff" * 8, b"\0" * 8, b"\xff\xff\xff\x7f" * 2, b"\x00\x00\xc0\x7f" * 2]
                word = words[int(rng.integers(0, len(words)))][: n - pos]
                b[pos:pos + len(word)] = word
        try:
            a.set_state(bytes(b))
        except ValueError as e:
            assert str(e) == "set_state rejected the blob"
            assert a.get_state() == before
            continue
        # Accepted: the object must still run (its values may be odd, but no crash).
        case.feed(a, 9)
    a.set_state(good)
    assert a.get_state() == good


def check_out_bounded(method: Callable[..., np.ndarray], x: Any, dtype: Any, need: int) -> None:
    """Family A: with a big enough out the result views it and has the written length."""
    dtype = np.dtype(dtype)
    ref = method(x)
    out = np.full(need + 5, 7, dtype=dtype)
    res = method(x, out=out)
    assert np.shares_memory(res, out) and res.base is out
    assert res.shape == ref.shape and res.dtype == dtype
    for bad in (np.zeros(need + 5, np.complex128 if dtype != np.complex128 else np.complex64),
                np.zeros(2 * need + 10, dtype)[::2],
                _readonly(np.zeros(need + 5, dtype)),
                list(range(need + 5))):
        with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
            method(x, out=bad)
    if need > 0:
        with pytest.raises(ValueError, match=rf"^out has {need - 1} elements, need >= {need}$"):
            method(x, out=np.zeros(need - 1, dtype))


def check_out_each(method: Callable[..., np.ndarray], x: Any, n: int, dtype: Any) -> None:
    """Family B: out of exactly n elements is filled and returned itself."""
    dtype = np.dtype(dtype)
    out = np.zeros(n, dtype)
    assert method(x, out=out) is out
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        method(x, out=_readonly(np.zeros(n, dtype)))
    with pytest.raises(ValueError, match=rf"^out length {n + 1} != input length {n}$"):
        method(x, out=np.zeros(n + 1, dtype))


def _readonly(a: np.ndarray) -> np.ndarray:
    a.flags.writeable = False
    return a


def split_feed(fn: Callable[[np.ndarray], np.ndarray], x: np.ndarray, sizes: list[int]) -> np.ndarray:
    """Feeds x through fn in blocks of the given sizes (cycled) and concatenates."""
    parts, i, k = [], 0, 0
    while i < len(x):
        s = sizes[k % len(sizes)]
        parts.append(fn(x[i:i + s]))
        i += s
        k += 1
    return np.concatenate(parts) if parts else fn(x[:0])


# ---------------------------------------------------------------------------------------
# Concurrent use: while one thread's call runs on an object, every call from another thread
# that would change (or free) the object raises instead of touching it, the running call
# finishes with exactly the output of an undisturbed run, and the process survives.


class Gate:
    """An array-like whose conversion blocks until released: a method converting it is held
    inside its call (its busy mark set) for as long as the test needs."""

    def __init__(self, data: Any) -> None:
        self.data = np.asarray(data)
        self.entered = threading.Event()
        self.release = threading.Event()

    def _wait(self) -> None:
        self.entered.set()
        assert self.release.wait(30), "gate never released"

    def __array__(self, dtype=None, copy=None):
        self._wait()
        return self.data if dtype is None else self.data.astype(dtype)

    def __index__(self) -> int:  # for count arguments
        self._wait()
        return int(self.data)


def refused_calls(case: Case, obj: Any, blob: bytes | None, x: Any) -> list[tuple[str, Callable[[], Any]]]:
    """The calls another thread must not get through while obj is busy."""
    b = case.busy
    calls = [("destroy", obj.destroy), ("__exit__", lambda: obj.__exit__(None, None, None)),
             ("__init__", lambda: obj.__init__(*b.init))]
    if case.resettable:
        calls.append(("reset", obj.reset))
    if blob is not None:
        calls.append(("set_state", lambda: obj.set_state(blob)))
    if b.setter:
        calls.append((f"set {b.setter[0]}", lambda: setattr(obj, b.setter[0], b.setter[1])))
    if not b.shared:
        calls.append(("the running method", lambda: b.run(obj, x)))
        if case.call:
            calls.append(("call", lambda: case.call(obj)))
        if blob is not None:
            calls.append(("get_state", obj.get_state))
    return calls


def _run_in_thread(fn: Callable[[], Any]) -> tuple[threading.Thread, dict]:
    box: dict = {}

    def body():
        try:
            box["out"] = fn()
        except BaseException as e:  # reported by the caller
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, box


def _check_refusals(case: Case, obj: Any, blob: bytes | None, x: Any) -> None:
    for label, fn in refused_calls(case, obj, blob, x):
        with pytest.raises(RuntimeError, match=BUSY):
            fn()
        assert label


def check_busy_refuses(case: Case) -> None:
    """Another thread's call is held inside the method (its array argument is converting):
    every conflicting call raises; a shared reader may run alongside; the held call then
    completes with the undisturbed output."""
    b = case.busy
    x = b.data()
    want = as_bytes(b.run(case.make(), x))
    obj = case.make()
    blob = obj.get_state() if case.stateful else None
    gate = Gate(x)
    t, box = _run_in_thread(lambda: b.run(obj, gate))
    try:
        assert gate.entered.wait(30)
        _check_refusals(case, obj, blob, x)
        if b.shared:
            assert as_bytes(b.run(obj, x)) == want  # readers share the object
            if case.call:
                case.call(obj)  # so do getters and other readers
    finally:
        gate.release.set()
        t.join()
    assert "error" not in box, box.get("error")
    assert as_bytes(box["out"]) == want
    # Nothing was changed by the refused calls: the object carries on like a fresh twin.
    assert as_bytes(b.run(obj, x)) == as_bytes(b.run(_advanced(case, x), x))
    obj.destroy()


def _advanced(case: Case, x: Any) -> Any:
    twin = case.make()
    case.busy.run(twin, x)
    return twin


def check_refuses_during_core_call(case: Case, x: Any, probe: Callable[[Any], Any]) -> None:
    """The same while the core call itself runs with the interpreter lock released (x must
    be long enough to keep it running while the refused calls are made). `probe` is a getter:
    it raises while an exclusive call runs, which shows when the call has started and that it
    was still running after the last refusal."""
    b = case.busy
    want = as_bytes(b.run(case.make(), x))
    obj = case.make()
    blob = obj.get_state() if case.stateful else None
    t, box = _run_in_thread(lambda: b.run(obj, x))
    try:
        while t.is_alive():
            try:
                probe(obj)
            except RuntimeError:
                break
        assert t.is_alive(), "the call ended before it could be disturbed; give it a longer input"
        _check_refusals(case, obj, blob, x)
        with pytest.raises(RuntimeError, match=BUSY):
            probe(obj)  # still inside the same call: every refusal above happened during it
    finally:
        t.join()
    assert "error" not in box, box.get("error")
    assert as_bytes(box["out"]) == want
    obj.destroy()
