"""Figures about a stream, taken from the trace that `zorbel.explain` writes.

The trace names the tag and offset of every value in a header line, the length of every
string (and, for a compressed one, of its payload) and every cache hit; that is all that
`stats` and `explain --summary` need, so the stream is never read a second way.
"""

from __future__ import annotations

import re
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import BinaryIO

# Kind of value per tag, as the summary and the statistics group them.
COMPRESSED_TAG = 40  # a zlib-compressed string

_KIND_RANGES: list[tuple[range, str]] = [
    (range(0, 1), "None"),
    (range(1, 3), "bool"),
    (range(3, 4), "float"),
    (range(4, 5), "str"),
    (range(5, 6), "list"),
    (range(6, 7), "tuple"),
    (range(7, 8), "set"),
    (range(8, 9), "dict"),
    (range(9, 12), "int"),
    (range(12, 13), "float"),
    (range(13, 14), "str"),
    (range(14, 15), "list"),
    (range(15, 16), "tuple"),
    (range(16, 17), "set"),
    (range(17, 18), "dict"),
    (range(18, 20), "bytes"),
    (range(20, 27), "float"),
    (range(27, 30), "datetime"),
    (range(30, 37), "float"),
    (range(37, 38), "str (cache hit)"),
    (range(38, 39), "float (cache hit)"),
    (range(39, 40), "int (cache hit)"),
    (range(40, 41), "str (compressed)"),
    (range(41, 56), "str"),
    (range(56, 60), "tuple"),
    (range(60, 79), "int"),
    (range(81, 91), "list"),
]
KIND_OF_TAG: dict[int, str] = {tag: kind for tags, kind in _KIND_RANGES for tag in tags}

_HEADER = re.compile(rb"-------------- \[Offset (\d+)\] \[Tag (\d+) / 0x[0-9A-F]+\] \[Nesting level \d+\]-+")
_START = re.compile(rb"Parsing started at offset (\d+), total length (\d+)")
_STOP = re.compile(rb"Parsing stopped at offset (\d+)")
_LEFT = re.compile(rb"\[ERROR\] Corrupt data, finished at offset (\d+), but still have (\d+) bytes unparsed")
_STRING_LEN = re.compile(rb"\t*String with len=(\d+) parsed")
_EXPECTED_SIZE = re.compile(rb"\t*Expected string size: (\d+)")
_CACHE_HIT = re.compile(rb"\t*Retrieved from (integer|float|string) cache: index=(\d+), value=")
_IANA = re.compile(rb"\t*Datetime with IANA \(timestamp=[^,]*, IANA='")

_STRING_CACHE_SIZE = 255
_STRING_CACHE_MAX_BYTES = 250


def varint_length(n: int) -> int:
    return max(1, (n.bit_length() + 6) // 7)


@dataclass
class TraceFigures:
    """What a trace says about its stream."""

    start: int = 0  # offset of the value
    length: int = 0  # bytes of data
    counts: Counter[str] = field(default_factory=Counter)  # values per kind
    own_bytes: Counter[str] = field(default_factory=Counter)  # bytes per kind, nested values apart
    cache_hits: Counter[str] = field(default_factory=Counter)  # per cache: integer, float, string
    compressed: int = 0  # compressed strings
    compressed_text: int = 0  # their UTF-8 bytes
    compressed_stored: int = 0  # their tag, length and payload bytes
    compressed_saved: int = 0  # bytes saved against plain strings
    end: int | None = None  # where the value ended, if it was read whole
    error: str | None = None  # the fault that ended the trace, or the bytes left over
    last_offset: int | None = None  # offset of the last value begun

    @property
    def complete(self) -> bool:
        return self.error is None and self.end == self.length

    @property
    def values(self) -> int:
        return sum(self.counts.values())

    def add_compressed(self, payload: int, length: int) -> None:
        """Counts a compressed string of `payload` stored bytes and `length` bytes of text,
        and what it saved against the same text stored plain."""
        stored = 1 + varint_length(payload) + payload
        self.compressed += 1
        self.compressed_text += length
        self.compressed_stored += stored
        self.compressed_saved += 1 + varint_length(length) + length - stored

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


class TraceReader:
    """A binary file-like object for `zorbel.explain`: reads the trace as it is written,
    optionally passing it on to `forward`, and keeps the figures."""

    def __init__(
        self,
        forward: BinaryIO | None = None,
        progress: Callable[[int, int], None] | None = None,
    ) -> None:
        self.figures = TraceFigures()
        self._forward = forward
        self._progress = progress
        self._pending = b""
        self._lines: list[bytes] = []
        self._at = 0
        self._value_at: int | None = None  # offset and kind of the value whose bytes run
        self._value_kind = ""
        self._tag = -1
        self._expected_size = 0
        self._string_cache: list[int] = []  # UTF-8 lengths of the cached strings
        self._last_string = 0
        self._headers = 0

    # -- the file-like side

    def write(self, data: bytes) -> int:
        if self._forward is not None:
            self._forward.write(data)
        self._pending += data
        cut = self._pending.rfind(b"\n")
        if cut >= 0:
            self._lines = self._pending[:cut].split(b"\n")
            self._pending = self._pending[cut + 1 :]
            self._parse()
        return len(data)

    def flush(self) -> None:
        if self._forward is not None:
            self._forward.flush()

    def close(self) -> TraceFigures:
        """Ends the reading; returns the figures."""
        if self._pending:
            self._lines = [self._pending]
            self._pending = b""
            self._parse()
        return self.figures

    # -- the lines

    def _next_line(self) -> bytes | None:
        if self._at < len(self._lines):
            line = self._lines[self._at]
            self._at += 1
            return line
        return None

    def _parse(self) -> None:
        self._at = 0
        while (line := self._next_line()) is not None:
            self._line(line)
        self._lines = []

    def _line(self, line: bytes) -> None:
        figures = self.figures
        first = line[:1]
        if first == b"-":
            header = _HEADER.fullmatch(line)
            if header:
                self._header(int(header[1]), int(header[2]))
            return
        body = line.lstrip(b"\t")
        if body.startswith(b"String with len="):
            match = _STRING_LEN.match(line)
            if match:
                self._string(int(match[1]))
        elif body.startswith(b"Expected string size: "):
            match = _EXPECTED_SIZE.match(line)
            if match:
                self._expected_size = int(match[1])
        elif body.startswith(b"Retrieved from "):
            match = _CACHE_HIT.match(line)
            if match:
                cache = match[1].decode()
                figures.cache_hits[cache] += 1
                if cache == "string":
                    index = int(match[2])
                    self._last_string = self._string_cache[index] if index < len(self._string_cache) else 0
                    # The text may hold line feeds: skip exactly its bytes and the quote.
                    self._skip_text(line[match.end() + 1 :], self._last_string + 1)
        elif body.startswith(b"Datetime with IANA ("):
            match = _IANA.match(line)
            if match:
                self._skip_text(line[match.end() :], self._last_string + len(b"') parsed"))
        elif first == b"P":
            if match := _STOP.fullmatch(line):
                figures.end = int(match[1])
                self._close_value(figures.end)
            elif match := _START.fullmatch(line):
                figures.start, figures.length = int(match[1]), int(match[2])
        elif first == b"[":
            if match := _LEFT.match(line):
                figures.error = f"{match[2].decode()} bytes left after the value, which ends at offset {match[1].decode()}"
            elif line.startswith(b"[ERROR] Parsing stopped: "):
                figures.error = line[len(b"[ERROR] Parsing stopped: ") :].decode("utf-8", "replace")
                self._value_at = None

    def _skip_text(self, rest: bytes, need: int) -> None:
        have = len(rest)
        while have < need:
            more = self._next_line()
            if more is None:
                return
            have += 1 + len(more)

    def _header(self, offset: int, tag: int) -> None:
        self._close_value(offset)
        kind = KIND_OF_TAG.get(tag, f"unknown tag {tag}")
        self.figures.counts[kind] += 1
        self.figures.last_offset = offset
        self._value_at, self._value_kind, self._tag = offset, kind, tag
        self._last_string = 0  # an empty string writes no length of its own
        self._headers += 1
        if self._progress is not None and self._headers % 4096 == 0:
            self._progress(offset, self.figures.length)

    def _close_value(self, offset: int) -> None:
        if self._value_at is not None:
            self.figures.own_bytes[self._value_kind] += offset - self._value_at
            self._value_at = None

    def _string(self, length: int) -> None:
        self._last_string = length
        # The string cache admits what the reader admits: the first 255 strings of at most
        # 250 bytes; its indexes are needed to know the length of a cache hit's text.
        if len(self._string_cache) < _STRING_CACHE_SIZE and length <= _STRING_CACHE_MAX_BYTES:
            self._string_cache.append(length)
        if self._tag == COMPRESSED_TAG:
            self.figures.add_compressed(self._expected_size, length)
