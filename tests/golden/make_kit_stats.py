"""Writes the golden output of `zorbel stats` and `zorbel explain --summary` over a corpus of
streams (tests/golden/kit_stats.json.gz), which test_kit_stats_golden.py compares with.

    PYTHONHASHSEED=0 python3.14 tests/golden/make_kit_stats.py tests/golden/kit_stats.json.gz
    python3.14 tests/golden/make_kit_stats.py --refresh tests/golden/kit_stats.json.gz

The corpus: the seeded packed values, mutations and random bytes of the explain corpus, the
fuzzers' seed streams and a table of hand-made streams, broken in every way a reader meets.
`--refresh` keeps the streams already recorded in the file and records their output anew.
Run it only when the figures are meant to change, and say why in the commit."""
import contextlib
import gzip
import io
import json
import os
import pathlib
import sys
import tempfile
import zlib

root = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path[:0] = [str(root / "build"), str(root / "python"), str(root / "tests")]
import zorbel, zorbelkit
from zorbelkit import cli
import test_explain_corpus as ec

def handmade():
    d = zorbelkit.dumps
    rec = d({"id": 7, "text": "hello", "items": [1, 2, 3], "t": (1.5, -2.25, 16384, 16384, 1.5, "hello")})
    long = d({"id": 7, "text": "compressed text " * 20, "again": "compressed text " * 20})
    at = long.index(b"\x28") + 2
    cases = [
        (b"", 1, 0), (b"\x01", 1, 0), (b"\x01\x00", 1, 0), (b"\x01\x00\x00", 1, 0), (b"\x01\x4f", 1, 0),
        (rec, 1, 0), (rec, 1, 2), (rec, 1, 1), (rec[:-1], 1, 0), (rec + b"\x00\x01", 1, 0), (rec, 5, 0),
        (rec, 0, 0), (rec, 200, 0),
        (long, 1, 0), (long[:at + 4] + b"\xff\xff\xff" + long[at + 7:], 1, 0), (long[:at + 30], 1, 0),
        (long[:at + 200], 1, 0),
        (d(["a\nb\n-------------- [Offset 1] [Tag 0 / 0x0] [Nesting level 1]---------------", "a\nb\n-------------- [Offset 1] [Tag 0 / 0x0] [Nesting level 1]---------------", 3]), 1, 0),
        (rec[:rec.index(b"\x2dhello") + 3] + b"\xff" + rec[rec.index(b"\x2dhello") + 4:], 1, 0),
        (d("é" * 120)[:-3] + b"\xff\xfe\xfd", 1, 0),
        (d([[[[[[1]]]]]]), 1, 3), (d([[[[[[1]]]]]]), 1, 0),
        (d([b"bytes", b"", b"xyz", 2**63 - 1, -(2**63) + 1, -5, 0.1, 1e300, float("nan")]), 1, 0),
        (b"\x01\x0b\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 1, 0), (b"\x01\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 1, 0),
        (b"\x01\x0c\x00\x00", 1, 0), (b"\x01\x25\x00", 1, 0), (b"\x01\x26", 1, 0), (b"\x01\x27\x05", 1, 0),
        (b"\x01\x11\x01\x2d\x05", 1, 0), (b"\x01\x1c\x15\x0a\x29", 1, 0), (b"\x01\x1b\x2a", 1, 0),
        (b"\x01\x1d\x14\x0a\x4c", 1, 0), (b"\x01\x1d\x14\x0a\x2b\x58\x59\x5a", 1, 0),
        (b"\x01\x1d\x14\x0a\x2bX\nZ", 1, 0), (b"\x01\x1d\x14\x0a\x2bX\nZ", 1, 1),
        (b"\x01\x0d\x05ab", 1, 0), (b"\x01\x13\x05ab", 1, 0), (b"\x01\x2dab", 1, 0), (b"\x01\x51", 1, 0),
        (b"\x01\x0e\x80", 1, 0), (b"\x01\x0e\x02\x01", 1, 0), (b"\x01\x28\x03abc", 1, 0),
    ]
    import datetime as dt, zoneinfo
    cases.append((d([dt.datetime(2024, 5, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
                     dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=-3))),
                     dt.datetime(2024, 5, 1, 12), dt.datetime(2024, 5, 1, 12, 0, 0, 500000)]), 1, 0))
    cases.append((d({"rows": [{"id": i, "name": f"item {i}", "group": f"g{i % 50}", "price": i / 4, "ok": i % 3 == 0, "big": 2**20 + i % 7} for i in range(400)]}), 1, 0))
    z = zlib.compress(b"hello world " * 20)
    cases.append((b"\x01\x28" + bytes([len(z) - 4]) + z[:-4], 1, 0))  # zlib stream without its trailer
    cases.append((b"\x01\x28" + bytes([len(z) // 2]) + z[: len(z) // 2], 1, 0))
    return cases

def fuzz():
    out = []
    for sub in ("explains", "unpack"):
        for f in sorted((root / "tests/fuzz/corpus" / sub).iterdir()):
            out.append((f.read_bytes(), 1, 0))
    return out

def run(args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        rc = cli.main(args)
    return rc, out.getvalue(), err.getvalue()

def main(target: str, refresh: bool) -> None:
    target = os.path.abspath(target)
    if refresh:
        recorded = json.loads(gzip.decompress(pathlib.Path(target).read_bytes()))
        cases = [(bytes.fromhex(c["stream"]), c["offset"], c["max_depth"]) for c in recorded]
    else:
        cases = [c for c in ec.corpus()] + fuzz() + handmade()
    seen, unique = set(), []
    for c in cases:
        key = (c[0], c[1], c[2])
        if key not in seen:
            seen.add(key); unique.append(c)
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        for data, offset, depth in unique:
            pathlib.Path("s.zb").write_bytes(data)
            common = ["s.zb", "--offset", str(offset), "--max-depth", str(depth)]
            results.append({"stream": data.hex(), "offset": offset, "max_depth": depth,
                            "stats": list(run(["stats", *common])),
                            "summary": list(run(["explain", "--summary", *common]))})
    text = json.dumps(results, indent=0, ensure_ascii=False) + "\n"
    pathlib.Path(target).write_bytes(gzip.compress(text.encode(), 9, mtime=0))
    print(len(results), "cases")

if __name__ == "__main__":
    main(sys.argv[-1], "--refresh" in sys.argv[1:-1])
