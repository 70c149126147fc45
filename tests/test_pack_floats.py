"""The float writer against a direct model of its rules, over a wide corpus of floats:
decimal places from the shortest round-trip text, the two limit tests, halves rounded
away from zero, the scaled form only where it reads back as the same float, and the 8-byte
form for everything else."""
import math
import random
import struct
from decimal import ROUND_HALF_UP, Decimal

import pytest

import zorbel
from support import varint

LIMIT = 268435455.0


def places(x):
    """Decimal places of the shortest text that reads back as x, written positionally."""
    text = format(Decimal(repr(x)).normalize(), "f")
    return len(text) - text.index(".") - 1 if "." in text else 0


def model(x, limit):
    """The first float of a stream, as the writer's rules describe it."""
    if x == 0.0:
        return b"\x03"
    a = abs(x)
    if limit > 0 and a <= limit and math.isfinite(a):
        d = places(a)
        if d <= 6:
            tag = bytes([(20 if x > 0 else 30) + d])
            if d == 0 and a < 2.0**64:
                return tag + varint(int(a))
            t = float(10**d)
            if d > 0 and limit / t > a:
                scaled = Decimal(a * t).quantize(Decimal(1), rounding=ROUND_HALF_UP)
                # a scaled integer the reader cannot divide back to x would corrupt the value
                if scaled < 2**64 and float(int(scaled)) / t == a:
                    return tag + varint(int(scaled))
    return b"\x0c" + struct.pack(">d", x)


def corpus():
    rng = random.Random(20240305)
    values = []
    for digits in range(0, 9):
        for _ in range(300):
            values.append(round(rng.uniform(-3e4, 3e4), digits))
            values.append(round(rng.uniform(0, 1), digits))
            values.append(round(rng.uniform(0, 3e8), digits))
    for _ in range(1000):
        values.append(rng.random() * 10.0 ** rng.randint(-8, 12))
        values.append(struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0])
        values.append(rng.randrange(1, 10**7) / 10 ** rng.randint(0, 7))
    # around the limit and its scaled bounds, and the edge of the fast place count
    for base in (LIMIT, LIMIT / 10, LIMIT / 1e6, 2.0**50 / 1e6, 2.0**53, 1e9, 2.0**63):
        x = base
        for _ in range(4):
            values += [x, -x]
            x = math.nextafter(x, math.inf)
        x = base
        for _ in range(4):
            x = math.nextafter(x, 0.0)
            values += [x, -x]
    # a unit or two either side of short decimals and of powers of two: these need more
    # places, though the nearest decimal of six places is only a rounding away
    for _ in range(600):
        x = rng.randrange(1, 10 ** rng.randint(1, 15)) / 10 ** rng.randint(1, 6)
        for toward in (math.inf, 0.0):
            y = x
            for _ in range(2):
                y = math.nextafter(y, toward)
                values += [y, -y]
    for exponent in range(-30, 40):
        x = 2.0**exponent
        values += [x, math.nextafter(x, 0.0), math.nextafter(x, math.inf)]
    values += [5e-324, 0.5, 1.5, 2.5, 0.05, 0.005, 0.0005, 0.00005, 0.000005, 0.0000005, 1e-7, 1e22, 1e300]
    return values


@pytest.mark.parametrize("limit", [LIMIT, 1000.0, 0.5, float(2**40), 2.0**64])
def test_writer_follows_the_rules(limit):
    mismatches = []
    for x in corpus():
        got = zorbel.pack(x, 1, 0, limit, 100)[1:]
        want = model(x, limit)
        if got != want:
            mismatches.append((repr(x), got.hex(), want.hex()))
    assert mismatches[:10] == []


def test_module_function_matches_the_model():
    for x in corpus()[::7]:
        assert zorbel.encode_float(x) == model(x, LIMIT), repr(x)


# Each call starts with an empty float cache: the same value twice gives the same bytes,
# never a cache reference.
@pytest.mark.parametrize("value, hex_bytes", [
    (0.0, "03"),
    (-0.0, "03"),
    (1.5, "15 0f"),
    (1.0, "14 01"),
    (-2.25, "20 e1 01"),
    (123.25, "16 a5 60"),
    (123.456, "17 c0 c4 07"),
    (268435455.0, "14 ff ff ff 7f"),
    (268435456.0, "0c 41 b0 00 00 00 00 00 00"),
    (1e-07, "0c 3e 7a d7 f2 9a bc af 48"),
    (float("inf"), "0c 7f f0 00 00 00 00 00 00"),
])
def test_encode_float(value, hex_bytes):
    assert zorbel.encode_float(value) == bytes.fromhex(hex_bytes)
    assert zorbel.encode_float(value) == bytes.fromhex(hex_bytes)
