"""Whole-text traces of `explains`: the worked examples and the per-tag line formats."""
import decimal
import math
import random
import struct

import pytest
import zorbel

from support import error, explains, header, start, text


def test_optimized_list_of_three_scalars():
    assert explains([83, 0, 65, 42, 97, 98]) == text(
        start(0, 6),
        header(0, 83, 1),
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 3 elements",
        "\tProcessed List element 0",
        header(1, 0, 2),
        "\tNone object parsed.",
        "\tProcessed List element 1",
        header(2, 65, 2),
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=5 parsed",
        "\tProcessed List element 2",
        header(3, 42, 2),
        "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 4",
        "\tIt is an optimized string, no need to parse its size; expected string size is 2",
        "\tString with len=2 parsed, pushing to cache",
        "\tList with 3 elements fully parsed",
        "Parsing stopped at offset 6",
    )


def test_string_then_cached_string():
    assert explains([82, 45, 104, 101, 108, 108, 111, 37, 0]) == text(
        start(0, 9),
        header(0, 82, 1),
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 2 elements",
        "\tProcessed List element 0",
        header(1, 45, 2),
        "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 2",
        "\tIt is an optimized string, no need to parse its size; expected string size is 5",
        "\tString with len=5 parsed, pushing to cache",
        "\tProcessed List element 1",
        header(7, 37, 2),
        "\tString cache tag found; expecting a 1-byte cache index at offset 8",
        "\tString cache requested index 0",
        "\tRetrieved from string cache: index=0, value='hello'",
        "\tList with 2 elements fully parsed",
        "Parsing stopped at offset 9",
    )


def test_datetime_with_zone_key():
    assert explains([29, 20, 128, 226, 207, 170, 6, 43, 85, 84, 67]) == text(
        start(0, 11),
        header(0, 29, 1),
        "Datetime with IANA tag found. A float (timestamp) is now expected.",
        header(1, 20, 1),
        "Optimized float tag found, attempting to parse it",
        "Parsing of an optimized float started; expecting an int at offset 2",
        "Parsing of a var_int started at offset 2",
        "Var_int parsing, offset 2",
        "Var_int parsing, offset 3",
        "Var_int parsing, offset 4",
        "Var_int parsing, offset 5",
        "Var_int parsing, offset 6",
        "Var_int parsed 1700000000, 5 bytes read",
        "Positive float without decimals parsed: 1700000000",
        "Float=1700000000 parsed, pushing to cache",
        "Timestamp=1700000000 parsed. A string (IANA) is now expected.",
        header(7, 43, 1),
        "String tag found, attempting to parse it",
        "Parsing of a string started at offset 8",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        "String with len=3 parsed, pushing to cache",
        "Datetime with IANA (timestamp=1700000000, IANA='UTC') parsed",
        "Parsing stopped at offset 11",
    )


# Every tag that is complete in itself: (tag, its one line).
FIXED_TAGS = [
    (0, "None object parsed."),
    (1, "Boolean True parsed."),
    (2, "Boolean False parsed."),
    (3, "Float zero 0.0 parsed."),
    (4, "Empty string '' parsed."),
    (5, "Empty list [] parsed."),
    (6, "Empty tuple (,) parsed."),
    (7, "Empty set parsed."),
    (8, "Empty dict parsed."),
    (9, "Integer zero 0 parsed."),
    (18, "Empty bytes b'' parsed."),
]


@pytest.mark.parametrize("tag,line", FIXED_TAGS)
def test_tags_without_payload(tag, line):
    # Read at level 2 too, so the line's indentation is checked.
    assert explains([81, tag]) == text(
        start(0, 2),
        header(0, 81, 1),
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        header(1, tag, 2),
        "\t" + line,
        "\tList with 1 elements fully parsed",
        "Parsing stopped at offset 2",
    )


@pytest.mark.parametrize("tag,value", [(60, 1000), (61, 1), (73, 13), (74, 15), (75, 20), (76, 24), (77, 50), (78, 100)])
def test_optimized_ints(tag, value):
    assert explains([tag]) == text(
        start(0, 1),
        header(0, tag, 1),
        "Optimized int tag found, attempting to parse it",
        f"Integer={value} parsed",
        "Parsing stopped at offset 1",
    )


def varint_lines(pos, nbytes, value):
    lines = [f"Parsing of a var_int started at offset {pos}"]
    lines += [f"Var_int parsing, offset {pos + k}" for k in range(nbytes)]
    lines.append(f"Var_int parsed {value}, {nbytes} bytes read")
    return lines


@pytest.mark.parametrize("tag,word", [(10, "Positive"), (11, "Negative")])
def test_spelled_out_int_shows_the_magnitude(tag, word):
    assert explains([tag, 0x80, 0x01]) == text(
        start(0, 3),
        header(0, tag, 1),
        f"{word} integer tag found, attempting to parse it",
        *varint_lines(1, 2, 128),
        "Integer=128 parsed, pushing to cache",
        "Parsing stopped at offset 3",
    )


def test_varint_of_ten_bytes_keeps_bit_63():
    # Only bit 0 of the tenth byte counts.
    data = [10] + [0xFF] * 9 + [0x7F]
    assert explains(data).splitlines()[-3:] == [
        f"Var_int parsed {2**64 - 1}, 10 bytes read",
        f"Integer={2**64 - 1} parsed, pushing to cache",
        "Parsing stopped at offset 11",
    ]


def test_negative_int_offers_the_negated_value_to_the_cache():
    # -20000 is cached; a later CachedInt 0 resolves to it with its sign.
    data = [82, 11, 0xA0, 0x9C, 0x01, 39, 0]
    lines = explains(data).splitlines()
    assert "\tInteger=20000 parsed, pushing to cache" in lines
    assert lines[-5:] == [
        "\tInteger cache tag found; expecting a 1-byte cache index at offset 6",
        "\tInteger cache requested index 0",
        "\tRetrieved from integer cache: index=0, value=-20000",
        "\tList with 2 elements fully parsed",
        "Parsing stopped at offset 7",
    ]


def test_eight_byte_float_and_cached_float():
    data = [82, 12, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 38, 0]
    assert explains(data) == text(
        start(0, 12),
        header(0, 82, 1),
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 2 elements",
        "\tProcessed List element 0",
        header(1, 12, 2),
        "\tFloat tag found, attempting to parse it",
        "\tParsing of an 8-byte float started at offset 2",
        "\tAn 8-byte float (1.5) parsed; 8 bytes read",
        "\tFloat=1.5 parsed, pushing to cache",
        "\tProcessed List element 1",
        header(10, 38, 2),
        "\tFloat cache tag found; expecting a 1-byte cache index at offset 11",
        "\tFloat cache requested index 0",
        "\tRetrieved from float cache: index=0, value=1.5",
        "\tList with 2 elements fully parsed",
        "Parsing stopped at offset 12",
    )


@pytest.mark.parametrize(
    "value,rendered",
    [
        (float("nan"), "NaN"),
        (float("-nan"), "NaN"),  # the sign of a NaN is not shown
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (-0.0, "-0"),
        (1e21, "1" + "0" * 21),
        (1e-7, "0.0000001"),
        (0.1, "0.1"),
        (-2.5e-5, "-0.000025"),
        (5e-324, "0." + "0" * 323 + "5"),
        # Whole numbers past 2^53: the shortest digits padded with zeros, not the exact binary value.
        (1e23, "1" + "0" * 23),
        (2.0**64, "18446744073709552000"),
        (-1.2345678901234568e17, "-123456789012345680"),
        (1.7976931348623157e308, "17976931348623157" + "0" * 292),
    ],
)
def test_float_rendering_is_positional(value, rendered):
    lines = explains([12] + list(struct.pack(">d", value))).splitlines()
    assert lines[4:6] == [f"An 8-byte float ({rendered}) parsed; 8 bytes read", f"Float={rendered} parsed, pushing to cache"]


def test_float_rendering_matches_shortest_repr_over_random_bit_patterns():
    rng = random.Random(5)
    for _ in range(2000):
        bits = rng.getrandbits(64)
        value = struct.unpack(">d", bits.to_bytes(8, "big"))[0]
        if math.isnan(value) or math.isinf(value):
            continue
        rendered = format(decimal.Decimal(repr(value)).normalize(), "f")
        line = explains([12] + list(bits.to_bytes(8, "big"))).splitlines()[4]
        assert line == f"An 8-byte float ({rendered}) parsed; 8 bytes read"


@pytest.mark.parametrize(
    "data,reader_line,value",
    [
        ([31, 15], "Negative float parsed: 1.5", "-1.5"),
        ([30, 5], "Negative float without decimals parsed: -5", "-5"),
        ([20, 5], "Positive float without decimals parsed: 5", "5"),
        ([23, 0xC0, 0xC4, 0x07], "Positive float parsed: 123.456", "123.456"),
        ([21, 1], "Positive float parsed: 0.1", "0.1"),
        ([36, 1], "Negative float parsed: 0.000001", "-0.000001"),
    ],
)
def test_optimized_floats(data, reader_line, value):
    lines = explains(data).splitlines()
    assert lines[2:4] == ["Optimized float tag found, attempting to parse it",
                          "Parsing of an optimized float started; expecting an int at offset 1"]
    assert lines[-3:] == [reader_line, f"Float={value} parsed, pushing to cache", f"Parsing stopped at offset {len(data)}"]


def test_positive_float_without_decimals_prints_the_varint_unrounded():
    # 2^53 + 1 has no binary64; the reader line shows the integer read, the value is rounded.
    m = 2**53 + 1
    data = [20] + list(zorbel.encode_varint(m))
    lines = explains(data).splitlines()
    assert lines[-3:] == [
        f"Positive float without decimals parsed: {m}",
        f"Float={2**53} parsed, pushing to cache",
        f"Parsing stopped at offset {len(data)}",
    ]


def test_string_with_counted_size():
    assert explains([13, 3, 0x61, 0xC3, 0xA9]) == text(
        start(0, 5),
        header(0, 13, 1),
        "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1",
        "Expected integer (string size) at offset 1",
        *varint_lines(1, 1, 3),
        "Expected string size: 3",
        "String with len=3 parsed, pushing to cache",
        "Parsing stopped at offset 5",
    )


def test_compressed_string_reports_decompressed_length():
    import zlib

    plain = b"abcdefghijklmnopq"  # 17 bytes
    packed = zlib.compress(plain)
    data = [40, len(packed)] + list(packed) + [37, 0]
    lines = explains([82] + data).splitlines()
    end = 1 + 2 + len(packed)
    assert lines[7:16] == [
        "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 2",
        "\tExpected integer (string size) at offset 2",
        "\tParsing of a var_int started at offset 2",
        "\tVar_int parsing, offset 2",
        f"\tVar_int parsed {len(packed)}, 1 bytes read",
        f"\tExpected string size: {len(packed)}",
        "\tIt is compressed string, so decompress it...",
        "\tString with len=17 parsed, pushing to cache",
    ]
    # The decompressed text went to the cache, and the walk went on after the compressed bytes.
    assert lines[16:19] == ["\tProcessed List element 1", header(end, 37, 2),
                            f"\tString cache tag found; expecting a 1-byte cache index at offset {end + 1}"]
    assert "\tRetrieved from string cache: index=0, value='abcdefghijklmnopq'" in lines


@pytest.mark.parametrize("count", [0, 3])
def test_bytes(count):
    data = [19, count] + [0xFF] * count
    assert explains(data) == text(
        start(0, len(data)),
        header(0, 19, 1),
        "Bytes tag found, attempting to parse it",
        "Expect bytes size, parse int at 1",
        *varint_lines(1, 1, count),
        f"Bytes block expect size {count}",
        f"Bytes with len={count} parsed",
        f"Parsing stopped at offset {len(data)}",
    )


def test_list_with_counted_size_of_zero():
    assert explains([14, 0]) == text(
        start(0, 2),
        header(0, 14, 1),
        "List tag found, attempting to parse it",
        "\tExpect List size, parse int at 1",
        "\tParsing of a var_int started at offset 1",
        "\tVar_int parsing, offset 1",
        "\tVar_int parsed 0, 1 bytes read",
        "\tList expects 0 elements",
        "\tList with 0 elements fully parsed",
        "Parsing stopped at offset 2",
    )


def test_set_of_two():
    assert explains([0x10, 0x02, 0x09, 0x00]) == text(
        start(0, 4),
        header(0, 16, 1),
        "Set tag found, attempting to parse it",
        "\tExpect Set size, parse int at 1",
        "\tParsing of a var_int started at offset 1",
        "\tVar_int parsing, offset 1",
        "\tVar_int parsed 2, 1 bytes read",
        "\tSet expects 2 elements",
        "\tProcessed Set element 0",
        header(2, 9, 2),
        "\tInteger zero 0 parsed.",
        "\tProcessed Set element 1",
        header(3, 0, 2),
        "\tNone object parsed.",
        "\tSet with 2 elements fully parsed",
        "Parsing stopped at offset 4",
    )


def test_optimized_tuple():
    assert explains([0x38, 0x01, 0x02]) == text(
        start(0, 3),
        header(0, 56, 1),
        "Tuple tag found, attempting to parse it",
        "\tIt is optimized tuple, no need to parse its size",
        "\tTuple expects 2 elements",
        "\tProcessed tuple element 0",
        header(1, 1, 2),
        "\tBoolean True parsed.",
        "\tProcessed tuple element 1",
        header(2, 2, 2),
        "\tBoolean False parsed.",
        "\tTuple with 2 elements fully parsed",
        "Parsing stopped at offset 3",
    )


def test_counted_tuple_of_one():
    assert explains([15, 1, 61]) == text(
        start(0, 3),
        header(0, 15, 1),
        "Tuple tag found, attempting to parse it",
        "\tExpect tuple size, parse int at 1",
        "\tParsing of a var_int started at offset 1",
        "\tVar_int parsing, offset 1",
        "\tVar_int parsed 1, 1 bytes read",
        "\tTuple expects 1 elements",
        "\tProcessed tuple element 0",
        header(2, 61, 2),
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=1 parsed",
        "\tTuple with 1 elements fully parsed",
        "Parsing stopped at offset 3",
    )


@pytest.mark.parametrize("tag,count,kind", [(59, 5, "Tuple"), (90, 10, "List"), (81, 1, "List")])
def test_folded_counts(tag, count, kind):
    lines = explains([tag] + [0] * count).splitlines()
    assert lines[4] == f"\t{kind} expects {count} elements"
    assert lines[-2:] == [f"\t{kind} with {count} elements fully parsed", f"Parsing stopped at offset {count + 1}"]


def test_dict_with_a_list_as_key():
    # Keys are traced as they stand; whether Python could hash them is not the tracer's concern.
    assert explains([0x11, 0x01, 0x51, 0x00, 0x3D]) == text(
        start(0, 5),
        header(0, 17, 1),
        "Dict tag found, attempting to parse it",
        "\tExpect dict size, parse int at 1",
        "\tParsing of a var_int started at offset 1",
        "\tVar_int parsing, offset 1",
        "\tVar_int parsed 1, 1 bytes read",
        "\tDict expects 1 elements(pairs)",
        "\tStart parsing 0 element (pair) for dict",
        header(2, 81, 2),
        "\tList tag found, attempting to parse it",
        "\t\tIt is an optimized list, no need to parse its size",
        "\t\tList expects 1 elements",
        "\t\tProcessed List element 0",
        header(3, 0, 3),
        "\t\tNone object parsed.",
        "\t\tList with 1 elements fully parsed",
        header(4, 61, 2),
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=1 parsed",
        "\tDict with 1 elements (pairs) fully parsed",
        "Parsing stopped at offset 5",
    )


def test_datetime_naive():
    assert explains([27, 3]) == text(
        start(0, 2),
        header(0, 27, 1),
        "Datetime without timezone tag found. A float (timestamp) is now expected.",
        header(1, 3, 1),
        "Float zero 0.0 parsed.",
        "Datetime without timezone (timestamp=0) parsed",
        "Parsing stopped at offset 2",
    )


def test_datetime_with_offset_inside_a_list():
    # Parts of a datetime keep the datetime's own level: level 2 here, one tab.
    data = [81, 28, 20, 128, 226, 207, 170, 6, 10, 0x90, 0x1C]
    assert explains(data) == text(
        start(0, 11),
        header(0, 81, 1),
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 1 elements",
        "\tProcessed List element 0",
        header(1, 28, 2),
        "\tDatetime with offset tag found. A float (timestamp) is now expected.",
        header(2, 20, 2),
        "\tOptimized float tag found, attempting to parse it",
        "\tParsing of an optimized float started; expecting an int at offset 3",
        "\tParsing of a var_int started at offset 3",
        *[f"\tVar_int parsing, offset {p}" for p in range(3, 8)],
        "\tVar_int parsed 1700000000, 5 bytes read",
        "\tPositive float without decimals parsed: 1700000000",
        "\tFloat=1700000000 parsed, pushing to cache",
        "\tTimestamp=1700000000 parsed. An integer (offset) is now expected.",
        header(8, 10, 2),
        "\tPositive integer tag found, attempting to parse it",
        "\tParsing of a var_int started at offset 9",
        "\tVar_int parsing, offset 9",
        "\tVar_int parsing, offset 10",
        "\tVar_int parsed 3600, 2 bytes read",
        "\tInteger=3600 parsed, pushing to cache",
        "\tDatetime with offset (timestamp=1700000000, offset=3600) parsed",
        "\tList with 1 elements fully parsed",
        "Parsing stopped at offset 11",
    )


def test_datetime_with_empty_zone_key_and_negative_offset():
    lines = explains([82, 29, 3, 4, 28, 31, 15, 11, 0x90, 0x1C]).splitlines()
    assert "\tDatetime with IANA (timestamp=0, IANA='') parsed" in lines
    assert "\tDatetime with offset (timestamp=-1.5, offset=-3600) parsed" in lines
    assert lines[-1] == "Parsing stopped at offset 10"


@pytest.mark.parametrize("tag,hex_form", [(0, "0x0"), (14, "0xE"), (90, "0x5A"), (79, "0x4F"), (255, "0xFF")])
def test_header_shows_tag_in_hex(tag, hex_form):
    assert f"[Tag {tag} / {hex_form}]" in explains([tag, 0])


@pytest.mark.parametrize("level", [11, 25])
def test_indentation_stops_at_ten_tabs(level):
    lines = explains([81] * (level - 1) + [0]).splitlines()
    assert header(level - 1, 0, level) in lines
    assert "\t" * 10 + "None object parsed." in lines
    assert "\t" * 11 + "None object parsed." not in "\n".join(lines)
