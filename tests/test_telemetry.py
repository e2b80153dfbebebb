import ctypes

import numpy as np
import pytest

from sarnic.telemetry import RECORD_DTYPE, Telemetry
from sarnic.track import Costas

LEAVES = ["lock", "e", "freq", "locked"]
FAIL = "^set_telemetry failed \\(rc=-4\\)$"


def symbols(c, n, tsamps=8):
    return c.steps(np.ones(n * tsamps, np.complex64))


def write_index(t):
    return int(t._ring[8])


@pytest.mark.parametrize("capacity", [0, 3, 6, 1000, -4])
def test_capacity_must_be_power_of_two(capacity):
    with pytest.raises(ValueError):
        Telemetry(capacity)


def test_context_layout_in_memory():
    t = Telemetry(16)
    base = ctypes.pythonapi.PyCapsule_GetPointer
    base.restype, base.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    ctx = base(t._capsule, b"sarnic.telemetry.sn_tlm")
    ring = ctypes.c_uint64.from_address(ctx).value
    assert ring % 64 == 0
    recs, mask, cap = (ctypes.c_uint64.from_address(ring + 8 * i).value for i in range(3))
    assert (mask, cap) == (15, 16) and recs % 16 == 0
    t.stamp = 0x0123456789ABCDEF
    assert ctypes.c_uint64.from_address(ctx + 8).value == 0x0123456789ABCDEF == t.stamp
    assert RECORD_DTYPE.itemsize == 16 and RECORD_DTYPE.names == ("stamp", "value", "probe")


def test_records_follow_the_loop_and_read_drains():
    t = Telemetry(1024)
    c = Costas(tsamps=8)
    c.set_telemetry(t, "car")
    assert t.probe_names == [f"car.{x}" for x in LEAVES] and t.probe_count == 4
    t.stamp = 77
    symbols(c, 5)
    rec = t.read()
    assert len(rec) == 20 and rec.dtype == RECORD_DTYPE
    assert list(rec["probe"]) == [0, 1, 2, 3] * 5  # published in leaf order each symbol
    assert set(rec["stamp"]) == {77}
    last = rec[-4:]["value"]
    assert last[0] == np.float32(c.lock_metric) and last[1] == np.float32(c.last_error)
    assert last[2] == np.float32(c.norm_freq) and last[3] == float(c.locked)
    assert len(t.read()) == 0  # drained: the read index moved past them
    assert t.emitted("car.freq") == 5 and t.dropped == 0


def test_decimation_counts():
    t = Telemetry(4096)
    c = Costas(tsamps=1)
    c.set_telemetry(t, "car", decim=8)
    c.steps(np.ones(4096, np.complex64))
    rec = t.read()
    assert len(rec) == 4 * 512
    for k, name in enumerate(t.probe_names):
        assert (rec["probe"] == k).sum() == 512 == t.emitted(name)
    # The first update records: the first .freq value is the one after symbol 1.
    ref = Costas(tsamps=1)
    ref.steps(np.ones(1, np.complex64))
    assert rec[rec["probe"] == t.probe_id("car.freq")]["value"][0] == np.float32(ref.norm_freq)


def test_reattach_same_prefix_reuses_probes_and_restarts_decimation():
    t = Telemetry(256)
    a, b = Costas(tsamps=4), Costas(tsamps=4)
    a.set_telemetry(t, "car", 3)
    symbols(a, 2, 4)  # first update records, second is decimated away
    a.set_telemetry(t, "car", 3)
    b.set_telemetry(t._capsule, "car", 3)  # a bare capsule works too; same names, same probes
    assert t.probe_count == 4
    symbols(a, 1, 4)  # re-registration made the next update record
    assert t.emitted("car.e") == 2


def test_failed_attach_keeps_previous_attachment():
    t, u = Telemetry(64), Telemetry(64)
    c = Costas(tsamps=4)
    with pytest.raises(ValueError, match=FAIL):
        c.set_telemetry(t, "car", decim=0)
    symbols(c, 3, 4)
    assert write_index(t) == 0  # stayed detached
    c.set_telemetry(t, "car")
    with pytest.raises(ValueError, match=FAIL):
        c.set_telemetry(u, "x", decim=0)
    symbols(c, 1, 4)
    assert write_index(t) == 4 and write_index(u) == 0  # still on t


def test_sixty_fifth_probe_fails_the_attach():
    t = Telemetry(64)
    objs = [Costas(tsamps=4) for _ in range(17)]
    for i, o in enumerate(objs[:16]):
        o.set_telemetry(t, f"c{i}")
    assert t.probe_count == 64
    with pytest.raises(ValueError, match=FAIL):
        objs[16].set_telemetry(t, "c16")
    assert t.probe_count == 64
    symbols(objs[16], 2, 4)
    assert write_index(t) == 0


def test_detach_stops_publication():
    t = Telemetry(64)
    c = Costas(tsamps=4)
    c.set_telemetry(t, "car")
    symbols(c, 1, 4)
    c.set_telemetry(None, "x")
    c.reset()
    symbols(c, 5, 4)
    assert write_index(t) == 4


def test_attachment_survives_reset_and_set_state():
    t = Telemetry(64)
    c = Costas(tsamps=4)
    c.set_telemetry(t, "car")
    blob = Costas(tsamps=4).get_state()
    c.reset()
    c.set_state(blob)
    symbols(c, 1, 4)
    assert write_index(t) == 4


def test_full_ring_drops_and_counts():
    t = Telemetry(4)
    c = Costas(tsamps=4)
    c.set_telemetry(t, "car")
    symbols(c, 1, 4)
    assert t.dropped == 0
    symbols(c, 1, 4)  # a fifth record finds the ring full
    assert t.dropped == 4 and t.emitted("car.lock") == 1
    assert len(t.read()) == 4
    symbols(c, 1, 4)
    assert len(t.read()) == 4 and t.dropped == 4


def test_read_in_pieces_across_the_wrap():
    t = Telemetry(8)
    c = Costas(tsamps=1)
    c.set_telemetry(t, "car")
    got = []
    for _ in range(5):
        c.steps(np.ones(1, np.complex64))
        got.append(t.read(3))
        got.append(t.read())
    rec = np.concatenate(got)
    assert len(rec) == 20 and t.dropped == 0
    assert list(rec["probe"]) == [0, 1, 2, 3] * 5
    assert len(t.read(0)) == 0


def test_probe_lookup_and_long_names():
    t = Telemetry(16)
    c = Costas()
    c.set_telemetry(t, "p" * 40)
    assert t.probe_names == ["p" * 31]  # every leaf cut to the same 31 characters
    assert t.probe_id("p" * 31) == 0
    with pytest.raises(KeyError):
        t.probe_id("car.e")


class NotACapsule:
    _capsule = 5


class WrongName:
    def __init__(self):
        new = ctypes.pythonapi.PyCapsule_New
        new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        self._name = b"other.name"
        self._capsule = new(id(self), self._name, None)


@pytest.mark.parametrize("tlm, exc", [(NotACapsule(), ValueError), (WrongName(), ValueError),
                                      (object(), AttributeError), (3, AttributeError)])
def test_bad_telemetry_objects(tlm, exc):
    c = Costas()
    with pytest.raises(exc):
        c.set_telemetry(tlm, "car")


def test_argument_parsing():
    c = Costas()
    t = Telemetry(16)
    with pytest.raises(TypeError):
        c.set_telemetry(t)  # prefix is required
    with pytest.raises(TypeError):
        c.set_telemetry(t, None)
    c.set_telemetry(tlm=t, prefix="k", decim=2)
    assert t.probe_names[0] == "k.lock"
    c.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        c.set_telemetry(t, "k")


@pytest.mark.parametrize("release", ["detach", "destroy", "collect"])
def test_attached_loop_keeps_its_telemetry_alive(release):
    import gc
    import weakref

    c = Costas(tsamps=8)
    tlm = Telemetry(64)
    c.set_telemetry(tlm, "car")
    ref = weakref.ref(tlm)
    del tlm
    gc.collect()
    assert ref() is not None  # still attached: the context memory must stay valid
    c.steps(np.ones(256, np.complex64))
    assert ref().pending > 0
    if release == "detach":
        c.set_telemetry(None, "car")
    elif release == "destroy":
        c.destroy()
    else:
        del c
    gc.collect()
    assert ref() is None


def test_loop_attached_through_bare_capsule_keeps_context_memory():
    import gc
    import weakref

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    c = Costas(tsamps=1)
    tlm = Telemetry(64)
    memory = weakref.ref(tlm._mem.base)
    cap = tlm._capsule
    c.set_telemetry(cap, "car")
    ring = ctypes.c_uint64.from_address(get(cap, b"sarnic.telemetry.sn_tlm")).value
    del tlm, cap
    gc.collect()
    Telemetry(4)  # making another one must not free memory a loop still writes into
    assert memory() is not None
    c.steps(np.ones(5, np.complex64))
    assert ctypes.c_uint64.from_address(ring + 64).value == 20  # write index, in live memory
    c.set_telemetry(None, "car")
    Telemetry(4)
    assert memory() is None  # released once nothing holds the capsule


def test_dropping_the_telemetry_while_an_attached_loop_steps():
    import gc
    import threading
    import weakref

    x = np.ones(8_000_000, np.complex64)
    want = Costas(tsamps=8).steps(x)
    c = Costas(tsamps=8)
    tlm = Telemetry(1 << 12)
    c.set_telemetry(tlm, "car")
    ref = weakref.ref(tlm)
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("out", c.steps(x)))
    t.start()
    while t.is_alive():  # until the loop is inside its core call (getters refuse then)
        try:
            c.bn
        except RuntimeError:
            break
    del tlm  # the last user reference: reference counting would free it here
    alive_during = t.is_alive()
    gc.collect()
    t.join()
    assert alive_during, "the loop finished before the last reference went; give it more samples"
    assert np.array_equal(box["out"], want)
    tlm = ref()
    assert tlm is not None  # the attached loop kept it, and the memory it wrote into
    rec = tlm.read()
    assert len(rec) == 1 << 12 and tlm.dropped == 4 * len(x) // 8 - len(rec)
    assert set(np.unique(rec["probe"])) <= {0, 1, 2, 3}
    del tlm, rec
    c.destroy()
    gc.collect()
    assert ref() is None


def test_ring_index_primitives():
    from sarnic import filter as native

    t = Telemetry(16)
    c = Costas(tsamps=8)
    c.set_telemetry(t, "car")
    symbols(c, 3)
    assert native._tlm_write_index(t._capsule) == write_index(t) == 12
    native._tlm_set_read_index(t._capsule, 10)
    assert t.pending == 2 and len(t.read()) == 2
    with pytest.raises(ValueError):
        native._tlm_write_index(t)  # the capsule, not the Telemetry
