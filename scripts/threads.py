"""Thread stress: several threads pack, packf, unpack, unpackf, explains, explain and checksum
the same shared inputs for a bounded number of rounds, and every result must equal the one a
single thread got. Then the module's first use is raced in fresh interpreters: threads start
together on datetimes with zone keys, on a text file and on traces, and every child must
finish in time with the right results, so that a deadlock is a failure rather than a hang.

Usage: threads.py [--threads N] [--rounds N] [--children N] [--timeout SECONDS]
Exit status 0 when every result matched, 1 on a mismatch, an exception or a timeout."""
import argparse
import datetime
import io
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import traceback
import zoneinfo

import zorbel

LIMIT = 268435455.0
ZONES = ("Europe/Paris", "America/New_York", "Asia/Kolkata", "UTC")


def shared_inputs():
    """Nested data that fills every cache, compresses long strings and carries datetimes of
    every kind, packed with several settings."""
    zones = [zoneinfo.ZoneInfo(k) for k in ZONES]
    data = []
    for i in range(40):
        data.append({
            "id": i,
            "name": f"user-{i % 7}",
            "score": round(i * 1.25, 2),
            "big": 16384 + i % 5,
            "neg": -70000 - i % 3,
            "text": ("lorem ipsum dolor " * (10 + i % 4)),
            "blob": bytes(range(i % 30)),
            "when": datetime.datetime(2020, 1 + i % 12, 1 + i % 28, 12, i % 60, tzinfo=zones[i % len(zones)]),
            "fixed": datetime.datetime(2021, 6, 1, tzinfo=datetime.timezone(datetime.timedelta(minutes=30 * (i % 5)))),
            "naive": datetime.datetime(2019, 3, 4, 5, 6, 7, 1000 * i),
            "tags": (f"t{i % 3}", f"t{i % 4}", i % 2 == 0, None),
            "set": {i % 4, "x", 2.5},
            "nested": [[[f"deep-{i % 3}", 1.5, -2.75]]],
        })
    # Enough long text for its compression to go to worker threads.
    data.append({"long": [f"{i} " + "lorem ipsum " * (50 + i) for i in range(120)]})
    settings = [(1, 0, LIMIT, 100), (7, 0, 0.0, 20), (2, 64, 1e6, 0)]
    return data, settings


def single_threaded(data, settings, fd_of):
    """The results one thread gets: the reference for every thread."""
    ref = {}
    for s in settings:
        packed = zorbel.pack(data, *s)
        sink = io.BytesIO()
        zorbel.packf(sink, data, *s)
        trace = io.StringIO()
        zorbel.explain(fd_of[s], trace, 1, 0)
        ref[s] = {
            "pack": packed,
            "packf": sink.getvalue(),
            "unpack": zorbel.unpack(packed, 1, 0),
            "unpackf": zorbel.unpackf(fd_of[s], 1, 0),
            "explains": zorbel.explains(packed, 1, 0),
            "explain": trace.getvalue(),
            "checksum": zorbel.checksum(packed),
            "checksum_file": zorbel.checksum_file(fd_of[s]),
        }
        assert ref[s]["packf"] == packed and ref[s]["explain"] == ref[s]["explains"]
    return ref


def operations(data, s, fd):
    """Each operation's name and a call giving a result comparable with the reference."""

    def packf():
        sink = io.BytesIO()
        zorbel.packf(sink, data, *s)
        return sink.getvalue()

    def explain():
        trace = io.StringIO()
        zorbel.explain(fd, trace, 1, 0)
        return trace.getvalue()

    return [
        ("pack", lambda: zorbel.pack(data, *s)),
        ("packf", packf),
        ("unpack", lambda: zorbel.unpack(zorbel.pack(data, *s), 1, 0)),
        ("unpackf", lambda: zorbel.unpackf(fd, 1, 0)),
        ("explains", lambda: zorbel.explains(zorbel.pack(data, *s), 1, 0)),
        ("explain", explain),
        ("checksum", lambda: zorbel.checksum(zorbel.pack(data, *s))),
        ("checksum_file", lambda: zorbel.checksum_file(fd)),
    ]


def stress_shared(threads, rounds, timeout):
    data, settings = shared_inputs()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        fd_of = {}
        for n, s in enumerate(settings):
            path = os.path.join(tmp, f"s{n}")
            with open(path, "wb") as f:
                f.write(zorbel.pack(data, *s))
            fd_of[s] = os.open(path, os.O_RDONLY)
        try:
            ref = single_threaded(data, settings, fd_of)
            barrier = threading.Barrier(threads)
            lock = threading.Lock()

            def worker(k):
                try:
                    barrier.wait()
                    for r in range(rounds):
                        # each thread walks the operations in its own order
                        s = settings[(k + r) % len(settings)]
                        ops = operations(data, s, fd_of[s])
                        for name, call in ops[k % len(ops):] + ops[:k % len(ops)]:
                            got = call()
                            if got != ref[s][name]:
                                with lock:
                                    failures.append(f"thread {k} round {r}: {name} {s} differs from one thread's result")
                except Exception:
                    with lock:
                        failures.append(f"thread {k}: {traceback.format_exc()}")

            pool = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(threads)]
            for t in pool:
                t.start()
            deadline = time.monotonic() + timeout
            for t in pool:
                t.join(max(0.0, deadline - time.monotonic()))
            stuck = [t.name for t in pool if t.is_alive()]
            if stuck:
                failures.append(f"threads still running after {timeout} s: {stuck}")
        finally:
            for fd in fd_of.values():
                os.close(fd)
    return failures


# The child races the first calls: the first use of the zoneinfo class (unpacking zone keys),
# and the first packing of datetimes and to text files with what importing the module made
# (the datetime interface, io.TextIOBase). Nothing of zorbel runs before the threads start
# together.
CHILD = textwrap.dedent(
    """
    import datetime, io, os, sys, threading
    sys.path[:0] = {path!r}
    import zorbel
    streams, expected, tmp = {streams!r}, {expected!r}, {tmp!r}
    threads = {threads}
    barrier = threading.Barrier(threads)
    errors = []

    def unpack(k):
        stream = streams[k % len(streams)]
        value = zorbel.unpack(stream, 1, 0)[0]
        if zorbel.pack(value, 1, 0, 0.0, 0) != stream:
            errors.append(f"unpack {{k}}: {{value!r}} does not pack back to its stream")

    def pack(k):
        import zoneinfo
        key = {zones!r}[k % {nzones}]
        value = datetime.datetime(2020, 5, 17, 10, 30, tzinfo=zoneinfo.ZoneInfo(key))
        if zorbel.pack(value, 1, 0, 0.0, 0) != expected[key]:
            errors.append(f"pack {{k}}: {{key}} packed differently")

    def packf_text(k):
        path = os.path.join(tmp, f"text{{k}}")
        with open(path, "w", encoding="utf-8", newline="") as f:
            zorbel.packf(f, [5, "text"], 1, 0, 0.0, 0)
        with open(path, "rb") as f:
            if f.read() != expected["text"]:
                errors.append(f"packf {{k}}: text file holds other bytes")

    def explain_text(k):
        stream = streams[k % len(streams)]
        path = os.path.join(tmp, f"stream{{k}}")
        with open(path, "wb") as f:
            f.write(stream)
        fd = os.open(path, os.O_RDONLY)
        try:
            out = io.StringIO()
            zorbel.explain(fd, out, 1, 0)
        finally:
            os.close(fd)
        if out.getvalue() != zorbel.explains(stream, 1, 0):
            errors.append(f"explain {{k}}: trace differs")

    jobs = [unpack, pack, packf_text, explain_text]

    def run(k):
        try:
            barrier.wait()
            jobs[k % len(jobs)](k)
        except BaseException as e:
            errors.append(f"thread {{k}}: {{e!r}}")

    pool = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    print("\\n".join(errors))
    sys.exit(1 if errors else 0)
    """
)


def stress_first_use(children, threads, timeout):
    zones = list(ZONES)
    expected = {k: zorbel.pack(datetime.datetime(2020, 5, 17, 10, 30, tzinfo=zoneinfo.ZoneInfo(k)), 1, 0, 0.0, 0)
                for k in zones}
    expected["text"] = zorbel.pack([5, "text"], 1, 0, 0.0, 0)
    streams = list(expected[k] for k in zones)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        code = CHILD.format(path=sys.path, streams=streams, expected=expected, tmp=tmp, threads=threads,
                            zones=zones, nzones=len(zones))
        for n in range(children):
            try:
                done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
            except subprocess.TimeoutExpired:
                failures.append(f"first use, child {n}: no end after {timeout} s (deadlock?)")
                continue
            if done.returncode != 0:
                failures.append(f"first use, child {n}: exit {done.returncode}\n{done.stdout}{done.stderr}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--children", type=int, default=30)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before a run counts as hung")
    args = parser.parse_args()

    # Switch threads as often as the interpreter allows, so that calls interleave.
    sys.setswitchinterval(1e-6)
    started = time.monotonic()
    failures = stress_shared(args.threads, args.rounds, args.timeout)
    shared = time.monotonic() - started
    failures += stress_first_use(args.children, args.threads, args.timeout)
    elapsed = time.monotonic() - started
    for failure in failures:
        print("FAIL", failure, flush=True)
    print(f"stress: {args.threads} threads x {args.rounds} rounds in {shared:.1f} s, "
          f"{args.children} first-use children; {elapsed:.1f} s in all, {len(failures)} failures")
    if any("still running" in f for f in failures):
        os._exit(1)  # stuck threads would keep the interpreter from exiting
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
