"""`unpack` of one stream handed over as bytes, as a bytearray and as memoryviews.

    python3.14 benchmarks/buffers.py [--quick] [--rounds N]

The stream is a list of 1,000 byte strings of 10,000 random bytes each (10 MB). Each form is
timed with `unpack(b, 1, 0)`, in interleaved rounds with the collector frozen and disabled;
figures are medians per call, and each form's ratio to `bytes`, which is read in place.
"""
import array
import random
import sys
import timeit

import harness

COUNT = 1_000
SIZE = 10_000


def forms(stream):
    """The same bytes in every form timed, by label."""
    return {
        "bytes": stream,
        "bytearray": bytearray(stream),
        "memoryview(bytes)": memoryview(stream),
        "memoryview(bytearray)": memoryview(bytearray(stream)),
        "array('B')": array.array("B", stream),
    }


def main(argv=None):
    args = harness.script_arguments(__doc__, argv, "3 rounds", 15)
    import zorbel

    rng = random.Random(32)
    value = [rng.randbytes(SIZE) for _ in range(COUNT)]
    stream = zorbel.pack(value, 1, 0, harness.FLOAT_LIMIT, 100)
    buffers = forms(stream)
    for label, buffer in buffers.items():
        got, end = zorbel.unpack(buffer, 1, 0)
        if got != value or end != len(stream):
            raise SystemExit(f"{label}: unpack does not give back the packed value")

    rounds, number = (3, 2) if args.quick else (args.rounds, 10)
    timers = {
        label: timeit.Timer("unpack(b, 1, 0)", globals={"unpack": zorbel.unpack, "b": buffer})
        for label, buffer in buffers.items()
    }
    times = harness.interleaved_medians(
        {label: lambda timer=timer: timer.timeit(number) / number for label, timer in timers.items()}, rounds
    )

    print(f"unpack of {len(stream):,} bytes ({COUNT} byte strings of {SIZE:,} bytes)")
    print(f"{rounds} rounds of {number} calls, medians per call\n")
    for label, seconds in times.items():
        print(f"{label:24s} {seconds * 1e3:8.2f} ms {seconds / times['bytes']:6.2f} x bytes")


if __name__ == "__main__":
    sys.exit(main())
