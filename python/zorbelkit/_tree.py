"""The value tree of a stream, read from the trace that `zorbel.explain` writes.

Every header line opens a value at its offset; the lines "... expects n elements" and
"Datetime ... tag found" say how many values nest in it, and the values follow in stream
order, each starting where the one before it ended. So the trace alone gives every value's
range of bytes, its parent and, for strings and bytes, the size of its payload (the last
bytes of the value). The stream itself is never read a second way.

The trace is scanned with one pattern that picks out the few lines the tree needs, so a
stream of a million values is read in seconds.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field

from ._trace import _STRING_CACHE_MAX_BYTES, _STRING_CACHE_SIZE, COMPRESSED_TAG, KIND_OF_TAG, TraceFigures

_INT_CACHE_MIN = 16384  # integers of a smaller magnitude are never cached
_CACHE_NAMES_BY_TAG = {37: "str", 38: "float", 39: "int"}

# One alternative per line the tree needs; every other line is passed over by the pattern.
_WANTED = [
    rb"-------------- \[Offset (?P<h_offset>\d+)\] \[Tag (?P<h_tag>\d+) / 0x[0-9A-F]+\] \[Nesting level \d+\]-+$",
    rb"\t*(?:List|Set|Tuple) expects (?P<items>\d+) elements$",
    rb"\t*Dict expects (?P<pairs>\d+) elements\(pairs\)$",
    rb"\t*Datetime (?P<dt>without timezone|with offset|with IANA) tag found\.",
    rb"\t*String with len=(?P<s_len>\d+) parsed, pushing to cache$",
    rb"\t*Expected string size: (?P<stored>\d+)$",
    rb"\t*Bytes block expect size (?P<b_len>\d+)$",
    rb"\t*Integer=(?P<int>-?\d+) parsed(?P<i_push>, pushing to cache)?$",
    rb"\t*Float=(?P<float>\S+) parsed, pushing to cache$",
    rb"\t*Retrieved from (?P<cache>integer|float|string) cache: index=(?P<index>\d+), value=(?P<c_value>)",
    rb"\t*Datetime without timezone \((?P<naive>timestamp=[^)]*)\) parsed$",
    rb"\t*Datetime with offset \((?P<aware>timestamp=[^,]*, offset=-?\d+)\) parsed$",
    rb"\t*Datetime with IANA \((?P<iana>timestamp=[^,]*), IANA='",
    rb"Parsing stopped at offset (?P<stop>\d+)$",
    rb"Parsing started at offset (?P<begin>\d+), total length (?P<length>\d+)$",
    rb"(?P<error>\[ERROR\] .*)$",
]
_LINES = re.compile(rb"(?m)^(?:" + b"|".join(_WANTED) + rb")")
# Faults that the reader of a value meets before it reads the value's tag.
_BEFORE_A_VALUE = ("No data at offset ", "Nesting depth ")
_AT_OFFSET = re.compile(r"at offset:? (\d+)")
_LINE_OFFSET = re.compile(rb"(?:at offset|at|offset) (\d+)$")
_VARINT_START = re.compile(rb"Parsing of a var_int started at offset (\d+)$")
_VARINT_READ = re.compile(rb"Var_int parsed \d+, (\d+) bytes read$")
_POSITION = re.compile(r"in position (\d+)")


@dataclass
class Fault:
    """Where and why reading stopped: the trace's error text and the offset it points at."""

    offset: int
    text: str
    leftover: bool = False  # the value ended, but bytes are left after it


@dataclass
class ValueTree:
    """The values of a stream in stream order (the order of the trace's header lines)."""

    tags: list[int] = field(default_factory=list)
    starts: list[int] = field(default_factory=list)
    ends: list[int] = field(default_factory=list)  # for a value left open, where reading stopped
    sizes: list[int] = field(default_factory=list)  # values in the subtree, itself included
    payloads: dict[int, int] = field(default_factory=dict)  # strings and bytes: stored payload bytes
    texts: dict[int, int] = field(default_factory=dict)  # compressed strings: UTF-8 bytes of the text
    values: dict[int, str] = field(default_factory=dict)  # numbers and datetimes, as the trace gives them
    refs: dict[int, int] = field(default_factory=dict)  # cache hits: the cache index
    caches: dict[str, list[int]] = field(default_factory=lambda: {"int": [], "float": [], "str": []})
    open: list[int] = field(default_factory=list)  # values whose reading a fault broke off
    figures: TraceFigures = field(default_factory=TraceFigures)
    fault: Fault | None = None
    listed_all: bool = True  # False when the value limit cut the list short

    def __len__(self) -> int:
        return len(self.tags)

    def referenced(self, node: int) -> int | None:
        """The value a cache hit repeats, if it is listed."""
        index = self.refs.get(node)
        if index is None:
            return None
        cache = self.caches[_CACHE_NAMES_BY_TAG[self.tags[node]]]
        return cache[index] if index < len(cache) else None



class TreeReader:
    """A binary file-like object for `zorbel.explain` that builds the `ValueTree`.

    At most `limit` values are listed; the figures count every value."""

    def __init__(self, limit: int) -> None:
        self.tree = ValueTree()
        self._limit = limit
        self._pending = b""
        self._tail = b""  # the end of the trace, where a fault is described
        self._skip = 0  # bytes of quoted text still to pass over, which may hold line feeds
        # Open values, innermost last: [index (-1 when not listed), values still to come in it].
        self._stack: list[list[int]] = []
        self._current = -1  # the value whose lines are being read
        self._datetime = -1  # the datetime value whose parts are being read
        self._tag = -1
        self._own_at: int | None = None  # start and kind of the value whose own bytes run
        self._own_kind = ""
        self._stored = 0  # last "Expected string size"
        self._last_string = 0  # UTF-8 length of the last string read or repeated
        self._string_lengths: list[int] = []  # of the cached strings

    # -- the file-like side

    def write(self, data: bytes) -> int:
        chunk = self._pending + data
        cut = chunk.rfind(b"\n") + 1
        self._pending = chunk[cut:]
        if cut:
            self._scan(chunk, cut)
            self._tail = (self._tail + chunk[:cut])[-16384:]
        return len(data)

    def flush(self) -> None:
        pass

    def close(self, data: bytes) -> ValueTree:
        """Ends the reading; `data` is the stream, for the offsets a fault points at."""
        if self._pending:
            chunk, self._pending = self._pending + b"\n", b""
            self._scan(chunk, len(chunk))
            self._tail += chunk
        tree = self.tree
        fault = tree.fault
        if fault is not None and not fault.leftover:
            fault.offset = self._fault_offset(fault.text)
            if fault.text.startswith(_BEFORE_A_VALUE):
                # Found where the next value would begin: the values before it are whole.
                self._own_at = None
                self._close(fault.offset)
            end = min(len(data), fault.offset + 1)
            for node, _ in self._stack:
                if node >= 0:
                    tree.ends[node] = max(end, tree.starts[node] + 1)
                    tree.sizes[node] = len(tree.tags) - node
                    tree.open.append(node)
        return tree

    # -- the lines

    def _scan(self, chunk: bytes, end: int) -> None:
        skip = self._skip
        for match in _LINES.finditer(chunk, 0, end):
            if match.start() < skip:
                continue
            what = match.lastgroup
            if what == "h_tag":
                self._header(int(match["h_offset"]), int(match["h_tag"]))
            elif what == "items":
                self._expect(int(match["items"]))
            elif what == "pairs":
                self._expect(2 * int(match["pairs"]))
            elif what == "s_len":
                self._string(int(match["s_len"]))
            elif what == "stored":
                self._stored = int(match["stored"])
            elif what == "b_len":
                if self._current >= 0:
                    self.tree.payloads[self._current] = int(match["b_len"])
            elif what == "int" or what == "i_push":
                self._integer(int(match["int"]), match["i_push"] is not None)
            elif what == "float":
                self._float(match["float"].decode())
            elif what == "c_value":
                skip = self._cache_hit(match, skip)
            elif what == "dt":
                self._expect(1 if match["dt"] == b"without timezone" else 2)
                self._datetime = self._current
            elif what == "naive":
                self._value(match["naive"].decode(), self._datetime)
            elif what == "aware":
                self._value(match["aware"].decode(), self._datetime)
            elif what == "iana":
                # The key follows verbatim, then "') parsed".
                key_at = match.end()
                key = chunk[key_at : key_at + self._last_string].decode("utf-8", "replace")
                self._value(f"{match['iana'].decode()}, IANA={key!r}", self._datetime)
                skip = key_at + self._last_string + len(b"') parsed")
            elif what == "stop":
                self._stop(int(match["stop"]))
            elif what == "length":
                self.tree.figures.start, self.tree.figures.length = int(match["begin"]), int(match["length"])
            elif what == "error":
                self._error(match["error"].decode("utf-8", "replace"))
        self._skip = max(0, skip - end)

    def _header(self, offset: int, tag: int) -> None:
        self._close(offset)
        tree = self.tree
        figures = tree.figures
        kind = KIND_OF_TAG.get(tag, f"unknown tag {tag}")
        figures.counts[kind] += 1
        figures.last_offset = offset
        self._own_at, self._own_kind, self._tag = offset, kind, tag
        self._last_string = 0  # an empty string writes no length of its own
        if self._stack:
            self._stack[-1][1] -= 1
        if len(tree.tags) < self._limit:
            node = len(tree.tags)
            tree.tags.append(tag)
            tree.starts.append(offset)
            tree.ends.append(offset)
            tree.sizes.append(1)
        else:
            node = -1
            tree.listed_all = False
        self._current = node
        self._stack.append([node, 0])

    def _expect(self, count: int) -> None:
        if self._stack:
            self._stack[-1][1] = count

    def _close(self, offset: int) -> None:
        """Values whose last nested value has ended end at `offset`, where the next begins."""
        tree = self.tree
        if self._own_at is not None:
            tree.figures.own_bytes[self._own_kind] += offset - self._own_at
            self._own_at = None
        stack = self._stack
        while stack and stack[-1][1] <= 0:
            node = stack.pop()[0]
            if node >= 0:
                tree.ends[node] = offset
                tree.sizes[node] = len(tree.tags) - node

    def _stop(self, offset: int) -> None:
        self._close(offset)
        self.tree.figures.end = offset

    def _string(self, length: int) -> None:
        self._last_string = length
        node, tree = self._current, self.tree
        compressed = self._tag == COMPRESSED_TAG
        if node >= 0:
            tree.payloads[node] = self._stored if compressed else length
            if compressed:
                tree.texts[node] = length
        if len(self._string_lengths) < _STRING_CACHE_SIZE and length <= _STRING_CACHE_MAX_BYTES:
            self._string_lengths.append(length)
            tree.caches["str"].append(node)
        if compressed:
            tree.figures.add_compressed(self._stored, length)

    def _integer(self, value: int, pushed: bool) -> None:
        if self._tag == 11:  # the trace writes a negative integer's magnitude
            value = ((-value + 2**63) % 2**64) - 2**63
        elif value >= 2**63:  # a positive varint past 2**63 - 1 is read as two's complement
            value -= 2**64
        self._value(str(value))
        cache = self.tree.caches["int"]
        if pushed and len(cache) < _STRING_CACHE_SIZE and value != -(2**63) and abs(value) >= _INT_CACHE_MIN:
            cache.append(self._current)

    def _float(self, text: str) -> None:
        self._value(text)
        cache = self.tree.caches["float"]
        if len(cache) < _STRING_CACHE_SIZE and math.isfinite(float(text)):
            cache.append(self._current)

    def _value(self, text: str, node: int | None = None) -> None:
        node = self._current if node is None else node
        if node >= 0:
            self.tree.values[node] = text

    def _cache_hit(self, match: re.Match[bytes], skip: int) -> int:
        cache, index = match["cache"].decode(), int(match["index"])
        tree = self.tree
        tree.figures.cache_hits[cache] += 1
        if self._current >= 0:
            tree.refs[self._current] = index
        if cache != "string":
            return skip
        lengths = self._string_lengths
        self._last_string = lengths[index] if index < len(lengths) else 0
        # The text may hold line feeds: pass over exactly its bytes and the quote.
        return match.start("c_value") + self._last_string + 1

    def _error(self, line: str) -> None:
        tree = self.tree
        corrupt = "[ERROR] Corrupt data, finished at offset "
        if line.startswith(corrupt):
            end = tree.figures.end if tree.figures.end is not None else 0
            left = tree.figures.length - end
            tree.figures.error = f"{left} bytes left after the value, which ends at offset {end}"
            tree.fault = Fault(end, line[len("[ERROR] ") :], leftover=True)
        else:
            text = line.removeprefix("[ERROR] Parsing stopped: ")
            tree.figures.error = text
            tree.fault = Fault(0, text)
            self._own_at = None

    # -- where a fault points

    def _fault_offset(self, text: str) -> int:
        """The offset the trace gives for a fault: the one its message names, or else the
        last offset its lines reached (the byte being read when reading stopped)."""
        if match := _AT_OFFSET.search(text):
            return int(match[1])
        tree = self.tree
        last_start = tree.starts[-1] if tree.starts else tree.figures.start
        if text.startswith("Unexpected type") or not tree.starts:
            return last_start
        header = b"-------------- [Offset %d] [Tag %d / " % (last_start, tree.tags[-1])
        lines = self._tail[self._tail.rfind(header) :].split(b"\n")[1:]
        compressed = any(line.endswith(b"It is compressed string, so decompress it...") for line in lines)
        cursor = last_start
        varint_at = cursor
        for line in lines:
            if match := _VARINT_START.search(line):
                cursor = varint_at = int(match[1])
            elif match := _VARINT_READ.search(line):
                cursor = varint_at + int(match[1])
            elif match := _LINE_OFFSET.search(line):
                cursor = int(match[1])
        if (match := _POSITION.search(text)) and not compressed:
            cursor += int(match[1])  # a position in the text of a plain string
        return cursor
