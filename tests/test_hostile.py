"""Hostile inputs: a dict rebuilt under the writer, float limits past exact integers, a file
larger than the machine's memory, file-like objects that answer write() oddly, raise, close
themselves, call the module again or change the data being packed, odd settings and
unbounded nesting. Each ends in a value or a clean exception."""
import datetime
import io
import math
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

import zorbel


class RebuildingZone(datetime.tzinfo):
    """On the writer's utcoffset() call (the second; timestamp() makes the first) it adds and
    removes enough keys to make the dict rebuild its table, leaving its size as it was."""

    def __init__(self):
        self.target = None
        self.calls = 0

    def utcoffset(self, dt):
        self.calls += 1
        if self.calls == 2:
            for i in range(100):
                self.target[1000 + i] = 0
            for i in range(100):
                del self.target[1000 + i]
        return datetime.timedelta(0)


def rebuilt_dict():
    zone = RebuildingZone()
    d = {"x": 0, "a": datetime.datetime(2020, 1, 1, tzinfo=zone), "b": 1, "c": 2}
    del d["x"]  # a hole before the walk's position: the rebuilt table has shifted entries
    zone.target = d
    return d


class Sink:
    def __init__(self):
        self.out = bytearray()

    def write(self, data):
        self.out += data
        return len(data)

    def flush(self):
        pass


class TestDictRebuiltWhileWritten:
    """The walk over a rebuilt table ends early; the pair count is already in the stream."""

    def test_pack_refuses_instead_of_returning_a_short_dict(self):
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            zorbel.pack(rebuilt_dict(), 1, 0, 0.0, 0)

    def test_packf_refuses_and_flushes_nothing(self):
        sink = Sink()
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            zorbel.packf(sink, rebuilt_dict(), 1, 0, 0.0, 0)
        with pytest.raises(ValueError):
            zorbel.unpack(bytes(sink.out), 1, 0)


def bits(x):
    return struct.pack(">d", x)


class TestFloatLimitsPastExactIntegers:
    """Above 2^53 the scaled integer of a float with decimals may not be exact; such floats
    must keep the 8-byte form rather than come back as a neighbouring value."""

    @pytest.mark.parametrize("limit", [2.0**56, 2.0**64, 1e20, 1e308, math.inf])
    @pytest.mark.parametrize(
        "value", [1e15 + 0.5, -953750487147366.5, -31227642324454.918, 24934247921.117138, 2216949043056062.2]
    )
    def test_round_trip_keeps_every_bit(self, value, limit):
        packed = zorbel.pack(value, 1, 0, limit, 0)
        assert bits(zorbel.unpack(packed, 1, 0)[0]) == bits(value)

    @pytest.mark.parametrize("value, limit", [(1e15 + 0.5, 2.0**56), (24934247921.117138, math.inf)])
    def test_inexact_scaling_takes_the_full_form(self, value, limit):
        assert zorbel.pack(value, 1, 0, limit, 0) == b"\x01\x0c" + bits(value)

    @pytest.mark.parametrize("value, payload", [(1234.5, b"\x15\xb9\x60"), (-0.001, b"\x21\x01"), (2.0**60, None)])
    def test_exact_scaling_stays_optimized_under_huge_limits(self, value, payload):
        packed = zorbel.pack(value, 1, 0, math.inf, 0)
        if payload is not None:
            assert packed == b"\x01" + payload
        else:  # a whole number below 2^64 is its own varint
            assert packed[1] == 20
        assert bits(zorbel.unpack(packed, 1, 0)[0]) == bits(value)


def test_file_larger_than_memory_and_swap_is_a_memory_error(tmp_path):
    """Reading such a file could never succeed; without the check the allocation succeeds
    (address space only) and filling it exhausts the machine. Run apart, under an alarm that
    ends the child if it starts filling memory."""
    with open("/proc/meminfo") as f:
        info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
    size = 2 * (info["MemTotal"] + info.get("SwapTotal", 0))
    path = tmp_path / "sparse"
    try:
        with open(path, "wb") as f:
            f.truncate(size)
    except OSError:
        pytest.skip("the file system cannot hold a sparse file this large")
    child = textwrap.dedent(
        f"""
        import io, os, signal, sys
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(60)
        sys.path[:0] = {sys.path!r}
        import zorbel
        fd = os.open({str(path)!r}, os.O_RDONLY)
        for call in (lambda: zorbel.unpackf(fd, 1, 0), lambda: zorbel.explain(fd, io.StringIO(), 1, 0)):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        """
    )
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "MemoryError"]


class Stopped(Exception):
    pass


def test_always_interrupted_write_yields_to_a_signal_handler():
    """An interrupted write() is retried, but a signal handler that raises still ends the call."""

    class Interrupted:
        def write(self, data):
            raise InterruptedError

        def flush(self):
            pass

    def stop(signum, frame):
        raise Stopped

    previous = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(Stopped):
            zorbel.packf(Interrupted(), [1, 2, 3], 1, 0, 0.0, 0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Taker:
    """A binary file-like object whose write() answers `answer(piece)` and keeps the bytes that
    answer says were taken."""

    def __init__(self, answer):
        self.answer = answer
        self.taken = bytearray()
        self.flushes = 0

    def write(self, piece):
        result = self.answer(piece)
        count = result.__index__() if hasattr(result, "__index__") else None
        if type(count) is int and 0 < count <= len(piece):
            self.taken += piece[:count]
        return result

    def flush(self):
        self.flushes += 1


# Over one buffer, with payloads that go to write() directly.
BIG = ["x" * 9000, b"y" * 20000, list(range(3000))]
SMALL = b"\x01\x52\x2bab\x3d"


# write() answers: None means the call succeeds and the object holds the whole output.
@pytest.mark.parametrize("answer, error, message", [
    (lambda p: True, None, None),  # True is the count 1: one byte per call
    (lambda p: Index(len(p)), None, None),
    (lambda p: max(1, len(p) // 3), None, None),
    (lambda p: False, OSError, "failed to write the buffered data"),
    (lambda p: None, OSError, "write() returned None, expected number of bytes written"),
    (lambda p: -1, OverflowError, None),
    (lambda p: 2**64, OverflowError, None),
    (lambda p: Index(10**30), OverflowError, None),
    (lambda p: 1.0, TypeError, None),
    (lambda p: "3", TypeError, None),
    (lambda p: len(p) + 1, RuntimeError, None),  # more than offered
    (lambda p: 2**64 - 1, RuntimeError, None),
], ids=["true", "index", "third", "false", "none", "negative", "2**64", "huge-index", "float", "str", "more",
        "u64-max"])
@pytest.mark.parametrize("function", ["packf", "explain"])
def test_write_results(file_fd, function, answer, error, message):
    sink = Taker(answer)
    if function == "packf":
        call, expected = (lambda: zorbel.packf(sink, BIG, 1, 0, 0.0, 0)), zorbel.pack(BIG, 1, 0, 0.0, 0)
    else:  # a trace this short reaches write() only after the walk, so its failure is raised
        fd = file_fd(SMALL)
        call, expected = (lambda: zorbel.explain(fd, sink, 1, 0)), zorbel.explains(SMALL, 1, 0).encode()
    if error is None:
        assert call() is None
        assert bytes(sink.taken) == expected and sink.flushes == 1
    else:
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert type(info.value) is error and str(info.value) == message
        assert sink.flushes == 0


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError, ValueError])
@pytest.mark.parametrize("after", [0, 1, 3])
def test_write_raising_any_exception_passes_it_through(exc, after):
    calls = []

    def answer(piece):
        calls.append(piece)
        if len(calls) > after:
            raise exc("from write")
        return len(piece)

    with pytest.raises(exc, match="^from write$"):
        zorbel.packf(Taker(answer), BIG, 1, 0, 0.0, 0)


def test_write_interrupted_again_and_again_is_retried():
    calls = []

    def answer(piece):
        calls.append(piece)
        if len(calls) < 5:
            raise InterruptedError
        return len(piece)

    sink = Taker(answer)
    zorbel.packf(sink, BIG, 1, 0, 0.0, 0)
    assert bytes(sink.taken) == zorbel.pack(BIG, 1, 0, 0.0, 0)
    assert calls[:5] == [calls[0]] * 5


# write() changes the container being packed. A walk that can no longer trust its count
# ends in an exception; where the count still holds, the stream stays decodable.
@pytest.mark.parametrize("make, change, error", [
    (lambda: [f"z{i}" * 500 for i in range(100)], lambda d: d.clear(), RuntimeError),
    (lambda: [[f"z{i}" * 500 for i in range(50)]], lambda d: d[0].clear(), RuntimeError),
    (lambda: [f"z{i}" * 500 for i in range(100)], lambda d: d.append(1), None),
    (lambda: [b"q" * 3000 for i in range(100)], lambda d: (d.pop(), d.append(b"r")), None),
    (lambda: ["a" * 50000], lambda d: d.clear(), None),  # written in one piece, past the buffer
    (lambda: {i: "v" * 3000 for i in range(100)}, lambda d: d.clear(), RuntimeError),
    (lambda: {f"k{i}" * 3000: f"v{i}" * 2 for i in range(100)}, lambda d: d.clear(), RuntimeError),
    (lambda: {f"s{i}" * 3000 for i in range(100)}, lambda d: d.clear(), RuntimeError),
    (lambda: {f"s{i}" * 3000 for i in range(100)}, lambda d: (d.pop(), d.add(f"new{len(d)}" * 900)), RuntimeError),
], ids=["list-clear", "nested-list-clear", "list-append", "list-pop-append", "long-str-list-clear", "dict-clear",
        "dict-clear-after-key", "set-clear", "set-swap"])
def test_write_changing_the_data(make, change, error):
    data = make()

    def answer(piece):
        change(data)
        return len(piece)

    sink = Taker(answer)
    if error is None:
        zorbel.packf(sink, data, 1, 0, 0.0, 0)
        zorbel.unpack(bytes(sink.taken), 1, 0)
    else:
        with pytest.raises(error):
            zorbel.packf(sink, data, 1, 0, 0.0, 0)


def test_write_replacing_a_dict_key_with_an_unsupported_one():
    data = {i: "v" * 3000 for i in range(100)}

    def answer(piece):
        data.popitem()
        data[object()] = 1
        return len(piece)

    with pytest.raises(AttributeError, match="^Unsupported type-object$"):
        zorbel.packf(Taker(answer), data, 1, 0, 0.0, 0)


def test_bytesio_that_closes_itself_on_write():
    class Closing(io.BytesIO):
        def write(self, piece):
            count = super().write(piece)
            self.close()
            return count

    with pytest.raises(ValueError, match="^I/O operation on closed file.$"):
        zorbel.packf(Closing(), BIG, 1, 0, 0.0, 0)


def test_write_and_flush_that_call_the_module_again(file_fd):
    class Reentrant(Taker):
        def write(self, piece):
            assert zorbel.unpack(zorbel.pack(BIG, 1, 0, 0.0, 0), 1, 0)[0] == BIG
            zorbel.packf(io.BytesIO(), BIG, 1, 0, 0.0, 0)
            return super().write(piece)

        def flush(self):
            zorbel.explains(b"\x01\x00", 0, 0)
            super().flush()

    sink = Reentrant(len)
    zorbel.packf(sink, BIG, 1, 0, 0.0, 0)
    assert bytes(sink.taken) == zorbel.pack(BIG, 1, 0, 0.0, 0)
    sink = Reentrant(len)
    zorbel.explain(file_fd(SMALL), sink, 1, 0)
    assert bytes(sink.taken) == zorbel.explains(SMALL, 1, 0).encode()


@pytest.mark.parametrize("result, error", [(-1, OverflowError), (10**40, OverflowError)])
def test_text_object_with_unusable_counts(result, error):
    class Text(io.TextIOBase):
        def write(self, text):
            return result

    with pytest.raises(error):
        zorbel.packf(Text(), [1], 1, 0, 0.0, 0)


def test_text_stream_larger_than_the_buffer():
    memory = io.StringIO()
    zorbel.packf(memory, ["é" * 9000], 1, 0, 0.0, 0)
    assert memory.getvalue().encode() == zorbel.pack(["é" * 9000], 1, 0, 0.0, 0)


class AnyAttributeRaises:
    def __getattr__(self, name):
        raise ValueError("no attributes here")


class WriteNotCallable:
    write = 5


class ClassRaises:
    @property
    def __class__(self):
        raise ValueError("no class")

    def write(self, piece):
        return len(piece)


@pytest.mark.parametrize("make, error, message", [
    (AnyAttributeRaises, ValueError, "no attributes here"),
    (WriteNotCallable, TypeError, "'int' object is not callable"),
    (ClassRaises, ValueError, "no class"),  # the text-mode check fails
])
def test_odd_file_objects(make, error, message):
    with pytest.raises(error) as info:
        zorbel.packf(make(), 1, 1, 0, 0.0, 0)
    assert str(info.value) == message


# Odd settings keep every value: whatever form the writer picks, it reads back bit for bit
# (but for the sign of zero, which the format does not keep).
FLOATS = [1.5, 123456.123456, 1e300, -2.5, math.nan, math.inf, -math.inf, 0.1234567, 2.0**62, 9.2e18, 1.8e19,
          -1.8e19, 5e-324]


@pytest.mark.parametrize("limit", [math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324, 2.0**63, 2.0**64])
def test_odd_float_limits_keep_every_float(limit):
    value = zorbel.unpack(zorbel.pack(FLOATS, 1, 0, limit, 0), 1, 0)[0]
    assert [bits(x) for x in value] == [bits(x) for x in FLOATS]


@pytest.mark.parametrize("string_length_limit", [-(2**31), -1, 0, 1, 2**31 - 1])
def test_odd_string_limits_keep_every_string(string_length_limit):
    data = ["ab" * 100, "é" * 50, "x" * 20]
    assert zorbel.unpack(zorbel.pack(data, 1, 0, 0.0, string_length_limit), 1, 0)[0] == data


@pytest.mark.parametrize("max_depth, fails", [(-(2**31), False), (0, False), (3, True), (4, False),
                                              (2**31 - 1, False)])
def test_odd_depth_limits(max_depth, fails):
    if fails:
        with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
            zorbel.pack([[[1]]], 1, max_depth, 0.0, 0)
    else:
        assert zorbel.unpack(zorbel.pack([[[1]]], 1, max_depth, 0.0, 0), 1, 0)[0] == [[[1]]]


def nest(make, levels):
    value = make(None)
    for _ in range(levels):
        value = make(value)
    return value


def self_referencing():
    value = []
    value.append(value)
    return value


@pytest.mark.parametrize("make", [
    lambda: nest(lambda inner: {1: inner}, 100_000),
    lambda: nest(lambda inner: (inner,), 100_000),
    self_referencing,
], ids=["dict", "tuple", "self-referencing-list"])
def test_unbounded_nesting_is_a_recursion_error(make):
    with pytest.raises(RecursionError):
        zorbel.pack(make(), 1, 0, 0.0, 0)
    assert zorbel.pack([1], 1, 0, 0.0, 0) == b"\x01\x51\x3d"  # the interpreter still works
