"""The reading core's records (`zorbelkit._walk.events`) say what the trace says: a record
per header line with its offset, tag and level, the same end or the same fault text, over
a corpus of whole, cut, mutated and random streams; and what each record holds."""
import gzip
import json
import pathlib
import re
import struct

import pytest

import zorbel
import zorbelkit
from zorbelkit import _walk
from zorbelkit._events import ALL_VALUES, CACHE_TAGS, KIND_NAMES, KIND_OF_TAG, UNKNOWN_KIND, kind_name, walk, words

from test_explain_corpus import corpus

GOLDEN = pathlib.Path(__file__).parent / "golden" / "kit_stats.json.gz"
HEADER = re.compile(r"-------------- \[Offset (\d+)\] \[Tag (\d+) / 0x[0-9A-F]+\] \[Nesting level (\d+)\]-+")


def streams():
    cases = [(data, offset, max_depth) for data, offset, max_depth in corpus()]
    cases += [(bytes.fromhex(case["stream"]), case["offset"], case["max_depth"])
              for case in json.loads(gzip.decompress(GOLDEN.read_bytes()))]
    # A text that looks like a header line would be read as one here; the records are not fooled.
    return [case for case in cases if b"[Offset" not in case[0]]


def what_the_trace_says(data, offset, max_depth):
    lines = zorbel.explains(data, offset, max_depth).split("\n")[:-1]
    headers = [tuple(int(group) for group in match.groups()) for line in lines if (match := HEADER.fullmatch(line))]
    end = fault = None
    if lines[-1].startswith("[ERROR] Parsing stopped: "):
        fault = lines[-1][len("[ERROR] Parsing stopped: "):]
    else:
        stop = lines[-2] if lines[-1].startswith("[ERROR] ") else lines[-1]
        end = int(stop.removeprefix("Parsing stopped at offset "))
        if lines[-1].startswith("[ERROR] "):
            fault = lines[-1][len("[ERROR] "):]
    return headers, end, fault


def test_records_agree_with_the_trace_over_the_corpus():
    checked = {"whole": 0, "fault": 0, "leftover": 0}
    for data, offset, max_depth in streams():
        headers, end, fault = what_the_trace_says(data, offset, max_depth)
        walked = walk(data, offset, max_depth, ALL_VALUES)
        columns = walked["columns"]
        records = list(zip(words(columns["start"]), columns["tag"], words(columns["level"], "I")))
        where = f"{data.hex()} at {offset}, max_depth {max_depth}"
        assert records == headers, where
        assert walked["values"] == len(headers), where
        assert walked["end"] == end, where
        assert (walked["fault"] and walked["fault"][1]) == fault, where
        assert walked["last_start"] == (headers[-1][0] if headers else None), where
        checked["whole" if fault is None else "leftover" if end is not None else "fault"] += 1
    assert min(checked.values()) > 20, checked


def record(data, node, field, form="Q"):
    return words(walk(data, 1, 0, ALL_VALUES)["columns"][field], form)[node]


@pytest.mark.parametrize("value, node, field, form, expected", [
    ([16384, -20000], 1, "value", "q", 16384),
    ([16384, -20000], 2, "value", "q", -20000),
    ([2**63 - 1], 1, "value", "q", 2**63 - 1),
    ([7], 1, "value", "q", 7),  # a folded int
    ([1.5, -2.25, 1e300], 2, "value", "d", -2.25),
    ([1.5, -2.25, 1e300], 3, "value", "d", 1e300),
    (["héllo"], 1, "value", "Q", 6),  # UTF-8 bytes of the text
    (["héllo"], 1, "payload", "Q", 6),
    (["é" * 200], 1, "value", "Q", 400),
    ([b"xyz"], 1, "payload", "Q", 3),
    ([[1, 2, 3]], 1, "parts", "Q", 3),
    ([{"a": 1, "b": 2}], 1, "parts", "Q", 4),  # keys and values
    ([(1, 2)], 1, "size", "Q", 3),
    ([[[1]], 2], 1, "end", "Q", 5),
])
def test_what_a_record_holds(value, node, field, form, expected):
    data = zorbelkit.dumps(value)
    if form == "d":
        assert struct.unpack("<d", struct.pack("<q", record(data, node, field, "q")))[0] == expected
    else:
        assert record(data, node, field, form) == expected


def test_a_compressed_string_records_its_stored_and_text_sizes():
    text = "compressed text " * 20
    data = zorbelkit.dumps([text, text * 2])
    walked = walk(data, 1, 0, ALL_VALUES)
    columns = walked["columns"]
    stored = words(columns["payload"])[1]
    assert (columns["tag"][1], words(columns["value"])[1]) == (40, len(text))
    assert data[words(columns["end"])[1] - stored:words(columns["end"])[1]].startswith(b"\x78\x9c")  # zlib's header
    assert columns["flags"][1] & _walk.COMPRESSED and columns["flags"][1] & _walk.HAS_VALUE
    count, text_bytes, stored_bytes, saved = walked["compressed"]
    assert (count, text_bytes) == (2, 3 * len(text))
    # Against both texts stored plain: a tag, a two-byte length and the text each.
    assert stored_bytes + saved == (1 + 2 + len(text)) + (1 + 2 + 2 * len(text))


def test_cache_hits_record_the_entry_and_the_value_it_repeats():
    data = zorbelkit.dumps(["alpha", 16384, 2.5, "alpha", 2.5, 16384, "beta", "beta"])
    walked = walk(data, 1, 0, ALL_VALUES)
    columns = walked["columns"]
    caches = dict(zip(CACHE_TAGS, (words(entries, "q").tolist() for entries in walked["caches"])))
    assert caches == {39: [2], 38: [3], 37: [1, 7]}
    hits = {node: (words(columns["payload"])[node], words(columns["value"])[node])
            for node, tag in enumerate(columns["tag"]) if tag in CACHE_TAGS}
    assert hits == {4: (0, 1), 5: (0, 3), 6: (0, 2), 8: (1, 7)}
    assert walked["hits"] == (1, 1, 2)


def test_the_limit_records_the_first_values_and_counts_all():
    data = zorbelkit.dumps([[i, str(i)] for i in range(100)])
    whole, cut = walk(data, 1, 0, ALL_VALUES), walk(data, 1, 0, 10)
    assert cut["values"] == whole["values"] == 301
    assert len(cut["columns"]["tag"]) == 10 and cut["columns"]["tag"] == whole["columns"]["tag"][:10]
    assert words(cut["columns"]["size"])[0] == 10  # the subtree as far as it is recorded
    assert (cut["tags"], cut["end"], cut["hits"]) == (whole["tags"], whole["end"], whole["hits"])
    assert walk(data, 1, 0, 0)["columns"]["start"] == b""


def test_every_tag_has_a_kind_and_only_tags_have_one():
    for tag in range(256):
        valid = tag <= 78 or 81 <= tag <= 90
        assert (KIND_OF_TAG[tag] != UNKNOWN_KIND) == valid, tag
    assert kind_name(79) == "unknown tag 79"
    assert {kind_name(tag) for tag in CACHE_TAGS} == {name for name in KIND_NAMES if name.endswith("(cache hit)")}


@pytest.mark.parametrize("column, delta, kinds, wanted, expected", [
    ([0, 1, 127, 128, 300, 2**64 - 1], 0, b"", b"", [0, 1, 127, 128, 300, 2**64 - 1]),
    ([5, 7, 7, 200], 1, b"", b"", [5, 2, 0, 193]),
    ([1, 2, 3, 4], 0, b"\x00\x01\x00\x02", b"\x00\x02", [1, 3, 4]),
    ([1, 3, 6, 10], 1, b"\x01\x00\x01\x00", b"\x01", [1, 3]),  # differences from every value before
])
def test_varints_of_a_column(column, delta, kinds, wanted, expected):
    got = _walk.varints(struct.pack(f"<{len(column)}Q", *column), delta, kinds, wanted)
    assert got == b"".join(zorbel.encode_varint(number) for number in expected)


@pytest.mark.parametrize("column, kinds", [(b"\x00" * 7, b""), (b"\x00" * 16, b"\x00")])
def test_varints_refuse_a_column_that_does_not_fit(column, kinds):
    with pytest.raises(ValueError, match="varints"):
        _walk.varints(column, 0, kinds, b"")
