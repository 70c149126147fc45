"""Hostile inputs that once ended badly: a dict rebuilt under the writer, float limits past
exact integers, a file larger than the machine's memory, a write() that is always interrupted."""
import datetime
import math
import os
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
