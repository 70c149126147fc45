"""unpack on hostile input: truncations, corruptions, deep nesting, decompression bombs."""
import os
import subprocess
import sys
import textwrap
import zlib

import pytest

import zorbel
from support import varint


def _rich_stream():
    """One value using every kind of tag, caches included."""
    long_text = ("zorbel " * 12).encode()
    packed = zlib.compress(long_text, 6)
    parts = [
        b"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x12",  # tag-only values
        b"\x0a\x80\x80\x01",  # 16384 -> int cache 0
        b"\x0b\x90\xa3\x05",  # -86416
        b"\x27\x00",
        b"\x0c\x40\x09\x21\xfb\x54\x44\x2d\x18",  # pi -> float cache 0
        b"\x17\xc0\xc4\x07",  # 123.456
        b"\x21\x01",  # -0.001
        b"\x26\x01",
        b"\x2b" + b"abc",  # string cache 0
        b"\x0d\x05" + "héllo".encode()[:5],
        b"\x28" + varint(len(packed)) + packed,
        b"\x25\x00",
        b"\x13\x03\x00\xff\x10",
        b"\x38\x3d\x3e",
        b"\x0f\x01\x4e",
        b"\x10\x02\x3c\x3f",
        b"\x11\x02\x2a" + b"kk" + b"\x52\x00\x00" + b"\x25\x00" + b"\x05",
        b"\x1b\x14\x80\xe2\xcf\xaa\x06",
        b"\x1c\x26\x00\x0b\x90\x1c",
        b"\x1d\x15\x05\x2b" + b"UTC",
        b"\x0e\x00",
    ]
    return b"\x0e" + varint(len(parts[0]) + len(parts) - 1) + b"".join(parts)


RICH = _rich_stream()


def test_rich_stream_reads():
    import datetime as dt
    import math
    import zoneinfo

    value, end = zorbel.unpack(RICH, 0, 0)
    assert end == len(RICH)
    assert value[:27] == [
        None, True, False, 0.0, "", [], (), set(), {}, 0, b"",
        16384, -86416, 16384, math.pi, 123.456, -0.001, 123.456,
        "abc", "h\u00e9ll", "zorbel " * 12, "abc",
        b"\x00\xff\x10", (1, 2), (100,), {1000, 3}, {"kk": [None, None], "abc": []},
    ]
    naive, offset, iana, empty = value[27:]
    assert naive == dt.datetime.fromtimestamp(1700000000.0)
    assert offset == dt.datetime.fromtimestamp(math.pi, dt.timezone(dt.timedelta(hours=-1)))
    assert iana.tzinfo is zoneinfo.ZoneInfo("UTC") and iana.timestamp() == 0.5
    assert empty == []


def test_every_truncation_fails_cleanly():
    for cut in range(len(RICH)):
        with pytest.raises(ValueError):
            zorbel.unpack(RICH[:cut], 0, 0)


def test_every_single_byte_corruption_is_handled():
    # Each outcome is a value or an exception; the process must survive every one.
    outcomes = set()
    for position in range(len(RICH)):
        for byte in range(256):
            if byte == RICH[position]:
                continue
            data = RICH[:position] + bytes([byte]) + RICH[position + 1:]
            try:
                zorbel.unpack(data, 0, 0)
                outcomes.add("value")
            except (ValueError, TypeError, OSError, OverflowError, UnicodeDecodeError, MemoryError,
                    zoneinfo_error()) as exc:
                outcomes.add(type(exc).__name__)
    assert "value" in outcomes and "ValueError" in outcomes


def zoneinfo_error():
    import zoneinfo

    return zoneinfo.ZoneInfoNotFoundError


def test_nested_lists_at_moderate_depth():
    depth = 300
    value, _ = zorbel.unpack(b"\x51" * depth + b"\x09", 0, 0)
    for _ in range(depth):
        [value] = value
    assert value == 0


@pytest.mark.parametrize(
    "level, kind",
    [(b"\x51", list), (b"\x0f\x01", tuple), (b"\x11\x01\x09", dict)],
    ids=["lists", "tuples", "dict-values"],
)
def test_million_deep_nesting_reads_back(level, kind):
    levels = 1_000_000 if kind is list else 300_000
    data = b"\x01" + level * levels + b"\x09"
    value, end = zorbel.unpack(data, 1, 0)
    assert end == len(data)
    for _ in range(levels):  # walked down in a loop: comparing would recurse
        assert type(value) is kind and len(value) == 1
        value = value[0]
    assert value == 0


def test_million_deep_datetime_chain_is_a_format_error():
    # Datetimes nested as each other's timestamps: the innermost reads, the next one's
    # timestamp is then a datetime, not a float.
    with pytest.raises(ValueError, match=r"^Unexpected type while parsing DateTime, expected Float$"):
        zorbel.unpack(b"\x01" + b"\x1b" * 1_000_000 + b"\x03", 1, 0)


def test_deep_nesting_within_the_depth_limit_is_a_format_error():
    with pytest.raises(ValueError, match=r"^\[DEPTH\] Nesting depth exceeded maximum of 1000$"):
        zorbel.unpack(b"\x51" * 1_000_000 + b"\x00", 0, 1000)


@pytest.mark.memory_limit
def test_decompression_bomb_fails_without_killing_the_process():
    # A payload that inflates to 1 GiB, read under an address-space limit far below that.
    code = textwrap.dedent(
        """
        import resource, zlib, zorbel
        c = zlib.compressobj(9)
        chunk = b"a" * (1 << 24)
        payload = b"".join(c.compress(chunk) for _ in range(64)) + c.flush()
        def varint(n):
            out = bytearray()
            while n >= 0x80:
                out.append((n & 0x7F) | 0x80); n >>= 7
            out.append(n)
            return bytes(out)
        stream = b"\\x28" + varint(len(payload)) + payload
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (512 << 20, hard))
        try:
            zorbel.unpack(stream, 0, 0)
            print("value")
        except (MemoryError, OSError) as exc:
            print("refused", type(exc).__name__)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused"), out.stdout + out.stderr


@pytest.mark.memory_limit
def test_bomb_under_a_memory_limit_names_the_failure():
    # 256 MiB of zeros in 1 KiB of compressed segments (a full flush resets the compressor, so
    # every segment after the first is the same), read under an address-space limit of 64 MiB
    # over what the process uses. The trace's error line names the MemoryError.
    code = textwrap.dedent(
        f"""
        import io, os, resource, sys, tempfile, zlib
        sys.path[:0] = {sys.path!r}
        import zorbel
        from support import varint
        c = zlib.compressobj(9)
        first = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
        again = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
        assert first[2:] == again
        payload = first + again * 255
        stream = b"\\x01\\x28" + varint(len(payload)) + payload
        with tempfile.TemporaryFile() as f:
            f.write(stream)
            f.flush()
            with open("/proc/self/status") as status:
                size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
            resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
            try:
                zorbel.unpack(stream, 1, 0)
            except MemoryError as exc:
                print(repr(str(exc)))
            print(repr(zorbel.explains(stream, 1, 0).splitlines()[-1]))
            sink = io.StringIO()
            zorbel.explain(f.fileno(), sink, 1, 0)
            print(repr(sink.getvalue().splitlines()[-1]))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["'out of memory'"] + ["'[ERROR] Parsing stopped: out of memory'"] * 2
