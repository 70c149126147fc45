"""unpack: conversion to Python objects (datetimes, sets, dicts) and UTF-8 validation."""
import datetime as dt
import random
import subprocess
import sys
import textwrap
import zoneinfo

import pytest

import zorbel
from support import varint


def integer(v):
    return (b"\x0a" + varint(v)) if v >= 0 else (b"\x0b" + varint(-v))


def text(s):
    raw = s.encode()
    return b"\x0d" + varint(len(raw)) + raw


FLOAT_ZERO = b"\x03"


def load(data):
    value, end = zorbel.unpack(data, 0, 0)
    assert end == len(data)
    return value


def test_naive_datetime_is_local_fromtimestamp():
    stamp = b"\x15" + varint(17000000005)  # 1700000000.5
    value = load(b"\x1b" + stamp)
    assert value == dt.datetime.fromtimestamp(1700000000.5)
    assert value.tzinfo is None


@pytest.mark.parametrize("seconds", [3600, -3600, 19800, -18000, 86399, -86399])
def test_offset_datetime(seconds):
    value = load(b"\x1c" + FLOAT_ZERO + integer(seconds))
    zone = dt.timezone(dt.timedelta(seconds=seconds))
    assert value == dt.datetime.fromtimestamp(0.0, zone)
    assert value.tzinfo == zone
    assert value.utcoffset() == dt.timedelta(seconds=seconds)
    assert not hasattr(value.tzinfo, "key")


def test_zero_offset_is_the_utc_singleton():
    assert load(b"\x1c\x03\x09").tzinfo is dt.timezone.utc


def test_offset_is_narrowed_to_32_bits():
    value = load(b"\x1c" + FLOAT_ZERO + integer(2**32 + 3600))
    assert value.utcoffset() == dt.timedelta(seconds=3600)


@pytest.mark.parametrize("seconds", [86400, -86400, 2**31 - 1])
def test_offset_of_a_day_or_more_fails(seconds):
    with pytest.raises(ValueError):
        load(b"\x1c" + FLOAT_ZERO + integer(seconds))


def test_iana_datetime_from_the_example_stream():
    value = load(bytes([29, 20, 128, 226, 207, 170, 6, 43, 85, 84, 67]))
    assert value.tzinfo is zoneinfo.ZoneInfo("UTC")
    assert value == dt.datetime.fromtimestamp(1700000000, zoneinfo.ZoneInfo("UTC"))


def test_iana_key_may_come_from_the_cache():
    first, second = load(b"\x52\x1d\x03" + text("UTC") + b"\x1d\x03\x25\x00")
    assert first.tzinfo is second.tzinfo is zoneinfo.ZoneInfo("UTC")


def test_unknown_zone_fails_with_zoneinfo_error():
    with pytest.raises(zoneinfo.ZoneInfoNotFoundError):
        load(b"\x1d\x03" + text("Nowhere/No_Such_Zone"))


@pytest.mark.parametrize("key", ["", "../etc/passwd", "/abs"])
def test_malformed_zone_key_fails_as_zoneinfo_does(key):
    with pytest.raises(Exception) as expected:
        zoneinfo.ZoneInfo(key)
    with pytest.raises(type(expected.value)):
        load(b"\x1d\x03" + (text(key) if key else b"\x04"))


@pytest.mark.parametrize("stamp", [float("nan"), 1e300, -1e300, float("inf")])
def test_timestamp_out_of_range_fails_as_fromtimestamp_does(stamp):
    with pytest.raises(Exception) as expected:
        dt.datetime.fromtimestamp(stamp)
    import struct

    with pytest.raises(type(expected.value)):
        load(b"\x1b\x0c" + struct.pack(">d", stamp))


def test_zoneinfo_result_must_be_a_tzinfo():
    # The class is looked up once per process, so this runs in a fresh interpreter.
    code = textwrap.dedent(
        """
        import zoneinfo, zorbel
        zoneinfo.ZoneInfo = lambda key: "not a zone"
        try:
            zorbel.unpack(b"\\x1d\\x03\\x2bUTC", 0, 0)
        except TypeError:
            print("TypeError")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_env(), timeout=60)
    assert out.stdout.strip() == "TypeError", out.stderr


def _env():
    import os

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


@pytest.mark.parametrize(
    "stream, expected",
    [
        (b"\x10\x02\x3d\x3d", {1}),
        (b"\x10\x03\x3d\x01\x3e", {1, 2}),
        (b"\x10\x02\x3d\x01", {1}),  # True equals 1: the int read first is the member
        (b"\x11\x02\x3d" + text("first") + b"\x3d" + text("second"), {1: "second"}),
        # the first key object and position stay; the later value wins
        (b"\x11\x03\x3d\x00\x3e\x00\x3d\x01", {1: True, 2: None}),
        (b"\x11\x02\x01\x00\x3d\x02", {True: False}),
    ],
)
def test_duplicates_resolved_by_python(stream, expected):
    value = load(stream)
    assert value == expected
    assert [(type(k), k) for k in value] == [(type(k), k) for k in expected]


def test_set_keeps_the_first_equal_member():
    [member] = load(b"\x10\x02\x3d\x01")
    assert type(member) is int
    [key] = load(b"\x11\x02\x3d\x00\x01\x02")
    assert type(key) is int


@pytest.mark.parametrize(
    "stream",
    [
        b"\x10\x01\x51\x00",  # list as set member
        b"\x11\x01\x51\x00\x00",  # list as dict key
        b"\x11\x01\x11\x01\x00\x00\x00",  # dict as dict key
        b"\x10\x02\x09\x10\x01\x00",  # set as set member
        b"\x52\x00\x10\x01\x38\x3d\x51\x00",  # tuple holding a list inside a set
    ],
)
def test_unhashable_members_fail(stream):
    with pytest.raises(TypeError):
        load(stream)


def test_same_tree_as_list_converts():
    assert load(b"\x51\x51\x00") == [[None]]


def filled_from_empty(pairs):
    made = {}
    for key, value in pairs:
        made[key] = value
    return made


@pytest.mark.parametrize("size", [1, 5, 6, 8, 15, 40, 300])
@pytest.mark.parametrize("key", [lambda i: f"k{i}", lambda i: i], ids=["str keys", "int keys"])
def test_dicts_are_as_compact_as_dicts_filled_by_python(size, key):
    # A dict made presized by the C API takes the general key layout even for str keys:
    # half as large again per entry and slower to look up in.
    pairs = [(key(i), i) for i in range(size)]
    expected = filled_from_empty(pairs)
    for value in (expected, [expected, expected]):
        got = zorbel.unpack(zorbel.pack(value, 1, 0, 0.0, 0), 1, 0)[0]
        assert got == value
        for made in got if isinstance(got, list) else [got]:
            assert sys.getsizeof(made) == sys.getsizeof(expected)


def test_result_types_are_exact():
    value = load(b"\x56\x07\x06\x08\x05\x12\x04")  # 6 items: set, tuple, dict, list, bytes, str
    assert [type(v) for v in value] == [set, tuple, dict, list, bytes, str]


# --- UTF-8 ---------------------------------------------------------------------------

UTF8_CASES = [
    (b"\xc3\x28", 0, 1),
    (b"\xe2\x82", 0, 2),  # cut short at the end
    (b"ab\x80", 2, 3),
    (b"\xc0\xaf", 0, 1),  # overlong lead
    (b"\xc1\xbf", 0, 1),
    (b"\xe0\x80\x80", 0, 1),  # E0 needs A0..BF
    (b"\xe0\xa0\x41", 0, 2),
    (b"\xed\xa0\x80", 0, 1),  # surrogate
    (b"\xed\x9f\xbf\xff", 3, 4),
    (b"\xf0\x8f\xbf\xbf", 0, 1),  # F0 needs 90..BF
    (b"\xf4\x90\x80\x80", 0, 1),  # above U+10FFFF
    (b"\xf4\x8f\xbf", 0, 3),
    (b"\xf5\x80\x80\x80", 0, 1),
    (b"\xff", 0, 1),
    (b"\xf0\x9f\x98\x41", 0, 3),
    (b"abcdefgh\xe2\x82\xacxyz\xe2", 14, 15),
]


@pytest.mark.parametrize("raw, start, end", UTF8_CASES)
def test_invalid_utf8_positions(raw, start, end):
    with pytest.raises(UnicodeDecodeError) as info:
        load(b"\x0d" + varint(len(raw)) + raw)
    err = info.value
    assert (err.encoding, err.object, err.start, err.end, err.reason) == ("utf-8", raw, start, end, "invalid utf-8")


def assert_decodes_like_python(stream, raw, value_of):
    """`stream` holds the text `raw`: it reads as `value_of(text)` where Python decodes `raw`,
    and otherwise fails where Python's decoder does."""
    try:
        expected = raw.decode("utf-8")
    except UnicodeDecodeError as ref:
        with pytest.raises(UnicodeDecodeError) as info:
            load(stream)
        assert (info.value.start, info.value.end) == (ref.start, ref.end), raw
    else:
        assert load(stream) == value_of(expected), raw


def test_utf8_validation_agrees_with_python():
    rng = random.Random(20241)
    alphabet = [0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF,
                0xF0, 0xF1, 0xF4, 0xF5, 0xFF]
    for _ in range(4000):
        raw = bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))
        if rng.random() < 0.3:
            raw = b"x" * rng.randint(0, 20) + raw
        assert_decodes_like_python(b"\x0d" + varint(len(raw)) + raw, raw, lambda text: text)


def test_utf8_validation_of_texts_with_bytes_after_them():
    # Followed by a text of non-ASCII bytes, so that a check reading past a text's end sees
    # high bits that are not the text's own; the text's length runs over the short and the
    # long paths.
    rng = random.Random(20242)
    after = "é" * 10
    tail = b"\x0d" + varint(len(after.encode())) + after.encode()
    alphabet = [0x41, 0x7F, 0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xFF]
    for _ in range(3000):
        raw = bytes(rng.choice(alphabet) if rng.random() < 0.2 else 0x61 for _ in range(rng.randint(0, 20)))
        stream = b"\x38\x0d" + varint(len(raw)) + raw + tail  # a tuple of the text and `after`
        assert_decodes_like_python(stream, raw, lambda text: (text, after))


@pytest.mark.parametrize(
    "s",
    ["", "a", "plain ascii long enough for the word loop", "\x7f" * 9, "é", "naïve ✓ 😀", "\U0010ffff", "\u0800"],
)
def test_valid_texts_round_trip(s):
    assert load(text(s)) == s
