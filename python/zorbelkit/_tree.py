"""The value tree of a stream, from the records of the reading core's walk (`_events`).

Values are listed in stream order; a value's subtree is the `size` values from it on, its
children are the next value, then each next sibling at j + size[j]. Every value knows the
bytes it spans; values a fault broke off end one byte past the fault.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

from ._events import CACHE_TAGS, COMPRESSED, HAS_VALUE, OPEN, Fault, Figures, figures, walk, words


def _no_numbers() -> memoryview[int]:
    return memoryview(b"").cast("Q")


@dataclass
class ValueTree:
    """The first `limit` values of a stream, in stream order, and the figures of all. The
    per-value fields are the walk's columns, read in place."""

    tags: bytes = b""
    starts: memoryview[int] = field(default_factory=_no_numbers)
    ends: memoryview[int] = field(default_factory=_no_numbers)
    sizes: memoryview[int] = field(default_factory=_no_numbers)  # values in the subtree, itself included
    parts: memoryview[int] = field(default_factory=_no_numbers)  # values the stream announces in it
    payloads: memoryview[int] = field(default_factory=_no_numbers)  # strings, bytes: stored payload; hits: the index
    kinds: bytes = b""  # kind index per value (`_events.KIND_NAMES`)
    flags: bytes = b""  # `_events` record flags per value
    raw_values: bytes = b""  # 8 bytes per value: an int, a double's bits or a length, as `flags` say
    caches: dict[int, list[int]] = field(default_factory=dict)  # per cache-hit tag: the value of each entry, -1 unlisted
    figures: Figures = field(default_factory=Figures)
    listed_all: bool = True  # False when the value limit cut the list short

    def __len__(self) -> int:
        return len(self.tags)

    @property
    def fault(self) -> Fault | None:
        return self.figures.fault

    @property
    def open(self) -> list[int]:
        """Values whose reading a fault broke off, outermost first."""
        if self.fault is None or self.fault.leftover:
            return []
        return [node for node, flag in enumerate(self.flags) if flag & OPEN]

    def has_value(self, node: int) -> bool:
        return bool(self.flags[node] & HAS_VALUE)

    def compressed(self, node: int) -> bool:
        """A compressed string whose text was read."""
        return bool(self.flags[node] & COMPRESSED)

    def integer(self, node: int) -> int:
        return struct.unpack_from("<q", self.raw_values, 8 * node)[0]

    def number(self, node: int) -> float:
        return struct.unpack_from("<d", self.raw_values, 8 * node)[0]

    def length(self, node: int) -> int:
        """Strings: the UTF-8 bytes of the text; cache hits: the value repeated (as `referenced`)."""
        return struct.unpack_from("<Q", self.raw_values, 8 * node)[0]

    def referenced(self, node: int) -> int | None:
        """The value a cache hit repeats, if it is listed."""
        entries = self.caches.get(self.tags[node])
        if entries is None:
            return None
        index = self.payloads[node]
        target = entries[index] if index < len(entries) else -1
        return target if target >= 0 else None


def read_tree(data: bytes, offset: int, max_depth: int, limit: int) -> ValueTree:
    """The tree of the value at `offset` in `data`, listing at most `limit` values."""
    walked = walk(data, offset, max_depth, limit)
    columns = walked["columns"]
    return ValueTree(
        tags=columns["tag"],
        starts=words(columns["start"]),
        ends=words(columns["end"]),
        sizes=words(columns["size"]),
        parts=words(columns["parts"]),
        payloads=words(columns["payload"]),
        kinds=columns["kind"],
        flags=columns["flags"],
        raw_values=columns["value"],
        caches={tag: words(entries, "q").tolist() for tag, entries in zip(CACHE_TAGS, walked["caches"])},
        figures=figures(walked),
        listed_all=walked["values"] <= limit,
    )
