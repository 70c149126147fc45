"""Descriptors that cannot be read, or hold nothing, through the three functions that map the
file behind a descriptor: unpackf, explain and checksum_file. Each gives its value or a clean
exception, touches nothing it was not meant to, and leaves the descriptor open."""
import errno
import io
import os

import pytest

import zorbel


class Recorder:
    def __init__(self):
        self.pieces = []
        self.flushes = 0

    def write(self, piece):
        self.pieces.append(piece)
        return len(piece)

    def flush(self):
        self.flushes += 1


@pytest.fixture
def descriptor(file_fd, closed_fd, pipe, tmp_path):
    """A factory: a descriptor of the named kind. What it opens is closed afterwards."""
    directories = []

    def make(kind):
        if kind == "closed":
            return closed_fd
        if kind == "write-only":
            return file_fd(b"\x01\x00", os.O_WRONLY)
        if kind == "empty write-only":
            return file_fd(b"", os.O_WRONLY)
        if kind == "path-only":
            return file_fd(b"\x01\x00", os.O_PATH)
        if kind == "pipe":
            return pipe[0]
        if kind == "pipe with data":
            os.write(pipe[1], b"\x01\x00")
            return pipe[0]
        if kind == "pipe write end":
            return pipe[1]
        if kind == "directory":
            directories.append(os.open(tmp_path, os.O_RDONLY))
            return directories[-1]
        return {"-1": -1, "-2": -2, "-2**31": -(2**31), "2**31-1": 2**31 - 1}[kind]

    yield make
    for fd in directories:
        os.close(fd)


CALLS = {
    "unpackf": lambda fd, sink: zorbel.unpackf(fd, 1, 0),
    "explain": lambda fd, sink: zorbel.explain(fd, sink, 1, 0),
    "checksum_file": lambda fd, sink: zorbel.checksum_file(fd),
}

# kind of descriptor, exception, errno (None: not an OSError) and message (None: not checked)
UNREADABLE = [
    ("closed", OSError, errno.EBADF, None),
    ("-2", OSError, errno.EBADF, None),
    ("-2**31", OSError, errno.EBADF, None),
    ("2**31-1", OSError, errno.EBADF, None),  # the largest number, never open
    ("write-only", OSError, errno.EBADF, None),
    ("empty write-only", OSError, errno.EBADF, None),  # refused even with nothing to read
    ("path-only", OSError, errno.EBADF, None),
    ("pipe", OSError, errno.ESPIPE, None),
    ("pipe with data", OSError, errno.ESPIPE, None),
    ("pipe write end", OSError, errno.ESPIPE, None),
    ("directory", IsADirectoryError, errno.EISDIR, None),
    ("-1", RuntimeError, None, "fd != -1"),  # refused before the descriptor is touched
]


@pytest.mark.parametrize("function", CALLS)
@pytest.mark.parametrize("kind, error, code, message", UNREADABLE)
def test_unreadable_descriptor(descriptor, pipe, function, kind, error, code, message):
    fd = descriptor(kind)
    sink = Recorder()
    with pytest.raises(error) as info:
        CALLS[function](fd, sink)
    if code is not None:
        assert info.value.errno == code
    if message is not None:
        assert str(info.value) == message
    # nothing written, nothing flushed, nothing consumed, nothing closed
    assert sink.pieces == [] and sink.flushes == 0
    if kind == "pipe with data":
        assert os.read(pipe[0], 100) == b"\x01\x00"
    if kind not in ("closed", "-1", "-2", "-2**31", "2**31-1"):
        os.fstat(fd)


# Numbers past the 32-bit descriptor range are refused by the argument conversion, also
# those whose low 32 bits name an open descriptor (or -1).
@pytest.mark.parametrize("number", [2**31, 2**32 - 1, "open + 2**32", -(2**31) - 1, 2**63 - 1, -(2**63)])
@pytest.mark.parametrize("function, parameter", [("unpackf", "fd"), ("explain", "file_descriptor"),
                                                 ("checksum_file", "fd")])
def test_descriptor_number_beyond_32_bits(file_fd, function, parameter, number):
    fd = file_fd(b"\x01\x00")
    sink = Recorder()
    with pytest.raises(OverflowError) as info:
        CALLS[function](fd + 2**32 if number == "open + 2**32" else number, sink)
    assert str(info.value) == "out of range integral type conversion attempted"
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    assert sink.pieces == []


@pytest.mark.parametrize("function", CALLS)
def test_descriptor_number_past_signed_64_bits(function):
    with pytest.raises(OverflowError):
        CALLS[function](2**63, Recorder())


# Special files whose size the system reports as 0 read as empty data, like an empty file.
@pytest.mark.parametrize("path", ["/dev/null", "/dev/zero", "/proc/self/status"])
def test_files_of_size_zero_read_as_empty(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(ValueError) as info:
            zorbel.unpackf(fd, 1, 0)
        assert str(info.value) == "[DATA] Data corrupted at offset 1"
        trace = io.StringIO()
        zorbel.explain(fd, trace, 1, 0)
        assert trace.getvalue() == zorbel.explains(b"", 1, 0)
        assert zorbel.checksum_file(fd) == 1
    finally:
        os.close(fd)
