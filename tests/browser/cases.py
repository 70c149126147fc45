"""Writes the streams of the browser tests and their pages (made by the `zorbel inspect`
command itself) into a folder, with cases.json: what a person should see on each page.
Expected offsets come from the bytes as written and from `zorbel.explains`, not from the
page's own data."""

import json
import os
import pathlib
import subprocess
import sys

import zorbel
import zorbelkit

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def span(data, text):
    """Start and end of the short string `text` (tag, then its UTF-8) in `data`."""
    payload = text.encode()
    at = data.index(bytes([40 + len(payload)]) + payload)
    return [at, at + 1 + len(payload)]


def fault_text(data):
    last = zorbel.explains(data, 1, 0).splitlines()[-1]
    prefix = "[ERROR] Parsing stopped: "
    assert last.startswith(prefix), last
    return last[len(prefix):]


def valid():
    value = {"name": "zorbel", "tags": ["fast", "small", "fast"], "size": 16384, "again": 16384,
             "price": 2.5, "note": "a long note that is compressed " * 8}
    data = zorbelkit.dumps(value)
    tags_list = data.index(b"\x53")  # the OptimizedList of three
    return data, {
        "select": {"text": '"zorbel"', "range": span(data, "zorbel")},
        # A byte in the middle of "small" belongs to that string, inside the list inside the dict.
        "byte": {"offset": span(data, "small")[0] + 3, "range": span(data, "small"), "ancestors": [tags_list, 1]},
        # The third item repeats "fast": its link leads to the first.
        "link": {"from": '"fast"', "range": span(data, "fast")},
    }


def broken():
    cases = {}
    record = zorbelkit.dumps({"id": 7, "text": "hello", "items": [1, 2, 3]})
    cases["truncated"] = record[:-1]
    at = record.index(b"\x2dhello")
    cases["bad-tag"] = record[:at] + b"\x4f" + record[at + 1:]
    cases["bad-utf8"] = record[:at + 3] + b"\xff" + record[at + 4:]
    long = zorbelkit.dumps({"id": 7, "text": "compressed text " * 20})
    payload = long.index(b"\x28") + 2  # tag 40, a one-byte length, then the zlib stream
    cases["corrupt-compressed"] = long[:payload + 4] + b"\xff\xff\xff" + long[payload + 7:]
    expected = {
        "truncated": len(record) - 1,  # where the missing last byte would be
        "bad-tag": at,
        "bad-utf8": at + 3,
        "corrupt-compressed": payload,
    }
    return {name: (data, {"fault": {"offset": expected[name], "text": fault_text(data)}})
            for name, data in cases.items()}


def html_text():
    texts = ["<script>window.injected = 1</script>", "<img src=x onerror=\"window.injected = 2\">",
             "</script><script>window.injected = 3</script>", "<b>bold</b> & &amp; <!--"]
    data = zorbelkit.dumps({"<script>": texts, "<i>key</i>": texts[3] * 20})
    return data, {"texts": texts, "key": "<script>"}


def large():
    # About 400,000 values: records with strings, numbers and cache hits, as a real dump has.
    rows = [{"id": i, "name": f"item {i}", "group": f"g{i % 50}", "price": i / 4, "ok": i % 3 == 0}
            for i in range(40_000)]
    return zorbelkit.dumps({"rows": rows}), {}


def main(folder):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cases = {"valid": valid(), **broken(), "html": html_text(), "large": large()}
    env = dict(os.environ)
    build = os.environ.get("ZORBEL_BUILD_DIR", str(ROOT / "build"))
    env["PYTHONPATH"] = os.pathsep.join([build, str(ROOT / "python")])
    manifest = {}
    for name, (data, expect) in cases.items():
        stream = folder / f"{name}.zb"
        stream.write_bytes(data)
        page = folder / f"{name}.html"
        subprocess.run([sys.executable, "-m", "zorbelkit", "inspect", str(stream), "-o", str(page)],
                       env=env, check=True, capture_output=True)
        manifest[name] = {"page": str(page.resolve()), "length": len(data), **expect}
    (folder / "cases.json").write_text(json.dumps(manifest, indent=1))


if __name__ == "__main__":
    main(sys.argv[1])
