"""The records of a stream, as the reading core makes them (`zorbelkit._walk.events`), and
the figures that `stats`, `explain --summary` and the inspection page print.

The core reads the stream once, with the checks of `zorbel.unpack` and the fault texts of
`zorbel.explain`, and hands over one column per field (bytes of little-endian numbers, read
here through `memoryview.cast`) and per-tag sums. What the format calls each tag (its kind,
the texts of tag-only values, the caches) comes from the same module, never from here.
"""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Literal

from . import _walk

if TYPE_CHECKING:
    from ._walk import Walked

KIND_NAMES: tuple[str, ...] = _walk.KIND_NAMES
KIND_OF_TAG: bytes = _walk.KIND_OF_TAG  # kind index per tag code, UNKNOWN_KIND for no tag
UNKNOWN_KIND: int = _walk.UNKNOWN_KIND
FIXED_VALUES: dict[int, str] = _walk.FIXED_VALUES  # tag -> what a tag-only value stands for
CACHE_NAMES: tuple[str, ...] = _walk.CACHE_NAMES  # "integer", "float", "string"
CACHE_TAGS: tuple[int, ...] = _walk.CACHE_TAGS  # the tag whose values repeat an entry, per cache
OPEN: int = _walk.OPEN  # record flags
HAS_VALUE: int = _walk.HAS_VALUE
COMPRESSED: int = _walk.COMPRESSED

# The records of every value; the figures alone when the walk records none.
ALL_VALUES = 2**64 - 1


def kind_name(tag: int) -> str:
    kind = KIND_OF_TAG[tag]
    return f"unknown tag {tag}" if kind == UNKNOWN_KIND else KIND_NAMES[kind]


def kind_names_by_tag() -> dict[int, str]:
    """The kind of every valid tag, by tag code."""
    return {tag: KIND_NAMES[kind] for tag, kind in enumerate(KIND_OF_TAG) if kind != UNKNOWN_KIND}


def walk(data: bytes, offset: int, max_depth: int, limit: int = 0) -> Walked:
    """The core's walk of the value at `offset`: the records of its first `limit` values and
    the figures of all of them."""
    return _walk.events(data, offset, max_depth, limit)


def words(column: bytes, form: Literal["Q", "q", "I"] = "Q") -> memoryview[int]:
    """A column of the walk as a sequence of numbers of the `struct` format `form`."""
    return memoryview(column).cast(form)


@dataclass
class Fault:
    """Where and why reading stopped: the text that ends the trace and the offset it points at."""

    offset: int
    text: str
    leftover: bool = False  # the value ended, but bytes are left after it
    before_value: bool = False  # found where a value would begin: the values before it are whole


@dataclass
class Figures:
    """What the walk says about its stream, as the tools print it."""

    start: int = 0  # offset of the value
    length: int = 0  # bytes of data
    counts: Counter[str] = field(default_factory=Counter)  # values per kind, kinds in stream order
    own_bytes: Counter[str] = field(default_factory=Counter)  # bytes per kind, nested values apart
    cache_hits: Counter[str] = field(default_factory=Counter)  # per cache: integer, float, string
    compressed: int = 0  # compressed strings
    compressed_text: int = 0  # their UTF-8 bytes
    compressed_stored: int = 0  # their tag, length and payload bytes
    compressed_saved: int = 0  # bytes saved against plain strings
    end: int | None = None  # where the value ended, if it was read whole
    error: str | None = None  # the fault that ended the walk, or the bytes left over
    last_offset: int | None = None  # offset of the last value begun
    fault: Fault | None = None

    @property
    def complete(self) -> bool:
        return self.error is None and self.end == self.length

    @property
    def values(self) -> int:
        return sum(self.counts.values())

    def cache_line(self) -> str:
        hits = self.cache_hits
        return (
            f"cache hits: {sum(hits.values())} (integer {hits['integer']}, float {hits['float']}, "
            f"string {hits['string']}), 2 bytes each"
        )

    def compression_line(self) -> str:
        return (
            f"compressed strings: {self.compressed}, {self.compressed_text} bytes of text stored in "
            f"{self.compressed_stored} bytes, {self.compressed_saved} bytes saved"
        )


def figures(walked: Walked) -> Figures:
    """The figures of a walk."""
    count, closed, own, first = (words(column) for column in walked["tags"])
    result = Figures(start=walked["start"], length=walked["length"])
    # Kinds in the order their first values come, as the summary lists equal counts.
    for tag in sorted((tag for tag in range(256) if count[tag]), key=lambda tag: first[tag]):
        kind = kind_name(tag)
        result.counts[kind] += count[tag]
        if closed[tag]:
            result.own_bytes[kind] += own[tag]
    for name, hits in zip(CACHE_NAMES, walked["hits"]):
        result.cache_hits[name] = hits
    result.compressed, result.compressed_text, result.compressed_stored, result.compressed_saved = walked["compressed"]
    result.end = walked["end"]
    result.last_offset = walked["last_start"]
    if walked["fault"] is not None:
        offset, text, before_value = walked["fault"]
        if result.end is not None:
            result.error = f"{result.length - result.end} bytes left after the value, which ends at offset {result.end}"
            result.fault = Fault(offset, text, leftover=True)
        else:
            result.error = text
            result.fault = Fault(offset, text, before_value=before_value)
    return result
