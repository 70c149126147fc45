"""Calls made while another call is under way on the same thread (from a signal handler or an
audit hook) or on other threads, in a fresh interpreter. Importing the module makes the
datetime interface, io.TextIOBase and the interned names; zoneinfo.ZoneInfo waits for the
first zone-keyed datetime that is read. Each case runs in its own interpreter."""
import datetime
import io
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import zorbel

# 2020-01-01 00:00 UTC in Europe/Berlin: DateTimeIana, the 8-byte timestamp, the zone key.
ZONED = b"\x01\x1d\x0c" + struct.pack(">d", 1577836800.0) + bytes([40 + 13]) + b"Europe/Berlin"
# The same instant with a fixed offset of 0: needs the datetime interface, not zoneinfo.
FIXED = zorbel.pack(datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), 1, 0, 0.0, 0)

# Nested calls that need nothing optional, each with the check of its answer.
NESTED = {
    "pack": ("zorbel.pack(1, 1, 0, 0.0, 0)", repr(zorbel.pack(1, 1, 0, 0.0, 0))),
    "unpack": ("zorbel.unpack(FIXED, 1, 0)", f"(FIXED_VALUE, {len(FIXED)})"),
    "explains": ("zorbel.explains(FIXED, 1, 0)", repr(zorbel.explains(FIXED, 1, 0))),
    "packf": ("packed_to_file(FIXED_VALUE)", repr(FIXED)),
}

PRELUDE = f"""
import sys
sys.path[:0] = {sys.path!r}
import zorbel
# Made while importing: the datetime interface. Left for later: zoneinfo.
assert "datetime" in sys.modules and "zoneinfo" not in sys.modules, sorted(sys.modules)
import datetime, io
ZONED = {ZONED!r}
FIXED = {FIXED!r}
FIXED_VALUE = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
results = []
busy = False

def packed_to_file(value):
    out = io.BytesIO()
    zorbel.packf(out, value, 1, 0, 0.0, 0)
    return out.getvalue()

def use_zone():
    value, end = zorbel.unpack(ZONED, 1, 0)
    assert end == len(ZONED) and str(value.tzinfo) == "Europe/Berlin" and value.hour == 1
    return zorbel.pack(value, 1, 0, 0.0, 0)

def reenter(call, expected):
    # Code that calls the module while a call of the module is in progress.
    global busy
    if busy:
        return
    busy = True
    try:
        got = call()
        results.append("right" if got == expected else f"wrong: {{got!r}}")
    except Exception as exc:
        results.append(exc)
    finally:
        busy = False
"""

# Imports of zoneinfo are held up in Python code, so a 0.1 ms timer is sure to fire while
# one is under way.
SLOW_ZONEINFO = """
import time

class Slow:
    def find_spec(self, name, path=None, target=None):
        if name == "zoneinfo":
            end = time.monotonic() + 0.05
            while time.monotonic() < end:
                pass
        return None

sys.meta_path.insert(0, Slow())
"""


def run(body, *, prelude=""):
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(prelude) + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the calls never finished")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout.split()


def test_audit_hook_calling_the_module_during_the_first_zone():
    out = run("""
        sys.addaudithook(lambda event, args: reenter(use_zone, ZONED) if event == "import" else None)
        first = use_zone()
        # the hook ran on the import of zoneinfo, before anything was published
        print(first == ZONED, len(results) > 0, all(r == "right" for r in results))
    """)
    assert out == ["True", "True", "True"]


@pytest.mark.parametrize("nested", sorted(NESTED))
def test_signal_handler_calling_the_module_during_the_first_call(nested):
    # The first pack of a process, with a handler calling the module every 0.1 ms: the handler
    # calls and the outer one all return the right bytes.
    call, expected = NESTED[nested]
    out = run(f"""
        import signal, time
        signal.signal(signal.SIGALRM, lambda signum, frame: reenter(lambda: {call}, {expected}))
        signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
        try:
            first = zorbel.pack(None, 1, 0, 0.0, 0)
            deadline = time.monotonic() + 5
            while not results and time.monotonic() < deadline:
                pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        print(first == b"\\x01\\x00", len(results) > 0, all(r == "right" for r in results), results[:1])
    """)
    assert out[:3] == ["True", "True", "True"], out


@pytest.mark.parametrize("nested", sorted(NESTED))
def test_signal_handler_needing_nothing_optional_during_the_first_zone(nested):
    # While the outer call imports zoneinfo, a nested call that needs no zone never fails.
    call, expected = NESTED[nested]
    out = run(
        f"""
        import signal
        signal.signal(signal.SIGALRM, lambda signum, frame: reenter(lambda: {call}, {expected}))
        signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
        try:
            first = use_zone()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        print(first == ZONED, len(results) > 0, all(r == "right" for r in results), results[:1])
        """,
        prelude=SLOW_ZONEINFO,
    )
    assert out[:3] == ["True", "True", "True"], out


def test_signal_handler_needing_the_zone_class_during_its_first_use():
    # A nested call that needs zoneinfo while the outer call is importing it imports it
    # itself and gets what the import system gives a half-imported module, as Python code
    # would; it never hangs, and whatever succeeds is right.
    out = run(
        """
        import signal
        signal.signal(signal.SIGALRM, lambda signum, frame: reenter(use_zone, ZONED))
        signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
        try:
            first = use_zone()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        wrong = [r for r in results if r != "right" and not isinstance(r, (ImportError, AttributeError))]
        print(first == ZONED, len(results) > 0, wrong == [])
        print(use_zone() == ZONED)
        """,
        prelude=SLOW_ZONEINFO,
    )
    assert out == ["True", "True", "True", "True"]


def test_threads_racing_to_the_first_zone():
    # Every thread may make its own copy of the class; one is published and kept, the rest
    # are dropped, and every call sees a working one.
    out = run("""
        import threading
        start = threading.Barrier(8)

        def race():
            start.wait()
            results.append(use_zone())

        threads = [threading.Thread(target=race) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(len(results), all(r == ZONED for r in results), use_zone() == ZONED)
    """)
    assert out == ["8", "True", "True"]


def test_datetime_unimportable_while_importing_is_left_to_the_first_call():
    # The import still succeeds; the first call that needs the interface says why it has none,
    # and a later one, once datetime can be imported, makes it.
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        sys.modules["datetime"] = None
        import zorbel
        try:
            zorbel.pack(1, 1, 0, 0.0, 0)
        except RuntimeError as exc:
            print(str(exc).startswith("failed to import `datetime` C API: "))
        del sys.modules["datetime"]
        print(zorbel.pack(1, 1, 0, 0.0, 0) == {zorbel.pack(1, 1, 0, 0.0, 0)!r})
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]
