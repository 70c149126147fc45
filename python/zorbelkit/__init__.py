"""zorbelkit: a Pythonic face for zorbel.

    import zorbelkit
    data = zorbelkit.dumps({"id": 7, "tags": ["a", "b"]})
    assert zorbelkit.loads(data) == {"id": 7, "tags": ["a", "b"]}

`dumps`/`loads` work on bytes, `dump`/`load` on a binary file object or a path,
`dump_many`/`iter_load` on several records in one file. Every stream is made and read by
the extension module `zorbel`; this package only chooses defaults, opens files, frames
records and explains what cannot be packed.
"""

from __future__ import annotations

import datetime as _dt
import io
import os
import stat
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any, Final

import zorbel

from ._version import __version__ as __version__

# The private extension `_walk` is built into a zorbelkit/ folder of its own in a build tree;
# installed, it sits beside these files.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

from . import _walk  # noqa: E402  (found through the path just extended)

__all__ = [
    "DEFAULT_FLOAT_LIMIT",
    "DEFAULT_MAX_DEPTH",
    "DEFAULT_PROTOCOL",
    "DEFAULT_STRING_LENGTH_LIMIT",
    "Packable",
    "dump",
    "dump_many",
    "dumps",
    "iter_load",
    "load",
    "loads",
]

DEFAULT_PROTOCOL: Final = 1
"""The protocol byte written first in every stream; zorbel stores it and never reads it."""
DEFAULT_MAX_DEPTH: Final = 1000
"""Nesting limit for writing and reading: the root is at depth 1. 0 means no limit."""
DEFAULT_FLOAT_LIMIT: Final = 268435455.0
"""Floats of at most six decimals whose scaled integer stays below this (2**28 - 1) travel
as that integer (at most 4 bytes) instead of 8 bytes."""
DEFAULT_STRING_LENGTH_LIMIT: Final = 100
"""Strings of more UTF-8 bytes than this are offered to zlib; 0 never compresses. This is a
compression threshold, not a cap on length."""

type Packable = (
    None
    | bool
    | int
    | float
    | str
    | bytes
    | list[Packable]
    | tuple[Packable, ...]
    | set[Packable]
    | dict[Packable, Packable]
    | _dt.datetime
)
"""What `dumps` takes without a `default` hook (exact types only, no subclasses)."""

Default = Callable[[Any], Any]
ObjectHook = Callable[[dict[Any, Any]], Any]
PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# The module's functions, looked up once: `dumps` and `loads` are the module call and little more.
_pack: Final = zorbel.pack
_unpack: Final = zorbel.unpack
# `pack` with a hook called where an object of a type zorbel does not take sits: the stream, or
# (where, object) for what could not be packed.
_pack_with_hook: Final = _walk.pack

# Exact types the encoder takes; it refuses subclasses, and so does the walk below.
_SCALARS: Final = frozenset({type(None), bool, int, float, str, bytes, _dt.datetime})
_INT_MIN: Final = -(2**63) + 1  # -2**63 itself is refused by the writer
_INT_MAX: Final = 2**63 - 1


# ---------------------------------------------------------------- one stream, in memory


def dumps(
    obj: Any,
    protocol: int = DEFAULT_PROTOCOL,
    max_depth: int = DEFAULT_MAX_DEPTH,
    float_limit: float = DEFAULT_FLOAT_LIMIT,
    string_length_limit: int = DEFAULT_STRING_LENGTH_LIMIT,
    default: Default | None = None,
) -> bytes:
    """Packs `obj` into a stream (the protocol byte, then the value).

    Its settings may be given by keyword or in order. They are not keyword-only: CPython
    looks each keyword-only argument left out up in a dict at every call, which costs a
    short call more than the rest of this function.

    `default`, like `json.dumps`'s, is called with every object whose type zorbel does not
    take and returns something it does (or raises `TypeError`). Without it such an object
    raises `TypeError` naming its type and where it sits ("at root['rows'][3]").
    """
    if default is None:
        try:
            return _pack(obj, protocol, max_depth, float_limit, string_length_limit)
        except (AttributeError, OverflowError) as exc:
            _explain_failure(obj, exc)
            raise  # the failure is not the data's
    packed = _pack_with_hook(obj, protocol, max_depth, float_limit, string_length_limit, default)
    if isinstance(packed, bytes):
        return packed
    where, what = packed
    raise _misfit_error(what, where)


def loads(
    data: bytes | bytearray | memoryview,
    offset: int = 1,
    max_depth: int = DEFAULT_MAX_DEPTH,
    object_hook: ObjectHook | None = None,
) -> Any:
    """Reads the one value of a stream whose value starts at `offset` (1: after the
    protocol byte) and returns it. Bytes left after the value are an error.

    `object_hook`, like `json.loads`'s, is called with every dict of the value, innermost
    first, and what it returns takes the dict's place. It is called only once the whole
    stream has been read: a stream that does not load runs no hook.
    """
    # The call alone when nothing goes wrong: every check is the module's own, and without
    # a hook the value goes straight back, with no name stored and loaded on the way.
    try:
        if object_hook is None:
            return _unpack(data, offset, max_depth)[0]
        value = _unpack(data, offset, max_depth)[0]
    except TypeError:
        if isinstance(data, str):
            raise TypeError("loads() takes bytes, not 'str'") from None
        raise
    return _with_hook(value, object_hook)


# ---------------------------------------------------------------- one stream, in a file


def dump(
    obj: Any,
    fp: IO[bytes] | PathLike,
    *,
    protocol: int = DEFAULT_PROTOCOL,
    max_depth: int = DEFAULT_MAX_DEPTH,
    float_limit: float = DEFAULT_FLOAT_LIMIT,
    string_length_limit: int = DEFAULT_STRING_LENGTH_LIMIT,
    default: Default | None = None,
) -> None:
    """Packs `obj` into a binary file object (at its position) or a path (replaced).

    The stream is made whole before anything is written, so a failure leaves the file as
    it was. A text-mode file is refused with `TypeError`: a stream is bytes, and newline
    translation would corrupt it.
    """
    data = dumps(
        obj,
        protocol=protocol,
        max_depth=max_depth,
        float_limit=float_limit,
        string_length_limit=string_length_limit,
        default=default,
    )
    if _is_path(fp):
        with open(fp, "wb") as out:  # type: ignore[arg-type]
            out.write(data)
        return
    _write_all(_binary_writer(fp, "dump"), data)


def load(
    fp: IO[bytes] | PathLike,
    *,
    offset: int = 1,
    max_depth: int = DEFAULT_MAX_DEPTH,
    object_hook: ObjectHook | None = None,
) -> Any:
    """Reads the stream in a path, or in a binary file object from its position to its
    end, and returns its value. `offset` counts from where the stream starts;
    `object_hook` is as for `loads`."""
    if _is_path(fp):
        fd = os.open(fp, os.O_RDONLY)  # type: ignore[arg-type]
        try:
            value = zorbel.unpackf(fd, offset, max_depth)[0]
        finally:
            os.close(fd)
    else:
        reader = _binary_reader(fp, "load")
        fd = _whole_file_descriptor(reader)
        if fd is None:
            return loads(reader.read(), offset=offset, max_depth=max_depth, object_hook=object_hook)
        value = zorbel.unpackf(fd, offset, max_depth)[0]
        reader.seek(0, io.SEEK_END)  # the stream has been read, as read() would leave it
    if object_hook is None:
        return value
    return _with_hook(value, object_hook)


# ---------------------------------------------------------------- several records in a row
#
# A record file is a plain concatenation of records; each record is the varint (unsigned
# LEB128, as zorbel.encode_varint writes it) of its stream's length, then the stream
# itself: protocol byte and value. An empty file holds no records. A file can be extended
# by appending more records.

_MAX_VARINT: Final = 10


def dump_many(
    objs: Iterable[Any],
    fp: IO[bytes] | PathLike,
    *,
    protocol: int = DEFAULT_PROTOCOL,
    max_depth: int = DEFAULT_MAX_DEPTH,
    float_limit: float = DEFAULT_FLOAT_LIMIT,
    string_length_limit: int = DEFAULT_STRING_LENGTH_LIMIT,
    default: Default | None = None,
) -> int:
    """Writes each object of `objs` as one length-framed record and returns how many were
    written. A path is replaced; a binary file object is written at its position. Each
    record is made whole before it is written: a failure leaves the records before it."""
    options = dict(
        protocol=protocol,
        max_depth=max_depth,
        float_limit=float_limit,
        string_length_limit=string_length_limit,
        default=default,
    )
    if _is_path(fp):
        with open(fp, "wb") as out:  # type: ignore[arg-type]
            return _write_records(objs, out, options)
    return _write_records(objs, _binary_writer(fp, "dump_many"), options)


def iter_load(
    fp: IO[bytes] | PathLike, *, max_depth: int = DEFAULT_MAX_DEPTH, object_hook: ObjectHook | None = None
) -> Iterator[Any]:
    """Yields the value of each record written by `dump_many`, reading one record at a
    time. A record cut short raises `ValueError` naming its offset. `object_hook` is as
    for `loads`, record by record."""
    if _is_path(fp):
        with open(fp, "rb") as reader:  # type: ignore[arg-type]
            yield from _read_records(reader, max_depth, object_hook)
        return
    yield from _read_records(_binary_reader(fp, "iter_load"), max_depth, object_hook)


def _write_records(objs: Iterable[Any], out: IO[bytes], options: dict[str, Any]) -> int:
    count = 0
    for obj in objs:
        stream = dumps(obj, **options)
        _write_all(out, zorbel.encode_varint(len(stream)) + stream)
        count += 1
    return count


def _read_records(reader: IO[bytes], max_depth: int, object_hook: ObjectHook | None) -> Iterator[Any]:
    position = 0
    while True:
        head = bytearray()
        while True:
            byte = reader.read(1)
            if not byte:
                break
            head += byte
            if byte[0] < 0x80 or len(head) == _MAX_VARINT:
                break
        if not head:
            return
        try:
            length, used = zorbel.decode_varint(head, 0)
        except ValueError:
            raise ValueError(f"record at offset {position}: its length is cut short or corrupt") from None
        stream = _read_exactly(reader, length)
        if len(stream) < length:
            raise ValueError(
                f"record at offset {position}: {length} bytes announced, only {len(stream)} left in the file"
            )
        try:
            value, _end = zorbel.unpack(stream, 1, max_depth)
        except ValueError as exc:
            exc.add_note(f"in the record at offset {position}")
            raise
        position += used + length
        yield value if object_hook is None else _with_hook(value, object_hook)


def _read_exactly(reader: IO[bytes], length: int) -> bytes:
    parts = []
    left = length
    while left > 0:
        part = reader.read(min(left, 1 << 24))
        if not part:
            break
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


# ---------------------------------------------------------------- object_hook=

# Where a dict can sit in a value read back: the root, a list, a tuple or a dict's value
# (a dict is unhashable, so it is never a key or a set member, nor inside one).
_HOLDERS: Final = frozenset({list, tuple, dict})


def _with_hook(value: Any, hook: ObjectHook) -> Any:
    """`value` with every dict replaced by `hook(dict)`, innermost first and siblings in
    order, as `json.loads` calls its hook. The walk keeps its own stack, so a value nested
    as deep as the reader allows does not meet Python's recursion limit."""
    if type(value) not in _HOLDERS:
        return value
    # A frame: the container, its (slot, item) pairs still to visit, the items of a tuple
    # being rebuilt (None for lists and dicts, which are updated in place), and the slot the
    # container takes in its parent.
    stack: list[tuple[Any, Iterator[tuple[Any, Any]], list[Any] | None, Any]] = [
        (value, _slots(value), _tuple_items(value), None)
    ]
    while True:
        container, pairs, items, _ = frame = stack[-1]
        for slot, item in pairs:
            if type(item) in _HOLDERS:
                stack.append((item, _slots(item), _tuple_items(item), slot))
                break
        else:
            stack.pop()
            if items is not None:
                done: Any = tuple(items) if any(a is not b for a, b in zip(items, container)) else container
            elif type(container) is dict:
                done = hook(container)
            else:
                done = container
            if not stack:
                return done
            parent, _, parent_items, _ = stack[-1]
            slot = frame[3]
            if parent_items is not None:
                parent_items[slot] = done
            elif done is not parent[slot]:
                parent[slot] = done


def _slots(container: Any) -> Iterator[tuple[Any, Any]]:
    return iter(container.items()) if type(container) is dict else enumerate(container)


def _tuple_items(container: Any) -> list[Any] | None:
    return list(container) if type(container) is tuple else None


# ---------------------------------------------------------------- files


def _is_path(fp: object) -> bool:
    return isinstance(fp, (str, bytes, os.PathLike))


def _binary_writer(fp: Any, caller: str) -> IO[bytes]:
    if isinstance(fp, io.TextIOBase) or not hasattr(fp, "write"):
        raise TypeError(f"{caller}() needs a binary file object (open(path, 'wb')) or a path, not {_describe(fp)}")
    return fp


def _binary_reader(fp: Any, caller: str) -> IO[bytes]:
    if isinstance(fp, io.TextIOBase) or not hasattr(fp, "read"):
        raise TypeError(f"{caller}() needs a binary file object (open(path, 'rb')) or a path, not {_describe(fp)}")
    return fp


def _describe(fp: object) -> str:
    if isinstance(fp, io.TextIOBase):
        return "a text-mode file"
    return f"'{type(fp).__name__}'"


def _write_all(out: IO[bytes], data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = out.write(view)
        if written is None:  # a non-blocking raw file took nothing
            raise OSError("write() took nothing; use a blocking file object")
        view = view[written:]


def _whole_file_descriptor(reader: IO[bytes]) -> int | None:
    """The descriptor behind `reader` when zorbel can read the whole file through it, that
    is when the reader is a regular file positioned at its start."""
    try:
        fd = reader.fileno()
        if reader.tell() != 0 or not _is_regular(fd):
            return None
    except (OSError, AttributeError, ValueError):  # io.UnsupportedOperation is both
        return None
    return fd


def _is_regular(fd: int) -> bool:
    return stat.S_ISREG(os.fstat(fd).st_mode)


# ---------------------------------------------------------------- what cannot be packed


class _Unsupported(Exception):
    def __init__(self, obj: object, where: str) -> None:
        self.obj = obj
        self.where = where


class _OutOfRange(Exception):
    def __init__(self, number: int, where: str) -> None:
        self.number = number
        self.where = where


def _explain_failure(obj: Any, exc: Exception) -> None:
    """After `pack` refused `obj`: raises the error with the place of the offending value,
    or returns when the failure is not the data's."""
    if any(note.startswith("while processing") for note in getattr(exc, "__notes__", ())):
        return  # one of our own arguments, not the data
    if isinstance(exc, AttributeError) and not str(exc).startswith("Unsupported type-"):
        return
    try:
        _check(obj, "root")
    except _Unsupported as problem:
        raise _misfit_error(problem.obj, problem.where) from None
    except _OutOfRange as problem:
        raise _misfit_error(problem.number, problem.where) from None


def _misfit_error(obj: object, where: str) -> Exception:
    """The error for `obj` at `where`, which zorbel cannot pack: an integer out of its range,
    or an object of a type it does not take."""
    if type(obj) is int:
        return OverflowError(
            f"cannot pack the integer at {where}: zorbel takes integers from -2**63+1 to 2**63-1"
        )
    return TypeError(
        f"cannot pack an object of type '{type(obj).__qualname__}' at {where}: zorbel takes "
        "only None, bool, int, float, str, bytes, list, tuple, set, dict and datetime.datetime "
        "(exact types, not subclasses); pass default= to convert it"
    )


def _check(obj: Any, where: str) -> None:
    """Raises for the first value of `obj` zorbel cannot pack, in the order the writer meets
    them. The place of a value is written as a subscript path from `root`; set members and
    dict keys, which have no subscript, as <set item k> and <key k> in iteration order."""
    kind = type(obj)
    if kind in _SCALARS:
        if kind is int and not _INT_MIN <= obj <= _INT_MAX:
            raise _OutOfRange(obj, where)
        return
    if kind is list or kind is tuple:
        for k, item in enumerate(obj):
            _check(item, f"{where}[{k}]")
    elif kind is set:
        for k, item in enumerate(obj):
            _check(item, f"{where}<set item {k}>")
    elif kind is dict:
        for k, (key, value) in enumerate(obj.items()):
            _check(key, f"{where}<key {k}>")
            _check(value, f"{where}[{key!r}]")
    else:
        raise _Unsupported(obj, where)
