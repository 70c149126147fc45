"""`zorbel inspect`: one self-contained HTML page that shows every byte of a stream.

The structure comes from the reading core's records (`_tree`), the previews from them, from
the payload bytes and, for datetimes in a whole stream, from what `zorbel.unpack` returns.
The page gets its data as one JSON block; its script (`_page/page.js`) draws the tree and
the hex view from it, only the rows in view.

Data block, all offsets absolute; `gap`, `size` and `pay` are base64 of one varint each:
- `length`: the file's size in bytes; `bytes`: base64 of the first `shownBytes` of them.
- `gap`: per value in stream order, the distance of its start from the previous value's.
- `size`: per value whose tag is in `sized` (containers, datetimes), the number of values in
  its subtree, itself included; every other value holds no other. The children of value i
  are i + 1, then each next sibling at j + size[j]. Value i ends where value i + size[i]
  begins, or at `tailEnd[i]` for the values whose subtree runs to the last one.
- `tagFrom`, `tags`: a value's tag is the byte at its start; for the values from `tagFrom`
  on, which start past the bytes shown, base64 of their tags.
- `pay`: per value whose tag is in `paid`, the stored payload bytes of a string or bytes
  value (the last bytes of the value), or the cache index of a cache hit.
- `kinds`, `fixed`, `cacheName`: the kind of each tag, the text of each tag-only value, and
  the cache that each cache-hit tag repeats from, as the reading core names them.
- `text`: previews that the page cannot take from the payload, by value index; `textLen`:
  the UTF-8 bytes of each compressed string's text.
- `caches`: per cache-hit tag, the value index of each entry (-1 when not listed), so that a
  cache hit links to its value.
"""

from __future__ import annotations

import base64
import bisect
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

from . import _walk
from ._events import CACHE_NAMES, CACHE_TAGS, FIXED_VALUES, KIND_NAMES, Figures, kind_names_by_tag
from ._tree import ValueTree, read_tree

MAX_VALUES = 3_000_000  # values listed in the tree; the figures count all
MAX_BYTES = 32 << 20  # bytes shown in the hex view
PREVIEW = 200  # characters of text kept for a preview

_KIND = {name: index for index, name in enumerate(KIND_NAMES)}
_CONTAINERS = {"list", "tuple", "set", "dict"}


def inspect(path: str, offset: int, max_depth: int) -> list[bytes]:
    """The page for the stream in the file at `path`, in UTF-8 pieces to write one after
    another (a large stream's page is not copied into one more string)."""
    with open(path, "rb") as source:
        data = source.read()
    tree = read_tree(data, offset, max_depth, MAX_VALUES)
    return page_parts(page_data(os.path.basename(path), data, tree, offset, max_depth))


# ---------------------------------------------------------------- the data block


def _varints(column: memoryview[int], kinds: bytes = b"", wanted: bytes = b"", delta: bool = False) -> bytes:
    """Base64 of the column's numbers as varints, only for values of the `wanted` kinds when
    `kinds` is given."""
    numbers = column.obj
    assert isinstance(numbers, bytes)
    return base64.b64encode(_walk.varints(numbers, delta, kinds, wanted))


def _kinds(*names: str) -> bytes:
    return bytes(_KIND[name] for name in names)


# Only containers and datetimes hold other values; only these kinds have a payload or an index.
_SIZED = _kinds("list", "tuple", "set", "dict", "datetime")
_PAID = _kinds("str", "bytes", "str (compressed)", "str (cache hit)", "float (cache hit)", "int (cache hit)")


def page_data(name: str, data: bytes, tree: ValueTree, offset: int, max_depth: int) -> dict[str, Any]:
    figures = tree.figures
    n = len(tree)
    starts = tree.starts
    shown = min(len(data), MAX_BYTES)
    tag_from = bisect.bisect_left(starts, shown)
    kinds = kind_names_by_tag()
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
        "bytes": base64.b64encode(data[:shown]),
        "kinds": kinds,
        "fixed": FIXED_VALUES,
        "cacheName": dict(zip(CACHE_TAGS, CACHE_NAMES)),
        "sized": [tag for tag, kind in kinds.items() if _KIND[kind] in _SIZED],
        "paid": [tag for tag, kind in kinds.items() if _KIND[kind] in _PAID],
        "tagFrom": tag_from,
        "tags": base64.b64encode(tree.tags[tag_from:]),
        "gap": _varints(starts, delta=True),
        "size": _varints(tree.sizes, tree.kinds, _SIZED),
        "pay": _varints(tree.payloads, tree.kinds, _PAID),
        "tailEnd": {node: tree.ends[node] for node in _spine(tree.sizes)},
        "text": _previews(data, tree, offset, max_depth),
        "textLen": {node: tree.length(node) for node in _nodes_of(tree, "str (compressed)") if tree.compressed(node)},
        "caches": tree.caches,
        "open": tree.open,
        "figures": _figures(figures),
    }


def _spine(sizes: memoryview[int]) -> list[int]:
    """The values whose subtree runs to the last value listed: the root, its last child, and
    so on; every other value ends where the value after its subtree begins."""
    n = len(sizes)
    spine = []
    node = 0
    while node < n:
        spine.append(node)
        child = node + 1
        while child < n and child + sizes[child] < n:
            child += sizes[child]
        node = child
    return spine


def _nodes_of(tree: ValueTree, kind: str) -> Iterator[int]:
    """The values of `kind`, in stream order."""
    mark = bytes([_KIND[kind]])
    at = tree.kinds.find(mark)
    while at >= 0:
        yield at
        at = tree.kinds.find(mark, at + 1)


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


def _figures(figures: Figures) -> dict[str, Any]:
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
    """Previews by value index: numbers and datetimes as read, bytes and compressed texts from
    their payloads; datetimes of a whole stream as `zorbel.unpack` returns them."""
    texts: dict[int, str] = {}
    opened = set(tree.open)
    for node in _nodes_of(tree, "int"):
        if tree.has_value(node) and tree.tags[node] not in FIXED_VALUES:
            texts[node] = str(tree.integer(node))
    for node in _nodes_of(tree, "float"):
        if tree.has_value(node) and tree.tags[node] not in FIXED_VALUES:
            texts[node] = repr(tree.number(node))
    for node in _nodes_of(tree, "bytes"):
        if tree.tags[node] not in FIXED_VALUES and node not in opened:
            end = tree.ends[node]
            texts[node] = _clip(repr(data[end - tree.payloads[node] : end]))
    for node in _nodes_of(tree, "str (compressed)"):
        if tree.compressed(node) and node not in opened:
            end = tree.ends[node]
            texts[node] = _inflate(data[end - tree.payloads[node] : end])
    datetimes = [node for node in _nodes_of(tree, "datetime") if tree.has_value(node)]
    for node in datetimes:
        texts[node] = _datetime_text(data, tree, node)
    if datetimes and tree.fault is None and tree.listed_all:
        value, _ = zorbel.unpack(data, offset, max_depth)
        _walk_datetimes(value, tree, texts)
    return texts


def _datetime_text(data: bytes, tree: ValueTree, node: int) -> str:
    """A datetime as read: its timestamp, then its offset or its zone's key."""
    text = f"timestamp={tree.number(node)!r}"
    if tree.parts[node] == 2 and node + 1 < len(tree):
        part = node + 1 + tree.sizes[node + 1]
        kind = KIND_NAMES[tree.kinds[part]] if part < len(tree) else ""
        if kind.startswith("int") and tree.has_value(part) and not kind.endswith("(cache hit)"):
            text += f", offset={tree.integer(part)}"
        elif kind == "str" and tree.has_value(part):
            end = tree.ends[part]
            key = data[end - tree.payloads[part] : end].decode("utf-8", "replace")
            text += f", IANA={key!r}"
    return text


def _inflate(payload: bytes) -> str:
    text = zlib.decompressobj().decompress(payload, 4 * PREVIEW)
    return _clip(text.decode("utf-8", "ignore"))


def _clip(text: str) -> str:
    return text if len(text) <= PREVIEW else text[:PREVIEW] + "…"


def _walk_datetimes(root: Any, tree: ValueTree, texts: dict[int, str]) -> None:
    """Takes the previews of datetimes from `root`, the unpacked value, node by node in stream
    order. A set's members and a dict with repeated keys cannot be matched to their nodes in
    that order: they keep the previews as read."""
    sizes = tree.sizes
    work: list[tuple[Any, int]] = [(root, 0)]
    while work:
        value, node = work.pop()
        kind = KIND_NAMES[tree.kinds[node]] if tree.kinds[node] < len(KIND_NAMES) else ""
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


def _children(sizes: memoryview[int], node: int) -> Iterator[int]:
    child, end = node + 1, node + sizes[node]
    while child < end:
        yield child
        child += sizes[child]


# ---------------------------------------------------------------- the page


def _asset(name: str) -> str:
    return resources.files(__package__).joinpath("_page", name).read_text(encoding="utf-8")


_ESCAPES = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026"}
# The fields that are base64 text, as long as the stream.
_COLUMNS = ("bytes", "tags", "gap", "size", "pay")


def json_parts(data: dict[str, Any]) -> list[bytes]:
    """JSON for a `<script type="application/json">` element, in UTF-8 pieces: no `<`, `>` or
    `&` in it, so no text can end the element or open a comment. The base64 fields (bytes),
    which hold none of them and nothing that JSON escapes, are joined in as they are."""
    plain = {key: value for key, value in data.items() if key not in _COLUMNS}
    text = json.dumps(plain, ensure_ascii=False, separators=(",", ":"))
    for char, escape in _ESCAPES.items():
        text = text.replace(char, escape)
    parts = [text[:-1].encode()]
    for key in _COLUMNS:
        if key not in data:
            continue
        value: bytes = data[key]
        if not value.isascii() or any(char in value for char in (b'"', b"\\", b"<", b">", b"&")):
            raise ValueError(f"the page's {key!r} field is not base64")
        parts += [f',"{key}":"'.encode(), value, b'"']
    if not plain:
        parts[0] = b"{"
        parts[1] = parts[1][1:]
    parts.append(b"}")
    return parts


def json_block(data: dict[str, Any]) -> str:
    return b"".join(json_parts(data)).decode()


def page_parts(data: dict[str, Any]) -> list[bytes]:
    """The page, in UTF-8 pieces: the template with the style, the script and the data."""
    script = _asset("page.js")
    digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
    fields = {
        "title": html.escape(f"{data['file']} · zorbel inspect"),
        "csp": f"default-src 'none'; script-src 'sha256-{digest}'; style-src 'unsafe-inline'; img-src data:; "
        "base-uri 'none'; form-action 'none'",
        "style": _asset("page.css"),
        "script": script,
    }
    page = re.sub(r"\{\{(\w+)\}\}", lambda match: fields.get(match[1], match[0]), _asset("page.html"))
    head, tail = page.split("{{data}}")
    return [head.encode(), *json_parts(data), tail.encode()]


def render(data: dict[str, Any]) -> str:
    return b"".join(page_parts(data)).decode()
