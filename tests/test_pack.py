"""Byte-exact output of `pack` for scalars, strings, bytes and containers, with the caches,
compression, depth limit and the errors of the encoder."""
import collections
import decimal
import enum
import io
import random
import struct
import zlib
from datetime import date, datetime, timedelta, tzinfo

import pytest

import zorbel
from support import h, varint

LIMIT = 268435455.0


def pack(value, max_depth=0, float_limit=LIMIT, string_length_limit=100):
    return zorbel.pack(value, 1, max_depth, float_limit, string_length_limit)


def read_varint(data, offset):
    """(value, offset after it) of the varint at `offset`."""
    value = shift = 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, offset


def full_float(x):
    return b"\x0c" + struct.pack(">d", x)


@pytest.mark.parametrize(
    "value, expected",
    [
        # tag-only values
        (None, "00"),
        (True, "01"),
        (False, "02"),
        # integers: zero, folded constants, varints
        (0, "09"),
        (1, "3D"),
        (7, "43"),
        (13, "49"),
        (14, "0A 0E"),
        (15, "4A"),
        (16, "0A 10"),
        (20, "4B"),
        (24, "4C"),
        (50, "4D"),
        (100, "4E"),
        (1000, "3C"),
        (300, "0A AC 02"),
        (16383, "0A FF 7F"),
        (16384, "0A 80 80 01"),
        (-1, "0B 01"),
        (-5, "0B 05"),
        (-13, "0B 0D"),
        (2**63 - 1, "0A FF FF FF FF FF FF FF FF 7F"),
        (-(2**63) + 1, "0B FF FF FF FF FF FF FF FF 7F"),
        # floats: zero, optimized scaled integers, full form
        (0.0, "03"),
        (-0.0, "03"),
        (1.0, "14 01"),
        (-1.0, "1E 01"),
        (0.5, "15 05"),
        (1.5, "15 0F"),
        (2.5, "15 19"),
        (-2.25, "20 E1 01"),
        (0.1, "15 01"),
        (1.005, "17 ED 07"),
        (-0.001, "21 01"),
        (123.456, "17 C0 C4 07"),
        (1e-06, "1A 01"),
        (-1e-06, "24 01"),
        (268435455.0, "14 FF FF FF 7F"),
        (268435456.0, "0C 41 B0 00 00 00 00 00 00"),
        (26843545.4, "15 FE FF FF 7F"),
        (26843545.5, "0C 41 79 99 99 98 00 00 00"),
        (1e-07, "0C 3E 7A D7 F2 9A BC AF 48"),
        (123456.123456, full_float(123456.123456).hex()),
        (0.1 + 0.2, full_float(0.1 + 0.2).hex()),
        (float("nan"), "0C 7F F8 00 00 00 00 00 00"),
        (float("inf"), "0C 7F F0 00 00 00 00 00 00"),
        (float("-inf"), "0C FF F0 00 00 00 00 00 00"),
        # strings: lengths count UTF-8 bytes
        ("", "04"),
        ("abc", "2B 61 62 63"),
        ("é", "2A C3 A9"),
        ("a" * 15, "37" + "61" * 15),
        ("a" * 16, "0D 10" + "61" * 16),
        # bytes
        (b"", "12"),
        (b"xy", "13 02 78 79"),
        (b"\x00\x01", "13 02 00 01"),
        # containers: empty, folded and counted forms
        ([], "05"),
        ((), "06"),
        (set(), "07"),
        ({}, "08"),
        ([1, 2], "52 3D 3E"),
        ([0] * 10, "5A" + "09" * 10),
        ([0] * 11, "0E 0B" + "09" * 11),
        ([0] * 200, "0E C8 01" + "09" * 200),
        ((1,), "0F 01 3D"),
        ((1, 2), "38 3D 3E"),
        ((1, 2, 3, 4, 5), "3B 3D 3E 3F 40 41"),
        ((0,) * 6, "0F 06" + "09" * 6),
        ({1}, "10 01 3D"),
        ({"a": 1}, "11 01 29 61 3D"),
        ([[], [1], ()], "53 05 51 3D 06"),
    ],
)
def test_value_bytes(value, expected):
    if isinstance(expected, str):
        expected = h(expected)
    assert pack(value) == b"\x01" + expected


@pytest.mark.parametrize(
    "float_limit, value, expected",
    [
        (0.0, 1.5, full_float(1.5)),
        (-2.5, 1.5, full_float(1.5)),  # negative limits mean 0
        (float("nan"), 1.5, full_float(1.5)),
        (float("nan"), 0.0, b"\x03"),
        (100.0, 100.0, h("14 64")),  # integral: optimized up to and including the limit
        (100.0, 100.5, full_float(100.5)),
        (100.0, 9.9, h("15 63")),  # decimals: scaled integer must stay below the limit
        (100.0, 10.0, h("14 0A")),
        (100.0, 10.5, full_float(10.5)),
        # limits at or above 2^64 never produce a scaled integer that does not fit 64 bits
        (float("inf"), 2.0**63, b"\x14" + varint(2**63)),
        (float("inf"), 2.0**64, full_float(2.0**64)),
        (float("inf"), -1e300, full_float(-1e300)),
        (float("inf"), float("inf"), full_float(float("inf"))),
        (float("inf"), float("-inf"), full_float(float("-inf"))),
        (2.0**70, 2.0**64, full_float(2.0**64)),
    ],
)
def test_float_limit(float_limit, value, expected):
    assert pack(value, float_limit=float_limit) == b"\x01" + expected


def test_header_byte_and_clamped_limits():
    assert zorbel.pack(None, 7, 0, 0.0, 0) == h("07 00")
    assert zorbel.pack(None, 0, 0, 0.0, 0) == h("00 00")
    deep = [[[[1]]]]
    assert zorbel.pack(deep, 1, -5, LIMIT, 100) == zorbel.pack(deep, 1, 0, LIMIT, 100)
    long_text = "x" * 200
    assert zorbel.pack(long_text, 1, 0, LIMIT, -1) == h("01 0D C8 01") + long_text.encode()


class TestOutputSizes:
    """A stream comes back whole at every size: within the writer's own first bytes, just past
    them, and grown many times over."""

    @pytest.mark.parametrize("n", [1, 250, 251, 252, 253, 254, 255, 4090, 4096, 8200, 1 << 20, (1 << 20) + 7])
    def test_one_long_write(self, n):
        payload = random.Random(n).randbytes(n)
        assert pack(payload) == b"\x01\x13" + varint(n) + payload

    @pytest.mark.parametrize("count", [2, 3, 40, 41, 42, 5000])
    def test_many_short_writes(self, count):
        pieces = [random.Random(i).randbytes(i % 7 + 1) for i in range(count)]
        head = bytes([0x50 + count]) if count <= 10 else b"\x0e" + varint(count)
        body = b"".join(b"\x13" + varint(len(p)) + p for p in pieces)
        out = pack(pieces)
        assert type(out) is bytes and out == b"\x01" + head + body

    def test_failure_after_growth_raises_cleanly(self):
        with pytest.raises(AttributeError, match="Unsupported type-object"):
            pack([b"x" * 100_000, object()])
        assert pack([b"x" * 100_000])[-3:] == b"xxx"


class TestCaches:
    @pytest.mark.parametrize(
        "items, expected",
        [
            ([16384, 16384], "0A 80 80 01 27 00"),
            ([16383, 16383], "0A FF 7F 0A FF 7F"),
            ([-20000, -20000], "0B A0 9C 01 27 00"),
            ([-16384, 16384, -16384], "0B 80 80 01 0A 80 80 01 27 00"),
            ([1.5, 1.5], "15 0F 26 00"),
            ([0.0, 0.0], "03 03"),
            (["abc", "abc"], "2B 61 62 63 25 00"),
            (["", ""], "04 04"),
            ([b"ab", b"ab"], "13 02 61 62 13 02 61 62"),
            # 1000 is folded and never touches the integer cache, 1500 is too small for it
            ([1000, 1500, 1500], "3C 0A DC 0B 0A DC 0B"),
        ],
    )
    def test_repeats(self, items, expected):
        assert pack(items) == b"\x01" + bytes([80 + len(items)]) + h(expected)

    @pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
    def test_non_finite_floats_are_never_cached(self, value):
        assert pack([value, value]) == b"\x01\x52" + full_float(value) * 2

    def test_float_cache_independent_of_form(self):
        assert pack([1.5, 1.5], float_limit=0.0) == b"\x01\x52" + full_float(1.5) + h("26 00")

    @pytest.mark.parametrize(
        "make, cached_tag",
        [
            (lambda i: 16384 + i, 0x27),
            (lambda i: -(16384 + i), 0x27),
            (lambda i: 0.5 + i, 0x26),
            (lambda i: f"s{i}", 0x25),
        ],
        ids=["int", "negative-int", "float", "str"],
    )
    def test_cache_closes_at_255_entries(self, make, cached_tag):
        distinct = [make(i) for i in range(256)]
        data = distinct + [distinct[0], distinct[254], distinct[255]]
        literals = b"".join(pack(v)[1:] for v in distinct)
        expected = (
            b"\x01\x0e" + varint(len(data)) + literals
            + bytes([cached_tag, 0, cached_tag, 254]) + pack(distinct[255])[1:]
        )
        assert pack(data) == expected

    @pytest.mark.parametrize("count", [7, 8, 9, 20])
    @pytest.mark.parametrize(
        "make, cached_tag",
        [(lambda i: 16384 + i, 0x27), (lambda i: 0.5 + i, 0x26), (lambda i: f"s{i}", 0x25)],
        ids=["int", "float", "str"],
    )
    def test_every_entry_keeps_its_index_as_the_cache_grows(self, make, cached_tag, count):
        # references before and after the entry that ends the cache's first, short stage
        distinct = [make(i) for i in range(count)]
        data = distinct + distinct[::-1] + [make(100)] + distinct
        refs = lambda order: b"".join(bytes([cached_tag, i]) for i in order)
        expected = (
            b"\x01\x0e" + varint(len(data)) + b"".join(pack(v)[1:] for v in distinct)
            + refs(range(count - 1, -1, -1)) + pack(make(100))[1:] + refs(range(count))
        )
        assert pack(data) == expected

    @pytest.mark.parametrize("length, cached", [(250, True), (251, False)])
    def test_string_cache_length_bound(self, length, cached):
        text = "q" * length
        literal = b"\x0d" + varint(length) + text.encode()
        second = h("25 00") if cached else literal
        assert pack([text, text], string_length_limit=0) == b"\x01\x52" + literal + second

    def test_compressed_string_is_cached_uncompressed(self):
        text = "x" * 200
        first = pack(text)[1:]
        assert first[0] == 0x28
        assert pack([text, text]) == b"\x01\x52" + first + h("25 00")
        # the cache keeps the text, so the same text at any limit is the same entry
        assert pack([text, text], string_length_limit=0)[-2:] == h("25 00")

    @pytest.mark.parametrize(
        "value, expected",
        [
            ({"k": "k"}, "11 01 29 6B 25 00"),
            ({"a": "b", "b": "a"}, "11 02 29 61 29 62 25 01 25 00"),
            ([{"key": 1}, {"key": 2}], "52 11 01 2B 6B 65 79 3D 11 01 25 00 3E"),
        ],
    )
    def test_dict_keys_and_values_share_the_string_cache(self, value, expected):
        assert pack(value) == b"\x01" + h(expected)

    @pytest.mark.parametrize("length", [2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40])  # one character is a singleton
    def test_equal_texts_in_distinct_objects_share_an_entry(self, length):
        # Texts built at run time are distinct objects; a text that differs in its first,
        # middle or last byte is another entry, a closed cache included.
        def text(chars):
            return "".join(chars)

        base = [chr(97 + k % 26) for k in range(length)]
        twins = [text(base), text(base)]
        assert twins[0] is not twins[1]
        near = []
        for at in {0, length // 2, length - 1}:
            other = list(base)
            other[at] = "#"
            near.append(text(other))
        filler = [f"f{i}" for i in range(255)]
        for head in ([], filler):  # an open cache, then a closed one
            first = head + [twins[0]]
            data = first + [twins[1]] + near
            literals = b"".join(pack(v, string_length_limit=0)[1:] for v in first)
            if head:  # the cache closed before the text came: every later occurrence is a literal
                tail = b"".join(pack(v, string_length_limit=0)[1:] for v in [twins[1]] + near)
            else:
                tail = h("25 00") + b"".join(pack(v, string_length_limit=0)[1:] for v in near)
            header = pack([None] * len(data))[: -len(data)]  # None is one byte
            expected = header + literals + tail
            assert pack(data, string_length_limit=0) == expected

    def test_each_call_starts_empty(self):
        data = [16384, 2.5, "abc", 16384, 2.5, "abc"]
        assert pack(data) == pack(data)
        assert pack(16384) == h("01 0A 80 80 01")


class TestCompression:
    def test_long_repetitive_string_is_compressed(self):
        text = "x" * 200
        out = pack(text, string_length_limit=100)
        assert out[:2] == h("01 28")
        size, start = read_varint(out, 2)
        payload = out[start:]
        assert len(payload) == size
        assert payload[:2] == h("78 9C")
        assert payload[-4:] == zlib.adler32(text.encode()).to_bytes(4, "big")
        assert zlib.decompress(payload) == text.encode()

    @pytest.mark.parametrize(
        "text, limit, compressed",
        [
            ("abcdefghijklmnopqrst", 10, False),  # zlib output is not shorter than n + 3
            ("x" * 100, 100, False),  # exactly the limit
            ("x" * 101, 100, True),
            ("x" * 200, 0, False),  # 0 never compresses
            ("x" * 15, 1, False),  # short strings are never compressed
            ("x" * 16, 1, True),
            ("é" * 60, 100, True),  # the limit counts UTF-8 bytes (120 here)
            ("é" * 50, 100, False),
        ],
    )
    def test_when_strings_are_compressed(self, text, limit, compressed):
        out = pack(text, string_length_limit=limit)[1:]
        raw = text.encode()
        if compressed:
            assert out[0] == 0x28
            size, start = read_varint(out, 1)
            assert len(out) == start + size
            assert zlib.decompress(out[start:]) == raw
        elif len(raw) <= 15:
            assert out == bytes([0x28 + len(raw)]) + raw
        else:
            assert out == b"\x0d" + varint(len(raw)) + raw

    def test_incompressible_string_with_small_limit(self):
        text = bytes(range(0x21, 0x21 + 30)).decode()
        assert pack(text, string_length_limit=20) == b"\x01\x0d\x1e" + text.encode()


def long_form(text):
    """The form of a string past a limit of 100 bytes and past the cache's 250, from zlib itself."""
    raw = text.encode()
    packed = zlib.compress(raw, 6)
    if len(packed) < len(raw) + 3:
        return b"\x28" + varint(len(packed)) + packed
    return b"\x0d" + varint(len(raw)) + raw


def many_long_texts(count, seed):
    """Distinct texts of 260 to 2,000 bytes: compressible, incompressible and non-ASCII ones."""
    rng = random.Random(seed)
    texts = []
    for k in range(count):
        size = rng.randrange(260, 2000)
        kind = k % 3
        if kind == 0:
            text = f"{k:06d} " + " ".join(rng.choice(["alpha", "beta", "gamma"]) for _ in range(size // 6))
        elif kind == 1:
            text = f"{k:06d}" + "".join(chr(rng.randrange(0x21, 0x7F)) for _ in range(size))
        else:
            text = f"{k:06d} " + "é∑ ü" * (size // 8)
        texts.append(text)
    return texts


def packed_to_file(value, string_length_limit=100):
    out = io.BytesIO()
    zorbel.packf(out, value, 1, 0, LIMIT, string_length_limit)
    return out.getvalue()


class TestManyLongStrings:
    """Calls with hundreds of kilobytes of long strings, enough for their compression to go to
    other threads: each string's form is the one it gets alone, at its own place."""

    def test_each_form_is_the_one_zlib_gives(self):
        texts = many_long_texts(600, seed=7)
        assert sum(len(t.encode()) for t in texts) > 4 * 65536
        expected = b"\x01\x0e" + varint(len(texts)) + b"".join(long_form(t) for t in texts)
        assert pack(texts) == expected

    @pytest.mark.parametrize("limit", [16, 100, 300])
    def test_nested_values_with_cached_texts_match_the_file_writer(self, limit):
        texts = many_long_texts(400, seed=limit)
        cached = [f"{k:03d}" + "c" * (100 + k) for k in range(12)]  # within the cache's 250 bytes
        value = {
            "head": [texts[k] if k % 4 else cached[k % 12] for k in range(200)],
            "body": tuple({"k": t, "n": k, "c": cached[k % 12]} for k, t in enumerate(texts[200:])),
            "tail": [cached, "short", 1.5, None],
        }
        out = pack(value, string_length_limit=limit)
        assert out == packed_to_file(value, limit)
        assert zorbel.unpack(out, 1, 0)[0] == value

    @pytest.mark.parametrize(
        "last, error, message",
        [
            (object(), AttributeError, "Unsupported type-object"),
            ([[[[1]]]], ValueError, "Depth exceeded maximum"),
        ],
    )
    def test_failure_after_many_long_strings(self, last, error, message):
        value = [*many_long_texts(300, seed=3), last]
        with pytest.raises(error, match=message):
            zorbel.pack(value, 1, 3, LIMIT, 100)
        with pytest.raises(error, match=message):
            zorbel.packf(io.BytesIO(), value, 1, 3, LIMIT, 100)

    def test_texts_freed_while_the_call_goes_on(self):
        # The zone runs after the texts are written and drops the list's references to them.
        texts = many_long_texts(300, seed=11)
        expected = pack([list(texts), None])[:-1]
        holder = [list(texts)]
        del texts

        class Dropping(tzinfo):
            def utcoffset(self, dt):
                holder[0].clear()
                return timedelta(0)

        moment = datetime(2024, 5, 6, 7, 8, 9, tzinfo=Dropping())
        out = pack([holder[0], moment])
        assert out[: len(expected)] == expected
        assert zorbel.unpack(out, 1, 0)[0][1] == moment


class TestDepth:
    @pytest.mark.parametrize(
        "max_depth, value",
        [
            (1, []),
            (1, {}),
            (1, 5),
            (1, "text"),
            (2, [[]]),
            (2, [1, 2]),
            (2, {"a": 1}),
            (3, [[1]]),
            (0, [[[[[[[[[[1]]]]]]]]]]),
        ],
    )
    def test_within_limit(self, max_depth, value):
        assert pack(value, max_depth=max_depth) == pack(value)

    @pytest.mark.parametrize(
        "max_depth, value",
        [
            (1, [1]),
            (1, (None,)),
            (1, {1}),
            (1, {"a": 1}),
            (2, [[1]]),
            (2, [{"a": []}]),
            (3, [1, [2, [3, [4]]]]),
            # the limit is checked before the type: a value it refuses is never looked at
            (1, [object()]),
            (1, (object(), 1)),
            (1, {"a": object()}),
            (2, [1, {object(): 1}]),
        ],
    )
    def test_beyond_limit(self, max_depth, value):
        with pytest.raises(ValueError) as info:
            pack(value, max_depth=max_depth)
        assert str(info.value) == "Depth exceeded maximum"

    def test_million_deep_list_raises_recursion_error(self):
        deep = []
        for _ in range(1_000_000):
            deep = [deep]
        with pytest.raises(RecursionError):
            pack(deep, max_depth=0)


class Color(enum.IntEnum):
    RED = 1


class MyList(list):
    pass


class MyStr(str):
    pass


class MyDateTime(datetime):
    pass


class TestErrors:
    @pytest.mark.parametrize(
        "value, name",
        [
            (Color.RED, "Color"),
            (frozenset(), "frozenset"),
            (bytearray(b"a"), "bytearray"),
            (date(2020, 1, 1), "date"),
            (decimal.Decimal("1.5"), "Decimal"),
            (MyList(), "MyList"),
            (MyStr("a"), "MyStr"),
            (collections.OrderedDict(), "OrderedDict"),
            (MyDateTime(2020, 1, 1), "MyDateTime"),
            (1j, "complex"),
            (object(), "object"),
            ([1, 2, {"k": {3: range(2)}}], "range"),
            ({(1, frozenset()): 1}, "frozenset"),
        ],
    )
    def test_unsupported_types(self, value, name):
        with pytest.raises(AttributeError) as info:
            pack(value)
        assert str(info.value) == f"Unsupported type-{name}"

    @pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2**64, -(2**100)])
    def test_integers_beyond_64_bits(self, value):
        with pytest.raises(OverflowError) as info:
            pack([value])
        assert str(info.value) == "Python int too large to convert to C long"

    def test_smallest_64_bit_integer(self):
        with pytest.raises(OverflowError) as info:
            pack([1, -(2**63)])
        assert str(info.value) == "[MIN] Integer is out of bounds"

    def test_lone_surrogate(self):
        with pytest.raises(UnicodeEncodeError):
            pack(["ok", "a\ud800b"])
