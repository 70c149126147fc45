#!/usr/bin/env bash
# Installs the wheel from dist/ into a fresh venv (no system site packages) and, from a
# folder outside the checkout, imports it, round-trips a file, runs the zorbel command and
# the command-line tests against the installed script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${1:?usage: check_wheel.sh VENV}
python=${PYTHON:-python3.14}

wheels=("$root"/dist/zorbel-*.whl)
[ -f "${wheels[0]}" ] || { echo "check-wheel: no wheel in dist/; run make wheel" >&2; exit 1; }

rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --no-index --no-deps "${wheels[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$venv/bin/python" - <<'PY'
import importlib.metadata, pathlib, sys
import zorbel, zorbelkit

for module in (zorbel, zorbelkit):
    assert pathlib.Path(module.__file__).is_relative_to(sys.prefix), module.__file__
version = importlib.metadata.version("zorbel")
assert zorbelkit.__version__ == version, zorbelkit.__version__
stubs = pathlib.Path(sys.prefix).glob("lib/python3*/site-packages/zorbel-stubs/__init__.pyi")
assert next(stubs, None) is not None, "zorbel-stubs missing"
value = {"rows": [{"id": i, "price": i * 1.25, "name": f"item {i}"} for i in range(100)], "blob": b"\x00" * 9}
zorbelkit.dump(value, "smoke.zb")
assert zorbelkit.load("smoke.zb") == value
print(f"check-wheel: zorbel {version} imports from {zorbel.__file__}")
PY
"$venv/bin/zorbel" check smoke.zb
"$venv/bin/zorbel" explain --summary smoke.zb
# The tests import zorbel and zorbelkit too: from the venv, not from a build in the checkout.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
ZORBEL_BUILD_DIR="$site" ZORBEL_CLI="$venv/bin/zorbel" "$python" -m pytest -q -p no:cacheprovider \
    "$root/tests/test_kit_cli.py"
