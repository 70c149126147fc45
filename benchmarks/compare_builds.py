"""Two builds of zorbel in one process, timed in interleaved rounds on the harness's workloads.

    python3.14 benchmarks/compare_builds.py BEFORE_BUILD_DIR AFTER_BUILD_DIR [--quick] [--only NAME ...]

Each build's extension is loaded under its own name, and both are timed the harness's way
(interleaved rounds, the order rotated, the collector frozen and disabled, medians), so that
a change is measured on one machine state rather than across two runs of `make bench`, whose
figures move with the machine. Prints, per workload and small message, each build's median
pack and unpack time and the ratio after / before (below 1: the change made it faster).
"""
import argparse
import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import harness  # noqa: E402
import workloads  # noqa: E402


def load_build(directory):
    """The extension built in `directory`, imported afresh and kept under no name, so that two
    builds live side by side (each import of a multi-phase module makes a module of its own)."""
    folder = str(pathlib.Path(directory).resolve())
    saved = sys.modules.pop("zorbel", None)
    sys.path.insert(0, folder)
    importlib.invalidate_caches()
    try:
        module = importlib.import_module("zorbel")
    finally:
        sys.path.remove(folder)
        sys.modules.pop("zorbel", None)
        if saved is not None:
            sys.modules["zorbel"] = saved
    if pathlib.Path(module.__file__).parent != pathlib.Path(folder):
        raise SystemExit(f"no zorbel extension in {directory}")
    return module


def library(label, module):
    float_limit = harness.FLOAT_LIMIT
    return harness.Library(
        label, str(module.__file__), "", {"pack": module.pack, "unpack": module.unpack},
        f"pack(x, 1, 0, {float_limit}, 100)", "unpack(b, 1, 0)", lambda b: module.unpack(b, 1, 0)[0],
    )  # fmt: skip


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--quick", action="store_true", help="small data, few rounds: a smoke run")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="only these workloads or messages")
    args = parser.parse_args(argv)
    harness.setup_path()
    libs = [library("before", load_build(args.before)), library("after", load_build(args.after))]
    scale, rounds, target = (0.05, 3, 0.002) if args.quick else (1.0, 21, 0.05)
    cases = [(name, lambda build=build: build(scale)) for name, (_, build) in workloads.WORKLOADS.items()]
    cases += [(name, lambda obj=obj: obj) for name, obj in workloads.MESSAGES.items()]
    print("| case | pack before | pack after | after/before | unpack before | unpack after | after/before |")
    print("|---|---|---|---|---|---|---|")
    for name, make in cases:
        if args.only and name not in args.only:
            continue
        try:
            obj = make()
        except workloads.MissingData as exc:
            print(f"| {name} | {exc} | | | | | |")
            continue
        small = name in workloads.MESSAGES
        entries, _ = harness.measure(libs, obj, min_rounds=rounds, max_rounds=rounds, budget=0.0,
                                     target=target / (5 if small else 1))  # fmt: skip
        before, after = entries
        if not (before.exact and after.exact):
            print(f"| {name} | {before.problem or before.lossy} | {after.problem or after.lossy} | | | | |")
            continue
        cells = []
        for op in ("pack", "unpack"):
            b, a = harness.median(getattr(before, op)), harness.median(getattr(after, op))
            cells += [f"{b * 1e6:.3f} µs", f"{a * 1e6:.3f} µs", f"{a / b:.3f}"]
        print(f"| {name} | " + " | ".join(cells) + " |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
