"""The tracer walks every stream exactly as the decoder reads it.

Over a seeded corpus of packed values, their mutations and random bytes, the trace reports a
complete value ("Parsing stopped at offset n") exactly when the decoder's reading stage succeeds,
with n the same end offset; otherwise it ends with the error line of the decoder's fault, in the
tracer's words.
"""
import datetime as dt
import math
import random
import re

import pytest
import zorbel

try:
    import zoneinfo

    UTC_ZONE = zoneinfo.ZoneInfo("UTC")
except Exception:  # no zone data on this machine
    UTC_ZONE = None

SEED = 20240611

# Decoder fault texts and their tracer wording (regular expressions over the whole message).
TRANSLATIONS = [
    (r"\[DATA\] Data corrupted at offset (\d+)", r"No data at offset \1"),
    (r"\[TAG\] Unknown tag (\d+)", r"Unknown tag \1"),
    (r"\[DEPTH\] Nesting depth exceeded maximum of (\d+)", r"Nesting depth \d+ exceeded maximum of \1 at offset \d+"),
    (r"\[END\] Nothing to read at offset: (\d+)", r"While parsing var_int - no data to read at offset \1"),
    (r"\[END\] Int is too long or data corrupted, offset: (\d+)",
     r"While parsing var_int - int is too long or data corrupted at offset: \1"),
    (r"\[(?:FLOAT|STRING|BYTES)\] (Not enough bytes, need \d+, but have only \d+ bytes left(?: at offset \d+)?)", r"\1"),
    (r"\[CACHE\] No (integer|float) cache index at offset (\d+)", r"Expect \1 cache index, but nothing to read at offset \2"),
    (r"\[CACHE\] No string cache index at offset (\d+)", r"No string cache index at offset \1"),
    (r"\[CACHE\] Unexpected (\w+) cache fail: nothing at index (\d+)", r"Unexpected \1 cache failure - no data at index \2"),
    (r"(Unexpected type while parsing DateTime(?:Iana)?, expected (?:Float|Int|String))", r"\1"),
]


def tracer_wording(exc):
    """A pattern for the error line's message when `exc` is a fault of the reading stage, else None."""
    if isinstance(exc, UnicodeDecodeError) or isinstance(exc, MemoryError):
        return re.escape(str(exc).strip())
    if isinstance(exc, OSError) and exc.errno is None:  # decompression; system errors carry an errno
        return re.escape(str(exc).strip())
    if type(exc) is ValueError:
        message = str(exc)
        for pattern, replacement in TRANSLATIONS:
            match = re.fullmatch(pattern, message)
            if match:
                escaped = [re.escape(g) for g in match.groups()]
                return re.sub(r"\\(\d)", lambda m: escaped[int(m.group(1)) - 1], replacement)
    return None


def check_agreement(data, offset, max_depth):
    lines = zorbel.explains(data, offset, max_depth).splitlines()
    assert lines[0] == f"Parsing started at offset {offset}, total length {len(data)}"
    try:
        _, end = zorbel.unpack(data, offset, max_depth)
    except Exception as exc:  # noqa: BLE001 - every outcome is classified below
        message = str(exc)
        if type(exc) is ValueError and message.startswith("[UNPARSED] "):
            end = int(re.match(r"\[UNPARSED\] Corrupt data, finished at offset (\d+)", message).group(1))
            assert lines[-2:] == [f"Parsing stopped at offset {end}", "[ERROR] " + message[len("[UNPARSED] "):].strip()]
            return "unparsed"
        wording = tracer_wording(exc)
        if wording is None:
            # Only conversion failed: the bytes themselves were read completely.
            assert isinstance(exc, (TypeError, ValueError, OverflowError, OSError, KeyError)), repr(exc)
            assert lines[-1] == f"Parsing stopped at offset {len(data)}"
            return "conversion"
        assert not any(line.startswith("Parsing stopped at offset") for line in lines)
        assert re.fullmatch(r"\[ERROR\] Parsing stopped: " + wording, lines[-1]), (lines[-1], repr(exc))
        return "fault"
    assert end == len(data)
    assert lines[-1] == f"Parsing stopped at offset {end}"
    assert not any(line.startswith("[ERROR]") for line in lines)
    return "ok"


def random_value(rng, depth=0):
    pools = {
        "int": [0, 1, 13, 14, 100, 1000, 300, -1, -5, 16383, 16384, -20000, 19800, 2**40, 2**63 - 1, -(2**63) + 1],
        "float": [1.5, -2.25, 0.1, 123.456, 1e-7, 1e300, -0.5, float("inf"), float("nan"), 1700000000.0],
        "str": ["", "a", "abc", "héllo", "x" * 15, "y" * 16, "z" * 200, "w" * 260, "日本語テキスト" * 3],
        "bytes": [b"", b"xy", bytes(range(20))],
    }
    kinds = ["int", "float", "str", "bytes", "const", "datetime"]
    if depth < 4:
        kinds += ["list", "tuple", "set", "dict"] * 2
    kind = rng.choice(kinds)
    if kind in pools:
        return rng.choice(pools[kind])
    if kind == "const":
        return rng.choice([None, True, False, 0.0])
    if kind == "datetime":
        stamp = dt.datetime(2020, 1, 1) + dt.timedelta(seconds=rng.randrange(10**8), microseconds=rng.choice([0, 500000]))
        zones = [None, dt.timezone.utc, dt.timezone(dt.timedelta(hours=5, minutes=30)), dt.timezone(dt.timedelta(hours=-5))]
        if UTC_ZONE is not None:
            zones.append(UTC_ZONE)
        return stamp.replace(tzinfo=rng.choice(zones))
    size = rng.choice([0, 1, 2, 3, 5, 11])
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(size)]
    if kind == "tuple":
        return tuple(random_value(rng, depth + 1) for _ in range(size))
    hashables = [rng.choice([7, 16384, -20000, "k", "héllo", "z" * 200, 1.5, b"xy", None, (1, 2)]) for _ in range(size)]
    if kind == "set":
        return set(hashables)
    return {key: random_value(rng, depth + 1) for key in hashables}


def mutations(rng, stream):
    yield stream
    if len(stream) > 1:
        cut = rng.randrange(1, len(stream))
        yield stream[:cut]
        at = rng.randrange(1, len(stream))
        yield stream[:at] + bytes([rng.randrange(256)]) + stream[at + 1:]
        at = rng.randrange(1, len(stream))
        yield stream[:at] + bytes([rng.choice([10, 12, 14, 17, 28, 37, 38, 39, 40, 81, 90])]) + stream[at + 1:]
        at = rng.randrange(1, len(stream))
        yield stream[:at] + stream[at + 1:]
    at = rng.randrange(1, len(stream) + 1)
    yield stream[:at] + bytes([rng.randrange(256)]) + stream[at:]


def corpus():
    rng = random.Random(SEED)
    cases = []
    for _ in range(120):
        value = random_value(rng)
        float_limit = rng.choice([268435455.0, 0.0])
        stream = zorbel.pack(value, 1, 0, float_limit, 100)
        for mutated in mutations(rng, stream):
            cases.append((mutated, 1, rng.choice([0, 0, 0, 2, 3])))
    for _ in range(150):
        raw = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 24)))
        cases.append((raw, rng.choice([0, 0, 1, 30]), rng.choice([0, 3])))
    return cases


def test_trace_agrees_with_the_decoder_over_the_corpus():
    outcomes = {}
    for data, offset, max_depth in corpus():
        try:
            outcome = check_agreement(data, offset, max_depth)
        except AssertionError as failure:
            raise AssertionError(f"disagreement on {data.hex()} offset {offset} max_depth {max_depth}") from failure
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    # The corpus reaches every kind of outcome, so each branch above was exercised.
    assert set(outcomes) >= {"ok", "unparsed", "fault"}, outcomes


@pytest.mark.parametrize(
    "data",
    [
        b"\x01\x10\x02\x52\x3d\x3d\x09",  # a set whose member is a list: unhashable
        b"\x01\x1c\x03\x0a\x80\xa3\x05",  # offset of 86400 seconds: refused by datetime.timezone
        b"\x01\x1b\x0c\x7f\xf8\x00\x00\x00\x00\x00\x00",  # NaN timestamp
    ],
    ids=["unhashable", "offset-86400", "nan-timestamp"],
)
def test_conversion_failures_are_complete_traces(data):
    assert check_agreement(data, 1, 0) == "conversion"


def test_unknown_zone_key_is_a_complete_trace():
    data = b"\x01\x1d\x03\x2bXYZ"
    assert check_agreement(data, 1, 0) == "conversion"
    assert zorbel.explains(data, 1, 0).splitlines()[-2] == "Datetime with IANA (timestamp=0, IANA='XYZ') parsed"
