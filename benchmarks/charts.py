"""Draws the benchmark's figures as SVG charts, one per question:

    pack-time.svg, unpack-time.svg   time per workload relative to the fastest exact library
    size.svg                         stream size per workload relative to the smallest
    memory.svg                       peak memory unpacking the MDN document

    python3 benchmarks/charts.py RESULTS.json FOLDER [--for-docs]

RESULTS.json is what `benchmarks/bench.py --json` wrote. This runs under the machine's own
python3 with Debian's python3-matplotlib; the JSON file is the only interface. Every chart
shows the libraries in the same order and colours, zorbel first and outlined. With
--for-docs a quick (smoke) run is refused: its figures mean nothing.
"""

import argparse
import json
import pathlib
import sys

import matplotlib
import matplotlib.ticker

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

SUBJECT = "zorbel"
# One colour per library, in the harness's order; zorbel's is the strongest.
COLOURS = ["#d1495b", "#4f7fbf", "#8cb369", "#edae49", "#66a182", "#9b72aa", "#7f7f7f", "#2e4057"]
plt.rcParams.update({"svg.hashsalt": "zorbel", "font.size": 9, "axes.spines.top": False,
                     "axes.spines.right": False})  # fmt: skip


def colour_of(libraries):
    return {name: COLOURS[k % len(COLOURS)] for k, name in enumerate(libraries)}


def style(name, colours, exact=True):
    """Bar style: the library's colour; zorbel outlined; a lossy round trip hatched."""
    subject = name == SUBJECT
    # The hatch is drawn in the edge colour: white on a lossy bar, so that it shows.
    edge = "black" if subject else colours[name] if exact else "white"
    return {"facecolor": colours[name], "edgecolor": edge,
            "linewidth": 1.2 if subject else 0, "hatch": None if exact else "///"}  # fmt: skip


def grouped(ax, groups, libraries, colours, value_of):
    """One group of bars per workload, one bar per library that has a value."""
    width = 0.8 / len(libraries)
    for k, name in enumerate(libraries):
        xs, ys, lossy = [], [], []
        for g, group in enumerate(groups):
            entry = next((e for e in group["libraries"] if e["name"] == name), None)
            value = value_of(group, entry) if entry else None
            if value is not None:
                xs.append(g + (k - (len(libraries) - 1) / 2) * width)
                ys.append(value)
                lossy.append(not entry["exact"])
        for x, y, inexact in zip(xs, ys, lossy):
            ax.bar(x, y, width, **style(name, colours, not inexact), label=name if x == xs[0] else None)
    ax.set_xticks(range(len(groups)), [g["name"] for g in groups], rotation=30, ha="right")
    ax.axhline(1.0, color="black", linewidth=0.6)


def relative(op):
    def value_of(group, entry):
        times = [e[op] for e in group["libraries"] if e["exact"] and e[op]]
        return entry[op] / min(times) if times and entry[op] else None
    return value_of


def smallest_ratio(group, entry):
    sizes = [e["size"] for e in group["libraries"] if e["exact"] and e["size"]]
    return entry["size"] / min(sizes) if sizes and entry["size"] and not entry["problem"] else None


def legend(ax, libraries, colours):
    handles = [plt.Rectangle((0, 0), 1, 1, **style(name, colours)) for name in libraries]
    handles.append(plt.Rectangle((0, 0), 1, 1, facecolor="white", edgecolor="grey", hatch="///"))
    ax.legend(handles, [*libraries, "lossy round trip"], ncol=4, frameon=False, loc="upper left")


def time_chart(results, op, colours):
    groups = results["workloads"] + results["messages"]
    fig, ax = plt.subplots(figsize=(9, 4.2))
    grouped(ax, groups, results["libraries"], colours, relative(op))
    # A log scale: a peer many times slower must not flatten the bars near 1.
    ax.set_yscale("log")
    ax.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    ax.set_ylabel(f"{op} time / fastest exact library (log)")
    ax.set_title(f"{op}: time relative to the fastest exact library (lower is better)", loc="left")
    legend(ax, results["libraries"], colours)
    # A lossy library may be faster than every exact one: its bar stays in view below 1.
    ratios = [v for g in groups for e in g["libraries"] if (v := relative(op)(g, e)) is not None]
    ax.set_ylim(min(0.8, min(ratios, default=1.0) * 0.8), ax.get_ylim()[1] * 3)
    return fig


def size_chart(results, colours):
    fig, ax = plt.subplots(figsize=(9, 4.2))
    grouped(ax, results["workloads"], results["libraries"], colours, smallest_ratio)
    ax.set_ylabel("stream bytes / smallest exact stream")
    ax.set_title("stream size relative to the smallest exact stream (lower is better)", loc="left")
    legend(ax, results["libraries"], colours)
    ax.set_ylim(0, ax.get_ylim()[1] * 1.25)
    return fig


def memory_chart(results, colours):
    rows = results["memory"]
    fig, ax = plt.subplots(figsize=(9, 3.6))
    for k, row in enumerate(rows):
        name = row["library"].split()[0]
        growth = (row["peak_kib"] - row["before_kib"]) / 1024
        ax.barh(k, row["before_kib"] / 1024, color="#d9dee3", edgecolor="none")
        ax.barh(k, growth, left=row["before_kib"] / 1024, **style(name, colours))
        ax.text(row["peak_kib"] / 1024, k, f" {row['peak_kib'] / 1024:.0f} MiB", va="center")
    ax.set_yticks(range(len(rows)), [row["library"] for row in rows])
    ax.invert_yaxis()
    ax.set_xlabel("MiB: resident before unpacking (grey), then what one unpack adds at its peak")
    ax.set_title("peak memory unpacking the MDN document (lower is better)", loc="left")
    ax.set_xlim(0, ax.get_xlim()[1] * 1.12)
    return fig


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", type=pathlib.Path, help="the JSON file of benchmarks/bench.py --json")
    parser.add_argument("folder", type=pathlib.Path, help="where the SVG files go")
    parser.add_argument("--for-docs", action="store_true", help="refuse the figures of a quick run")
    args = parser.parse_args()
    results = json.loads(args.results.read_text())
    if args.for_docs and results["quick"]:
        print(f"charts: {args.results} holds a quick run, whose figures mean nothing; run make bench", file=sys.stderr)
        return 1
    colours = colour_of(results["libraries"])
    args.folder.mkdir(parents=True, exist_ok=True)
    charts = {"pack-time": time_chart(results, "pack", colours), "unpack-time": time_chart(results, "unpack", colours),
              "size": size_chart(results, colours)}  # fmt: skip
    if results["memory"]:
        charts["memory"] = memory_chart(results, colours)
    note = f"make bench, {results['date']}, Python {results['python']}, {results['machine']}"
    if results["quick"]:
        note += " — quick smoke run: figures meaningless"
    for name, fig in charts.items():
        fig.tight_layout(rect=(0, 0.04, 1, 1))
        fig.text(0.99, 0.01, note, ha="right", va="bottom", fontsize=7, color="#66707a")
        fig.savefig(args.folder / f"{name}.svg", metadata={"Date": None})
        plt.close(fig)
        print(args.folder / f"{name}.svg")
    return 0


if __name__ == "__main__":
    sys.exit(main())
