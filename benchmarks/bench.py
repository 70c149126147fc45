"""zorbel against pickle, marshal, msgpack, msgspec, orjson and cbor2: speed, stream size, memory.

    make bench                      # fetches peers and data once, builds, runs everything
    BENCH_QUICK=1 make bench        # smoke run in seconds: small data, few rounds
    python3.14 benchmarks/bench.py [--quick] [--only NAME ...] [--json FILE]

With --json the figures also go to FILE, which benchmarks/charts.py draws (make charts).

Every workload runs in a fresh process that checks each library's round trip and then times
all of them in interleaved rounds (every round times every library once, order rotated, the
collector frozen and disabled); figures are medians over rounds. A ratio is zorbel's time over
the fastest peer whose round trip is exact, so below 1 means zorbel is faster. The heap is
warm when timing starts (the round-trip checks have run), so large unpacks reuse memory the
process holds instead of faulting in fresh pages. Peak memory of unpacking the MDN document
is measured in a fresh process per library.
"""
import argparse
import dataclasses
import datetime
import json
import os
import pathlib
import platform
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import harness  # noqa: E402
import workloads  # noqa: E402

FULL = {"scale": 1.0, "min_rounds": 7, "max_rounds": 21, "budget": 12.0, "target": 0.05, "small_target": 0.02}
QUICK = {"scale": 0.05, "min_rounds": 3, "max_rounds": 3, "budget": 0.0, "target": 0.002, "small_target": 0.002}
DASH = "—"
SUMMARY_HEAD = ["workload", "zorbel bytes", "smallest exact peer", "pack ratio", "fastest pack", "unpack ratio",
                "fastest unpack"]  # fmt: skip


# ---------------------------------------------------------------------------- child processes


def run_rounds(libs, obj, cfg, target):
    keys = ("min_rounds", "max_rounds", "budget")
    return harness.measure(libs, obj, target=target, **{k: cfg[k] for k in keys})


def child_workload(name, cfg):
    description, build = workloads.WORKLOADS[name]
    try:
        obj = build(cfg["scale"])
    except workloads.MissingData as exc:
        return {"name": name, "description": description, "error": str(exc)}
    libs, _ = harness.load_libraries()
    entries, rounds = run_rounds(libs, obj, cfg, cfg["target"])
    rows = [dataclasses.asdict(e) for e in entries]
    return {"name": name, "description": description, "rounds": rounds, "entries": rows}


def child_messages(cfg):
    libs, _ = harness.load_libraries()
    libs.insert(1, harness.COMPANION_FACTORY())
    out = []
    for name, obj in workloads.MESSAGES.items():
        entries, rounds = run_rounds(libs, obj, cfg, cfg["small_target"])
        out.append({"name": name, "rounds": rounds, "entries": [dataclasses.asdict(e) for e in entries]})
    return out


def child_memory_prepare(directory, cfg):
    """Writes every library's stream of the MDN document; returns their sizes or problems."""
    obj = workloads.mdn(cfg["scale"])
    libs, _ = harness.load_libraries()
    out = []
    for lib in libs:
        try:
            blob = lib.pack(obj)
        except Exception as exc:  # shown as a dash, like in the speed tables
            out.append({"name": lib.name, "problem": f"cannot encode: {type(exc).__name__}"})
            continue
        (pathlib.Path(directory) / f"{lib.name}.bin").write_bytes(blob)
        out.append({"name": lib.name, "size": len(blob)})
    return out


def _rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def child_memory(name, path, from_file):
    """RSS just before unpacking (interpreter, library and, for a buffer, the stream itself
    already loaded) and the peak RSS after it, in KiB."""
    [lib], _ = harness.load_libraries([name])
    if from_file:
        import zorbel

        fd = os.open(path, os.O_RDONLY)
        before = _rss_kib()
        value, _ = zorbel.unpackf(fd, 1, 0)
        os.close(fd)
    else:
        blob = pathlib.Path(path).read_bytes()
        before = _rss_kib()
        value = lib.unpack(blob)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del value
    return {"before": before, "peak": peak}


# ---------------------------------------------------------------------------- parent


def spawn(args, quick):
    cmd = [sys.executable, __file__, *(["--quick"] if quick else []), "--child", *args]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or ["?"])[-1]
        return None, f"process failed with status {proc.returncode}: {tail}"
    return json.loads(proc.stdout), None


def entries_of(result):
    return [harness.Entry(**e) for e in result["entries"]]


def fmt_time(seconds):
    if seconds is None:
        return DASH
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.0f} ns"


def fmt_ratio(value):
    return DASH if value is None else f"{value:.2f}"


def fmt_spread(samples):
    s = harness.spread(samples)
    return "" if s is None else f"±{s * 100:.0f}%"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def loadavg():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def detail_table(entries):
    rows, notes = [], []
    for e in entries:
        if e.problem:
            rows.append([e.name, DASH, DASH, "", DASH, "", DASH])
            notes.append(f"{e.name}: {e.problem}")
            continue
        trip = "exact" if e.exact else "lossy"
        if e.lossy:
            notes.append(f"{e.name}: {e.lossy}")
        pm, um = harness.median(e.pack), harness.median(e.unpack)
        rows.append([e.name, e.size, fmt_time(pm), fmt_spread(e.pack), fmt_time(um), fmt_spread(e.unpack), trip])
    text = table(["library", "bytes", "pack", "noise", "unpack", "noise", "round trip"], rows)
    return text + ("\n\n" + "\n".join(f"- {n}" for n in notes) if notes else "")


def summary_row(name, entries):
    z = next(e for e in entries if e.name == harness.SUBJECT)
    exact_sizes = [(e.size, e.name) for e in entries if e.exact and e.name not in (harness.SUBJECT, harness.COMPANION)]
    smallest = min(exact_sizes) if exact_sizes else None
    fp = harness.fastest_exact_peer(entries, "pack")
    fu = harness.fastest_exact_peer(entries, "unpack")
    zsize = z.size if z.size is not None else DASH
    if z.problem or z.lossy:
        zsize = f"{zsize} (zorbel not exact!)"
    return [
        name,
        zsize,
        f"{smallest[0]} ({smallest[1]})" if smallest else DASH,
        fmt_ratio(harness.ratio(entries, "pack")),
        fp[0] if fp else DASH,
        fmt_ratio(harness.ratio(entries, "unpack")),
        fu[0] if fu else DASH,
    ]


def figures_of(name, entries):
    """One workload's figures for the JSON file: per library its stream size and median
    times in seconds (None where it could not take part), and whether its round trip is exact.
    The companion, timed beside the module call it makes, is no library of its own here."""
    return {
        "name": name,
        "libraries": [
            {
                "name": e.name,
                "size": e.size,
                "pack": None if e.problem else harness.median(e.pack),
                "unpack": None if e.problem else harness.median(e.unpack),
                "exact": bool(e.exact),
                "problem": e.problem or e.lossy,
            }
            for e in entries
            if e.name != harness.COMPANION
        ],
    }


def messages_tables(results, libs):
    """ns per call of every library, the ratio, and what the companion adds to the module call."""
    libs = [libs[0], harness.COMPANION, *libs[1:]]
    out = []
    for op in ("pack", "unpack"):
        rows = []
        for r in results:
            entries = {e.name: e for e in entries_of(r)}
            subject, companion = entries.get(harness.SUBJECT), entries.get(harness.COMPANION)
            added = DASH
            if subject and companion and subject.exact and companion.exact:
                added = f"{(harness.median(getattr(companion, op)) - harness.median(getattr(subject, op))) * 1e9:+.0f}"
            cells = []
            for name in libs:
                e = entries.get(name)
                if e is None or e.problem:
                    cells.append(DASH)
                    continue
                ns = f"{harness.median(getattr(e, op)) * 1e9:.0f}"
                cells.append(ns if e.exact else ns + " (lossy)")
            rows.append([r["name"], *cells, fmt_ratio(harness.ratio(list(entries.values()), op)), added])
        header = ["message", *libs, "ratio", f"{harness.COMPANION} adds"]
        out.append(f"{op}, ns per call:\n\n" + table(header, rows))
    return "\n\n".join(out)


def memory_table(quick, found):
    """Every library unpacking the MDN stream in a fresh process, and zorbel's unpackf; the
    rows measured are added to `found`."""
    with tempfile.TemporaryDirectory(prefix="zorbel-bench-") as directory:
        prepared, error = spawn(["memory-prepare", directory], quick)
        if error:
            return f"memory: {error}"
        rows = []
        runs = [(p, False) for p in prepared]
        subject = next(i for i, p in enumerate(prepared) if p["name"] == harness.SUBJECT)
        runs.insert(subject + 1, ({**prepared[subject], "label": f"{harness.SUBJECT} unpackf (file)"}, True))
        for p, from_file in runs:
            label = p.get("label", p["name"])
            if "problem" in p:
                rows.append([label, DASH, DASH, DASH, DASH])
                continue
            path = os.path.join(directory, f"{p['name']}.bin")
            kind = "memory-file" if from_file else "memory"
            m, error = spawn([kind, p["name"], path], quick)
            if error:
                rows.append([label, p["size"], DASH, DASH, error])
                continue
            mib = lambda kib: f"{kib / 1024:.1f}"  # noqa: E731
            rows.append([label, p["size"], mib(m["before"]), mib(m["peak"]), mib(m["peak"] - m["before"])])
            found.append({"library": label, "stream_bytes": p["size"], "before_kib": m["before"], "peak_kib": m["peak"]})
    method = (
        "Method: one fresh process per row. The stream is read into a bytes object (for unpackf, only the\n"
        "descriptor is opened), then RSS is read from /proc/self/status (\"before\"); after one unpack the\n"
        "peak RSS is ru_maxrss (\"peak\"). \"growth\" = peak - before: what unpacking adds at its highest,\n"
        "the decoded object included. The stream itself is in \"before\" for every row but unpackf."
    )
    return method + "\n\n" + table(["library", "stream bytes", "before MiB", "peak MiB", "growth MiB"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run: small data, 3 rounds (or BENCH_QUICK=1)")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="only these workloads (messages, memory included)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE, for the charts")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    quick = args.quick or os.environ.get("BENCH_QUICK", "") not in ("", "0")
    cfg = QUICK if quick else FULL

    if args.child:
        kind, *rest = args.child
        if kind == "workload":
            result = child_workload(rest[0], cfg)
        elif kind == "messages":
            result = child_messages(cfg)
        elif kind == "memory-prepare":
            result = child_memory_prepare(rest[0], cfg)
        else:
            result = child_memory(rest[0], rest[1], kind == "memory-file")
        json.dump(result, sys.stdout)
        return 0

    libs, missing = harness.load_libraries()
    if harness.SUBJECT in missing:
        print(f"cannot import zorbel from {harness.BUILD_DIR}: {missing[harness.SUBJECT]} (run make build)")
        return 1
    selected = args.only or [*workloads.WORKLOADS, "messages", "memory"]
    unknown = set(selected) - set(workloads.WORKLOADS) - {"messages", "memory"}
    if unknown:
        parser.error(f"unknown workload(s): {', '.join(sorted(unknown))}")

    started = time.time()
    found = {
        "quick": quick,
        "date": f"{datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC",
        "python": platform.python_version(),
        "machine": f"{platform.machine()}, {os.cpu_count()} cores",
        "load_start": loadavg(),
        "libraries": [lib.name for lib in libs],
        "workloads": [],
        "messages": [],
        "memory": [],
    }
    print(f"# zorbel benchmark{' (quick smoke run: small data, figures meaningless)' if quick else ''}\n")
    print(f"- {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC, Python {platform.python_version()}, "
          f"{platform.machine()}, {os.cpu_count()} cores; load average at start {loadavg()}")  # fmt: skip
    for lib in libs:
        print(f"- {lib.name} {lib.version}: {lib.settings}")
    for name, reason in missing.items():
        print(f"- {name}: not available ({reason}); run scripts/fetch_peers.sh")
    print(f"- rounds per workload: {cfg['min_rounds']} to {cfg['max_rounds']}, each timing about "
          f"{cfg['target'] * 1e3:g} ms (at least one call); figures are medians, noise is half the "
          "interquartile range over the median")  # fmt: skip
    print("- ratio = zorbel time / time of the fastest peer whose round trip is exact; below 1: zorbel is faster")
    sys.stdout.flush()

    summary, details = [], []
    for name in (w for w in workloads.WORKLOADS if w in selected):
        result, error = spawn(["workload", name], quick)
        if error or "error" in result:
            why = error or result["error"]
            summary.append([name, DASH, DASH, DASH, why, DASH, ""])
            details.append(f"### {name}\n\n{why}")
            continue
        entries = entries_of(result)
        found["workloads"].append(figures_of(name, entries))
        summary.append(summary_row(name, entries))
        details.append(f"### {name}: {result['description']} ({result['rounds']} rounds)\n\n{detail_table(entries)}")

    if summary:
        print("\n## Summary: zorbel / fastest exact peer\n")
        print(table(SUMMARY_HEAD, summary))
    if "messages" in selected:
        results, error = spawn(["messages"], quick)
        print("\n## Small messages: zorbel / fastest exact peer, per call\n")
        if error:
            print(error)
        else:
            print(table(["message", *SUMMARY_HEAD[1:]], [summary_row(r["name"], entries_of(r)) for r in results]))
            found["messages"] = [figures_of(r["name"], entries_of(r)) for r in results]
            print("\nTimes per call include the timing loop's own few nanoseconds, the same for every library. "
                  f"{harness.COMPANION} is the companion's dumps(x) / loads(b) with its defaults, timed beside "
                  "the module call it makes (never counted as a peer); msgspec is its Encoder / Decoder objects.\n")
            print(messages_tables(results, [lib.name for lib in libs]))
    if "memory" in selected:
        print("\n## Peak memory unpacking the MDN document\n")
        print(memory_table(quick, found["memory"]))
    if details:
        print("\n## Per workload\n")
        print("\n\n".join(details))
    print(f"\nload average at end {loadavg()}; {time.time() - started:.0f} s")
    if args.json:
        found["load_end"] = loadavg()
        path = pathlib.Path(args.json)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(found, indent=1) + "\n")
        print(f"figures written to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
