"""How faults end a trace: the line written where the fault is found, then the error line."""
import re

import pytest
import zorbel

from support import error, explains, header, start, text

LIST_OF_ONE = ["List tag found, attempting to parse it",
               "\tIt is an optimized list, no need to parse its size",
               "\tList expects 1 elements",
               "\tProcessed List element 0"]

# (bytes, offset, max_depth, every line of the trace)
CASES = [
    pytest.param(b"", 0, 0, [start(0, 0), "No data at offset 0", error("No data at offset 0")], id="empty"),
    pytest.param(b"\x00", 1, 0, [start(1, 1), "No data at offset 1", error("No data at offset 1")], id="offset-at-end"),
    pytest.param(b"\x00", 7, 0, [start(7, 1), "No data at offset 7", error("No data at offset 7")], id="offset-past-end"),
    pytest.param(b"\x00", 5, 1, [start(5, 1), "No data at offset 5", error("No data at offset 5")], id="offset-past-end-depth-1"),
    pytest.param(b"\x00\x00", 0, 0, [
        start(0, 2), header(0, 0, 1), "None object parsed.", "Parsing stopped at offset 1",
        "[ERROR] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, total data length 2",
    ], id="bytes-left-over"),
    pytest.param(b"\x01\x00", 1, 0, [start(1, 2), header(1, 0, 1), "None object parsed.", "Parsing stopped at offset 2"],
                 id="packed-none-from-offset-1"),
    pytest.param(b"\x4f", 0, 0, [start(0, 1), header(0, 79, 1), "Unknown tag 79", error("Unknown tag 79")], id="tag-79"),
    pytest.param(b"\x50\x00", 0, 0, [start(0, 2), header(0, 80, 1), "Unknown tag 80", error("Unknown tag 80")], id="tag-80"),
    pytest.param(b"\x51\xc8", 0, 0, [start(0, 2), header(0, 81, 1), *LIST_OF_ONE, header(1, 200, 2), "Unknown tag 200",
                                     error("Unknown tag 200")], id="unknown-tag-nested-has-no-indent"),
    pytest.param(b"\x51\x51\x00", 0, 1, [
        start(0, 3), header(0, 81, 1), *LIST_OF_ONE,
        "Nesting depth 2 exceeded maximum of 1 at offset 1", error("Nesting depth 2 exceeded maximum of 1 at offset 1"),
    ], id="depth-1"),
    pytest.param(b"\x51\x51\x00", 0, 2, [
        start(0, 3), header(0, 81, 1), *LIST_OF_ONE, header(1, 81, 2),
        "\tList tag found, attempting to parse it",
        "\t\tIt is an optimized list, no need to parse its size",
        "\t\tList expects 1 elements",
        "\t\tProcessed List element 0",
        "Nesting depth 3 exceeded maximum of 2 at offset 2", error("Nesting depth 3 exceeded maximum of 2 at offset 2"),
    ], id="depth-2"),
    pytest.param(b"\x51\x05", 0, 1, [
        start(0, 2), header(0, 81, 1), *LIST_OF_ONE,
        "Nesting depth 2 exceeded maximum of 1 at offset 1", error("Nesting depth 2 exceeded maximum of 1 at offset 1"),
    ], id="depth-applies-to-empty-container-element"),
    pytest.param(b"\x51", 0, 1, [
        start(0, 1), header(0, 81, 1), *LIST_OF_ONE,
        "Nesting depth 2 exceeded maximum of 1 at offset 1", error("Nesting depth 2 exceeded maximum of 1 at offset 1"),
    ], id="depth-checked-before-end-of-data"),
    pytest.param(b"\x0a\x80", 0, 0, [
        start(0, 2), header(0, 10, 1), "Positive integer tag found, attempting to parse it",
        "Parsing of a var_int started at offset 1", "Var_int parsing, offset 1", "Var_int parsing, offset 2",
        error("While parsing var_int - no data to read at offset 2"),
    ], id="varint-cut-short"),
    pytest.param(b"\x0a" + b"\xff" * 10, 0, 0, [
        start(0, 11), header(0, 10, 1), "Positive integer tag found, attempting to parse it",
        "Parsing of a var_int started at offset 1", *[f"Var_int parsing, offset {p}" for p in range(1, 11)],
        error("While parsing var_int - int is too long or data corrupted at offset: 11"),
    ], id="varint-too-long"),
    pytest.param(b"\x0c" + b"\x00" * 7, 0, 0, [
        start(0, 8), header(0, 12, 1), "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 1",
        error("Not enough bytes, need 8, but have only 7 bytes left at offset 1"),
    ], id="float-short"),
    pytest.param(b"\x1f", 0, 0, [
        start(0, 1), header(0, 31, 1), "Optimized float tag found, attempting to parse it",
        "Parsing of an optimized float started; expecting an int at offset 1",
        "Parsing of a var_int started at offset 1", "Var_int parsing, offset 1",
        error("While parsing var_int - no data to read at offset 1"),
    ], id="optimized-float-without-varint"),
    pytest.param(b"\x0d\x05ab", 0, 0, [
        start(0, 4), header(0, 13, 1), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1", "Expected integer (string size) at offset 1",
        "Parsing of a var_int started at offset 1", "Var_int parsing, offset 1", "Var_int parsed 5, 1 bytes read",
        "Expected string size: 5", error("Not enough bytes, need 5, but have only 2 bytes left at offset 2"),
    ], id="string-short"),
    pytest.param(b"\x0d" + bytes.fromhex("ffffffffffffffffff01") + b"ab", 0, 0, [
        start(0, 13), header(0, 13, 1), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1", "Expected integer (string size) at offset 1",
        "Parsing of a var_int started at offset 1", *[f"Var_int parsing, offset {p}" for p in range(1, 11)],
        f"Var_int parsed {2**64 - 1}, 10 bytes read", f"Expected string size: {2**64 - 1}",
        error(f"Not enough bytes, need {2**64 - 1}, but have only 2 bytes left at offset 11"),
    ], id="string-length-near-2**64-does-not-wrap"),
    pytest.param(b"\x2bx", 0, 0, [
        start(0, 2), header(0, 43, 1), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        error("Not enough bytes, need 3, but have only 1 bytes left"),
    ], id="optimized-string-short"),
    pytest.param(b"\x13\x04xyz", 0, 0, [
        start(0, 5), header(0, 19, 1), "Bytes tag found, attempting to parse it", "Expect bytes size, parse int at 1",
        "Parsing of a var_int started at offset 1", "Var_int parsing, offset 1", "Var_int parsed 4, 1 bytes read",
        "Bytes block expect size 4", error("Not enough bytes, need 4, but have only 3 bytes left at offset 2"),
    ], id="bytes-short"),
    pytest.param(b"\x27", 0, 0, [
        start(0, 1), header(0, 39, 1), "Integer cache tag found; expecting a 1-byte cache index at offset 1",
        error("Expect integer cache index, but nothing to read at offset 1"),
    ], id="int-cache-no-index"),
    pytest.param(b"\x26", 0, 0, [
        start(0, 1), header(0, 38, 1), "Float cache tag found; expecting a 1-byte cache index at offset 1",
        error("Expect float cache index, but nothing to read at offset 1"),
    ], id="float-cache-no-index"),
    pytest.param(b"\x25", 0, 0, [
        start(0, 1), header(0, 37, 1), "String cache tag found; expecting a 1-byte cache index at offset 1",
        error("No string cache index at offset 1"),
    ], id="string-cache-no-index"),
    pytest.param(b"\x27\x03", 0, 0, [
        start(0, 2), header(0, 39, 1), "Integer cache tag found; expecting a 1-byte cache index at offset 1",
        "Integer cache requested index 3", error("Unexpected integer cache failure - no data at index 3"),
    ], id="int-cache-no-entry"),
    pytest.param(b"\x52\x0a\x05\x27\x00", 0, 0, [
        start(0, 5), header(0, 82, 1), "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size", "\tList expects 2 elements", "\tProcessed List element 0",
        header(1, 10, 2), "\tPositive integer tag found, attempting to parse it",
        "\tParsing of a var_int started at offset 2", "\tVar_int parsing, offset 2", "\tVar_int parsed 5, 1 bytes read",
        "\tInteger=5 parsed, pushing to cache", "\tProcessed List element 1", header(3, 39, 2),
        "\tInteger cache tag found; expecting a 1-byte cache index at offset 4", "\tInteger cache requested index 0",
        error("Unexpected integer cache failure - no data at index 0"),
    ], id="small-int-never-fills-the-cache"),
    pytest.param(b"\x26\xff", 0, 0, [
        start(0, 2), header(0, 38, 1), "Float cache tag found; expecting a 1-byte cache index at offset 1",
        "Float cache requested index 255", error("Unexpected float cache failure - no data at index 255"),
    ], id="float-cache-no-entry"),
    pytest.param(b"\x25\x00", 0, 0, [
        start(0, 2), header(0, 37, 1), "String cache tag found; expecting a 1-byte cache index at offset 1",
        "String cache requested index 0", error("Unexpected string cache failure - no data at index 0"),
    ], id="string-cache-no-entry"),
    pytest.param(b"\x0e\x05\x00", 0, 0, [
        start(0, 3), header(0, 14, 1), "List tag found, attempting to parse it", "\tExpect List size, parse int at 1",
        "\tParsing of a var_int started at offset 1", "\tVar_int parsing, offset 1", "\tVar_int parsed 5, 1 bytes read",
        "\tList expects 5 elements", "\tProcessed List element 0", header(2, 0, 2), "\tNone object parsed.",
        "\tProcessed List element 1", "No data at offset 3", error("No data at offset 3"),
    ], id="list-count-beyond-data"),
    pytest.param(b"\x10\x80", 0, 0, [
        start(0, 2), header(0, 16, 1), "Set tag found, attempting to parse it", "\tExpect Set size, parse int at 1",
        "\tParsing of a var_int started at offset 1", "\tVar_int parsing, offset 1", "\tVar_int parsing, offset 2",
        error("While parsing var_int - no data to read at offset 2"),
    ], id="set-count-cut-short"),
    pytest.param(b"\x11\x02\x09", 0, 0, [
        start(0, 3), header(0, 17, 1), "Dict tag found, attempting to parse it", "\tExpect dict size, parse int at 1",
        "\tParsing of a var_int started at offset 1", "\tVar_int parsing, offset 1", "\tVar_int parsed 2, 1 bytes read",
        "\tDict expects 2 elements(pairs)", "\tStart parsing 0 element (pair) for dict", header(2, 9, 2),
        "\tInteger zero 0 parsed.", "No data at offset 3", error("No data at offset 3"),
    ], id="dict-value-missing"),
    pytest.param(b"\x1b\x09", 0, 0, [
        start(0, 2), header(0, 27, 1), "Datetime without timezone tag found. A float (timestamp) is now expected.",
        header(1, 9, 1), "Integer zero 0 parsed.", error("Unexpected type while parsing DateTime, expected Float"),
    ], id="naive-timestamp-not-float"),
    pytest.param(b"\x1d\x04", 0, 0, [
        start(0, 2), header(0, 29, 1), "Datetime with IANA tag found. A float (timestamp) is now expected.",
        header(1, 4, 1), "Empty string '' parsed.", error("Unexpected type while parsing DateTime, expected Float"),
    ], id="iana-timestamp-not-float-says-DateTime"),
    pytest.param(b"\x1c\x03\x2babc", 0, 0, [
        start(0, 6), header(0, 28, 1), "Datetime with offset tag found. A float (timestamp) is now expected.",
        header(1, 3, 1), "Float zero 0.0 parsed.", "Timestamp=0 parsed. An integer (offset) is now expected.",
        header(2, 43, 1), "String tag found, attempting to parse it", "Parsing of a string started at offset 3",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        "String with len=3 parsed, pushing to cache", error("Unexpected type while parsing DateTime, expected Int"),
    ], id="offset-not-int"),
    pytest.param(b"\x1d\x03\x3d", 0, 0, [
        start(0, 3), header(0, 29, 1), "Datetime with IANA tag found. A float (timestamp) is now expected.",
        header(1, 3, 1), "Float zero 0.0 parsed.", "Timestamp=0 parsed. A string (IANA) is now expected.",
        header(2, 61, 1), "Optimized int tag found, attempting to parse it", "Integer=1 parsed",
        error("Unexpected type while parsing DateTimeIana, expected String"),
    ], id="key-not-string"),
    pytest.param(b"\x1c\x03", 0, 0, [
        start(0, 2), header(0, 28, 1), "Datetime with offset tag found. A float (timestamp) is now expected.",
        header(1, 3, 1), "Float zero 0.0 parsed.", "Timestamp=0 parsed. An integer (offset) is now expected.",
        "No data at offset 2", error("No data at offset 2"),
    ], id="offset-missing"),
]


@pytest.mark.parametrize("data,offset,max_depth,lines", CASES)
def test_fault_ends_the_trace(data, offset, max_depth, lines):
    assert explains(data, offset, max_depth) == text(*lines)


@pytest.mark.parametrize("max_depth", [3, 0, -1, -(2**31)])
def test_no_depth_fault_within_limit_or_without_one(max_depth):
    trace = explains(b"\x51\x51\x00", 0, max_depth)
    assert trace.endswith("\t\tNone object parsed.\n\t\tList with 1 elements fully parsed\n"
                          "\tList with 1 elements fully parsed\nParsing stopped at offset 3\n")


def test_datetime_parts_never_exceed_the_depth_their_datetime_passed():
    # A datetime at the deepest allowed level reads its timestamp and offset at that same level.
    trace = explains(b"\x51\x1c\x03\x09", 0, 2)
    assert trace.endswith("\tDatetime with offset (timestamp=0, offset=0) parsed\n"
                          "\tList with 1 elements fully parsed\nParsing stopped at offset 4\n")


def test_count_of_2_to_the_60_fails_when_the_data_runs_out():
    data = b"\x0e" + zorbel.encode_varint(2**60) + b"\x00"
    end = len(data)
    lines = explains(data).splitlines()
    assert lines[-3:] == ["\tProcessed List element 1", f"No data at offset {end}", error(f"No data at offset {end}")]
    assert f"\tList expects {2**60} elements" in lines


def reading_error(data):
    """The exception the decoder raises for `data` (it must fail while reading)."""
    with pytest.raises(Exception) as info:
        zorbel.unpack(data, 0, 0)
    return info.value


@pytest.mark.parametrize("payload", [b"\xc3\x28", b"\xe2\x82", b"ok\xff"], ids=["bad-continuation", "cut-short", "ff"])
def test_invalid_utf8_ends_with_the_decoders_unicode_error(payload):
    data = bytes([13, len(payload)]) + payload
    exc = reading_error(data)
    assert isinstance(exc, UnicodeDecodeError)
    trace = explains(data)
    assert trace.endswith(f"Expected string size: {len(payload)}\n" + error(str(exc).strip()) + "\n")


def test_undecompressable_payload_ends_with_the_decoders_error():
    data = b"\x28\x04\x01\x02\x03\x04"
    exc = reading_error(data)
    assert isinstance(exc, OSError)
    trace = explains(data)
    assert trace.endswith("It is compressed string, so decompress it...\n" + error(str(exc).strip()) + "\n")


def test_a_hundred_thousand_levels_deep_trace_to_the_end():
    levels = 100_000
    lines = explains(b"\x51" * levels + b"\x00").splitlines()
    assert lines[-1] == f"Parsing stopped at offset {levels + 1}"
    assert lines.count("\t" * 10 + "None object parsed.") == 1
    assert sum(line.endswith("List with 1 elements fully parsed") for line in lines) == levels
    # Indentation stops growing at ten tabs, so the trace stays linear in the nesting.
    assert max(len(line) - len(line.lstrip("\t")) for line in lines) == 10
