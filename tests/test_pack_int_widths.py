"""Integers of every internal width (one, two and three 30-bit digits, both signs) are
written as the same varints, and found again in the integer cache."""
import random

import pytest

import zorbel
from support import varint

POSITIVE, NEGATIVE, CACHED = 0x0A, 0x0B, 0x27


def pack(value):
    return zorbel.pack(value, 1, 0, 268435455.0, 100)


def literal(value):
    return bytes([POSITIVE if value > 0 else NEGATIVE]) + varint(abs(value))


EDGES = [
    2**14, 2**30 - 1, 2**30, 2**30 + 1, 2**31, 2**32 + 5, 2**59, 2**60 - 1,
    2**60, 2**60 + 1, 2**62, 2**63 - 1,
]


@pytest.mark.parametrize("value", EDGES + [-v for v in EDGES], ids=hex)
def test_width_edges(value):
    assert pack(value) == b"\x01" + literal(value)
    # The second occurrence is found in the cache, whatever width the first was read from.
    assert pack([value, value]) == b"\x01\x52" + literal(value) + bytes([CACHED, 0])


def test_random_two_digit_values_and_their_negations():
    rng = random.Random(6030)
    values = [rng.randrange(2**30, 2**60) * rng.choice([1, -1]) for _ in range(3000)]
    values += [v + 1 for v in values[:300]]  # distinct neighbours must not share a slot's answer
    expected = bytearray(b"\x01\x0e" + varint(len(values)))
    seen = {}
    for v in values:
        if v in seen:
            expected += bytes([CACHED, seen[v]])
        else:
            if len(seen) < 255:
                seen[v] = len(seen)
            expected += literal(v)
    assert pack(values) == bytes(expected)
