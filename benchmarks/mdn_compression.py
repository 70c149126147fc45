"""Where the time of packing the MDN document goes: the compression of its long strings against
the rest of the work, and how much of the compression the machine's other cores take over.

    python3.14 benchmarks/mdn_compression.py [--quick] [--rounds N]

Times in interleaved rounds, the collector frozen and disabled; figures are medians:

- "zlib alone": `zlib.compress(text, 6)` of every text longer than the string length limit
  (100 bytes), one call each: the compressor's own work, as Python's zlib module does it;
- "pack": `zorbel.pack` as the harness runs it, long strings compressed, on spare cores where
  the process has them;
- "pack, one core": the same call with the thread held to one core, where no worker starts;
- "pack, nothing compressed": string_length_limit 0, every string written as it is: the walk
  and the writing without the compressor;
- the pack of every peer whose round trip is exact, the fastest of them named.

Needs the MDN data (`scripts/fetch_bench_data.sh`, which `make bench` runs).
"""
import os
import sys
import time
import zlib

import harness
import workloads

STRING_LENGTH_LIMIT = 100
PEERS = ("marshal", "msgspec", "orjson")


def long_texts(obj, limit):
    """The UTF-8 of every str in `obj` longer than `limit` bytes, in no particular order."""
    found, stack = [], [obj]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, (list, tuple)):
            stack.extend(item)
        elif isinstance(item, str):
            data = item.encode()
            if len(data) > limit:
                found.append(data)
    return found


def on_one_core(run):
    """`run` with the calling thread held to one of its cores, so that a pack starts no worker."""
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        return run()
    finally:
        os.sched_setaffinity(0, cores)


def seconds_of(run):
    """A sampler for `harness.interleaved_medians`: one call of `run`, timed."""

    def sample():
        started = time.perf_counter()
        run()
        return time.perf_counter() - started

    return sample


def main(argv=None):
    args = harness.script_arguments(__doc__, argv, "a part of the document, 3 rounds", 11)
    import zorbel

    doc = workloads.mdn(0.05 if args.quick else 1.0)
    rounds = 3 if args.quick else args.rounds
    texts = long_texts(doc, STRING_LENGTH_LIMIT)
    settings = (1, 0, harness.FLOAT_LIMIT)

    def pack():
        return zorbel.pack(doc, *settings, STRING_LENGTH_LIMIT)

    cases = {
        "zlib alone": lambda: [zlib.compress(text, 6) for text in texts],
        "pack": pack,
        "pack, one core": lambda: on_one_core(pack),
        "pack, nothing compressed": lambda: zorbel.pack(doc, *settings, 0),
    }
    libs, _ = harness.load_libraries(PEERS)
    for lib in libs:
        entry, blob = harness.check(lib, doc)
        if blob is not None and not entry.lossy:
            cases[lib.name] = lambda lib=lib: lib.pack(doc)
    times = harness.interleaved_medians({name: seconds_of(run) for name, run in cases.items()}, rounds)

    peers = [name for name in cases if name in PEERS]
    print(f"{len(texts)} texts longer than {STRING_LENGTH_LIMIT} bytes, {sum(map(len, texts))} bytes in all")
    print(f"cores this process may use: {len(os.sched_getaffinity(0))}; {rounds} rounds, medians\n")
    for name, seconds in times.items():
        print(f"{name:26s} {seconds * 1e3:8.1f} ms")
    if peers:
        fastest = min(peers, key=times.get)
        print(f"\nfastest exact peer: {fastest}")
        for name in ("pack", "pack, one core", "pack, nothing compressed"):
            print(f"{name:26s} {times[name] / times[fastest]:6.2f} x {fastest}")


if __name__ == "__main__":
    sys.exit(main())
