"""`zorbel stats` and `zorbel explain --summary` print exactly the figures recorded in
tests/golden/kit_stats.json.gz (made by tests/golden/make_kit_stats.py) for a corpus of
streams: whole ones, cut ones, mutated ones and random bytes, at several offsets and depth
limits. Any change of a count, a byte total, a fault's text or offset shows here."""
import contextlib
import gzip
import io
import json
import pathlib

import pytest

from zorbelkit import cli

GOLDEN = pathlib.Path(__file__).parent / "golden" / "kit_stats.json.gz"


def cases():
    return json.loads(gzip.decompress(GOLDEN.read_bytes()))


def run(args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = cli.main(args)
    return [status, out.getvalue(), err.getvalue()]


@pytest.mark.parametrize("command", ["stats", "summary"])
def test_figures_match_the_golden_output(tmp_path, monkeypatch, command):
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "s.zb"
    differences = []
    for number, case in enumerate(cases()):
        path.write_bytes(bytes.fromhex(case["stream"]))
        where = ["s.zb", "--offset", str(case["offset"]), "--max-depth", str(case["max_depth"])]
        args = ["stats", *where] if command == "stats" else ["explain", "--summary", *where]
        got = run(args)
        if got != case[command]:
            differences.append((number, case["stream"], case["offset"], case["max_depth"], got, case[command]))
    assert not differences, differences[:3]
