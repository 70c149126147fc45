"""`packf`: the buffered file-like sink, its write loop and failure rules."""
import io

import pytest

import zorbel

LIMIT = 268435455.0


def pack(value):
    return zorbel.pack(value, 1, 0, LIMIT, 100)


def packf(file, value):
    return zorbel.packf(file, value, 1, 0, LIMIT, 100)


class Recorder:
    """A binary file-like object that records every write and flush. `answer(piece)` gives
    the value `write` returns (default: the whole piece taken)."""

    def __init__(self, answer=None):
        self.pieces = []
        self.taken = bytearray()
        self.flushes = 0
        self.answer = answer or len

    def write(self, piece):
        # a rest left by an earlier call comes back as a view of the piece first offered
        assert type(piece) is bytes or (type(piece) is memoryview and type(piece.obj) is bytes)
        self.pieces.append(piece)
        result = self.answer(piece)
        if isinstance(result, int) and not isinstance(result, bool) and 0 < result <= len(piece):
            self.taken += piece[:result]
        return result

    def flush(self):
        self.flushes += 1


class CountingBytesIO(io.BytesIO):
    def __init__(self):
        super().__init__()
        self.flushes = 0

    def flush(self):
        self.flushes += 1
        super().flush()


# A stream well over one buffer: many values, plus one payload large enough to bypass it.
BIG = [list(range(16384, 16384 + 300)), ["word %d" % i for i in range(3000)], b"z" * 20000, 1.25]


class TestSuccess:
    @pytest.mark.parametrize("value", [None, 5, "abc", {"k": [1, 2.5, b"x"]}, BIG])
    def test_bytesio_gets_the_pack_output_and_a_flush(self, value):
        file = CountingBytesIO()
        assert packf(file, value) is None
        assert file.getvalue() == pack(value)
        assert file.flushes == 1

    def test_large_stream_arrives_in_bounded_pieces(self):
        file = Recorder()
        packf(file, BIG)
        assert bytes(file.taken) == pack(BIG)
        assert len(file.pieces) > 3
        # buffered pieces never exceed the buffer; the 20000-byte payload comes in one piece
        assert b"z" * 20000 in file.pieces
        assert all(len(p) <= 8192 for p in file.pieces if p != b"z" * 20000)
        assert file.flushes == 1

    def test_write_taking_half_of_each_piece(self):
        file = Recorder(lambda piece: max(1, len(piece) // 2))
        packf(file, BIG)
        assert bytes(file.taken) == pack(BIG)
        # a refused remainder is offered again, starting where the object stopped
        assert any(b == a[len(a) // 2:] for a, b in zip(file.pieces, file.pieces[1:]))

    def test_rest_is_a_view_of_the_first_offer_not_a_copy(self):
        # One byte per write() over a 1 MiB payload: each rest must be a view of the bytes
        # object offered first, not a new copy of the rest, or the loop turns quadratic.
        value = [b"head", bytes(range(256)) * 4096, "tail"]

        class OneByte:
            def __init__(self):
                self.out = bytearray()
                self.first = None  # the bytes object of the current run
                self.offset = 0  # how much of it was taken
                self.runs = 0
                self.views = 0

            def write(self, piece):
                if type(piece) is bytes:
                    assert self.first is None or self.offset == len(self.first)
                    self.first, self.offset = piece, 0
                    self.runs += 1
                else:
                    assert type(piece) is memoryview and piece.obj is self.first
                    assert len(piece) == len(self.first) - self.offset
                    self.views += 1
                self.out.append(piece[0])
                self.offset += 1
                return 1

            def flush(self):
                pass

        file = OneByte()
        packf(file, value)
        assert bytes(file.out) == pack(value)
        # the buffered head, the payload passed straight through, the buffered tail
        assert file.runs == 3 and file.views == len(pack(value)) - 3

    def test_interrupted_write_is_retried(self):
        calls = []

        def answer(piece):
            calls.append(piece)
            if len(calls) == 1:
                raise InterruptedError
            return len(piece)

        file = Recorder(answer)
        packf(file, [1, 2])
        assert file.pieces == [bytes.fromhex("01 52 3D 3E")] * 2
        assert bytes(file.taken) == pack([1, 2])

    @pytest.mark.parametrize("value", [
        5,
        "héllo",
        [1, "text", None],
        # over 8192 bytes, with a two-byte character across the first chunk's end: pieces
        # handed to a text stream end on character boundaries
        ["é" * 40 + "abc%03d" % i for i in range(120)],
    ])
    def test_text_stream_with_valid_utf8(self, value, tmp_path):
        expected = pack(value).decode("utf-8")
        memory = io.StringIO()
        packf(memory, value)
        assert memory.getvalue() == expected
        path = tmp_path / "out.txt"
        with open(path, "w", encoding="utf-8", newline="") as handle:
            packf(handle, value)
        assert path.read_bytes() == pack(value)


class TestFailures:
    def test_object_without_write_is_refused_before_data(self):
        with pytest.raises(TypeError) as info:
            packf(object(), object())  # the unsupported data is never looked at
        assert str(info.value) == "Object does not have a .write() method."

    def test_write_attribute_lookup_error_passes_through(self):
        class Guarded:
            @property
            def write(self):
                raise PermissionError("no writing")

        with pytest.raises(PermissionError, match="^no writing$"):
            packf(Guarded(), 1)

    @pytest.mark.parametrize(
        "answer, value, error, message",
        [
            (lambda p: None, [1], OSError, "write() returned None, expected number of bytes written"),
            (lambda p: 0, [1], OSError, "failed to write the buffered data"),
            # only the direct write of a large payload is refused
            (lambda p: 0 if len(p) > 8192 else len(p), b"y" * 9000, OSError, "failed to write whole buffer"),
            (lambda p: "3", [1], TypeError, None),
            (lambda p: -1, [1], OverflowError, None),
        ],
    )
    def test_unusable_write_results(self, answer, value, error, message):
        file = Recorder(answer)
        with pytest.raises(error) as info:
            packf(file, value)
        if message is not None:
            assert type(info.value) is error and str(info.value) == message
        assert file.flushes == 0

    def test_write_exception_passes_through_unchanged(self):
        boom = ValueError("disk on fire")

        def answer(piece):
            raise boom

        with pytest.raises(ValueError) as info:
            packf(Recorder(answer), [1, 2])
        assert info.value is boom

    def test_write_claiming_more_than_offered(self):
        with pytest.raises(RuntimeError):
            packf(Recorder(lambda piece: len(piece) + 1), [1])

    def test_missing_flush_fails_after_everything_was_written(self):
        class NoFlush:
            def __init__(self):
                self.data = bytearray()

            def write(self, piece):
                self.data += piece
                return len(piece)

        file = NoFlush()
        with pytest.raises(AttributeError):
            packf(file, [1, 2])
        assert bytes(file.data) == pack([1, 2])

    def test_flush_exception_passes_through(self):
        class FailingFlush(Recorder):
            def flush(self):
                raise OSError("flush failed")

        with pytest.raises(OSError, match="^flush failed$"):
            packf(FailingFlush(), 1)

    def test_failed_encode_leaves_partial_stream_without_flush(self):
        file = CountingBytesIO()
        with pytest.raises(AttributeError, match="^Unsupported type-object$"):
            packf(file, [1, 2, object()])
        assert file.getvalue() == bytes.fromhex("01 53 3D 3E")
        assert file.flushes == 0

    def test_leftovers_are_offered_once_more_and_that_failure_discarded(self):
        file = Recorder(lambda piece: None)
        with pytest.raises(OSError, match="returned None"):
            packf(file, [1, 2])
        # once by the write-out at the end, once more on release; no flush
        assert file.pieces == [bytes.fromhex("01 52 3D 3E")] * 2
        assert file.flushes == 0

    def test_encode_failure_wins_over_release_failure(self):
        def answer(piece):
            raise ValueError("release write")

        file = Recorder(answer)
        with pytest.raises(AttributeError, match="^Unsupported type-object$"):
            packf(file, [1, object()])
        assert file.pieces == [bytes.fromhex("01 52 3D")]

    def test_taken_bytes_leave_the_buffer_when_a_later_write_fails(self):
        answers = iter([2, None, 100])

        def answer(piece):
            return next(answers)

        file = Recorder(answer)
        with pytest.raises(OSError, match="returned None"):
            packf(file, [1, 2])
        # 2 bytes taken, the rest refused, then the rest offered once more on release
        assert file.pieces == [bytes.fromhex("01 52 3D 3E"), bytes.fromhex("3D 3E"), bytes.fromhex("3D 3E")]

    def test_text_stream_with_invalid_utf8(self):
        memory = io.StringIO()
        with pytest.raises(RuntimeError) as info:
            packf(memory, b"\xff")
        assert str(info.value).startswith("Tried to write non-utf8 data to a TextIO object.")
        assert memory.getvalue() == ""


class TestWriteChangesTheData:
    def test_write_that_empties_the_list_being_packed(self):
        # The first write happens while a large string item is half written (its tag is
        # buffered, its text goes straight out): the item must outlive the list's clear.
        data = ["".join(["ab"] * 6000), "tail"]
        expected_text = data[0].encode()

        class Clearing(Recorder):
            def write(self, piece):
                data.clear()
                return super().write(piece)

        file = Clearing()
        with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
            zorbel.packf(file, data, 1, 0, LIMIT, 0)
        assert file.pieces[1] == expected_text
        assert b"".join(file.pieces) == bytes.fromhex("01 52 0D E0 5D") + expected_text
