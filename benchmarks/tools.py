"""How long the `zorbel` command's tools take on the MDN document, and how large its page is.

    python3.14 benchmarks/tools.py [--rounds N] [--companion DIR]

Packs the MDN document as the harness does (protocol 1, no depth limit, the float limit of
the harness, strings above 100 bytes compressed) into .bench-data/mdn.zb, then runs
`zorbel check`, `zorbel stats` and `zorbel inspect` on it, each as its own process, in
interleaved rounds, and prints the median and the spread of each command's wall time and
its median processor time (user and system, which other work on a shared machine inflates
less), the size of the page that `inspect` wrote and the load of the machine before and after.

`--companion` runs the commands of another copy of the companion package (a folder holding
`zorbelkit/`, e.g. an older commit's python/ from `git archive`) with this build's modules.

Needs the MDN data (`scripts/fetch_bench_data.sh`, which `make bench` runs).
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

import harness
import workloads

COMMANDS = ("check", "stats", "inspect")


def stream() -> pathlib.Path:
    """The MDN document packed into .bench-data/mdn.zb, made once per document version."""
    harness.setup_path()
    import zorbel

    target = workloads.MDN_DATA.parent.parent.parent / "mdn.zb"
    if not target.exists() or target.stat().st_mtime < workloads.MDN_DATA.stat().st_mtime:
        data = zorbel.pack(workloads.mdn(1), 1, 0, harness.FLOAT_LIMIT, 100)
        target.write_bytes(data)
    return target


def run(command: str, path: pathlib.Path, page: pathlib.Path, companion: pathlib.Path) -> tuple[float, float]:
    """Wall time and processor time of one run of the command."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(harness.BUILD_DIR), str(companion)]))
    extra = ["-o", str(page)] if command == "inspect" else []
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    subprocess.run([sys.executable, "-m", "zorbelkit", command, str(path), *extra], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - began
    now = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (now.ru_utime - used.ru_utime) + (now.ru_stime - used.ru_stime)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="runs of each command (default 3)")
    parser.add_argument("--companion", type=pathlib.Path, default=harness.ROOT / "python",
                        help="folder holding the zorbelkit package to run (default python/)")
    args = parser.parse_args()
    path = stream()
    page = path.with_suffix(".html")
    load = os.getloadavg()[0]
    times: dict[str, list[float]] = {command: [] for command in COMMANDS}
    cpu: dict[str, list[float]] = {command: [] for command in COMMANDS}
    for _ in range(args.rounds):
        for command in COMMANDS:
            wall, processor = run(command, path, page, args.companion)
            times[command].append(wall)
            cpu[command].append(processor)
    print(f"{path.name}: {path.stat().st_size:,} bytes; load average {load:.2f} before, "
          f"{os.getloadavg()[0]:.2f} after")
    for command, samples in times.items():
        print(f"  zorbel {command:<8} median {statistics.median(samples):6.2f} s  "
              f"(min {min(samples):.2f}, max {max(samples):.2f}, {len(samples)} runs); "
              f"processor {statistics.median(cpu[command]):.2f} s")
    print(f"  page: {page.stat().st_size:,} bytes")


if __name__ == "__main__":
    main()
