"""Packing and unpacking in isolated interpreters at once, against one thread doing the same work in turn.

    python3.14 benchmarks/interpreters.py [BUILD_DIR] [--documents SET] [--rounds N] [--repeat N] [--quick]

A unit of work packs and unpacks a set of documents `--rounds` times: by default the records
and datetimes workloads (half the datetimes naive, half in UTC), cut into documents of 100
values; `--documents` takes one part alone (records, aware or naive datetimes). A naive
datetime is converted with the C library's local time, which takes one lock per process
(glibc's `localtime_r`, as Python's own `timestamp()` and `fromtimestamp()` do): interpreters
working on naive datetimes at once wait for each other there. Three ways of doing two units are timed,
each `--repeat` times, interleaved, and reported by their median wall time and the process's
CPU time over its wall time (how many cores the way kept busy):

- in turn: one thread of the main interpreter does both units, one after the other;
- two interpreters: two isolated interpreters (`concurrent.interpreters`, each with its own
  GIL), each driven by a thread of its own, do one unit each at the same time;
- two threads: two threads of the main interpreter, one unit each, sharing its GIL.

The interpreters are made, and have imported the module and built their documents, before
the clock starts. On a machine with two free cores the two interpreters take about half the
time of the turn; the two threads of one interpreter take as long as the turn or longer.
A machine check runs beside them: SHA-256 over 128 MiB twice in turn against on two threads
at once, which release the GIL. Where it does not reach about half either, the machine had no
second core to give (other processes, or the scheduler's share per session), and the
interpreters' figure says nothing about the module: `uptime` before and after.
"""
import argparse
import hashlib
import pathlib
import statistics
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

SETUP = """
import sys
sys.path[:0] = {path!r}
import zorbel
import workloads

def documents(kind, scale, size=100):
    stamps = workloads.datetimes(scale)
    values = {{
        "mixed": lambda: workloads.records(scale) + stamps,
        "records": lambda: workloads.records(scale),
        "aware": lambda: [v for v in stamps if v.tzinfo is not None] * 2,
        "naive": lambda: [v for v in stamps if v.tzinfo is None] * 2,
    }}[kind]()
    return [values[k:k + size] for k in range(0, len(values), size)]

DOCUMENTS = documents({kind!r}, {scale!r})

def unit(rounds):
    for _ in range(rounds):
        for doc in DOCUMENTS:
            value, _ = zorbel.unpack(zorbel.pack(doc, 1, 0, 268435455.0, 100), 1, 0)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"), help="folder holding the built module")
    parser.add_argument("--documents", choices=["mixed", "records", "aware", "naive"], default="mixed",
                        help="records and datetimes (mixed), or one part alone")
    parser.add_argument("--rounds", type=int, default=20, help="passes over the documents per unit of work")
    parser.add_argument("--repeat", type=int, default=7, help="timings of each way")
    parser.add_argument("--quick", action="store_true", help="small documents and few timings: a smoke run")
    args = parser.parse_args()
    try:
        from concurrent import interpreters
    except ImportError:
        sys.exit("this interpreter has no concurrent.interpreters (new in 3.14)")

    scale = 0.05 if args.quick else 1.0
    repeat = 2 if args.quick else args.repeat
    setup = SETUP.format(path=[str(pathlib.Path(args.build).resolve()), str(HERE)], kind=args.documents, scale=scale)
    scope: dict = {}
    exec(setup, scope)
    unit = scope["unit"]
    subs = [interpreters.create() for _ in range(2)]
    for sub in subs:
        sub.exec(setup)

    def in_turn() -> None:
        unit(args.rounds)
        unit(args.rounds)

    def at_once(targets) -> None:
        ready = threading.Barrier(len(targets) + 1)

        def run(target):
            ready.wait()
            target()

        threads = [threading.Thread(target=run, args=(target,)) for target in targets]
        for thread in threads:
            thread.start()
        ready.wait()
        for thread in threads:
            thread.join()

    def timed(way) -> tuple[float, float]:
        """Wall time and process CPU time of one run of `way`."""
        wall, cpu = time.perf_counter(), time.process_time()
        way()
        return time.perf_counter() - wall, time.process_time() - cpu

    data = b"\x5a" * (128 << 20)

    def digest() -> None:
        hashlib.sha256(data).digest()

    def digests_in_turn() -> None:
        digest()
        digest()

    ways = {
        "in turn": in_turn,
        "two interpreters": lambda: at_once([lambda sub=sub: sub.exec(f"unit({args.rounds})") for sub in subs]),
        "two threads": lambda: at_once([lambda: unit(args.rounds)] * 2),
        "check: hashing in turn": digests_in_turn,
        "check: hashing on two threads": lambda: at_once([digest] * 2),
    }
    times: dict[str, list[tuple[float, float]]] = {name: [] for name in ways}
    for _ in range(repeat):
        for name, way in ways.items():
            times[name].append(timed(way))
    for sub in subs:
        sub.close()

    documents = len(scope["DOCUMENTS"])
    print(f"two units of {args.rounds} passes over {documents} {args.documents} documents, median of {repeat} timings")
    print("| way | median wall s | min | max | against in turn | CPU / wall |")
    print("|---|---|---|---|---|---|")
    for name, values in times.items():
        walls = [wall for wall, _ in values]
        turn = statistics.median(wall for wall, _ in times["check: hashing in turn" if "check" in name else "in turn"])
        median = statistics.median(walls)
        busy = statistics.median(cpu / wall for wall, cpu in values)
        print(f"| {name} | {median:.3f} | {min(walls):.3f} | {max(walls):.3f} | {median / turn:.2f} | {busy:.2f} |")


if __name__ == "__main__":
    main()
