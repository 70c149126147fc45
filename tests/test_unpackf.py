"""unpackf: reading the whole file behind a borrowed descriptor."""
import os

import pytest

import zorbel


def test_reads_a_packed_stream(file_fd):
    fd = file_fd(bytes.fromhex("01 11 01 29 61 52 3D 0A 80 80 01"))
    assert zorbel.unpackf(fd, 1, 0) == ({"a": [1, 16384]}, 11)


def test_position_is_neither_used_nor_moved(file_fd):
    fd = file_fd(bytes.fromhex("01 2B 61 62 63"))
    os.lseek(fd, 3, os.SEEK_SET)
    assert zorbel.unpackf(fd, 1, 0) == ("abc", 5)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 3
    # still open and usable
    assert os.pread(fd, 1, 0) == b"\x01"


@pytest.mark.parametrize(
    "data, offset, message",
    [
        (b"", 0, "[DATA] Data corrupted at offset 0"),
        (b"", 4, "[DATA] Data corrupted at offset 4"),
        (b"\x01\x00", 2, "[DATA] Data corrupted at offset 2"),
        (b"\x01\x00", 9, "[DATA] Data corrupted at offset 9"),
        (b"\x01\x00\x00", 1,
         "[UNPARSED] Corrupt data, finished at offset 2, but still have 1 bytes unparsed, total data length 3\n"),
        (b"\x01\x51\x51\x00", 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ],
)
def test_format_errors(file_fd, data, offset, message):
    fd = file_fd(data)
    with pytest.raises(ValueError) as info:
        zorbel.unpackf(fd, offset, 1)
    assert str(info.value) == message


def test_large_file(file_fd):
    items = 100_000
    stream = b"\x01\x0e" + bytes([0xA0, 0x8D, 0x06]) + b"\x2b" + b"xyz" + b"\x25\x00" * (items - 1)
    fd = file_fd(stream)
    value, end = zorbel.unpackf(fd, 1, 0)
    assert end == len(stream) and value == ["xyz"] * items
