"""`zorbel inspect`: one self-contained HTML page that shows every byte of a stream.

The structure comes from the trace (`_tree`), the previews from what the module returns:
`zorbel.unpack` of a whole stream, walked in the trace's order, or a value's own payload
bytes. The page gets its data as one JSON block; its script (`_page/page.js`) draws the
tree and the hex view from it, only the rows in view.

Data block, all offsets absolute:
- `length`: the file's size in bytes.
- `tag`, `gap`, `len`, `size`: per value in stream order, the tag, the distance of its start
  from the previous value's start, its length in bytes and the number of values in its
  subtree (itself included); the children of value i are i + 1, then each next sibling at
  j + size[j].
- `pay`: per value, the stored payload bytes of a string or bytes value (the last bytes of
  the value), the cache index of a cache hit, 0 otherwise.
- `text`: previews that the page cannot take from the payload, by value index.
- `caches`: per cache, the value index of each entry, so that a cache hit links to its value.
"""

from __future__ import annotations

import base64
import datetime as _dt
import hashlib
import html
import json
import os
import re
import zlib
from collections.abc import Iterator
from importlib import resources
from typing import Any

import zorbel

from ._trace import COMPRESSED_TAG, KIND_OF_TAG, TraceFigures
from ._tree import TreeReader, ValueTree

MAX_VALUES = 3_000_000  # values listed in the tree; the figures count all
MAX_BYTES = 32 << 20  # bytes shown in the hex view
PREVIEW = 200  # characters of text kept for a preview

# What the tags without payload stand for, as the trace names them.
FIXED_VALUES = {0: "None", 1: "True", 2: "False", 3: "0.0", 4: "''", 5: "[]", 6: "()", 7: "set()",
                8: "{}", 9: "0", 18: "b''"}  # fmt: skip
_BYTES = 19
_CONTAINERS = {"list", "tuple", "set", "dict"}


def inspect(path: str, offset: int, max_depth: int) -> str:
    """The page for the stream in the file at `path`."""
    with open(path, "rb") as source:
        data = source.read()
        reader = TreeReader(MAX_VALUES)
        zorbel.explain(source.fileno(), reader, offset, max_depth)
    tree = reader.close(data)
    return render(page_data(os.path.basename(path), data, tree, offset, max_depth))


# ---------------------------------------------------------------- the data block


def page_data(name: str, data: bytes, tree: ValueTree, offset: int, max_depth: int) -> dict[str, Any]:
    figures = tree.figures
    texts = _previews(data, tree, offset, max_depth)
    n = len(tree)
    gaps = [tree.starts[0]] if n else []
    gaps += [tree.starts[i] - tree.starts[i - 1] for i in range(1, n)]
    pay = [0] * n
    for node, size in tree.payloads.items():
        pay[node] = size
    for node, index in tree.refs.items():
        pay[node] = index
    shown = min(len(data), MAX_BYTES)
    return {
        "file": name,
        "length": len(data),
        "offset": offset,
        "maxDepth": max_depth,
        "protocol": data[0] if offset >= 1 and data else None,
        "status": _status(data, tree, offset),
        "end": figures.end,
        "fault": None if tree.fault is None else {"offset": tree.fault.offset, "text": tree.fault.text},
        "values": figures.values,
        "listed": n,
        "limits": {"values": MAX_VALUES, "bytes": MAX_BYTES},
        "shownBytes": shown,
        "bytes": base64.b64encode(data[:shown]).decode("ascii"),
        "kinds": KIND_OF_TAG,
        "fixed": FIXED_VALUES,
        "tag": tree.tags,
        "gap": gaps,
        "len": [end - start for start, end in zip(tree.starts, tree.ends)],
        "size": tree.sizes,
        "pay": pay,
        "text": texts,
        "textLen": tree.texts,
        "caches": tree.caches,
        "open": tree.open,
        "figures": _figures(figures),
    }


def _status(data: bytes, tree: ValueTree, offset: int) -> dict[str, str]:
    fault = tree.fault
    if not data:
        return {"state": "empty", "text": "empty file: there is no stream in it"}
    if fault is None:
        return {"state": "complete", "text": "complete"}
    where = f"reading stopped at offset {fault.offset}: {fault.text}"
    if fault.leftover:
        return {"state": "leftover", "text": f"{tree.figures.error}: {fault.text}"}
    if len(tree.open) == len(tree):  # not one value was read whole
        return {"state": "not-a-stream", "text": f"not a zorbel stream at offset {offset}: {where}"}
    return {"state": "broken", "text": where}


def _figures(figures: TraceFigures) -> dict[str, Any]:
    """The figures `zorbel stats` prints, with its own lines for caches and compression."""
    return {
        "kinds": [
            {"kind": kind, "values": figures.counts[kind], "bytes": size}
            for kind, size in sorted(figures.own_bytes.items(), key=lambda item: (-item[1], item[0]))
        ],
        "total": sum(figures.own_bytes.values()),
        "lines": [figures.cache_line(), figures.compression_line()],
    }


# ---------------------------------------------------------------- previews


def _previews(data: bytes, tree: ValueTree, offset: int, max_depth: int) -> dict[int, str]:
    """Previews by value index: the trace's numbers and datetimes, then what the module
    returns for a whole stream, walked in the trace's order, or the payload bytes."""
    texts = dict(tree.values)
    for node, stored in tree.payloads.items():
        if tree.tags[node] == _BYTES and node not in tree.open:
            end = tree.ends[node]
            texts[node] = _clip(repr(data[end - stored : end]))
        elif tree.tags[node] == COMPRESSED_TAG and node not in tree.open:
            end = tree.ends[node]
            texts[node] = _inflate(data[end - stored : end])
    if tree.fault is None and tree.listed_all and len(tree):
        value, _ = zorbel.unpack(data, offset, max_depth)
        _walk(value, tree, texts)
    return texts


def _inflate(payload: bytes) -> str:
    text = zlib.decompressobj().decompress(payload, 4 * PREVIEW)
    return _clip(text.decode("utf-8", "ignore"))


def _clip(text: str) -> str:
    return text if len(text) <= PREVIEW else text[:PREVIEW] + "…"


def _walk(root: Any, tree: ValueTree, texts: dict[int, str]) -> None:
    """Takes previews from `root`, the unpacked value, node by node in the trace's order.
    A set's members and a dict with repeated keys cannot be matched to their nodes in that
    order: they keep the trace's previews."""
    tags, sizes = tree.tags, tree.sizes
    work: list[tuple[Any, int]] = [(root, 0)]
    while work:
        value, node = work.pop()
        tag = tags[node]
        kind = KIND_OF_TAG.get(tag, "")
        if kind in _CONTAINERS:
            children = list(_children(sizes, node))
            if kind == "dict" and type(value) is dict and 2 * len(value) == len(children):
                items = [part for pair in value.items() for part in pair]
            elif kind in ("list", "tuple") and type(value) in (list, tuple) and len(value) == len(children):
                items = list(value)
            else:
                continue
            work.extend(reversed(list(zip(items, children))))
        elif kind == "datetime" and isinstance(value, _dt.datetime):
            texts[node] = value.isoformat()
        elif tag == COMPRESSED_TAG and type(value) is str:
            texts[node] = _clip(value)
        elif kind in ("int", "float") and type(value) in (int, float):
            texts[node] = repr(value)


def _children(sizes: list[int], node: int) -> Iterator[int]:
    child, end = node + 1, node + sizes[node]
    while child < end:
        yield child
        child += sizes[child]


# ---------------------------------------------------------------- the page


def _asset(name: str) -> str:
    return resources.files(__package__).joinpath("_page", name).read_text(encoding="utf-8")


_ESCAPES = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026"}


def json_block(data: dict[str, Any]) -> str:
    """JSON for a `<script type="application/json">` element: no `<`, `>` or `&` in it, so
    no text can end the element or open a comment."""
    text = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    return re.sub(r"[<>&]", lambda match: _ESCAPES[match[0]], text)


def render(data: dict[str, Any]) -> str:
    script = _asset("page.js")
    digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
    fields = {
        "title": html.escape(f"{data['file']} · zorbel inspect"),
        "csp": f"default-src 'none'; script-src 'sha256-{digest}'; style-src 'unsafe-inline'; img-src data:; "
        "base-uri 'none'; form-action 'none'",
        "style": _asset("page.css"),
        "script": script,
        "data": json_block(data),
    }
    return re.sub(r"\{\{(\w+)\}\}", lambda match: fields[match[1]], _asset("page.html"))
