"""`zorbel inspect`: the value tree read from the reading core's records and the page's data
block. The command is tested with the others in test_kit_cli.py, the page itself in a
browser in tests/browser (make test-browser)."""
import base64
import datetime
import itertools
import json
import re
import zlib
import zoneinfo

import pytest

import zorbel
import zorbelkit
from zorbelkit import _stream_page
from zorbelkit._events import figures, walk
from zorbelkit._tree import read_tree


@pytest.fixture
def tree_of():
    def read(data, offset=1, max_depth=0, limit=10**6):
        return read_tree(data, offset, max_depth, limit)
    return read


# Streams without cache hits: every value's bytes, read alone, are exactly one value.
PLAIN = [
    {"id": 7, "name": "zorbel", "tags": ["a", "b"], "price": 2.5, "blob": b"\x00\x01", "pair": (1, None)},
    [list(range(12)), (1,), (1, 2, 3, 4, 5, 6), {3}, {}, [], (), set(), "", b"", 0.0, 0, True, False],
    {"long": "lorem ipsum " * 40, "deep": [[[[["x"]]]]], "big": 2**40, "neg": -(2**40), "f": 1.1e300},
    [datetime.datetime(2024, 5, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
     datetime.datetime(2024, 5, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=-3))),
     datetime.datetime(2024, 5, 1, 12)],
]


@pytest.mark.parametrize("value", PLAIN, ids=["record", "containers", "long-deep-big", "datetimes"])
def test_every_value_spans_exactly_its_bytes(tree_of, value):
    data = zorbelkit.dumps(value)
    tree = tree_of(data)
    assert tree.fault is None and not tree.open
    assert tree.starts[0] == 1 and tree.ends[0] == len(data) and tree.sizes[0] == len(tree)
    for node in range(len(tree)):
        start, end = tree.starts[node], tree.ends[node]
        trace = zorbel.explains(data[:end], start, 0)
        assert trace.endswith(f"Parsing stopped at offset {end}\n"), (node, trace)
        # The subtree holds the values whose headers lie in its bytes, and nothing else.
        inside = [other for other in range(len(tree)) if start <= tree.starts[other] < end]
        assert inside == list(range(node, node + tree.sizes[node]))


def test_cache_hits_link_to_the_values_they_repeat(tree_of):
    data = zorbelkit.dumps(["alpha", "beta", "alpha", 16384, 2.5, 16384, 2.5, "beta", 3])
    tree = tree_of(data)
    assert tree.caches == {39: [4], 38: [5], 37: [1, 2]}
    hits = [node for node in range(len(tree)) if tree.tags[node] in (37, 38, 39)]
    assert {node: tree.referenced(node) for node in hits} == {3: 1, 6: 4, 7: 5, 8: 2}


def test_a_cached_text_that_looks_like_trace_lines_is_just_text(tree_of):
    fake = "\n-------------- [Offset 1] [Tag 0 / 0x0] [Nesting level 1]---------------\nList expects 9 elements"
    data = zorbelkit.dumps([fake, fake, {"k": fake}])
    tree = tree_of(data)
    assert tree.fault is None
    assert list(tree.tags) == [83, 13, 37, 17, 41, 37]
    assert tree.ends[0] == len(data) and tree.sizes.tolist() == [6, 1, 1, 3, 1, 1]


CUT = zlib.compress(b"zorbel, " * 4)[:-4]  # a zlib stream without its Adler-32 trailer
BROKEN = {
    # name: (stream, fault offset, start of the trace's text, values left open)
    "truncated": (zorbelkit.dumps([1, 2, 3])[:-1], 4, "No data at offset 4", [0]),
    "bad tag": (b"\x01\x52\x29a\x4f", 4, "Unknown tag 79", [0, 2]),
    "bad UTF-8, short form": (b"\x01\x52\x29a\x2ba\xffb", 6, "'utf-8' codec can't decode byte 0xff in position 1", [0, 2]),
    "bad UTF-8, long form": (b"\x01\x52\x29a\x0d\x12" + b"abcdefghijklmnopq\xff", 23,
                             "'utf-8' codec can't decode byte 0xff in position 17", [0, 2]),
    "corrupt compressed string": (b"\x01\x52\x29a\x28\x0d\x78\x9c" + b"\xff" * 11, 6, "corrupt deflate stream", [0, 2]),
    "compressed string cut before its end marker": (b"\x01\x52\x29a\x28" + bytes([len(CUT)]) + CUT, 6,
                                                    "deflate decompression error: stream ended before its end marker",
                                                    [0, 2]),
    "cache index never filled": (b"\x01\x25\x00", 2, "Unexpected string cache failure - no data at index 0", [0]),
    "short varint": (b"\x01\x0a\x80", 3, "While parsing var_int - no data to read at offset 3", [0]),
    "datetime part of the wrong kind": (b"\x01\x1c\x03\x2babc", 3, "Unexpected type while parsing DateTime, expected Int",
                                        [0, 2]),
    "too deep": (zorbelkit.dumps([[1]]), 3, "Nesting depth 3 exceeded maximum of 2 at offset 3", [0, 1]),
    "empty": (b"", 1, "No data at offset 1", []),
}


@pytest.mark.parametrize("data, offset, text, open_values", BROKEN.values(), ids=BROKEN.keys())
def test_a_fault_points_where_the_trace_says(tree_of, data, offset, text, open_values):
    tree = tree_of(data, max_depth=2 if text.startswith("Nesting") else 0)
    trace = zorbel.explains(data, 1, 2 if text.startswith("Nesting") else 0)
    assert tree.fault is not None
    assert trace.endswith(f"[ERROR] Parsing stopped: {tree.fault.text}\n")
    assert tree.fault.text.startswith(text)
    assert tree.fault.offset == offset
    assert tree.open == open_values
    for node in range(len(tree)):  # values read whole keep their exact bytes
        if node not in tree.open:
            assert zorbel.explains(data[: tree.ends[node]], tree.starts[node], 0).endswith(
                f"Parsing stopped at offset {tree.ends[node]}\n")


def test_bytes_left_after_the_value(tree_of):
    data = zorbelkit.dumps([1]) + b"\x00\x00"
    tree = tree_of(data)
    assert tree.fault is not None and tree.fault.leftover
    assert (tree.fault.offset, tree.open, tree.ends[0]) == (3, [], 3)
    assert tree.fault.text == "Corrupt data, finished at offset 3, but still have 2 bytes unparsed, total data length 5"


@pytest.mark.parametrize("data", [
    zorbelkit.dumps([16384, 16384, 1.5, 1.5, "ab", "ab", "x" * 300, b"xyz", {"k": (1, 2)}, "y" * 260, "y" * 260]),
    zorbelkit.dumps({"a": ["é" * 90] * 3})[:-1],
    b"\x01\x52\x29a\x4f",
    zorbelkit.dumps([1]) + b"\x00",
], ids=["complete", "truncated", "bad tag", "leftover"])
def test_figures_are_those_of_stats(tree_of, data):
    assert tree_of(data).figures == figures(walk(data, 1, 0))


def test_the_value_limit_keeps_the_figures_whole(tree_of):
    data = zorbelkit.dumps([[i, -i] for i in range(100, 200)])
    tree, whole = tree_of(data, limit=50), tree_of(data)
    assert len(tree) == 50 and not tree.listed_all
    assert tree.ends[0] == len(data) and tree.figures == whole.figures
    assert tree.starts == whole.starts[:50] and tree.ends == whole.ends[:50]


# ---------------------------------------------------------------- the data block


def page(tree_of, data, name="s.zb", offset=1):
    return _stream_page.page_data(name, data, tree_of(data, offset), offset, 0)


def varints(text):
    """The numbers of a column: one varint each, seven bits a byte, low bits first."""
    out, value, shift = [], 0, 0
    for byte in base64.b64decode(text):
        value |= (byte & 127) << shift
        shift += 7
        if byte < 128:
            out.append(value)
            value, shift = 0, 0
    return out


def columns(got, data):
    """The per-value columns of a data block, decoded as the page's script decodes them."""
    starts = list(itertools.accumulate(varints(got["gap"])))
    n = len(starts)
    tags = [data[start] for start in starts[: got["tagFrom"]]] + list(base64.b64decode(got["tags"]))
    sized, paid = iter(varints(got["size"])), iter(varints(got["pay"]))
    size = [next(sized) if tag in got["sized"] else 1 for tag in tags]
    pay = [next(paid) if tag in got["paid"] else 0 for tag in tags]
    assert got["listed"] == n and next(sized, None) is None and next(paid, None) is None
    ends = [starts[i + size[i]] if i + size[i] < n else got["tailEnd"][i] for i in range(n)]
    return {"tag": tags, "start": starts, "end": ends, "size": size, "pay": pay}


def test_data_of_a_small_stream(tree_of):
    # 01 | 56 | 00 | 2A 61 62 | 25 00 | 0A 80 80 40 | 20 7D | 13 01 07
    data = zorbelkit.dumps([None, "ab", "ab", 2**20, -1.25, b"\x07"])
    got = page(tree_of, data)
    assert columns(got, data) == {
        "tag": [86, 0, 42, 37, 10, 32, 19],
        "start": [1, 2, 3, 6, 8, 12, 14],
        "end": [17, 3, 6, 8, 12, 14, 17],
        "size": [7, 1, 1, 1, 1, 1, 1],
        "pay": [0, 0, 2, 0, 0, 0, 1],
    }
    assert {key: got[key] for key in ("text", "caches", "open", "tailEnd")} == {
        "text": {4: "1048576", 5: "-1.25", 6: "b'\\x07'"},
        "caches": {39: [4], 38: [5], 37: [2]},
        "open": [],
        "tailEnd": {0: 17, 6: 17},
    }
    assert (got["protocol"], got["length"], got["values"], got["status"]["state"]) == (1, len(data), 7, "complete")
    assert got["fault"] is None


@pytest.mark.parametrize("data, max_depth", [
    (zorbelkit.dumps({"a": [[1, "xy"], (2.5, None)], "b": {"c": [b"z" * 300]}, "d": "w" * 400}), 0),
    (zorbelkit.dumps({"a": [[1, "xy"], (2.5, None)], "b": {"c": [b"z" * 300]}})[:-40], 0),
    (zorbelkit.dumps([[[[1, 2]], 3], 4]), 3),
    (zorbelkit.dumps(["t" * 20] * 30) + b"\x00", 0),
], ids=["whole", "cut", "too deep", "leftover"])
@pytest.mark.parametrize("shown", [_stream_page.MAX_BYTES, 9])
def test_the_columns_give_back_every_value_and_its_bytes(tree_of, monkeypatch, data, max_depth, shown):
    """What the page decodes is the tree: tags (from the bytes shown, then from the tail of
    tags), starts, ends (derived from the next value or given for the last ones) and sizes."""
    monkeypatch.setattr(_stream_page, "MAX_BYTES", shown)
    tree = tree_of(data, max_depth=max_depth)
    got = columns(_stream_page.page_data("s.zb", data, tree, 1, max_depth), data)
    assert got == {"tag": list(tree.tags), "start": tree.starts.tolist(), "end": tree.ends.tolist(),
                   "size": tree.sizes.tolist(), "pay": tree.payloads.tolist()}


def test_previews_follow_the_unpacked_value_where_its_order_is_the_trace_order(tree_of):
    when = datetime.datetime(2024, 5, 1, 12, tzinfo=zoneinfo.ZoneInfo("UTC"))
    data = zorbelkit.dumps({"when": when, "n": 1.5, "s": {2.25, 3.5}, "t": "z" * 300})
    got = page(tree_of, data)
    tags = columns(got, data)["tag"]
    texts = {tags[node]: text for node, text in got["text"].items()}
    assert texts[29] == "2024-05-01T12:00:00+00:00"  # from unpack, not the timestamp as read
    assert texts[40] == "z" * _stream_page.PREVIEW + "…"
    assert sorted(text for node, text in got["text"].items() if tags[node] in (21, 22)) == ["1.5", "2.25", "3.5"]


def test_a_broken_compressed_value_before_the_fault_is_inflated_from_its_payload(tree_of):
    data = zorbelkit.dumps(["q" * 400, 7])[:-1]
    got = page(tree_of, data)
    assert got["status"]["state"] == "broken"
    assert got["text"][1] == "q" * _stream_page.PREVIEW + "…"


def json_block(text):
    blocks = re.findall(r'<script type="application/json" id="data">(.*?)</script>', text, re.S)
    assert len(blocks) == 1
    return blocks[0]


def test_stream_text_cannot_leave_the_data_block(tree_of):
    nasty = "</script><script>alert(1)</script><!-- & &amp; \u2028"
    data = zorbelkit.dumps({nasty: nasty * 10, "<script>": 1})
    html = _stream_page.render(page(tree_of, data, name="<b>.zb"))
    block = json_block(html)
    assert not set("<>&") & set(block)
    got = json.loads(block)
    assert got["file"] == "<b>.zb"
    assert got["text"]["2"].startswith(nasty)  # the compressed value, as written
    assert html.count("</script>") == 2 and "<title>&lt;b&gt;.zb" in html
