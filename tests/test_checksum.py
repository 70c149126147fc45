"""Adler-32 of buffers and of files behind descriptors, and the one-float encoder."""
import errno
import os
import random
import zlib

import pytest

import zorbel


def reference(data):
    return zlib.adler32(data)  # the standard library's Adler-32 (RFC 1950)


def sample(size, seed=7):
    return random.Random(seed).randbytes(size)


# ---------------------------------------------------------------- checksum

@pytest.mark.parametrize("data, expected", [
    (b"", 1),
    (b"abc", 0x024D0127),
    (b"Wikipedia", 0x11E60398),
    (b"\xff" * 5553, None),        # large sums: the modulus is reached inside a block
    (sample(200_000), None),
])
def test_checksum(data, expected):
    result = zorbel.checksum(data)
    assert result == (expected if expected is not None else reference(data))
    assert 0 <= result < 2**32


# ---------------------------------------------------------------- checksum_file

# Sizes around the reading chunk (64 KiB) catch a lost or repeated piece.
@pytest.mark.parametrize("size", [0, 1, 3, 65535, 65536, 65537, 3 * 65536 + 17])
def test_checksum_file_covers_the_whole_file(file_fd, size):
    data = sample(size)
    fd = file_fd(data)
    assert zorbel.checksum_file(fd) == zorbel.checksum(data) == reference(data)


def test_checksum_file_ignores_and_keeps_the_position(file_fd):
    data = b"position does not matter" * 1000
    fd = file_fd(data)
    for position in (len(data), 5, len(data) + 100):
        os.lseek(fd, position, os.SEEK_SET)
        assert zorbel.checksum_file(fd) == reference(data)
        assert os.lseek(fd, 0, os.SEEK_CUR) == position
    os.fstat(fd)  # still open


def test_checksum_file_sees_the_current_contents(file_fd, tmp_path):
    fd = file_fd(b"abc")
    assert zorbel.checksum_file(fd) == 0x024D0127
    (tmp_path / "file0").write_bytes(b"Wikipedia")  # rewritten in place behind the descriptor
    assert zorbel.checksum_file(fd) == 0x11E60398


def test_checksum_file_of_an_empty_file(file_fd):
    assert zorbel.checksum_file(file_fd(b"")) == 1


def test_checksum_file_minus_one_is_an_internal_failure():
    with pytest.raises(RuntimeError) as info:
        zorbel.checksum_file(-1)
    assert str(info.value) == "fd != -1"


def test_checksum_file_closed_descriptor(closed_fd):
    with pytest.raises(OSError) as info:
        zorbel.checksum_file(closed_fd)
    assert info.value.errno == errno.EBADF


def test_checksum_file_write_only_descriptor(file_fd):
    fd = file_fd(b"abc", os.O_WRONLY)
    with pytest.raises(OSError) as info:
        zorbel.checksum_file(fd)
    assert info.value.errno == errno.EBADF
    os.fstat(fd)  # left open


def test_checksum_file_empty_write_only_descriptor(file_fd):
    # Nothing to read, yet the descriptor is still refused rather than summed as empty.
    fd = file_fd(b"", os.O_WRONLY)
    with pytest.raises(OSError) as info:
        zorbel.checksum_file(fd)
    assert info.value.errno == errno.EBADF


@pytest.mark.parametrize("pending", [b"", b"queued"])
def test_checksum_file_pipe(pipe, pending):
    read_end, write_end = pipe
    os.write(write_end, pending)
    with pytest.raises(OSError) as info:
        zorbel.checksum_file(read_end)
    assert info.value.errno == errno.ESPIPE
    if pending:
        assert os.read(read_end, 100) == pending  # nothing was consumed


def test_checksum_file_directory(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        with pytest.raises(IsADirectoryError):
            zorbel.checksum_file(fd)
    finally:
        os.close(fd)


def test_checksum_file_descriptor_beyond_32_bits(file_fd):
    fd = file_fd(b"abc")
    with pytest.raises(OverflowError) as info:
        zorbel.checksum_file(fd + 2**32)
    assert info.value.__notes__ == ["while processing 'fd'"]


# ---------------------------------------------------------------- encode_float

@pytest.mark.parametrize("value, hex_bytes", [
    (0.0, "03"),
    (-0.0, "03"),
    (1.5, "15 0f"),
    (1.0, "14 01"),
    (-2.25, "20 e1 01"),
    (268435455.0, "14 ff ff ff 7f"),
    (268435456.0, "0c 41 b0 00 00 00 00 00 00"),
    (1e-07, "0c 3e 7a d7 f2 9a bc af 48"),
    (float("inf"), "0c 7f f0 00 00 00 00 00 00"),
])
def test_encode_float(value, hex_bytes):
    assert zorbel.encode_float(value) == bytes.fromhex(hex_bytes)


def test_encode_float_starts_each_call_with_an_empty_cache():
    first = zorbel.encode_float(123.456)
    assert first == bytes.fromhex("17 c0 c4 07")
    assert zorbel.encode_float(123.456) == first
