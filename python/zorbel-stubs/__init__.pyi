"""Type stubs for zorbel: the eleven functions of the extension module.

Every parameter is required and may be given by position or by keyword.
"""

from collections.abc import Sequence
from datetime import datetime
from typing import Any, Final, Protocol, SupportsFloat, SupportsIndex, TypeAlias, type_check_only

__all__: Final[list[str]]

_Packable: TypeAlias = (
    None
    | bool
    | int
    | float
    | str
    | bytes
    | list[_Packable]
    | tuple[_Packable, ...]
    | set[_Packable]
    | dict[_Packable, _Packable]
    | datetime
)
"""What `pack` takes: these exact types, nested in any way (subclasses are refused)."""

_ByteSource: TypeAlias = bytes | bytearray | memoryview | Sequence[int]
"""Bytes (read in place), a bytearray or buffer of unsigned bytes (copied at once), or any
sequence of ints 0..255 (copied item by item)."""

_Float: TypeAlias = SupportsFloat | SupportsIndex

@type_check_only
class _BinaryWriter(Protocol):
    def write(self, data: bytes, /) -> int | None: ...
    def flush(self) -> object: ...

@type_check_only
class _TextWriter(Protocol):
    def write(self, data: str, /) -> int | None: ...
    def flush(self) -> object: ...

_Writer: TypeAlias = _BinaryWriter | _TextWriter

def checksum(bts: bytes) -> int:
    """Adler-32 of a `bytes` object (1 for no bytes).

    Args:
        bts: the bytes; a `bytes` object (or subclass) only, read in place.

    Returns:
        The checksum, 0 to 2**32 - 1.

    Raises:
        TypeError: `bts` is not `bytes` (a `bytearray` or `memoryview` included).

    Example:
        >>> zorbel.checksum(b"abc")
        38600999
    """

def checksum_file(fd: SupportsIndex) -> int:
    """Adler-32 of the whole file behind an open descriptor, from its first byte.

    Args:
        fd: an open descriptor, borrowed: neither closed nor moved.

    Returns:
        The checksum, 0 to 2**32 - 1 (1 for an empty file).

    Raises:
        OSError: the file cannot be read (a closed descriptor, a pipe).
        OverflowError: `fd` does not fit 32 bits.
        RuntimeError: `fd` is -1.

    Example:
        >>> with open("data.zb", "rb") as f:
        ...     zorbel.checksum_file(f.fileno()) == zorbel.checksum(f.read())
        True
    """

def decode_varint(buffer: _ByteSource, offset: SupportsIndex) -> tuple[int, int]:
    """Reads the varint (unsigned LEB128, at most 10 bytes) at `offset`.

    Args:
        buffer: the bytes to read from.
        offset: where the varint starts.

    Returns:
        (value, number of bytes read): the second item is a length, not an end offset.

    Raises:
        ValueError: "[END] ..." when the data ends inside the varint or it runs past 10 bytes.
        TypeError, OverflowError: an argument of the wrong type or range.

    Example:
        >>> zorbel.decode_varint(b"\\x00\\xac\\x02", 1)
        (300, 2)
    """

def encode_varint(number: SupportsIndex) -> bytes:
    """The varint (unsigned LEB128, shortest form) of an unsigned 64-bit number.

    Args:
        number: 0 to 2**64 - 1.

    Returns:
        1 to 10 bytes.

    Raises:
        OverflowError: `number` is negative or 2**64 or more.

    Example:
        >>> zorbel.encode_varint(300)
        b'\\xac\\x02'
    """

def encode_float(value: _Float) -> bytes:
    """The bytes that `pack` writes for one float as the first float of a stream, with a
    float limit of 268435455.0 (no protocol byte).

    Args:
        value: the float (an int or any object with `__float__` is converted).

    Returns:
        The tag and payload: b"\\x03" for 0.0, a scaled integer for few decimals, or 8 bytes.

    Raises:
        TypeError: `value` is not convertible to float.

    Example:
        >>> zorbel.encode_float(1.5)
        b'\\x15\\x0f'
    """

def pack(
    data: _Packable,
    protocol_version: SupportsIndex,
    max_depth: SupportsIndex,
    float_limit: _Float,
    string_length_limit: SupportsIndex,
) -> bytes:
    """Packs `data` into a stream: the protocol byte, then one value.

    Args:
        data: None, bool, int, float, str, bytes, list, tuple, set, dict or
            datetime.datetime, nested in any way; exact types only.
        protocol_version: 0 to 255, stored as the first byte and never interpreted.
        max_depth: nesting limit (the root is at depth 1); 0 or less for none.
        float_limit: floats of at most six decimals whose scaled integer stays below this
            travel as that integer; 268435455.0 keeps it within 4 bytes, 0 turns it off.
        string_length_limit: strings of more UTF-8 bytes than this are offered to zlib
            (a compression threshold, not a cap); 0 or less never compresses.

    Returns:
        The stream.

    Raises:
        AttributeError: "Unsupported type-{name}" for a value of another type.
        OverflowError: an integer outside -2**63+1 .. 2**63-1, or an argument out of range.
        ValueError: "Depth exceeded maximum" when nesting passes `max_depth`.

    Example:
        >>> zorbel.pack({"a": 1}, 1, 0, 268435455.0, 100)
        b'\\x01\\x11\\x01)a='
    """

def packf(
    py_file: _Writer,
    data: _Packable,
    protocol_version: SupportsIndex,
    max_depth: SupportsIndex,
    float_limit: _Float,
    string_length_limit: SupportsIndex,
) -> None:
    """Packs `data` like `pack` into a file-like object: its `write` in pieces of up to
    8192 bytes, then its `flush`. A failure leaves the bytes written so far in the file.

    Args:
        py_file: an object with `write` and `flush`; a text stream (io.TextIOBase) gets
            `str` pieces and fails for streams that are not valid UTF-8.
        data, protocol_version, max_depth, float_limit, string_length_limit: as for `pack`.

    Returns:
        None.

    Raises:
        TypeError: "Object does not have a .write() method."
        OSError: `write` returned None or 0, or raised.
        And every exception of `pack`.

    Example:
        >>> with open("data.zb", "wb") as f:
        ...     zorbel.packf(f, [1, 2], 1, 0, 268435455.0, 100)
    """

def unpack(buffer: _ByteSource, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]:
    """Reads the one value whose tag stands at `offset` (1 for a stream made by `pack`).

    Args:
        buffer: the stream (copied).
        offset: where the value starts.
        max_depth: nesting limit; 0 or less for none.

    Returns:
        (value, end offset); the end offset is always the buffer's length, since bytes
        left after the value are an error.

    Raises:
        ValueError: a corrupt stream, with a bracketed category ("[DATA] ...", "[TAG] ...",
            "[UNPARSED] ...").
        UnicodeDecodeError: a string that is not UTF-8.
        OSError: a compressed string that does not inflate.
        TypeError: `buffer` is a str or not a sequence of bytes.

    Example:
        >>> zorbel.unpack(b"\\x01\\x52\\x3d\\x3e", 1, 0)
        ([1, 2], 4)
    """

def unpackf(fd: SupportsIndex, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]:
    """Reads the one value at `offset` of the whole file behind an open descriptor.

    Args:
        fd: an open descriptor, borrowed: neither closed nor moved; `offset` counts from
            the file's first byte whatever its position.
        offset, max_depth: as for `unpack`.

    Returns:
        (value, end offset), as `unpack`.

    Raises:
        Every exception of `unpack`; OSError when the file cannot be read; RuntimeError
        for a descriptor of -1.

    Example:
        >>> with open("data.zb", "rb") as f:
        ...     zorbel.unpackf(f.fileno(), 1, 0)
        ([1, 2], 4)
    """

def explains(buffer: _ByteSource, offset: SupportsIndex, max_depth: SupportsIndex) -> str:
    """The trace of the value at `offset`: a header line per value with its offset, tag
    and nesting level, then what was read. A fault of the stream ends the trace with an
    "[ERROR] ..." line instead of raising.

    Args:
        buffer: the stream (copied).
        offset: where the value starts (1 for a stream made by `pack`).
        max_depth: nesting limit; 0 or less for none.

    Returns:
        The trace, one line per event, each ending in a line feed.

    Raises:
        TypeError, OverflowError: an argument of the wrong type or range only.

    Example:
        >>> print(zorbel.explains(b"\\x01\\x00", 1, 0), end="")
        Parsing started at offset 1, total length 2
        -------------- [Offset 1] [Tag 0 / 0x0] [Nesting level 1]---------------
        None object parsed.
        Parsing stopped at offset 2
    """

def explain(file_descriptor: SupportsIndex, py_file: _Writer, offset: SupportsIndex, max_depth: SupportsIndex) -> None:
    """Writes the trace of the whole file behind an open descriptor to a file-like
    object, as `explains` makes it, then calls its `flush`.

    Args:
        file_descriptor: an open descriptor, borrowed: neither closed nor moved.
        py_file: an object with `write` (given whole lines, `str` for a text stream) and
            `flush`.
        offset, max_depth: as for `explains`.

    Returns:
        None.

    Raises:
        TypeError: "Object does not have a .write() method."
        OSError: the file cannot be read, or `write`/`flush` fail outside the walk.
        RuntimeError: a descriptor of -1.

    Example:
        >>> out = io.StringIO()
        >>> with open("data.zb", "rb") as f:
        ...     zorbel.explain(f.fileno(), out, 1, 0)
        >>> out.getvalue().splitlines()[-1]
        'Parsing stopped at offset 4'
    """
