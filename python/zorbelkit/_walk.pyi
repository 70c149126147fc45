"""zorbelkit's private extension, built from zorbel's own sources; not public API: the
reading core's records of a stream, and packing with a hook."""

from collections.abc import Callable
from typing import Any, Final, TypedDict

class Columns(TypedDict):
    """One bytes object per field, one fixed-width little-endian number per value."""

    start: bytes  # Q: offset of the tag
    end: bytes  # Q: offset past the value
    size: bytes  # Q: values in its subtree, itself included
    parts: bytes  # Q: values announced in it (elements, 2 per dict pair, datetime parts)
    payload: bytes  # Q: strings and bytes: payload bytes stored; cache hits: the index
    value: bytes  # Q: int (as q), float or timestamp (as d), text bytes, or record repeated by a hit
    level: bytes  # I: nesting level
    tag: bytes  # B
    kind: bytes  # B: index into KIND_NAMES
    flags: bytes  # B: OPEN, HAS_VALUE, COMPRESSED

class Walked(TypedDict):
    start: int
    length: int
    values: int
    end: int | None
    last_start: int | None
    fault: tuple[int, str, bool] | None  # offset, text, found where a value would begin
    hits: tuple[int, int, int]  # per cache, in CACHE_NAMES order
    compressed: tuple[int, int, int, int]  # count, text bytes, stored bytes, bytes saved
    tags: tuple[bytes, bytes, bytes, bytes]  # Q per tag code: values, values closed, own bytes, first value + 1
    caches: tuple[bytes, bytes, bytes]  # q per entry: the record that filled it, -1 if not recorded
    columns: Columns

KIND_NAMES: Final[tuple[str, ...]]
KIND_OF_TAG: Final[bytes]
UNKNOWN_KIND: Final[int]
FIXED_VALUES: Final[dict[int, str]]
CACHE_NAMES: Final[tuple[str, str, str]]
CACHE_TAGS: Final[tuple[int, int, int]]
OPEN: Final[int]
HAS_VALUE: Final[int]
COMPRESSED: Final[int]

def events(buffer: bytes | bytearray, offset: int, max_depth: int, limit: int, /) -> Walked: ...
def varints(column: bytes, delta: int, kinds: bytes, wanted: bytes, /) -> bytes: ...

def pack(
    data: Any,
    protocol_version: int,
    max_depth: int,
    float_limit: float,
    string_length_limit: int,
    default: Callable[[Any], Any],
) -> bytes | tuple[str, Any]:
    """The stream of `data` as `zorbel.pack` makes it, with `default` called where an object
    of a type zorbel does not take sits and what it returns packed in its place; or the pair
    (where, object) for what could not be packed: an object the hook did not convert, or an
    integer out of range."""
