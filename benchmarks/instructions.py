"""Instructions a call of `pack` or `unpack` runs, counted by callgrind, for builds side by side.

    python3.14 benchmarks/instructions.py BUILD_DIR [BUILD_DIR ...] [--only NAME ...] [--op pack|unpack]

Timings on a shared virtual machine move by a tenth or more from run to run, and with where
the linker happens to put the code; an instruction count does not. Each build, workload and
operation runs in a process of its own under `valgrind --tool=callgrind`, which counts only
inside the module's entry point (so neither the interpreter's start nor the timing loop
counts), with the hash seed fixed so that dicts and sets are laid out alike in every run.
Prints one row per workload and message, one column per build: instructions per call. A
pack that compresses on worker threads (mdn) counts differently from run to run.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import workloads  # noqa: E402

# The module's entry points, one instance per function: pack is the fifth, unpack the seventh.
ENTRY = {"pack": "*entry<5ul>*", "unpack": "*entry<7ul>*"}
# Calls per count: enough that the first call's own costs (the allocator's first pages, the
# readers' stacks) do not show; a large value needs few.
CALLS_SMALL, CALLS_LARGE = 1000, 3
SMALL_STREAM = 100_000  # bytes

CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import zorbel, workloads
name, op, small, large, small_stream = sys.argv[3], sys.argv[4], *map(int, sys.argv[5:8])
value = workloads.MESSAGES[name] if name in workloads.MESSAGES else workloads.WORKLOADS[name][1](1)
stream = zorbel.pack(value, 1, 0, 268435455.0, 100)
calls = small if len(stream) < small_stream else large
print(calls)
if op == "pack":
    for _ in range(calls):
        zorbel.pack(value, 1, 0, 268435455.0, 100)
else:
    for _ in range(calls):
        zorbel.unpack(stream, 1, 0)
"""


def count(build, name, op):
    """Instructions per call of `op` on workload or message `name` with the extension in `build`."""
    with tempfile.TemporaryDirectory() as scratch:
        out = pathlib.Path(scratch) / "callgrind.out"
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={ENTRY[op]}",
             sys.executable, "-c", CHILD, str(pathlib.Path(build).resolve()),
             str(pathlib.Path(__file__).resolve().parent), name, op, str(CALLS_SMALL), str(CALLS_LARGE),
             str(SMALL_STREAM)],
            capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"},
        )  # fmt: skip
    found = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not found:
        raise SystemExit(f"callgrind failed for {build} {name} {op}:\n{done.stderr[-2000:]}")
    return int(found.group(1)) / int(done.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="only these workloads or messages")
    parser.add_argument("--op", choices=("pack", "unpack"), help="only this operation")
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed")
    names = args.only or [*workloads.WORKLOADS, *workloads.MESSAGES]
    unknown = [n for n in names if n not in workloads.WORKLOADS and n not in workloads.MESSAGES]
    if unknown:
        raise SystemExit(f"no such workload or message: {', '.join(unknown)}")
    ops = [args.op] if args.op else ["pack", "unpack"]
    print("| case | " + " | ".join(args.builds) + " |")
    print("|---|" + "---|" * len(args.builds))
    for name in names:
        for op in ops:
            counts = [count(build, name, op) for build in args.builds]
            print(f"| {name} {op} | " + " | ".join(f"{c:,.0f}" for c in counts) + " |", flush=True)


if __name__ == "__main__":
    main()
