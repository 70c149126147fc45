"""`explain`: the trace of a file's contents, written through the buffered file sink."""
import errno
import io
import os

import pytest
import zorbel

# A packed list long enough that its trace passes the sink's 8192-byte buffer several times.
LONG_STREAM = b"\x01\x0e" + zorbel.encode_varint(300) + bytes(300)


class Recorder:
    """A binary file-like object that records what reaches it; may fail on chosen write calls."""

    def __init__(self, fail_on=(), error=OSError("disk full")):
        self.pieces = []
        self.calls = 0
        self.flushes = 0
        self.fail_on = set(fail_on)
        self.error = error

    def write(self, piece):
        self.calls += 1
        if self.calls in self.fail_on:
            raise self.error
        self.pieces.append(bytes(piece))
        return len(piece)

    def flush(self):
        self.flushes += 1

    @property
    def text(self):
        return b"".join(self.pieces).decode()


@pytest.mark.parametrize("data", [b"\x01\x52\x3d\x2b\x61\x62\x63", b"\x01\x00\x00", b"\x01\x4f", b"\x01", LONG_STREAM],
                         ids=["list", "left-over", "unknown-tag", "no-value", "long"])
@pytest.mark.parametrize("make_sink", [io.StringIO, io.BytesIO])
def test_file_trace_equals_explains(file_fd, data, make_sink):
    sink = make_sink()
    assert zorbel.explain(file_fd(data), sink, 1, 0) is None
    got = sink.getvalue()
    assert isinstance(got, str if make_sink is io.StringIO else bytes)
    expected = zorbel.explains(data, 1, 0)
    assert got == (expected if isinstance(got, str) else expected.encode())


def test_pieces_are_whole_lines_and_buffered(file_fd):
    sink = Recorder()
    zorbel.explain(file_fd(LONG_STREAM), sink, 1, 0)
    expected = zorbel.explains(LONG_STREAM, 1, 0)
    assert sink.text == expected
    assert all(len(p) <= 8192 and p.endswith(b"\n") for p in sink.pieces)
    # One write per filled buffer, not one per line.
    assert len(sink.pieces) > 2 and all(len(p) > 8000 for p in sink.pieces[:-1])
    assert sink.flushes == 1


def test_descriptor_is_neither_moved_nor_closed(file_fd):
    fd = file_fd(b"\x01\x00")
    os.lseek(fd, 1, os.SEEK_SET)
    sink = io.StringIO()
    zorbel.explain(fd, sink, 1, 0)
    assert sink.getvalue() == zorbel.explains(b"\x01\x00", 1, 0)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 1
    assert os.read(fd, 1) == b"\x00"


def test_empty_file(file_fd):
    sink = io.StringIO()
    zorbel.explain(file_fd(b""), sink, 0, 0)
    assert sink.getvalue() == ("Parsing started at offset 0, total length 0\nNo data at offset 0\n"
                               "[ERROR] Parsing stopped: No data at offset 0\n")


@pytest.mark.parametrize("error, message", [
    # the message is trimmed of white space, Unicode spaces included
    (OSError("\u3000 disk full \t\n"), "disk full"),
    # an exception without a message is named by its type
    (OSError(), "OSError"),
    (MemoryError(), "MemoryError"),
    (OSError(" \n"), "OSError"),
])
def test_write_failing_mid_walk_becomes_the_error_line(file_fd, error, message):
    sink = Recorder(fail_on={1}, error=error)
    zorbel.explain(file_fd(LONG_STREAM), sink, 1, 0)
    text = sink.text
    error_line = f"[ERROR] Parsing stopped: {message}\n"
    assert text.endswith(error_line)
    assert "Parsing stopped at offset" not in text
    # Everything before the failing append reached the object; the walk ended there.
    before = text[: -len(error_line)]
    full = zorbel.explains(LONG_STREAM, 1, 0)
    assert full.startswith(before) and 8000 < len(before) < len(full)
    assert sink.flushes == 1


def test_write_returning_none_mid_walk_becomes_the_error_line(file_fd):
    class NoneOnce(Recorder):
        def write(self, piece):
            if self.calls == 0:
                self.calls += 1
                return None
            return super().write(piece)

    sink = NoneOnce()
    zorbel.explain(file_fd(LONG_STREAM), sink, 1, 0)
    assert sink.text.endswith("[ERROR] Parsing stopped: write() returned None, expected number of bytes written\n")


@pytest.mark.parametrize("fail_on", [{1}, {1, 2}])
def test_write_failing_at_the_end_raises_without_flush(file_fd, fail_on):
    # The buffered trace is offered once more before the call returns, and what that last
    # offer raises is dropped: the call fails with the first failure.
    sink = Recorder(fail_on=fail_on, error=ValueError("closed"))
    with pytest.raises(ValueError, match="^closed$"):
        zorbel.explain(file_fd(b"\x01\x00"), sink, 1, 0)
    assert sink.calls == 2 and sink.flushes == 0
    assert sink.text == ("" if 2 in fail_on else zorbel.explains(b"\x01\x00", 1, 0))


def test_missing_flush_raises_after_the_whole_trace_is_written(file_fd):
    class NoFlush:
        def __init__(self):
            self.pieces = []

        def write(self, piece):
            self.pieces.append(piece)
            return len(piece)

    sink = NoFlush()
    with pytest.raises(AttributeError, match="flush"):
        zorbel.explain(file_fd(b"\x01\x00"), sink, 1, 0)
    assert b"".join(sink.pieces).decode() == zorbel.explains(b"\x01\x00", 1, 0)


def test_failing_flush_raises(file_fd):
    class BadFlush(Recorder):
        def flush(self):
            raise OSError(errno.EIO, "flush failed")

    with pytest.raises(OSError, match="flush failed"):
        zorbel.explain(file_fd(b"\x01\x00"), BadFlush(), 1, 0)


def test_object_without_write_is_refused_before_the_descriptor():
    with pytest.raises(TypeError, match=r"^Object does not have a \.write\(\) method\.$"):
        zorbel.explain(-1, object(), 0, 0)


def test_text_sink_receives_str_pieces(file_fd):
    class TextRecorder(io.TextIOBase):
        def __init__(self):
            self.pieces = []

        def write(self, piece):
            self.pieces.append(piece)
            return len(piece)

    sink = TextRecorder()
    data = b"\x01\x52\x2eh\xc3\xa9llo\x25\x00"  # a non-ASCII cached string reaches the trace
    zorbel.explain(file_fd(data), sink, 1, 0)
    assert all(type(p) is str for p in sink.pieces)
    assert "".join(sink.pieces) == zorbel.explains(data, 1, 0)
    assert "value='héllo'" in "".join(sink.pieces)
