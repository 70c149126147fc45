"""zorbel in subinterpreters: each interpreter has its own module and its own datetime interface,
io.TextIOBase, zoneinfo.ZoneInfo and interned names. An interpreter that used the module and
is gone leaves nothing behind that another one uses; isolated interpreters (each with its own
GIL) import it and pack and read as the main interpreter does, several at once. Each case
runs in a fresh process."""
import datetime
import importlib.util
import io
import json
import os
import subprocess
import sys
import textwrap

import pytest

import zorbel

needs_interpreters = pytest.mark.skipif(
    importlib.util.find_spec("_interpreters") is None, reason="this interpreter has no _interpreters module")
needs_concurrent_interpreters = pytest.mark.skipif(
    importlib.util.find_spec("concurrent.interpreters") is None,
    reason="this interpreter has no concurrent.interpreters (new in 3.14)")

# The values every interpreter packs and reads: datetimes of the three kinds (naive, fixed
# offset, zone key) and a record that fills the caches and compresses a long string.
DOCUMENTS = """
import datetime, zoneinfo
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
DOCUMENTS = [
    datetime.datetime(2020, 1, 1, 12, 30, 15, 250000),
    datetime.datetime(2020, 1, 1, 12, 30, tzinfo=PLUS2),
    datetime.datetime(2020, 7, 1, 12, 30, tzinfo=BERLIN),
    [datetime.datetime(2021, 3, 28, 1, 59, 59, 123456, tzinfo=datetime.timezone.utc)] * 3,
    {"id": 7, "name": "zorbel " * 40, "scores": [1.5, 2.25, 1.5, -0.5, 1e300], "tags": {3, 1, 2},
     "blob": b"\\x00\\xff", "big": 2**62, "none": None, "flags": (True, False), "when": [
         datetime.datetime(2024, 5, 1, 12, tzinfo=BERLIN), datetime.datetime(2024, 5, 1, 12, tzinfo=PLUS2)]},
]
"""

# Every entry point on every document, in whatever interpreter runs it; `zorbel` is imported.
# The results are texts, so that they can be compared across interpreters and processes.
EXERCISE = """
import io, os, tempfile, zoneinfo

def exercise():
    results = []
    for doc in DOCUMENTS:
        stream = zorbel.pack(doc, 1, 0, 268435455.0, 100)
        value, end = zorbel.unpack(stream, 1, 0)
        assert end == len(stream)
        if isinstance(value, datetime.datetime) and value.tzinfo is not None and hasattr(value.tzinfo, "key"):
            assert type(value.tzinfo) is zoneinfo.ZoneInfo, type(value.tzinfo)
        binary = io.BytesIO()
        zorbel.packf(binary, doc, 1, 0, 268435455.0, 100)
        text = io.StringIO()
        with tempfile.TemporaryFile() as file:
            file.write(stream)
            file.flush()
            from_file, file_end = zorbel.unpackf(file.fileno(), 1, 0)
            zorbel.explain(file.fileno(), text, 1, 0)
        results.append({
            "stream": stream.hex(),
            "value": repr(value),
            "repacked": zorbel.pack(value, 1, 0, 268435455.0, 100).hex(),
            "packf": binary.getvalue().hex(),
            "unpackf": [repr(from_file), file_end],
            "explain": text.getvalue(),
            "explains": zorbel.explains(stream, 1, 0),
        })
    return results
"""


def expected_results():
    """`exercise()` run here, in the test's own interpreter."""
    scope = {"zorbel": zorbel}
    exec(textwrap.dedent(DOCUMENTS) + textwrap.dedent(EXERCISE), scope)
    return scope["exercise"]()


def run_child(body):
    """Runs `body` in a new python process that finds the build first; returns what it printed
    as JSON on its last line."""
    code = f"import sys\nsys.path[:0] = {sys.path!r}\n" + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Warning" not in done.stderr, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# What a subinterpreter runs: it finds the build, imports the module and defines `exercise`,
# which uses every object of the state (the zone class included).
SUBINTERPRETER_SETUP = (
    f"import sys\nsys.path[:0] = {sys.path!r}\nimport zorbel\n" + textwrap.dedent(DOCUMENTS) + textwrap.dedent(EXERCISE))


@needs_interpreters
def test_main_interpreter_after_a_legacy_subinterpreter_imported_first(tmp_path):
    # A legacy subinterpreter imports the module first, packs a datetime and is destroyed; the
    # main interpreter then writes a trace to a text stream, which asks whether the stream is
    # an io.TextIOBase: it must be the main interpreter's class that answers.
    out = run_child(f"""
        import _interpreters, io, json
        lid = _interpreters.create("legacy")
        failure = _interpreters.run_string(
            lid, "import sys; sys.path[:0] = " + repr(sys.path) + "; import zorbel, datetime; "
            "zorbel.pack([datetime.datetime(2020, 1, 1)], 1, 0, 0.0, 0)")
        assert failure is None, failure.formatted
        _interpreters.destroy(lid)
        import zorbel
        path = {str(tmp_path / "one.zb")!r}
        with open(path, "wb") as f:
            f.write(zorbel.pack([1], 1, 0, 0.0, 0))
        text = io.StringIO()
        with open(path, "rb") as f:
            zorbel.explain(f.fileno(), text, 1, 0)
        print(json.dumps(text.getvalue()))
    """)
    assert out == zorbel.explains(zorbel.pack([1], 1, 0, 0.0, 0), 1, 0)


@needs_interpreters
@pytest.mark.parametrize("kinds, main_first", [
    (("legacy", "legacy", "legacy"), False),
    (("isolated", "isolated", "isolated"), False),
    (("legacy", "isolated", "legacy", "isolated"), True),
])
def test_main_interpreter_after_subinterpreters_are_destroyed(kinds, main_first):
    # Subinterpreters use every function, one after the other, and are destroyed; the main
    # interpreter (whether it imported the module before them or after) then gets exactly
    # what a process without subinterpreters gets.
    out = run_child(f"""
        import _interpreters, gc, json
        if {main_first!r}:
            import zorbel
        for kind in {kinds!r}:
            sub = _interpreters.create(kind)
            failure = _interpreters.run_string(sub, {SUBINTERPRETER_SETUP + "exercise()"!r})
            assert failure is None, failure.formatted
            _interpreters.destroy(sub)
            gc.collect()
        import zorbel
        {textwrap.indent(textwrap.dedent(DOCUMENTS) + textwrap.dedent(EXERCISE), " " * 8).lstrip()}
        print(json.dumps(exercise()))
    """)
    assert out == expected_results()


@needs_concurrent_interpreters
def test_isolated_interpreters_import_both_extensions():
    out = run_child("""
        import json
        from concurrent import interpreters
        sub = interpreters.create()
        queue = interpreters.create_queue()
        sub.prepare_main(queue=queue)
        sub.exec("import sys; sys.path[:0] = " + repr(sys.path) + "; import zorbel, zorbelkit._walk; "
                 "queue.put(zorbel.pack([1, 'a'], 1, 0, 0.0, 0))")
        got = queue.get()
        sub.close()
        print(json.dumps(got.hex()))
    """)
    assert out == zorbel.pack([1, "a"], 1, 0, 0.0, 0).hex()


@needs_concurrent_interpreters
def test_isolated_interpreters_packing_at_once_match_the_main_interpreter():
    # Threads each drive an isolated interpreter of their own, which packs and reads the
    # documents over and over; the main interpreter does the same meanwhile. Each interpreter
    # is closed as soon as its thread is done, while the others go on.
    rounds = 20
    out = run_child(f"""
        import json, threading
        from concurrent import interpreters
        import zorbel
        {textwrap.indent(textwrap.dedent(DOCUMENTS) + textwrap.dedent(EXERCISE), " " * 8).lstrip()}
        work = {SUBINTERPRETER_SETUP!r} + '''
        import json
        first = json.dumps(exercise())
        for _ in range(ROUNDS - 1):
            assert json.dumps(exercise()) == first
        queue.put(first)
        '''
        start = threading.Barrier(4)
        answers = []

        def drive():
            sub = interpreters.create()
            queue = interpreters.create_queue()
            sub.prepare_main(queue=queue, ROUNDS={rounds})
            start.wait(timeout=60)
            sub.exec(work)
            answers.append(json.loads(queue.get()))
            sub.close()

        threads = [threading.Thread(target=drive) for _ in range(3)]
        for thread in threads:
            thread.start()
        start.wait(timeout=60)
        mine = [exercise() for _ in range({rounds})]
        for thread in threads:
            thread.join()
        assert all(round == mine[0] for round in mine)
        print(json.dumps({{"main": mine[0], "subinterpreters": answers}}))
    """)
    expected = expected_results()
    assert out["main"] == expected
    assert out["subinterpreters"] == [expected] * 3
