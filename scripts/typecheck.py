"""Runs pyright on the typed examples in tests/typing against an environment where zorbel
is installed: the well-typed file and the zorbelkit sources must have no error, and the
wrong calls exactly the lines marked `# expect-error`."""

import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FILES = ROOT / "tests" / "typing"


def diagnostics(pyright, python, path):
    run = subprocess.run(
        [pyright, "--outputjson", "--pythonpath", python, str(path)],
        capture_output=True, text=True, cwd=FILES,
    )
    report = json.loads(run.stdout)
    return [d for d in report["generalDiagnostics"] if d["severity"] == "error"]


def main(pyright, python):
    failed = False
    ok = diagnostics(pyright, python, FILES / "typed_ok.py") + diagnostics(pyright, python, ROOT / "python" / "zorbelkit")
    for d in ok:
        print(f"{d['file']}:{d['range']['start']['line'] + 1}: unexpected error: {d['message']}")
        failed = True

    wrong = FILES / "wrong_calls.py"
    marked = {n for n, line in enumerate(wrong.read_text().splitlines(), 1) if line.endswith("# expect-error")}
    found = {}
    for d in diagnostics(pyright, python, wrong):
        found.setdefault(d["range"]["start"]["line"] + 1, d["message"].splitlines()[0])
    for n in sorted(marked - found.keys()):
        print(f"wrong_calls.py:{n}: pyright accepted a wrong call")
        failed = True
    for n in sorted(found.keys() - marked):
        print(f"wrong_calls.py:{n}: unexpected error: {found[n]}")
        failed = True
    for n in sorted(found.keys() & marked):
        print(f"wrong_calls.py:{n}: caught: {found[n]}")
    print(f"typecheck: {'FAILED' if failed else 'ok'}: {len(found.keys() & marked)} of {len(marked)} wrong calls caught, "
          f"{len(ok)} errors in typed_ok.py and zorbelkit")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
