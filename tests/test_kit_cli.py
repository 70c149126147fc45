"""The zorbel command, run as a program: the installed console script when ZORBEL_CLI
names it (make check-wheel does), `python -m zorbelkit` on the checkout otherwise, under the
interpreter that runs the tests."""
import io
import json
import os
import pathlib
import pprint
import re
import subprocess
import sys
import zlib

import pytest

import zorbel
import zorbelkit
from zorbelkit import cli

ROOT = pathlib.Path(__file__).resolve().parent.parent
COMMANDS = ["show", "explain", "check", "stats", "inspect", "from-json", "to-json"]


@pytest.fixture(scope="session")
def command():
    installed = os.environ.get("ZORBEL_CLI")
    if installed:
        return [installed], dict(os.environ)
    env = dict(os.environ)
    build = os.environ.get("ZORBEL_BUILD_DIR", str(ROOT / "build"))
    env["PYTHONPATH"] = os.pathsep.join([build, str(ROOT / "python")])
    return [sys.executable, "-m", "zorbelkit"], env


@pytest.fixture
def run(command, tmp_path):
    """Runs the command from a scratch folder; returns the finished process."""
    argv, env = command

    def run(*args, stdin=None):
        return subprocess.run([*argv, *map(str, args)], input=stdin, capture_output=True, text=True,
                              env=env, cwd=tmp_path, timeout=120)

    return run


@pytest.fixture
def write(tmp_path):
    """Writes bytes to a new file in the scratch folder and returns its path."""
    def write(data, name="data.zb"):
        path = tmp_path / name
        path.write_bytes(data)
        return path
    return write


VALUE = {"id": 7, "tags": ["a", "b", "a"], "price": 2.5, "blob": b"\x00\x01", "pair": (1, None)}


def test_help_on_every_command(run):
    top = run("--help")
    assert top.returncode == 0
    for name in COMMANDS:
        assert name in top.stdout
        result = run(name, "--help")
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith(f"usage: zorbel {name}")


def test_version_is_the_one_written_in_the_package(run):
    # _version.py is the one place; the wheel's metadata reads it too (check-wheel compares).
    written = (ROOT / "python" / "zorbelkit" / "_version.py").read_text()
    version = re.search(r'^__version__ = "([^"]+)"$', written, re.M).group(1)
    assert zorbelkit.__version__ == version
    shown = run("--version")
    assert (shown.returncode, shown.stdout) == (0, f"zorbel {version}\n")


def test_show_pretty_and_json(run, tmp_path):
    zorbelkit.dump(VALUE, tmp_path / "v.zb")
    shown = run("show", "v.zb")
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, pprint.pformat(VALUE, sort_dicts=False) + "\n", "")

    plain = {"id": 7, "tags": ["a", "b"], "price": 2.5, "pair": (1, None)}
    zorbelkit.dump(plain, tmp_path / "p.zb")
    as_json = run("show", "--json", "p.zb")
    assert as_json.returncode == 0
    assert json.loads(as_json.stdout) == {"id": 7, "tags": ["a", "b"], "price": 2.5, "pair": [1, None]}


def test_explain_streams_the_whole_trace(run, write):
    data = zorbelkit.dumps(VALUE)
    result = run("explain", write(data))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == zorbel.explains(data, 1, 0)
    deep = run("explain", "--offset", "0", "--max-depth", "1", write(data))
    assert deep.stdout == zorbel.explains(data, 0, 1)


@pytest.mark.parametrize("data, tail", [
    (zorbelkit.dumps([1, 2, 3])[:-1], "No data at offset 4"),
    (zorbelkit.dumps([1]) + b"\x00", "1 bytes left after the value, which ends at offset 3"),
    (b"", "No data at offset 1"),
])
def test_explain_of_a_broken_stream_fails_after_the_trace(run, write, data, tail):
    result = run("explain", write(data))
    assert result.returncode == 1
    assert result.stdout == zorbel.explains(data, 1, 0)
    assert result.stderr.startswith("zorbel explain: ")
    assert tail in result.stderr


def summary(counts, length, ending):
    lines = [f"{sum(counts.values())} values in {length} bytes"]
    lines += [f"  {kind:<18} {count:>10}" for kind, count in counts.items()]
    return "".join(line + "\n" for line in [*lines, ending])


def test_explain_summary(run, write):
    data = zorbelkit.dumps([1, "ab", "ab", 2.5, {"k": None}, 16384, 16384])
    result = run("explain", "--summary", write(data))
    assert result.returncode == 0
    assert result.stdout == summary(
        {"int": 2, "str": 2, "list": 1, "str (cache hit)": 1, "float": 1, "dict": 1, "None": 1, "int (cache hit)": 1},
        len(data), f"the value at offset 1 ends at offset {len(data)}, the end of the data: complete")


def test_explain_summary_of_a_broken_stream(run, write):
    data = zorbelkit.dumps([None, [1, 2]])[:-1]  # 01 52 00 52 3D, the 2 cut off
    result = run("explain", "--summary", write(data))
    assert result.returncode == 1
    assert result.stdout == summary({"list": 2, "None": 1, "int": 1}, len(data),
                                    "stream breaks: No data at offset 5 (the last value begun is at offset 4)")
    assert result.stderr.endswith(": stream breaks: No data at offset 5 (the last value begun is at offset 4)\n")


def test_cached_text_with_line_feeds_is_not_taken_for_trace_lines(run, write):
    """Cached strings are printed verbatim in the trace; a text that looks like a header
    line must not count as a value."""
    fake = "\n-------------- [Offset 1] [Tag 0 / 0x0] [Nesting level 1]---------------\nNone object parsed."
    data = zorbelkit.dumps([fake, fake, fake])
    result = run("explain", "--summary", write(data))
    assert result.returncode == 0, result.stderr
    assert result.stdout == summary({"str (cache hit)": 2, "list": 1, "str": 1}, len(data),
                                    f"the value at offset 1 ends at offset {len(data)}, the end of the data: complete")


def test_check_valid_stream(run, write):
    data = zorbelkit.dumps(VALUE)
    path = write(data)
    result = run("check", path)
    assert result.returncode == 0
    assert result.stdout == f"{path}: {len(data)} bytes, adler32 0x{zorbel.checksum(data):08x}, valid\n"


def test_check_fails_for_every_cut_and_for_extra_bytes(run, write):
    data = zorbelkit.dumps({"a": [1, "xyz", 2.5]})
    for bad in [data[:cut] for cut in range(len(data))] + [data + b"\x00", b"\x01\x4f"]:
        path = write(bad)
        result = run("check", path)
        assert result.returncode == 1, bad
        assert result.stdout == f"{path}: {len(bad)} bytes, adler32 0x{zorbel.checksum(bad):08x}, invalid\n"
        assert result.stderr.startswith(f"zorbel check: {path}: invalid stream: ")


CUT_STREAM = "deflate decompression error: stream ended before its end marker"


@pytest.fixture
def cut_compressed(write):
    """A stream whose one compressed string lacks its zlib trailer, and the file holding it."""
    payload = zlib.compress(b"zorbel, " * 4)[:-4]
    data = b"\x01\x28" + bytes([len(payload)]) + payload
    return data, write(data)


def test_stats_and_explain_of_a_compressed_string_cut_before_its_end_marker(run, cut_compressed):
    data, path = cut_compressed
    breaks = f"stream breaks: {CUT_STREAM} (the last value begun is at offset 1)"
    stats = run("stats", path)
    assert stats.returncode == 1
    assert stats.stdout.endswith(f"compressed strings: 0, 0 bytes of text stored in 0 bytes, 0 bytes saved\n{breaks}\n")
    assert stats.stderr == f"zorbel stats: {path}: {breaks}\n"
    explain = run("explain", path)
    assert explain.returncode == 1
    assert explain.stdout == zorbel.explains(data, 1, 0)
    assert explain.stdout.endswith(f"[ERROR] Parsing stopped: {CUT_STREAM}\n")


@pytest.mark.parametrize("payload, fault", [
    (zlib.compress(b"zorbel, " * 4)[:-4], CUT_STREAM),
    (b"\x78\x9c" + b"\xff" * 8, "corrupt deflate stream"),
    (zlib.compress(b"zorbel, " * 4) + b"\x00", "failed to write whole buffer"),
], ids=["cut", "corrupt", "bytes after the end marker"])
@pytest.mark.parametrize("name, more", [("check", []), ("show", []), ("to-json", ["-"])])
def test_a_compressed_string_that_does_not_inflate_is_an_invalid_stream(run, write, name, more, payload, fault):
    data = b"\x01\x28" + bytes([len(payload)]) + payload
    path = write(data)
    result = run(name, path, *more)
    assert result.returncode == 1
    if name == "check":
        assert result.stdout == f"{path}: {len(data)} bytes, adler32 0x{zorbel.checksum(data):08x}, invalid\n"
    assert result.stderr == f"zorbel {name}: {path}: invalid stream: {fault}\n"


def test_a_file_that_cannot_be_read_is_no_invalid_stream(run, tmp_path):
    result = run("show", tmp_path)  # a folder: opened, but not mapped
    assert result.returncode == 1
    assert result.stderr.startswith("zorbel show: ") and "invalid stream" not in result.stderr


def test_stats_accounts_for_every_byte(run, write):
    text = "x" * 300
    data = zorbelkit.dumps([16384, 16384, 1.5, 1.5, "ab", "ab", text, b"xyz", {"k": (1, 2)}])
    result = run("stats", write(data))
    assert result.returncode == 0, result.stderr
    out = result.stdout
    rows = {line.split()[0]: line.split() for line in out.splitlines()[2:] if line.startswith("  ")}
    assert rows["total"][1:] == ["14", str(len(data) - 1)]  # every byte after the protocol byte
    stored = len(zorbelkit.dumps(text)) - 1
    assert f"compressed strings: 1, 300 bytes of text stored in {stored} bytes, {1 + 2 + 300 - stored} bytes saved" \
        in out
    assert "cache hits: 3 (integer 1, float 1, string 1), 2 bytes each" in out
    assert out.endswith("the end of the data: complete\n")


def test_json_round_trip(run, tmp_path):
    document = {"name": "zorbel", "sizes": [1, 2.5, -3], "nested": {"ok": True, "none": None}, "text": "é" * 120}
    (tmp_path / "in.json").write_text(json.dumps(document))
    assert run("from-json", "in.json", "out.zb").returncode == 0
    assert zorbelkit.load(tmp_path / "out.zb") == document
    assert run("to-json", "out.zb", "back.json").returncode == 0
    assert json.loads((tmp_path / "back.json").read_text()) == document
    piped = run("from-json", "-", "stdin.zb", stdin="[1, 2]")
    assert piped.returncode == 0 and zorbelkit.load(tmp_path / "stdin.zb") == [1, 2]


@pytest.mark.parametrize("value, message", [
    ({"b": b"x"}, "JSON cannot hold a value of type 'bytes' at root['b']"),
    ([{1, 2}], "JSON cannot hold a value of type 'set' at root[0]"),
    ({1: "a"}, "JSON cannot hold the int key 1 at root: keys must be strings"),
    ([float("nan")], "JSON cannot hold the float nan at root[0]"),
])
def test_to_json_refuses_what_json_cannot_hold(run, tmp_path, value, message):
    zorbelkit.dump(value, tmp_path / "v.zb")
    result = run("to-json", "v.zb", "-")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"zorbel to-json: {message}\n"


@pytest.mark.parametrize("args, stdin, message", [
    (["from-json", "-", "o.zb"], "{not json", "zorbel from-json: -: not JSON: "),
    (["from-json", "-", "o.zb"], "[18446744073709551616]", "zorbel from-json: -: cannot pack the integer at root[0]"),
    (["show", "missing.zb"], None, "zorbel show: missing.zb: No such file or directory"),
    (["stats", "missing.zb"], None, "zorbel stats: missing.zb: No such file or directory"),
])
def test_errors_go_to_standard_error(run, args, stdin, message):
    result = run(*args, stdin=stdin)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(message)


def test_bad_arguments_exit_with_usage(run):
    result = run("show", "--offset", "-1", "x.zb")
    assert result.returncode == 2
    assert "usage: zorbel show" in result.stderr


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_on_a_terminal_only(write, monkeypatch, capsys):
    """Big files get a progress bar on standard error when it is a terminal."""
    path = write(zorbelkit.dumps(list(range(20000, 30000))))
    monkeypatch.setattr(cli, "PROGRESS_THRESHOLD", 1000)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert cli.main(["stats", str(path)]) == 0
    assert "%" in terminal.getvalue() and "[" in terminal.getvalue()
    assert terminal.getvalue().endswith("\r")  # the bar is wiped at the end

    plain = io.StringIO()
    monkeypatch.setattr(sys, "stderr", plain)
    assert cli.main(["stats", str(path)]) == 0
    assert plain.getvalue() == ""
    assert "values" in capsys.readouterr().out


def page_data(path):
    """The data block of a page that `zorbel inspect` wrote."""
    blocks = re.findall(r'<script type="application/json" id="data">(.*?)</script>', path.read_text(), re.S)
    assert len(blocks) == 1
    return json.loads(blocks[0])


def test_inspect_writes_the_page_beside_the_file_or_where_asked(run, tmp_path):
    zorbelkit.dump({"k": [1, 2]}, tmp_path / "v.zb")
    result = run("inspect", "v.zb")
    assert (result.returncode, result.stdout, result.stderr) == (0, "v.zb.html\n", "")
    data = page_data(tmp_path / "v.zb.html")
    assert data["status"] == {"state": "complete", "text": "complete"}
    assert "<style>" in (tmp_path / "v.zb.html").read_text()  # the page carries its own style and script
    other = run("inspect", "v.zb", "-o", "out.html", "--offset", "3")
    assert (other.returncode, other.stdout) == (0, "out.html\n")
    data = page_data(tmp_path / "out.html")
    # One value, the short string at offset 3, and bytes left after it.
    assert (data["offset"], data["listed"], data["tailEnd"], data["status"]["state"]) == (3, 1, {"0": 5}, "leftover")


@pytest.mark.parametrize("make, message", [
    (lambda path: None, "No such file or directory"),
    (lambda path: path.mkdir(), "Is a directory"),
])
def test_inspect_writes_no_page_for_what_is_not_a_file(run, tmp_path, make, message):
    make(tmp_path / "in.zb")
    result = run("inspect", "in.zb")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"zorbel inspect: in.zb: {message}\n"
    assert not list(tmp_path.glob("*.html"))


@pytest.mark.parametrize("content, state, says", [
    (b"", "empty", "empty file"),
    (b"hello, world\n", "not-a-stream", "not a zorbel stream at offset 1: reading stopped at offset 1: Unknown tag 101"),
])
def test_inspect_page_says_what_the_file_is(run, write, tmp_path, content, state, says):
    write(content, "in.zb")
    result = run("inspect", "in.zb")
    assert result.returncode == 0, result.stderr
    data = page_data(tmp_path / "in.zb.html")
    assert data["status"]["state"] == state and data["status"]["text"].startswith(says)
