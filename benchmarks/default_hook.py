"""What a `default=` hook costs zorbelkit.dumps when it fires on 1 % of the values.

    python3.14 benchmarks/default_hook.py [--quick] [--rounds N]

For each graph, one value in a hundred is replaced by an object zorbel does not take (a
`decimal.Decimal`, which the hook `str` converts), and `dumps(graph, default=str)` is timed
against `dumps(converted)`, the same graph with the hook's results already in place. Both make
the same stream, which is checked first. Rounds are interleaved with the collector frozen and
disabled; figures are medians, per call, and the ratio of the two.
"""
import decimal
import sys
import time

import harness
import workloads


def with_decimals(value, every=100):
    """`value` with every `every`-th leaf (strings, numbers, None, booleans) turned into a
    Decimal of its text, and the same graph with that text in its place: (hooked, converted)."""
    count = 0

    def walk(node):
        nonlocal count
        if isinstance(node, list):
            pairs = [walk(item) for item in node]
            return [p[0] for p in pairs], [p[1] for p in pairs]
        if isinstance(node, dict):
            pairs = {key: walk(item) for key, item in node.items()}
            return {k: p[0] for k, p in pairs.items()}, {k: p[1] for k, p in pairs.items()}
        count += 1
        if count % every == 0:
            number = decimal.Decimal(len(str(node)))
            return number, str(number)
        return node, node

    return walk(value)


def timer(function, arg, calls, **kwargs):
    def sample():
        start = time.perf_counter()
        for _ in range(calls):
            function(arg, **kwargs)
        return (time.perf_counter() - start) / calls

    return sample


def main(argv=None):
    args = harness.script_arguments(__doc__, argv, "3 rounds on smaller graphs", 15)
    sys.path.insert(0, str(harness.ROOT / "python"))
    import zorbelkit

    scale = 0.1 if args.quick else 1
    rounds = 3 if args.quick else args.rounds
    graphs = {
        "records": workloads.records(scale),
        "ints-mixed": workloads.ints_mixed(scale),
        "nested dicts": [{"id": i, "tags": ["a", "b"], "p": {"x": i * 0.5, "y": None}} for i in range(int(20000 * scale))],
    }
    print("| graph | values hooked | dumps(converted) | dumps(graph, default=str) | ratio |")
    print("|---|---|---|---|---|")
    for name, graph in graphs.items():
        hooked, converted = with_decimals(graph)
        expected = zorbelkit.dumps(converted)
        if zorbelkit.dumps(hooked, default=str) != expected:
            raise SystemExit(f"{name}: the hooked graph packs into another stream")
        fired = []
        zorbelkit.dumps(hooked, default=lambda o: fired.append(o) or str(o))
        calls = max(1, int(0.05 / max(1e-9, harness.median([timer(zorbelkit.dumps, converted, 1)() for _ in range(3)]))))
        medians = harness.interleaved_medians(
            {
                "plain": timer(zorbelkit.dumps, converted, calls),
                "hooked": timer(zorbelkit.dumps, hooked, calls, default=str),
            },
            rounds,
        )
        print(
            f"| {name} | {len(fired)} | {medians['plain'] * 1e3:.3f} ms | {medians['hooked'] * 1e3:.3f} ms "
            f"| {medians['hooked'] / medians['plain']:.3f} |",
            flush=True,
        )


if __name__ == "__main__":
    main()
