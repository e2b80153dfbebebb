"""Frame description and layout: the four-field Frame, the extendable FrameDesc, named,
hex, value and derived fields, layout refusals, and bits()."""

import binascii

import numpy as np
import pytest

from helpers import check_out_bounded
from sarnic import STAGE_CONV, STAGE_CRC16, STAGE_INTERLEAVE, STAGE_RANDOMISE, STAGE_USER, sig

E = np.zeros(0, np.uint8)
BARKER13 = np.array([1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], np.uint8)
PAYLOAD16 = np.array([1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1], np.uint8)

BUILD_ERR = ("cannot build: the description is empty, unbuildable, names a stage no kernel here covers, "
             "or was already built (rc=-1)")
GEOMETRY_ERR = ("frame geometry is empty or a field is unbuildable (a literal with no array, or a generated "
                "field with no register width)")


def crc_ref(bits):
    """CRC-16 (0x1021, init 0xFFFF) of whole bytes of unpacked bits, by the standard library."""
    return binascii.crc_hqx(np.packbits(np.asarray(bits, np.uint8)).tobytes(), 0xFFFF)


def to_int(bits):
    return int("".join(str(int(b)) for b in bits), 2)


def galois_chips(poly, seed, n):
    """Right-shift Galois register written out directly."""
    reg, out = seed, []
    for _ in range(n):
        b = reg & 1
        out.append(b)
        reg >>= 1
        if b:
            reg ^= poly
    return np.array(out, np.uint8)


def test_four_field_frame_with_crc():
    f = sig.Frame(E, BARKER13, PAYLOAD16, crc="crc16")
    assert f.nbits == 45
    assert tuple(f.layout()) == (0, 0, 0, 13, 13, 16, 29, 16, 45)
    lay = f.layout()
    assert (lay.sync_off, lay.payload_off, lay.crc_off, lay.crc_bits, lay.total_bits) == (0, 13, 29, 16, 45)
    assert isinstance(lay, sig.FrameLayout)
    assert (f.n_fields(), f.n_stages()) == (4, 1)
    assert (f.field_off(0), f.field_bits(0)) == (0, 0)
    assert (f.stage_first(i=0), f.stage_bits(i=0)) == (13, 32)
    assert (f.field_off(99), f.stage_bits(8)) == (0, 0)
    b = f.bits()
    assert b.dtype == np.uint8 and b.shape == (45,)
    assert np.array_equal(b[:13], BARKER13) and np.array_equal(b[13:29], PAYLOAD16)
    assert to_int(b[29:]) == crc_ref(PAYLOAD16)


def test_four_field_frame_without_crc():
    f = sig.Frame(E, BARKER13, PAYLOAD16)
    assert f.nbits == 29 and f.layout().crc_bits == 0 and f.stage_bits(0) == 0
    assert np.array_equal(f.bits(), np.concatenate([BARKER13, PAYLOAD16]))
    # A CRC over an empty payload is dropped, not a failure.
    g = sig.Frame(E, BARKER13, E, crc="crc16")
    assert g.nbits == 13 and g.layout().crc_bits == 0


@pytest.mark.parametrize("reps, copies", [(0, 0), (1, 1), (3, 3)])
def test_preamble_repetitions(reps, copies):
    pre = np.array([1, 1, 0], np.uint8)
    f = sig.Frame(pre, BARKER13, E, preamble_reps=reps)
    assert f.nbits == 3 * copies + 13
    assert np.array_equal(f.bits(), np.concatenate([np.tile(pre, copies), BARKER13]))
    assert (f.layout().preamble_bits, f.layout().sync_off) == (3 * copies, 3 * copies)


def test_generated_fields():
    f = sig.Frame(E, BARKER13, E, payload_kind="pn", payload_nbits=1024, payload_reg_bits=10, crc="crc16")
    assert f.nbits == 1053
    b = f.bits()
    assert np.array_equal(b[13:1037], galois_chips(sig.mls_poly(10), 1, 1024))
    assert to_int(b[1037:]) == crc_ref(b[13:1037])
    g = sig.Frame(E, E, E, preamble_kind="dotted", preamble_nbits=7, preamble_reps=2,
                  sync_kind="gold", sync_nbits=20, sync_reg_bits=10, sync_taps_a=934, sync_seed_a=350,
                  sync_taps_b=567, sync_seed_b=73,
                  payload_kind="pn", payload_nbits=30, payload_reg_bits=7, payload_poly=0x60, payload_seed=5,
                  payload_lfsr="fibonacci")
    b = g.bits()
    assert np.array_equal(b[:14], [1, 0, 1, 0, 1, 0, 1] * 2)
    assert np.array_equal(b[14:34], sig.Gold(taps_a=934, seed_a=350, taps_b=567, seed_b=73, length=10).generate(20))
    assert np.array_equal(b[34:], sig.PN(poly=0x60, seed=5, length=7, lfsr="fibonacci").generate(30))
    # Every frame restarts the generators: bits(n) is n identical copies.
    assert np.array_equal(g.bits(3), np.tile(b, 3))


def test_empty_or_unbuildable_geometry():
    with pytest.raises(ValueError) as ei:
        sig.Frame(E, E, E)
    assert str(ei.value) == GEOMETRY_ERR
    with pytest.raises(ValueError, match="^frame geometry is empty"):
        sig.Frame(E, BARKER13, E, payload_kind="pn", payload_nbits=10)  # no register width
    d = sig.FrameDesc(E, E, E)
    assert (d.n_fields(), d.n_stages(), d.nbits) == (0, 0, 0)
    with pytest.raises(ValueError) as ei:
        d.build()
    assert str(ei.value) == BUILD_ERR
    # A FrameDesc of a non-empty configuration carries the four fields, unbuilt.
    d = sig.FrameDesc(E, BARKER13, PAYLOAD16, crc="crc16")
    assert (d.n_fields(), d.n_stages(), d.nbits, d.field_bits(1)) == (4, 1, 0, 0)
    assert d.bits(3).size == 0
    d.build()
    assert np.array_equal(d.bits(), sig.Frame(E, BARKER13, PAYLOAD16, crc="crc16").bits())
    assert tuple(d.layout()) == (0,) * 9
    # A configuration too long to lay out is not an empty one: it keeps its four fields and
    # build() refuses it.
    d = sig.FrameDesc(E, BARKER13, E, payload_kind="pn", payload_nbits=1 << 40, payload_reg_bits=10)
    assert (d.n_fields(), d.n_stages()) == (4, 1)
    with pytest.raises(ValueError) as ei:
        d.build()
    assert str(ei.value) == BUILD_ERR


@pytest.mark.parametrize("kw, msg", [
    (dict(preamble_kind="x", preamble_lfsr="y", sync_kind="z"),
     "preamble_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got 'x'"),
    (dict(preamble_lfsr="y", sync_kind="z"), "preamble_lfsr must be one of \"galois\", \"fibonacci\", got 'y'"),
    (dict(sync_kind="z", crc="q"), "sync_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got 'z'"),
    (dict(sync_lfsr="z"), "sync_lfsr must be one of \"galois\", \"fibonacci\", got 'z'"),
    (dict(payload_kind="z"), "payload_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got 'z'"),
    (dict(payload_lfsr="z"), "payload_lfsr must be one of \"galois\", \"fibonacci\", got 'z'"),
    (dict(crc="crc32"), "crc must be one of \"none\", \"crc16\", got 'crc32'"),
])
@pytest.mark.parametrize("cls", [sig.Frame, sig.FrameDesc])
def test_constructor_option_errors(cls, kw, msg):
    with pytest.raises(ValueError) as ei:
        cls(E, BARKER13, E, **kw)
    assert str(ei.value) == msg
    # Strings are checked before the arrays are converted.
    with pytest.raises(ValueError) as ei:
        cls(np.zeros(2, np.complex128), BARKER13, E, **kw)
    assert str(ei.value) == msg


def test_value_and_hex_fields():
    d = sig.FrameDesc(E, E, E)
    assert d.add_value("marker", 0x1A, 8) == 0
    assert d.add_hex("asm", "1ACFFC1D") == 1
    assert d.add_hex("odd", "abc") == 2
    assert d.add_value("wide", 0x1F5, 4, reps=2) == 3  # only the low 4 bits: 0x5
    d.build()
    b = d.bits()
    assert np.array_equal(b[:8], [0, 0, 0, 1, 1, 0, 1, 0])
    assert to_int(b[8:40]) == 0x1ACFFC1D and d.field_bits(1) == 32
    assert to_int(b[40:52]) == 0xABC and d.field_bits(2) == 12
    assert np.array_equal(b[52:], [0, 1, 0, 1] * 2)


@pytest.mark.parametrize("call, msg", [
    (lambda d: d.add_hex("h", "0x1A"), "cannot append a hex field: the description is full, already built, or the "
                                        "digits could not be expanded (rc=-1)"),
    (lambda d: d.add_hex("h", ""), "cannot append a hex field: the description is full, already built, or the "
                                    "digits could not be expanded (rc=-1)"),
    (lambda d: d.add_value("v", 1, 0), "cannot append a value field: the description is full, already built, or "
                                        "the value does not fit the declared width (rc=-1)"),
    (lambda d: d.add_value("v", 1, 65), "cannot append a value field: the description is full, already built, or "
                                         "the value does not fit the declared width (rc=-1)"),
    (lambda d: d.add_value("sync", 1, 3), "cannot append a value field: the description is full, already built, "
                                           "or the value does not fit the declared width (rc=-1)"),
    (lambda d: d.add_hex("sync", "1"), "cannot append a hex field: the description is full, already built, or the "
                                        "digits could not be expanded (rc=-1)"),
    (lambda d: d.add_derived("sync", 8), "cannot append a derived field: the description is full or already built "
                                          "(rc=-1)"),
    (lambda d: d.add_derived("c", 0), "cannot append a derived field: the description is full or already built "
                                       "(rc=-1)"),
])
def test_field_refusals_leave_description_unchanged(call, msg):
    d = sig.FrameDesc(E, E, E)
    assert d.add_value("sync", 5, 3) == 0
    with pytest.raises(ValueError) as ei:
        call(d)
    assert str(ei.value) == msg
    assert d.n_fields() == 1


def test_names():
    d = sig.FrameDesc(E, E, E)
    d.add_field([1, 0])
    d.add_field([1])
    assert d.field_index("payload") == -1
    assert d.name_field(0, "payload") is None
    assert d.field_index("payload") == 0
    with pytest.raises(ValueError) as ei:
        d.name_field(1, "payload")
    assert str(ei.value) == ("cannot name a field: the index is out of range, another field already carries the "
                             "name, or the frame is already built (rc=-1)")
    with pytest.raises(ValueError):
        d.name_field(2, "x")
    d.name_field(0, "")
    assert d.field_index("payload") == -1 and d.field_index("") == -1
    long = "abcdefghijklmnopqrst"
    d.name_field(1, long)
    assert d.field_index(long[:15]) == 1 and d.field_index(long) == -1


def test_derived_field_wired_by_stage_over():
    d = sig.FrameDesc(E, E, E)
    pay = [1, 0, 1, 0, 1, 0, 1, 0]
    assert d.add_field(pay) == 0
    d.name_field(0, "payload")
    assert d.add_derived("crc", 16) == 1
    assert d.add_stage_over(STAGE_CRC16, "payload", "crc") == 0
    d.build()
    assert d.nbits == 24
    b = d.bits()
    assert to_int(b[8:]) == crc_ref(pay)
    assert d.crc_ok(b) == 1
    for call in (lambda: d.add_field([1]), lambda: d.add_stage(), lambda: d.add_value("z", 1, 1),
                 lambda: d.add_hex("z", "1"), lambda: d.add_derived("z", 1), lambda: d.name_field(0, "q"),
                 lambda: d.add_stage_over(0, "payload", "crc"), lambda: d.build()):
        with pytest.raises(ValueError, match=r"\(rc=-1\)$"):
            call()


@pytest.mark.parametrize("first, last", [("nope", "crc"), ("payload", "nope"), ("crc", "payload")])
def test_stage_over_refusals(first, last):
    d = sig.FrameDesc(E, E, E)
    d.add_value("payload", 3, 8)
    d.add_derived("crc", 16)
    with pytest.raises(ValueError) as ei:
        d.add_stage_over(STAGE_CRC16, first, last)
    assert str(ei.value) == ("cannot append a stage: the description is full, already built, or names a field the "
                             "description does not carry (and `last` must not precede `first`) (rc=-1)")
    assert d.n_stages() == 0


def _desc(*stages, fields=2, derived=None):
    d = sig.FrameDesc(E, E, E)
    for k in range(fields):
        if derived is not None and k == derived[0]:
            d.add_field(E, derived_by=derived[1], derived_bits=16)
        else:
            d.add_field(np.ones(16, np.uint8))
    for st in stages:
        d.add_stage(**st)
    return d


@pytest.mark.parametrize("make", [
    # a derived field that is not the last of its producer's cover
    lambda: _desc(dict(kind=STAGE_CRC16, first_field=0, n_fields=3), fields=3, derived=(1, 1)),
    # a derived field naming a stage that does not exist
    lambda: _desc(fields=2, derived=(1, 1)),
    # a cover past the last field
    lambda: _desc(dict(kind=STAGE_RANDOMISE, first_field=1, n_fields=2)),
    # two emitting stages
    lambda: _desc(dict(kind=STAGE_CONV, first_field=0, n_fields=2, emit_num=2, emit_den=1),
                  dict(kind=STAGE_CONV, first_field=0, n_fields=2, emit_num=2, emit_den=1)),
    # an emitting stage that does not cover the whole frame
    lambda: _desc(dict(kind=STAGE_CONV, first_field=1, n_fields=1, emit_num=2, emit_den=1)),
    # the convolutional code declared without its expansion
    lambda: _desc(dict(kind=STAGE_CONV, first_field=0, n_fields=2)),
    # kinds without a kernel
    lambda: _desc(dict(kind=5, first_field=0, n_fields=1)),
    lambda: _desc(dict(kind=STAGE_USER, first_field=0, n_fields=1)),
    # an in-place kernel declared as emitting: there is nothing to fill the longer stream with
    lambda: _desc(dict(kind=STAGE_RANDOMISE, first_field=0, n_fields=2, depth=2, emit_num=2, emit_den=1)),
    # an emitter that would shrink the frame
    lambda: _desc(dict(kind=STAGE_CONV, first_field=0, n_fields=2, emit_num=1, emit_den=2)),
    # a stage after the emitter: its span no longer holds frame bits
    lambda: _desc(dict(kind=STAGE_CONV, first_field=0, n_fields=2, emit_num=2, emit_den=1),
                  dict(kind=STAGE_RANDOMISE, first_field=0, n_fields=2, depth=2)),
    # a kernel that refuses its span: 32 bits into 3 interleaver rows
    lambda: _desc(dict(kind=STAGE_INTERLEAVE, first_field=0, n_fields=2, depth=3)),
    # a field declared with a length but no producer
    lambda: _no_producer(),
])
def test_build_refusals_keep_description_editable(make):
    d = make()
    n = d.n_fields()
    with pytest.raises(ValueError) as ei:
        d.build()
    assert str(ei.value) == BUILD_ERR
    assert d.nbits == 0 and d.bits().size == 0
    d.add_field([1])  # still editable
    assert d.n_fields() == n + 1


def _no_producer():
    d = sig.FrameDesc(E, E, E)
    d.add_field([1, 1])
    d.add_derived("orphan", 16)
    return d


def test_capacity_limits():
    d = sig.FrameDesc(E, E, E)
    for k in range(16):
        assert d.add_value("", k, 4) == k
    with pytest.raises(ValueError, match="^cannot append a field: the description is full"):
        d.add_field([1])
    with pytest.raises(ValueError, match="^cannot append a value field"):
        d.add_value("x", 1, 1)
    for k in range(8):
        assert d.add_stage(kind=STAGE_RANDOMISE) == k  # n_fields 0: never runs
    with pytest.raises(ValueError) as ei:
        d.add_stage()
    assert str(ei.value) == "cannot append a stage: the description is full or already built (rc=-1)"
    d.build()
    assert d.nbits == 64


def test_add_field_option_errors():
    d = sig.FrameDesc(E, E, E)
    with pytest.raises(ValueError) as ei:
        d.add_field([1], kind="morse")
    assert str(ei.value) == "invalid kind 'morse' (choices: literal, pn, gold, dotted)"
    with pytest.raises(ValueError) as ei:
        d.add_field([1], lfsr="ring")
    assert str(ei.value) == "invalid lfsr 'ring' (choices: galois, fibonacci)"
    assert d.n_fields() == 0
    assert d.add_field(E, kind="pn", gen_len=12, reg_bits=4, reps=2) == 0
    d.build()
    assert np.array_equal(d.bits(), np.tile(galois_chips(sig.mls_poly(4), 1, 12), 2))


def test_bits_copies_and_out():
    f = sig.Frame(E, BARKER13, PAYLOAD16, crc="crc16")
    one = f.bits()
    assert np.array_equal(f.bits(2), np.concatenate([one, one]))
    assert f.bits(0).size == 0
    assert f.bits_max_out(2) == 90 and f.bits_max_out(0) == 0
    check_out_bounded(lambda n, out=None: f.bits(n, out=out), 2, np.uint8, 90)
    with pytest.raises(ValueError, match="^count must be >= 0$"):
        f.bits(-1)


LAYOUT_FIELDS = ("preamble_off", "preamble_bits", "sync_off", "sync_bits", "payload_off", "payload_bits",
                 "crc_off", "crc_bits", "total_bits")
CHECK_FIELDS = ("passed", "stages", "checked", "units", "ok", "corrected", "symbols")


@pytest.mark.parametrize("tp, name, fields, doc", [
    (sig.FrameLayout, "FrameLayout", LAYOUT_FIELDS,
     "Where each field lands, in bits from the start of the frame. The offsets a receiver needs to slice a "
     "capture -- computed once, by the same code the generator laid the frame out with."),
    (sig.FrameCheck, "FrameCheck", CHECK_FIELDS,
     "What checking one received frame found. `ok == units` is the verdict; `symbols` is what it cost, which is "
     "margin being spent and is visible before it is lost."),
])
def test_record_types(tp, name, fields, doc):
    assert (tp.__module__, tp.__name__, tp.__doc__) == ("sarnic.sig", name, doc)
    assert tp.__match_args__ == fields and tp.n_fields == len(fields)

