"""Adler-32 of buffers and of files behind descriptors."""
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
