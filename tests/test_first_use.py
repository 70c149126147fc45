"""First use of the process-wide objects (the datetime C interface, zoneinfo.ZoneInfo, io.TextIOBase,
interned names) from code that runs while they are being made: each case runs in a fresh
interpreter, where importing `datetime` and `zoneinfo` is still to come."""
import os
import struct
import subprocess
import sys
import textwrap

import pytest

# 2020-01-01 00:00 UTC in Europe/Berlin: DateTimeIana, the 8-byte timestamp, the zone key.
STREAM = b"\x01\x1d\x0c" + struct.pack(">d", 1577836800.0) + bytes([40 + 13]) + b"Europe/Berlin"

PRELUDE = f"""
import sys
sys.path[:0] = {sys.path!r}
import zorbel
STREAM = {STREAM!r}
assert "datetime" not in sys.modules and "zoneinfo" not in sys.modules
results = []
busy = False

def use():
    value, end = zorbel.unpack(STREAM, 1, 0)
    assert end == len(STREAM) and str(value.tzinfo) == "Europe/Berlin" and value.hour == 1
    return zorbel.pack(value, 1, 0, 0.0, 0)

def reenter():
    # Code that calls the module while one of its first uses is in progress.
    global busy
    if busy:
        return
    busy = True
    try:
        results.append(use())
    except Exception as exc:
        results.append(exc)
    finally:
        busy = False
"""


def run(body):
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the first use never finished")
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_audit_hook_calling_the_module_during_the_first_use():
    out = run("""
        sys.addaudithook(lambda event, args: reenter() if event == "import" else None)
        first = use()
        # the hook ran on the import of datetime, before anything was published
        print(first == STREAM, len(results) > 0, all(r == STREAM for r in results))
    """)
    assert out == ["True", "True", "True"]


def test_signal_handler_calling_the_module_during_the_first_use():
    # Imports of datetime and zoneinfo are held up in Python code, so the 0.1 ms timer is
    # sure to fire while they are under way.
    out = run("""
        import signal, time

        class Slow:
            def find_spec(self, name, path=None, target=None):
                if name in ("datetime", "zoneinfo"):
                    end = time.monotonic() + 0.05
                    while time.monotonic() < end:
                        pass
                return None

        sys.meta_path.insert(0, Slow())
        signal.signal(signal.SIGALRM, lambda signum, frame: reenter())
        signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
        try:
            first = use()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        # A call made while a module is half imported may fail as Python code would; it must
        # not hang, and whatever succeeds is right.
        wrong = [r for r in results if r != STREAM and not isinstance(r, (ImportError, AttributeError, RuntimeError))]
        print(first == STREAM, len(results) > 0, wrong == [])
        print(use() == STREAM)
    """)
    assert out == ["True", "True", "True", "True"]


def test_threads_racing_to_the_first_use():
    # Every thread may make its own copy of an object; one is published and kept, the rest
    # are dropped, and every call sees a working one.
    out = run("""
        import threading
        start = threading.Barrier(8)

        def race():
            start.wait()
            results.append(use())

        threads = [threading.Thread(target=race) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(len(results), all(r == STREAM for r in results), use() == STREAM)
    """)
    assert out == ["8", "True", "True"]
