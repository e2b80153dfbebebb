"""Hostile descriptions: random field and stage parameters (extreme lengths, repetition
counts, register widths, producers, covers, kinds, depths, expansions) and random received
bits never crash build, bits, deframe, check or crc_ok, and their results stay coherent."""

import numpy as np
import pytest

from sarnic import sig

E = np.zeros(0, np.uint8)
U64 = (1 << 64) - 1
LENGTHS = [0, 1, 2, 7, 16, 17, 33, 255, 256, 1784, 2040, 4080, (1 << 28) + 1, 1 << 40, U64]
REPS = [0, 1, 2, 3, 1 << 33, U64]
WIDTHS = [0, 1, 2, 7, 10, 17, 64, 65, 1000, (1 << 32) - 1]
DEPTHS = [0, 1, 2, 3, 5, 6, 8, 9, 255, (1 << 32) - 1]
KINDS = [0, 1, 2, 3, 4, 5, 0xFFF, 0x1000, -1]


def pick(rng, choices):
    return choices[rng.integers(len(choices))]


WILD = [0.4]  # chance of an extreme value; half the descriptions are nearly sane


def small_or(rng, choices, small=300):
    return int(rng.integers(0, small)) if rng.random() >= WILD[0] else pick(rng, choices)


def hostile(rng):
    WILD[0] = 0.4 if rng.random() < 0.5 else 0.03
    d = sig.FrameDesc(E, E, E)
    for _ in range(rng.integers(0, 19)):
        op = rng.integers(0, 6)
        try:
            if op == 0:
                n = int(rng.integers(0, 300))
                d.add_field(rng.integers(0, 256, n).astype(np.uint8),
                            kind=pick(rng, ["literal", "pn", "gold", "dotted"]),
                            gen_len=small_or(rng, LENGTHS), reps=small_or(rng, REPS, 4),
                            poly=int(rng.integers(0, 1 << 63)) if rng.random() < 0.3 else 0,
                            seed=pick(rng, [0, 1, 5, U64]), reg_bits=small_or(rng, WIDTHS, 70),
                            lfsr=pick(rng, ["galois", "fibonacci"]),
                            taps_a=int(rng.integers(0, 1 << 20)), seed_a=pick(rng, [0, 1, 77]),
                            taps_b=int(rng.integers(0, 1 << 20)), seed_b=pick(rng, [0, 3]),
                            derived_by=pick(rng, [0, 0, 0, 0, 0, 1, 2, 3, 9, (1 << 32) - 1]),
                            derived_bits=pick(rng, [0, 16, 256, 3]) if rng.random() > WILD[0] else pick(rng, LENGTHS))
            elif op == 1:
                kind = pick(rng, KINDS) if rng.random() < WILD[0] else int(rng.integers(0, 5))
                d.add_stage(kind=kind, first_field=small_or(rng, [0, 15, 16, (1 << 32) - 1], max(d.n_fields(), 1)),
                            n_fields=small_or(rng, [0, 16, (1 << 32) - 1], 4), depth=small_or(rng, DEPTHS, 4),
                            emit_num=pick(rng, [0, 0, 1, 2, 3, (1 << 32) - 1]), emit_den=pick(rng, [0, 0, 1, 2, 7]),
                            unit_bits=small_or(rng, DEPTHS, 3))
            elif op == 2:
                d.add_value(pick(rng, ["", "a", "b", "x" * 20]), int(rng.integers(0, 1 << 63)),
                            int(rng.integers(0, 70)), reps=small_or(rng, REPS, 4))
            elif op == 3:
                d.add_hex(pick(rng, ["", "a", "c"]), pick(rng, ["", "1ACFFC1D", "0x1", "abc", "F" * 600]))
            elif op == 4:
                d.add_derived(pick(rng, ["", "c", "b", "d"]), small_or(rng, LENGTHS))
            else:
                d.add_stage_over(pick(rng, KINDS), pick(rng, ["a", "b", "c", "d", ""]),
                                 pick(rng, ["a", "b", "c", "d", ""]), depth=small_or(rng, DEPTHS, 10),
                                 unit_bits=small_or(rng, DEPTHS, 10))
        except ValueError:
            pass
    return d


def plausible(rng):
    """Supplied fields, a derived trailer and stages over random covers: often buildable."""
    d = sig.FrameDesc(E, E, E)
    nf = int(rng.integers(1, 5))
    for k in range(nf):
        n = pick(rng, [8, 16, 24, 1784, 3568, int(rng.integers(1, 200))])
        d.add_field(rng.integers(0, 2, n).astype(np.uint8), reps=pick(rng, [0, 1, 2]))
    trailer = pick(rng, [16, 256, 512, 5])
    for _ in range(int(rng.integers(1, 5))):
        first = int(rng.integers(0, nf + 1))
        d.add_stage(kind=int(rng.integers(0, 5)), first_field=first, n_fields=nf + 1 - first,
                    depth=pick(rng, [0, 1, 2, 3, 8]), unit_bits=pick(rng, [0, 1, 8]),
                    emit_num=pick(rng, [0, 0, 0, 2]), emit_den=pick(rng, [0, 1]))
    d.add_field(E, derived_by=int(rng.integers(1, d.n_stages() + 1)), derived_bits=trailer)
    return d


def receive_all(d, rng):
    n = d.nbits
    F = d.deframe_max_out(0)
    for length in {0, max(F - 1, 0), F, n, n + 3, int(rng.integers(0, 5000))}:
        rx = rng.integers(0, 256, length).astype(np.uint8)
        keep = rx.copy()
        c = d.check(rx)
        assert np.array_equal(rx, keep)
        assert c.ok <= c.units and c.corrected <= c.units and c.checked <= c.stages <= 8
        if c.checked == 0:
            assert tuple(c) == (0,) * 7
        assert c.passed == (c.checked > 0 and c.ok == c.units)
        out = d.deframe(rx)
        assert out.size in (0, F)
        assert out.size == (F if F and length >= F else 0)
        assert d.rx_ok <= d.rx_units
        assert d.crc_ok(rx) in (-1, 0, 1)


@pytest.mark.parametrize("seed", range(8))
def test_hostile_descriptions_never_crash(seed):
    rng = np.random.default_rng(1000 + seed)
    built = 0
    for _ in range(150):
        d = hostile(rng) if rng.random() < 0.6 else plausible(rng)
        receive_all(d, rng)  # unbuilt
        try:
            d.build()
        except ValueError:
            assert d.nbits == 0 and d.bits(2).size == 0
            continue
        built += 1
        one = d.bits()
        assert one.size == d.nbits and set(np.unique(one)) <= {0, 1}
        assert np.array_equal(d.bits(2), np.tile(one, 2))
        receive_all(d, rng)
    assert built > 0
