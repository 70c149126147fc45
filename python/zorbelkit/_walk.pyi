"""zorbelkit's private extension, built from zorbel's own sources; not public API."""

from collections.abc import Callable
from typing import Any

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
