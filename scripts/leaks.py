"""Leak check: calls every module function, and those of the companion's private module, many
rounds on its success paths and on every kind of failure, and fails when Python's allocated
blocks, the reference counts of the inputs or the blocks live in mimalloc's heap (the
module's own allocations) keep growing.

Each case is warmed up, then run for two windows of the same number of rounds. Growth that
shows in both windows (the smaller of the two is compared) is a leak: one object or one
reference kept per call grows by the number of rounds in each window, well over the
tolerance, while caches filled once and allocator noise do not repeat.

Usage: leaks.py [--rounds N] [--warmup N] [--only TEXT] [--inject-leak]
  --inject-leak adds cases that keep one reference, one new object or one mimalloc block
  per call, so the run must fail naming them: a check of the checker.
Exit status 0 when no case grows, 1 otherwise (the growing cases are named)."""
import argparse
import array
import ctypes
import datetime
import errno
import gc
import io
import os
import sys
import tempfile
import time
import zlib
import zoneinfo

import zorbel
from zorbelkit import _walk

LIMIT = 268435455.0


# ------------------------------------------------------------------ measures

class _Area(ctypes.Structure):
    _fields_ = [("blocks", ctypes.c_void_p), ("reserved", ctypes.c_size_t), ("committed", ctypes.c_size_t),
                ("used", ctypes.c_size_t), ("block_size", ctypes.c_size_t), ("full_block_size", ctypes.c_size_t),
                ("reserved1", ctypes.c_void_p)]


_VISITOR = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p, ctypes.POINTER(_Area), ctypes.c_void_p,
                            ctypes.c_size_t, ctypes.c_void_p)


def _mimalloc():
    """The mimalloc library the module was loaded with, as the process maps it."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libmimalloc" in line}
    if not paths:
        return None  # a build without mimalloc: only Python's counts are checked
    lib = ctypes.CDLL(sorted(paths)[0])
    lib.mi_heap_main.restype = ctypes.c_void_p
    lib.mi_heap_visit_blocks.argtypes = [ctypes.c_void_p, ctypes.c_bool, _VISITOR, ctypes.c_void_p]
    lib.mi_malloc.restype = ctypes.c_void_p
    return lib


MIMALLOC = _mimalloc()
_live = array.array("q", [0])


@_VISITOR
def _count_area(heap, area, block, size, arg):
    if not block:  # called once per area when blocks are not visited
        _live[0] += area.contents.used
    return True


def mimalloc_blocks():
    """Blocks live in mimalloc's heap: the module's own allocations, which Python's count
    of allocated blocks does not see."""
    if MIMALLOC is None:
        return 0
    _live[0] = 0
    MIMALLOC.mi_heap_visit_blocks(MIMALLOC.mi_heap_main(), False, _count_area, None)
    return _live[0]


# ------------------------------------------------------------------ inputs


class FixedZone(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=2)


class RaisingZone(datetime.tzinfo):
    """Answers timestamp()'s own call; the writer's call raises."""

    def __init__(self):
        self.calls = 0

    def utcoffset(self, dt):
        self.calls += 1
        if self.calls % 2 == 0:
            raise ValueError("no offset")
        return datetime.timedelta(0)


class OddZone(datetime.tzinfo):
    """utcoffset() answers with something that is not a timedelta on the writer's call."""

    def __init__(self):
        self.calls = 0

    def utcoffset(self, dt):
        self.calls += 1
        return datetime.timedelta(0) if self.calls % 2 else 5


class GrowingZone(datetime.tzinfo):
    """The writer's utcoffset() call adds a key to the dict being packed: an internal failure.
    The dict is held through `box`, emptied after the call: datetimes are no garbage-collected
    containers, so a cycle through one would never be freed."""

    def __init__(self, box):
        self.box = box
        self.calls = 0

    def utcoffset(self, dt):
        self.calls += 1
        if self.calls % 2 == 0 and self.box:
            self.box[0][f"added {self.calls}"] = 0
        return datetime.timedelta(0)


def pack_growing_dict():
    box = []
    data = {"a": KEY, "when": datetime.datetime(2020, 1, 1, tzinfo=GrowingZone(box))}
    box.append(data)
    try:
        zorbel.pack(data, 1, 0, LIMIT, 0)
    finally:
        box.clear()


class KeyZone(datetime.tzinfo):
    """A zone with a `key` attribute the writer turns into text with str()."""

    def __init__(self, key):
        self.key = key

    def utcoffset(self, dt):
        return datetime.timedelta(0)


class BadStr:
    def __str__(self):
        raise ValueError("bad str")


class Sink:
    """A binary file-like object whose write() answers `answer(piece)`."""

    def __init__(self, answer=len, flush=None):
        self.answer = answer
        self._flush = flush

    def write(self, piece):
        return self.answer(piece)

    def flush(self):
        if self._flush is not None:
            raise self._flush()


class TextSink(io.TextIOBase):
    def write(self, text):
        return len(text)


class NoFlush:
    def write(self, piece):
        return len(piece)


class Unsupported:
    pass


def interrupted_once():
    """Raises InterruptedError on every other call: each piece is retried once."""
    calls = [0]

    def answer(piece):
        calls[0] += 1
        if calls[0] % 2:
            raise InterruptedError
        return len(piece)

    return answer


class StrSub(str):
    pass


def raise_(make):
    """Raises a new exception per call (one raised again would pile up tracebacks)."""

    def answer(piece):
        raise make()

    return answer


PARIS = zoneinfo.ZoneInfo("Europe/Paris")
KEY = "k" * 40
DOC = {
    "a": [1, 2.5, None, True, False, KEY, b"xy", (1, 2), {3, 4}, 16384, -70000, 1.25, 1e300],
    KEY: 70000,
    "compressed": "zz" * 200,
    "paris": datetime.datetime(2020, 1, 1, 12, tzinfo=PARIS),
    "fixed": datetime.datetime(2020, 1, 1, tzinfo=FixedZone()),
    "utc": datetime.datetime(2021, 6, 1, tzinfo=datetime.timezone.utc),
    "naive": datetime.datetime(2020, 1, 1),
    "nested": [[[[{"x": (KEY, KEY, 1.25, 16384)}]]]],
}
PACKED = zorbel.pack(DOC, 1, 0, LIMIT, 100)
TEXT = "".join(f"word {i} " for i in range(400))
ZPAYLOAD = zlib.compress(TEXT.encode(), 6)


def compressed(payload):
    return b"\x01\x28" + zorbel.encode_varint(len(payload)) + payload


# One stream for every bracketed category the readers raise, and the other failures of
# reading and conversion.
BAD_STREAMS = {
    "[DATA]": b"",
    "[TAG]": b"\x01\x4f",
    "[END] nothing": b"\x01\x0a",
    "[END] too long": b"\x01\x0a" + b"\xff" * 10,
    "[FLOAT]": b"\x01\x0c\x00\x00",
    "[STRING]": b"\x01\x0d\x04abc",
    "[BYTES]": b"\x01\x13\x04abc",
    "[CACHE]": b"\x01\x52\x2babc\x25\x01",
    "[DEPTH]": b"\x01" + b"\x51" * 50 + b"\x00",
    "[UNPARSED]": PACKED + b"\x00",
    "cut": PACKED[:-3],
    "bad utf8": b"\x01\x2a\xff\xfe",
    "unknown zone": b"\x01\x1d\x03\x2bNo/Where",
    "zone type": b"\x01\x1d\x03\x0a\x05",
    "corrupt zlib": b"\x01\x28\x03abc",
    "zlib trailing": compressed(ZPAYLOAD + b"\x00"),
    "zlib truncated": compressed(ZPAYLOAD[: len(ZPAYLOAD) // 2]),
    "zlib good": compressed(ZPAYLOAD),
    "deep": b"\x01" + b"\x51" * 100000 + b"\x00",
}
# Cases this slow run a tenth of the rounds.
SLOW = ("deep", "too deep")


class Files:
    """Descriptors on temporary files: the streams above, a write-only one, a closed one."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.fds = []

    def open(self, data, flags=os.O_RDONLY):
        path = os.path.join(self.dir.name, f"f{len(self.fds)}")
        with open(path, "wb") as f:
            f.write(data)
        fd = os.open(path, flags)
        self.fds.append(fd)
        return fd

    def closed(self):
        fd = self.open(b"\x01\x00")
        high = os.dup2(fd, 900)  # far above the descriptors in use: never reused here
        os.close(high)
        return high

    def close(self):
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        self.dir.cleanup()


# ------------------------------------------------------------------ cases

# Valid arguments of every function, used to derive the binding and conversion failures.
SIGNATURES = {
    "pack": [("data", DOC), ("protocol_version", 1), ("max_depth", 0), ("float_limit", LIMIT),
             ("string_length_limit", 100)],
    "packf": [("py_file", None), ("data", DOC), ("protocol_version", 1), ("max_depth", 0),
              ("float_limit", LIMIT), ("string_length_limit", 100)],
    "unpack": [("buffer", PACKED), ("offset", 1), ("max_depth", 0)],
    "unpackf": [("fd", None), ("offset", 1), ("max_depth", 0)],
    "explains": [("buffer", PACKED), ("offset", 1), ("max_depth", 0)],
    "explain": [("file_descriptor", None), ("py_file", None), ("offset", 1), ("max_depth", 0)],
    "checksum": [("bts", PACKED)],
    "checksum_file": [("fd", None)],
    "encode_float": [("value", 1.5)],
    "encode_varint": [("number", 2**64 - 1)],
    "decode_varint": [("buffer", b"\xff\xff\x03"), ("offset", 0)],
}
# Values that fail the conversion of each parameter: a wrong type, and out of range.
WRONG = {
    "data": [],
    "py_file": [],
    "buffer": ["text", 5, [1, 300], [1, "x"]],
    "bts": [bytearray(b"ab"), "text"],
    "protocol_version": ["1", 256, -1, 2**70],
    "max_depth": [3.0, 2**31, 2**70],
    "string_length_limit": [None, -(2**31) - 1],
    "float_limit": ["1.0", object()],
    "offset": [1.0, -1, 2**64],
    "fd": ["3", 2**63, 2**31],
    "file_descriptor": ["3", -(2**63) - 1],
    "value": ["1.5", None],
    "number": [-1, 2**64, 1.0],
}


def binding_cases(valid):
    cases = []
    for name, params in SIGNATURES.items():
        fn = getattr(zorbel, name)
        args = [valid.get((name, p), v) for p, v in params]
        kwargs = {p: a for (p, _), a in zip(params, args)}
        cases += [
            (f"{name} missing arguments", lambda fn=fn: fn()),
            (f"{name} one missing", lambda fn=fn, a=args[:-1]: fn(*a)),
            (f"{name} extra positional", lambda fn=fn, a=args: fn(*a, 0)),
            (f"{name} unknown keyword", lambda fn=fn, a=args: fn(*a, nope=1)),
            (f"{name} duplicate", lambda fn=fn, a=args, k={params[0][0]: args[0]}: fn(*a, **k)),
            (f"{name} by keyword", lambda fn=fn, k=kwargs: fn(**k)),
        ]
        for i, (param, _) in enumerate(params):
            for bad in WRONG[param]:
                bad_args = args[:i] + [bad] + args[i + 1:]
                cases.append((f"{name} {param}={bad!r:.20}", lambda fn=fn, a=bad_args: fn(*a)))
    return cases


def cases(files, objs):
    """The cases as (name, call); adds the objects they share to `objs`."""
    good_fd = files.open(PACKED)
    text_fd = files.open(b"\x01\x52\x2bh\xc3\xa9\x25\x00")
    empty_fd = files.open(b"")
    write_only = files.open(PACKED, os.O_WRONLY)
    closed = files.closed()
    dir_fd = os.open(files.dir.name, os.O_RDONLY)
    files.fds.append(dir_fd)
    read_end, write_end = os.pipe()
    files.fds += [read_end, write_end]
    bad_fds = {"closed": closed, "-1": -1, "write-only": write_only, "directory": dir_fd,
               "pipe": read_end, "empty": empty_fd}
    stream_fds = {label: files.open(data) for label, data in BAD_STREAMS.items()}
    bio = io.BytesIO()

    def bytesio():
        bio.seek(0)
        bio.truncate()
        return bio

    sinks = {
        "raises": Sink(raise_(lambda: ValueError("disk on fire"))),
        "interrupted": Sink(interrupted_once()),
        "None": Sink(lambda p: None),
        "0": Sink(lambda p: 0),
        "-1": Sink(lambda p: -1),
        "float": Sink(lambda p: 1.5),
        "str": Sink(lambda p: "3"),
        "huge": Sink(lambda p: 2**70),
        "more": Sink(lambda p: len(p) + 1),
        "half": Sink(lambda p: max(1, len(p) // 2)),
        "flush raises": Sink(flush=lambda: OSError(errno.EIO, "flush failed")),
        "no flush": NoFlush(),
    }
    deep = []
    for _ in range(100000):
        deep = [deep]
    big = ["x" * 9000, b"y" * 20000, list(range(3000)), DOC]
    # Enough long text for its compression to go to worker threads.
    texts = [f"{k} " + "lorem ipsum " * (50 + k) for k in range(120)]

    out = [
        ("pack ok", lambda: zorbel.pack(DOC, 1, 0, LIMIT, 100)),
        ("pack big", lambda: zorbel.pack(big, 1, 0, LIMIT, 100)),
        ("pack many long texts", lambda: zorbel.pack(texts, 1, 0, LIMIT, 100)),
        ("pack many long texts unsupported", lambda: zorbel.pack([texts, Unsupported()], 1, 0, LIMIT, 100)),
        ("pack unsupported", lambda: zorbel.pack([1, KEY, Unsupported()], 1, 0, LIMIT, 0)),
        ("pack subclass", lambda: zorbel.pack({KEY: [True, StrSub("x")]}, 1, 0, LIMIT, 0)),
        ("pack depth", lambda: zorbel.pack(DOC, 1, 2, LIMIT, 100)),
        ("pack too deep for the stack", lambda: zorbel.pack(deep, 1, 0, LIMIT, 0)),
        ("pack [MIN]", lambda: zorbel.pack([KEY, -(2**63)], 1, 0, LIMIT, 0)),
        ("pack int too big", lambda: zorbel.pack([KEY, 2**64], 1, 0, LIMIT, 0)),
        ("pack tz raises", lambda: zorbel.pack([KEY, datetime.datetime(2020, 1, 1, tzinfo=RaisingZone())],
                                               1, 0, LIMIT, 0)),
        ("pack tz odd offset", lambda: zorbel.pack([KEY, datetime.datetime(2020, 1, 1, tzinfo=OddZone())],
                                                   1, 0, LIMIT, 0)),
        ("pack zone key str raises", lambda: zorbel.pack(
            [KEY, datetime.datetime(2020, 1, 1, tzinfo=KeyZone(BadStr()))], 1, 0, LIMIT, 0)),
        ("pack zone keys", lambda: zorbel.pack(
            [datetime.datetime(2020, 1, 1, tzinfo=zoneinfo.ZoneInfo(k)) for k in ("UTC", "Asia/Tokyo")],
            1, 0, LIMIT, 0)),
        ("pack dict grows while written", pack_growing_dict),
        ("pack zone key not utf8", lambda: zorbel.pack(
            datetime.datetime(2020, 1, 1, tzinfo=KeyZone("a\udcffb")), 1, 0, LIMIT, 0)),
        ("pack datetime year 1", lambda: zorbel.pack(datetime.datetime.min, 1, 0, LIMIT, 0)),
        ("packf ok", lambda: zorbel.packf(Sink(), DOC, 1, 0, LIMIT, 100)),
        ("packf BytesIO", lambda: zorbel.packf(bytesio(), big, 1, 0, LIMIT, 100)),
        ("packf StringIO", lambda: zorbel.packf(io.StringIO(), [1, "é" * 5000], 1, 0, LIMIT, 0)),
        ("packf text not utf8", lambda: zorbel.packf(io.StringIO(), [b"\xff"], 1, 0, LIMIT, 0)),
        ("packf TextIOBase", lambda: zorbel.packf(TextSink(), DOC, 1, 0, LIMIT, 100)),
        ("packf no write", lambda: zorbel.packf(DOC, DOC, 1, 0, LIMIT, 0)),
        ("packf unsupported", lambda: zorbel.packf(Sink(), [1, Unsupported()], 1, 0, LIMIT, 0)),
        ("packf depth", lambda: zorbel.packf(Sink(), DOC, 1, 2, LIMIT, 100)),
        ("packf tz raises", lambda: zorbel.packf(
            Sink(), [KEY, datetime.datetime(2020, 1, 1, tzinfo=RaisingZone())], 1, 0, LIMIT, 0)),
        ("unpack ok", lambda: zorbel.unpack(PACKED, 1, 0)),
        ("unpack bytearray", lambda: zorbel.unpack(bytearray(PACKED), 1, 0)),
        ("unpack list of ints", lambda: zorbel.unpack([1, 0x52, 0x3D, 0x3E], 1, 0)),
        ("unpack memoryview", lambda: zorbel.unpack(memoryview(PACKED), 1, 0)),
        ("unpack memoryview of signed bytes", lambda: zorbel.unpack(memoryview(PACKED).cast("b"), 1, 0)),
        ("unpack strided memoryview", lambda: zorbel.unpack(memoryview(PACKED)[::2], 0, 0)),
        ("explains array of bytes", lambda: zorbel.explains(array.array("B", PACKED), 1, 0)),
        ("unpack offset past the end", lambda: zorbel.unpack(PACKED, len(PACKED) + 5, 0)),
        ("unpackf ok", lambda: zorbel.unpackf(good_fd, 1, 0)),
        ("explains ok", lambda: zorbel.explains(PACKED, 1, 0)),
        ("explain ok", lambda: zorbel.explain(good_fd, Sink(), 1, 0)),
        ("explain BytesIO", lambda: zorbel.explain(good_fd, bytesio(), 1, 0)),
        ("explain StringIO", lambda: zorbel.explain(text_fd, io.StringIO(), 1, 0)),
        ("explain TextIOBase", lambda: zorbel.explain(good_fd, TextSink(), 1, 0)),
        ("explain no write", lambda: zorbel.explain(good_fd, DOC, 1, 0)),
        ("checksum", lambda: zorbel.checksum(PACKED)),
        ("checksum_file", lambda: zorbel.checksum_file(good_fd)),
        ("encode_float", lambda: [zorbel.encode_float(x) for x in (0.0, 1.5, 1e-7, float("nan"))]),
        ("varints", lambda: zorbel.decode_varint(zorbel.encode_varint(2**64 - 1), 0)),
        ("decode_varint too long", lambda: zorbel.decode_varint(b"\xff" * 11, 0)),
        ("decode_varint nothing", lambda: zorbel.decode_varint(b"\x80", 0)),
        ("decode_varint past the end", lambda: zorbel.decode_varint(b"\x01", 7)),
    ]
    for label, data in BAD_STREAMS.items():
        depth = 10 if label == "[DEPTH]" else 0
        fd = stream_fds[label]
        out += [
            (f"unpack {label}", lambda d=data, m=depth: zorbel.unpack(d, 1, m)),
            (f"unpackf {label}", lambda fd=fd, m=depth: zorbel.unpackf(fd, 1, m)),
            (f"explains {label}", lambda d=data, m=depth: zorbel.explains(d, 1, m)),
            (f"explain {label}", lambda fd=fd, m=depth: zorbel.explain(fd, Sink(), 1, m)),
        ]
    for label, sink in sinks.items():
        out += [
            (f"packf write {label}", lambda s=sink: zorbel.packf(s, big, 1, 0, LIMIT, 0)),
            (f"explain write {label}", lambda s=sink: zorbel.explain(good_fd, s, 1, 0)),
        ]
    for label, fd in bad_fds.items():
        out += [
            (f"unpackf {label} descriptor", lambda fd=fd: zorbel.unpackf(fd, 1, 0)),
            (f"explain {label} descriptor", lambda fd=fd: zorbel.explain(fd, Sink(), 1, 0)),
            (f"checksum_file {label} descriptor", lambda fd=fd: zorbel.checksum_file(fd)),
        ]
    valid = {("packf", "py_file"): Sink(), ("unpackf", "fd"): good_fd, ("explain", "file_descriptor"): good_fd,
             ("explain", "py_file"): Sink(), ("checksum_file", "fd"): good_fd}
    out += binding_cases(valid)
    objs.update({f"sink {k}": v for k, v in sinks.items()})
    objs.update({f"valid {k}": v for k, v in valid.items() if not isinstance(v, int)})
    objs.update({"bio": bio, "big": big, "deep": deep})
    objs.update({f"long text {k}": t for k, t in enumerate(texts[::30])})  # the jobs hold references
    return out


class Opaque:
    """A type zorbel does not take, for the hook's cases."""


def hook_cases():
    """The companion's private module: the event walk and the pack with a hook, on their
    success paths and their failures."""
    opaque = Opaque()
    mixed = {"rows": [opaque, {opaque: "key"}, {1, 2, opaque}, (opaque, DOC)], "doc": DOC}

    def converts(obj):
        return ("opaque", 7) if isinstance(obj, Opaque) else obj  # hashable: it stands in sets and keys

    def refuses(obj):
        return obj

    def raises(obj):
        raise ValueError("no")

    def deep():
        value = opaque
        for _ in range(50):
            value = [value]
        return value

    nested = deep()
    out = [
        ("_walk.events", lambda: _walk.events(PACKED, 1, 0, 0)),
        ("_walk.events limited", lambda: _walk.events(PACKED, 1, 0, 3)),
        ("_walk.pack converting", lambda: _walk.pack(mixed, 1, 0, LIMIT, 100, converts)),
        ("_walk.pack nested", lambda: _walk.pack(nested, 1, 0, LIMIT, 100, converts)),
        ("_walk.pack depth", lambda: _walk.pack(nested, 1, 10, LIMIT, 100, converts)),
        ("_walk.pack refused", lambda: _walk.pack(mixed, 1, 0, LIMIT, 100, refuses)),
        ("_walk.pack hook raises", lambda: _walk.pack(mixed, 1, 0, LIMIT, 100, raises)),
        ("_walk.pack int out of range", lambda: _walk.pack([opaque, 2**70], 1, 0, LIMIT, 100, converts)),
    ]
    for label, data in BAD_STREAMS.items():
        out.append((f"_walk.events {label}", lambda d=data: _walk.events(d, 1, 0, 0)))
    return out, {"opaque": opaque, "mixed": mixed, "nested": nested}


def watched():
    """Every input the cases share, by name: a kept reference shows in its count."""
    objs = {"DOC": DOC, "PACKED": PACKED, "KEY": KEY, "PARIS": PARIS, "TEXT": TEXT, "ZPAYLOAD": ZPAYLOAD}
    objs.update({f"stream {k}": v for k, v in BAD_STREAMS.items()})
    objs.update({f"{k}.{p}": v for k, params in SIGNATURES.items() for p, v in params if v is not None})
    return objs


def injected_leaks():
    """Cases that leak as little as a leak can: one reference to an input, one new small
    object, or one mimalloc block per call."""
    kept = []

    def keeps_a_reference():
        zorbel.pack(DOC, 1, 0, LIMIT, 100)
        kept.append(DOC)

    def keeps_an_object():
        kept.append(zorbel.checksum(PACKED) + 2**40)  # a new int each call

    def keeps_native_memory():
        zorbel.checksum(PACKED)
        MIMALLOC.mi_malloc(64)  # never freed, as a lost C++ buffer would be

    leaks = [("injected reference", keeps_a_reference), ("injected object", keeps_an_object)]
    if MIMALLOC is not None:
        leaks.append(("injected native block", keeps_native_memory))
    return leaks


# ------------------------------------------------------------------ driver

def run_case(fn, warmup, rounds, objs):
    def once():
        try:
            fn()
        except (Exception, RecursionError):
            pass

    values = list(objs.values())
    # Filled in place, so that taking a mark allocates nothing that outlives it.
    refs = [array.array("q", bytes(8 * len(values))) for _ in range(3)]
    blocks = array.array("q", bytes(8 * 3))
    natives = array.array("q", bytes(8 * 3))
    for _ in range(warmup):
        once()
    for mark in range(3):
        if mark:
            for _ in range(rounds):
                once()
        gc.collect()
        blocks[mark] = sys.getallocatedblocks()
        natives[mark] = mimalloc_blocks()
        for i, v in enumerate(values):
            refs[mark][i] = sys.getrefcount(v)
    grown_refs = {}
    for i, name in enumerate(objs):
        grown = min(refs[1][i] - refs[0][i], refs[2][i] - refs[1][i])
        if grown > 0:
            grown_refs[name] = grown
    return (min(blocks[1] - blocks[0], blocks[2] - blocks[1]), grown_refs,
            min(natives[1] - natives[0], natives[2] - natives[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=300, help="calls per measured window")
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--only", default="", help="run only the cases whose name contains this")
    parser.add_argument("--inject-leak", action="store_true", help="add a case that leaks, to see the check fail")
    args = parser.parse_args()

    sys.unraisablehook = lambda unraisable: None  # a zone key whose str() raises is reported there
    files = Files()
    started = time.monotonic()
    failures = []
    try:
        objs = watched()
        todo = cases(files, objs)
        walk_cases, walk_objs = hook_cases()
        todo += walk_cases
        objs.update(walk_objs)
        if args.inject_leak:
            todo += injected_leaks()
        todo = [(name, fn) for name, fn in todo if args.only in name]
        for name, fn in todo:
            rounds = args.rounds // 10 if any(word in name for word in SLOW) else args.rounds
            # A leak of one object or reference per call grows by `rounds` per window.
            block_tolerance = max(8, rounds // 5)
            ref_tolerance = max(2, rounds // 10)
            # A case that grows is measured once more: growth that a warm-up left over,
            # or a burst of the allocator, does not repeat.
            for attempt in range(2):
                blocks, refs, native = run_case(fn, max(1, args.warmup * rounds // args.rounds), rounds, objs)
                faults = []
                if blocks > block_tolerance:
                    faults.append(f"allocated blocks +{blocks} per {rounds} calls")
                if refs and max(refs.values()) > ref_tolerance:
                    faults.append(f"references {refs}")
                if native > block_tolerance:
                    faults.append(f"mimalloc blocks +{native} per {rounds} calls")
                if not faults:
                    break
            if faults:
                failures.append(name)
                print(f"LEAK {name}: {'; '.join(faults)}", flush=True)
    finally:
        files.close()
    elapsed = time.monotonic() - started
    print(f"leaks: {len(todo)} cases, {args.rounds} calls per window, {elapsed:.1f} s, "
          f"{len(failures)} leaking{': ' + ', '.join(failures) if failures else ''}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
