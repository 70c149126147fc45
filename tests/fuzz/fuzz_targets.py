"""The checks that the fuzz drivers run on every input, one function per target.

A check returns quietly when the module behaved, and raises (AssertionError, or the
unexpected exception itself) when it did not; the driver turns that into a crash report.
The test suite replays the seed corpus and the crash inputs through the same checks.
"""
import datetime
import io
import math
import os
import re
import struct
import zoneinfo

import zorbel

_U64 = 1 << 64


def split_input(data):
    """Reader arguments from a fuzz input: its first byte picks `max_depth` and the offset,
    the rest is the stream."""
    if not data:
        return b"", 1, 0
    control, stream = data[0], data[1:]
    max_depth = (control & 0x1F) - 4  # -4 to 27: negative and 0 mean no limit
    choice = control >> 5
    if choice == 5:
        offset = 0
    elif choice == 6:
        offset = stream[-1] if stream else 3
    elif choice == 7:
        offset = _U64 - 1 - (stream[-1] & 3 if stream else 0)  # where offset + 1 wraps
    else:
        offset = 1
    return stream, offset, max_depth


# ---------------------------------------------------------------- unpack

def unpack(data):
    stream, offset, max_depth = split_input(data)
    try:
        value, end = zorbel.unpack(stream, offset, max_depth)
    except SystemError:
        raise  # an exception set badly inside the module
    except Exception:
        return
    assert end == len(stream), (end, len(stream))
    try:
        check_repack(value)
    except RecursionError:
        pass  # nested deeper than this process's recursion limit lets the checks go


def check_repack(value):
    """What unpack returns packs again and reads back the same. Datetimes are left out: far
    from 1970 their float timestamps cannot hold every microsecond."""
    if _has_datetime(value):
        return
    try:
        stream = zorbel.pack(value, 1, 0, 268435455.0, 100)
    except OverflowError as exc:
        # PositiveInt 2**63 reads as -2**63, which the writer refuses
        assert str(exc) == "[MIN] Integer is out of bounds", exc
        return
    back, _ = zorbel.unpack(stream, 1, 0)
    assert canonical(back) == canonical(value), (value, back)


def _has_datetime(value):
    if isinstance(value, datetime.datetime):
        return True
    if isinstance(value, dict):
        return any(_has_datetime(k) or _has_datetime(v) for k, v in value.items())
    if isinstance(value, (list, tuple, set)):
        return any(_has_datetime(x) for x in value)
    return False


# ---------------------------------------------------------------- explains

# Each reading fault as unpack words it and as the trace words it. A fault is reduced to its
# kind and its numbers, which must agree.
_FAULTS = [
    ("depth", r"\[DEPTH\] Nesting depth exceeded maximum of (\d+)",
     r"Nesting depth \d+ exceeded maximum of (\d+) at offset \d+"),
    ("no data", r"\[DATA\] Data corrupted at offset (\d+)", r"No data at offset (\d+)"),
    ("tag", r"\[TAG\] Unknown tag (\d+)", r"Unknown tag (\d+)"),
    ("varint end", r"\[END\] Nothing to read at offset: (\d+)",
     r"While parsing var_int - no data to read at offset (\d+)"),
    ("varint long", r"\[END\] Int is too long or data corrupted, offset: (\d+)",
     r"While parsing var_int - int is too long or data corrupted at offset: (\d+)"),
    ("short", r"\[(?:FLOAT|STRING|BYTES)\] Not enough bytes, need (\d+), but have only (\d+) bytes left(?: at offset (\d+))?",
     r"Not enough bytes, need (\d+), but have only (\d+) bytes left(?: at offset (\d+))?"),
    ("int index", r"\[CACHE\] No integer cache index at offset (\d+)",
     r"Expect integer cache index, but nothing to read at offset (\d+)"),
    ("float index", r"\[CACHE\] No float cache index at offset (\d+)",
     r"Expect float cache index, but nothing to read at offset (\d+)"),
    ("string index", r"\[CACHE\] No string cache index at offset (\d+)", r"No string cache index at offset (\d+)"),
    ("cache entry", r"\[CACHE\] Unexpected (integer|float|string) cache fail: nothing at index (\d+)",
     r"Unexpected (integer|float|string) cache failure - no data at index (\d+)"),
    ("datetime part", r"(Unexpected type while parsing DateTime(?:Iana)?, expected (?:Float|Int|String))",
     r"(Unexpected type while parsing DateTime(?:Iana)?, expected (?:Float|Int|String))"),
    ("inflate", r"(corrupt deflate stream|failed to write whole buffer|deflate decompression error.*)",
     r"(corrupt deflate stream|failed to write whole buffer|deflate decompression error.*)"),
]


def _reading_fault(exc):
    """(kind, numbers) of an exception that unpack raised while reading the stream, or None
    for one raised while building the Python objects."""
    text = str(exc).strip()
    if isinstance(exc, UnicodeDecodeError):
        return ("utf-8", text) if exc.reason == "invalid utf-8" else None
    if isinstance(exc, (ValueError, OSError)):
        for kind, message, _ in _FAULTS:
            if found := re.fullmatch(message, text, re.S):
                if kind == "inflate" and type(exc) is not OSError:
                    continue
                return kind, found.groups()
        # An operating-system error's text opens with "[Errno N]": the bracketed upper-case
        # categories are the reading faults.
        assert not re.match(r"\[[A-Z]+\]", text), f"unknown reading fault {exc!r}"
    return None


def _traced_fault(message):
    for kind, _, traced in _FAULTS:
        if found := re.fullmatch(traced, message, re.S):
            return kind, found.groups()
    if "can't decode" in message and message.endswith("invalid utf-8"):
        return "utf-8", message
    raise AssertionError(f"unknown fault in the trace: {message!r}")


def check_trace(trace, stream, offset, max_depth):
    """The trace is whole lines, opens with the start line and closes with exactly one of
    the endings. Returns None for a clean end, ("unparsed", line) or the traced fault."""
    assert trace.endswith("\n"), trace[-200:]
    lines = trace[:-1].split("\n")
    assert lines[0] == f"Parsing started at offset {offset}, total length {len(stream)}", lines[0]
    last = lines[-1]
    if last.startswith("[ERROR] Parsing stopped: "):
        assert not any(line.startswith("Parsing stopped at offset") for line in lines), trace[-500:]
        return _traced_fault(last[len("[ERROR] Parsing stopped: "):])
    if last.startswith("[ERROR] Corrupt data, "):
        found = re.fullmatch(r"\[ERROR\] Corrupt data, finished at offset (\d+), but still have (\d+) bytes"
                             r" unparsed, total data length (\d+)", last)
        assert found, last
        end, left, length = map(int, found.groups())
        assert lines[-2] == f"Parsing stopped at offset {end}", lines[-2:]
        assert length == len(stream) and end + left == length and left > 0, last
        return "unparsed", last[len("[ERROR] "):]
    assert last == f"Parsing stopped at offset {len(stream)}", trace[-500:]
    assert not any(line.startswith("[ERROR]") for line in lines), trace[-500:]
    return None


def explains(data):
    stream, offset, max_depth = split_input(data)
    trace = zorbel.explains(stream, offset, max_depth)
    traced = check_trace(trace, stream, offset, max_depth)
    try:
        zorbel.unpack(stream, offset, max_depth)
        outcome = None
    except (MemoryError, RecursionError):
        return  # bounds of this process, not verdicts on the stream
    except SystemError:
        raise
    except Exception as exc:
        if str(exc).startswith("[UNPARSED] "):
            outcome = "unparsed", str(exc)[len("[UNPARSED] "):].rstrip("\n")
        else:
            outcome = _reading_fault(exc)
    # A clean trace and a conversion failure agree: the tracer builds no Python objects.
    assert traced == outcome, f"trace ends with {traced!r}, unpack with {outcome!r}"
    if len(stream) % 4 == 0:
        check_file_readers(stream, offset, max_depth, trace, text=len(stream) % 8 == 0)


def check_file_readers(stream, offset, max_depth, trace, text):
    """explain and unpackf, reading the same bytes through a descriptor, agree with explains
    and unpack."""
    fd = os.memfd_create("stream")
    try:
        os.write(fd, stream)
        out = io.StringIO() if text else io.BytesIO()
        zorbel.explain(fd, out, offset, max_depth)
        got = out.getvalue()
        assert (got if text else got.decode()) == trace
        assert _outcome(zorbel.unpackf, fd, offset, max_depth) == _outcome(zorbel.unpack, stream, offset, max_depth)
    finally:
        os.close(fd)


def _outcome(read, *args):
    """What a reader gave, comparable across calls: a value as the stream it packs to (NaN
    is not equal to itself, and a deep value would exhaust Python's recursion in `==`)."""
    try:
        value, end = read(*args)
    except Exception as exc:
        return type(exc), str(exc)
    try:
        return zorbel.pack(value, 1, 0, 0.0, 0), end
    except RecursionError:
        return "too deep to compare", end


# ---------------------------------------------------------------- decode_varint

def reference_varint(buffer, offset):
    """The varint reader, written out plainly: (value, count) or the failure message."""
    result = 0
    for k in range(10):
        if offset + k >= len(buffer):
            return f"[END] Nothing to read at offset: {max(offset, len(buffer))}"
        b = buffer[offset + k]
        if k < 9:
            result |= (b & 0x7F) << (7 * k)
            if not b & 0x80:
                return result, k + 1
        elif b & 0x80:
            return f"[END] Int is too long or data corrupted, offset: {offset + 10}"
        else:
            return result | (b & 1) << 63, 10


def decode_varint(data):
    if not data:
        return
    control, buffer = data[0], data[1:]
    offset = _U64 - 1 - (control & 0x0F) if control & 0x80 else control & 0x1F
    expected = reference_varint(buffer, offset)
    try:
        got = zorbel.decode_varint(buffer, offset)
    except ValueError as exc:
        got = str(exc)
    assert got == expected, (got, expected)
    if isinstance(got, str):
        return
    value, count = got
    written = zorbel.encode_varint(value)
    assert zorbel.decode_varint(written, 0) == (value, len(written))
    assert written == reference_encode(value)
    # the writer's form is the shortest, so it is never longer than what was read
    assert len(written) <= count


def reference_encode(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


# ---------------------------------------------------------------- round trip

_ZONES = ["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "America/St_Johns"]
_FLOATS = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 1e-07, 1e-06, 0.1, 0.5, 1.5, -2.25, 123.456,
           268435455.0, 268435456.0, 26843545.4, 26843545.5, 5e-324, 1.7976931348623157e308, 1e21, 0.1 + 0.2]
_INTS = [0, 1, 13, 14, 15, 16, 20, 24, 50, 100, 1000, 16383, 16384, -16384, -1, 2**63 - 1, -(2**63) + 1,
         2**32, 127, 128, 300]
# Every limit, the huge and the infinite included: a float takes the scaled form only when it
# reads back exactly.
_FLOAT_LIMITS = [268435455.0, 0.0, -1.0, math.nan, 1.0, 2.0, 1000.0, 26843545.0, 2.0**53, 1e18, 2.0**64, 1e300,
                 math.inf]
_STRING_LIMITS = [100, 0, -1, 1, 15, 16, 64, 1000, 2**31 - 1]
_TEXT = "abcxyz 0123456789_-" + "é€ßñ中文字" + "\U0001F600\U0001F4A9" + "\x00\x7f\u0800\uffff"
_EPOCH = datetime.datetime(1970, 1, 1)


class Source:
    """Draws choices from the fuzz bytes; once they run out every choice is 0."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk.ljust(n, b"\0")

    def pick(self, options):
        return options[self.byte() % len(options)]

    def number(self, n):
        return int.from_bytes(self.take(n), "little")


class Graph:
    """Builds an object graph of the supported types from a Source."""

    def __init__(self, source):
        self.src = source
        self.scalars = []  # made so far, for repeats that hit the caches
        self.nodes = 0

    def scalar(self):
        src = self.src
        kind = src.byte() % 13
        if kind == 0:
            value = src.pick([None, True, False])
        elif kind == 1:
            value = src.pick(_INTS)
        elif kind == 2:
            width = 1 + src.byte() % 8
            value = src.number(width) >> (1 if width == 8 else 0)
            value = -value if src.byte() & 1 else value
        elif kind == 3:
            value = src.pick(_FLOATS)
        elif kind == 4:
            value = struct.unpack("<d", src.take(8))[0]
        elif kind == 5:
            value = src.number(4) / 10 ** (src.byte() % 8) * (-1 if src.byte() & 1 else 1)
        elif kind == 6:
            value = "".join(src.pick(_TEXT) for _ in range(src.byte() % 20))
        elif kind == 7:
            # long and repetitive, so that it is worth compressing
            piece = "".join(src.pick(_TEXT) for _ in range(1 + src.byte() % 6))
            value = piece * (src.byte() * 2 + src.byte() % 8)
        elif kind == 8:
            value = src.take(src.byte() % 24)
        elif kind == 9:
            value = self.datetime()
        elif kind == 10 and self.scalars:
            value = self.scalars[src.byte() % len(self.scalars)]
        elif kind == 11:
            value = src.pick([0, 1, 2, 3]) * 10 ** src.pick([0, 3, 5, 9]) + src.number(1)
        else:
            value = src.pick(["", "a", "abc", "x" * 15, "x" * 16, b"", b"xy"])
        self.scalars.append(value)
        return value

    def datetime(self):
        src = self.src
        seconds = src.number(5) % (4_102_444_800 - 31_536_000) + 31_536_000  # 1971 to 2100
        moment = _EPOCH + datetime.timedelta(seconds=seconds, microseconds=src.number(3) % 1_000_000)
        kind = src.byte() % 4
        if kind == 0:
            return moment
        if kind == 1:
            return moment.replace(tzinfo=datetime.timezone.utc)
        if kind == 2:
            offset = src.number(3) % 172_799 - 86_399
            return moment.replace(tzinfo=datetime.timezone(datetime.timedelta(seconds=offset)))
        return moment.replace(tzinfo=zoneinfo.ZoneInfo(src.pick(_ZONES)), fold=src.byte() & 1)

    def hashable(self, depth):
        if self.src.byte() % 8 == 0 and depth < 6:
            return (self.scalar(), self.hashable(depth + 1))
        return self.scalar()

    def value(self, depth=1):
        self.nodes += 1
        src = self.src
        kind = src.byte() % 8
        if kind < 3 or depth > 40 or self.nodes > 2000 or src.pos >= len(src.data):
            return self.scalar()
        count = src.byte() % 12
        if kind == 7:  # many distinct literals, more than a cache holds
            base, step, count = src.number(3), 1 + src.byte(), 200 + src.byte()
            self.nodes += count
            make = src.pick([lambda i: base + 16384 + i * step, lambda i: base + i * step + 0.25,
                             lambda i: f"s{base + i * step}"])
            return [make(i) for i in range(count)]
        if kind == 3:
            return [self.value(depth + 1) for _ in range(count)]
        if kind == 4:
            return tuple(self.value(depth + 1) for _ in range(count))
        if kind == 5:
            return {self.hashable(depth + 1) for _ in range(count)}
        return {self.hashable(depth + 1): self.value(depth + 1) for _ in range(count)}


def depth_of(value, depth=1):
    """The nesting depth that packing `value` reaches."""
    if isinstance(value, dict):
        return max([depth] + [depth_of(x, depth + 1) for pair in value.items() for x in pair])
    if isinstance(value, (list, tuple, set)):
        return max([depth] + [depth_of(x, depth + 1) for x in value])
    return depth


def canonical(value):
    """A form of `value` that compares equal exactly when a faithful round trip would:
    floats by bit pattern (any NaN alike, -0.0 as 0.0), types kept apart, sets unordered,
    datetimes by instant and time zone."""
    if isinstance(value, float):
        if math.isnan(value):
            return ("float", "nan")
        return ("float", struct.pack(">d", value + 0.0))
    if isinstance(value, datetime.datetime):
        zone = value.tzinfo
        if zone is None:
            return ("naive", value.timestamp())
        key = getattr(zone, "key", None)
        return ("aware", key if key is not None else value.utcoffset(), value.timestamp())
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [canonical(x) for x in value])
    if isinstance(value, set):
        return ("set", sorted(repr(canonical(x)) for x in value))
    if isinstance(value, dict):
        return ("dict", [(canonical(k), canonical(v)) for k, v in value.items()])
    return (type(value).__name__, value)


def roundtrip(data):
    src = Source(data)
    max_depth = src.pick([0, 0, -1, 1, 2, 3, 5, 8, 30])
    float_limit = src.pick(_FLOAT_LIMITS)
    string_limit = src.pick(_STRING_LIMITS)
    protocol = src.byte()
    value = Graph(src).value()
    deep = depth_of(value)
    try:
        stream = zorbel.pack(value, protocol, max_depth, float_limit, string_limit)
    except ValueError as exc:
        assert str(exc) == "Depth exceeded maximum" and 0 < max_depth < deep, (exc, max_depth, deep)
        return
    assert max_depth <= 0 or deep <= max_depth, (max_depth, deep)
    assert stream[0] == protocol
    if len(stream) % 4 == 0:
        out = io.BytesIO()
        zorbel.packf(out, value, protocol, max_depth, float_limit, string_limit)
        assert out.getvalue() == stream
    back, end = zorbel.unpack(stream, 1, max_depth)
    assert end == len(stream)
    assert canonical(back) == canonical(value), (value, back)
    trace = zorbel.explains(stream, 1, max_depth)
    assert check_trace(trace, stream, 1, max_depth) is None, trace[-500:]
