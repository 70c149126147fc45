#!/usr/bin/env bash
# Installs the repaired wheel from dist/ for the interpreter $PYTHON names (python3.14 unless
# set) into a fresh venv without system site packages and, from a folder outside the checkout:
# - shows that the installed extension takes mimalloc from zorbel.libs/ and needs no shared C++
#   runtime, by ldd and by a run in a mount namespace where the system's mimalloc cannot be
#   loaded;
# - imports it, round-trips a file, runs the zorbel command and the command-line tests against
#   the installed script;
# then builds a wheel from the sdist in a fresh venv of the same interpreter, installs it in
# another and imports it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${1:?usage: check_wheel.sh VENV}
python=${PYTHON:-python3.14}

fail() {
    echo "check-wheel: $*" >&2
    exit 1
}

tag=$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
shopt -s nullglob
wheels=("$root"/dist/zorbel-*-"$tag"-"$tag"-*.whl)
sdists=("$root"/dist/zorbel-*.tar.gz)
shopt -u nullglob
[ ${#wheels[@]} -eq 1 ] || fail "expected one $tag wheel in dist/, found ${#wheels[@]}; run make wheel"
[ ${#sdists[@]} -eq 1 ] || fail "expected one sdist in dist/, found ${#sdists[@]}; run make sdist"
wheel=${wheels[0]}
sdist=${sdists[0]}
case "$(basename "$wheel")" in
*-"$tag"-"$tag"-manylinux_2_*_x86_64.whl) ;;
*) fail "$(basename "$wheel") is not a manylinux wheel" ;;
esac
members=$("$python" -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$wheel")
grep -Eq '^zorbel\.libs/libmimalloc-[0-9a-f]+\.so' <<<"$members" || fail "no mimalloc in zorbel.libs/ of the wheel"
echo "check-wheel: $(basename "$wheel") carries $(grep '^zorbel\.libs/.' <<<"$members")"

# The sdist holds the build's inputs and nothing else.
unexpected=$(tar tzf "$sdist" | cut -d/ -f2 | sort -u |
    grep -Evx 'CMakeLists.txt|LICENSE|licenses|README.md|PKG-INFO|pyproject.toml|docs|src|python|' || true)
[ -z "$unexpected" ] || fail "$(basename "$sdist") holds more than the build needs: $unexpected"

rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --no-index --no-deps "$wheel"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
extension=$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("zorbel").origin)')
echo "check-wheel: ldd of the installed extension:"
ldd "$extension" | tee "$work/ldd.txt"
grep -Eq "libmimalloc-[0-9a-f]+\.so[.0-9]* => $site/zorbel\.libs/" "$work/ldd.txt" ||
    fail "the installed extension does not take mimalloc from $site/zorbel.libs/"
! grep -q 'libmimalloc\.so' "$work/ldd.txt" || fail "the installed extension still names the system's mimalloc"
# The C++ runtime is linked into both extensions: none of them may ask for the shared one.
walk=$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("zorbelkit._walk").origin)')
for built in "$extension" "$walk"; do
    ! ldd "$built" | grep -q 'libstdc++' || fail "$(basename "$built") needs the shared libstdc++"
done

# Imports, round-trips a file and checks that mimalloc is mapped from the wheel's copy only.
smoke='
import ctypes, importlib.metadata, pathlib, sys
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
# The serializer that kombu (Celery) finds through the entry point of the wheel, without kombu.
(entry,) = [ep for ep in importlib.metadata.entry_points(group="kombu.serializers") if ep.name == "zorbel"]
encode, decode, content_type, content_encoding = entry.load()
assert (content_type, content_encoding) == ("application/x-zorbel", "binary"), (content_type, content_encoding)
assert decode(encode(value)) == value
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "mimalloc" in line}
assert mapped and all("/zorbel.libs/" in path for path in mapped), mapped
if "--system-copy-hidden" in sys.argv:
    try:
        ctypes.CDLL("libmimalloc.so.3")
    except OSError as exc:
        print(f"check-wheel: the system mimalloc cannot be loaded here ({exc})")
    else:
        raise AssertionError("the system mimalloc is still loadable")
print(f"check-wheel: zorbel {version} imports from {zorbel.__file__}, mimalloc mapped from {sorted(mapped)}")
'
"$venv/bin/python" -c "$smoke"

# The same where the system's mimalloc cannot be loaded: an empty file is mounted over it in a
# mount namespace of this command alone, which leaves the machine as it was.
system_copy=$(ldconfig -p | awk '$1 == "libmimalloc.so.3" { print $NF; exit }')
if [ -z "$system_copy" ]; then
    echo "check-wheel: this machine has no system mimalloc; the run above already went without it"
elif [ "$(id -u)" -ne 0 ]; then
    echo "check-wheel: SKIPPED the run with the system mimalloc hidden: it needs root for a mount namespace"
else
    hidden=$(readlink -f "$system_copy")
    unshare --mount --propagation private -- bash -c 'mount --bind /dev/null "$1" && shift && exec "$@"' \
        _ "$hidden" "$venv/bin/python" -c "$smoke" --system-copy-hidden
    [ -s "$hidden" ] || fail "the system mimalloc at $hidden looks empty after the run"
fi

"$venv/bin/zorbel" --version
"$venv/bin/zorbel" check smoke.zb
"$venv/bin/zorbel" explain --summary smoke.zb
# The tests import zorbel and zorbelkit too: from the venv, not from a build in the checkout.
ZORBEL_BUILD_DIR="$site" ZORBEL_CLI="$venv/bin/zorbel" "$python" -m pytest -q -p no:cacheprovider \
    "$root/tests/test_kit_cli.py"

# A wheel built from the sdist alone, in a fresh venv that sees Debian's scikit-build-core (no
# package index is used), then installed in another fresh venv without system site packages.
echo "check-wheel: building a wheel from $(basename "$sdist")"
"$python" -m venv --system-site-packages "$work/sdist-build"
CMAKE_BUILD_PARALLEL_LEVEL=2 "$work/sdist-build/bin/pip" wheel --quiet --no-build-isolation --no-deps \
    -w "$work/sdist-wheel" "$sdist"
"$python" -m venv "$work/sdist-install"
"$work/sdist-install/bin/python" -m pip install --quiet --no-index --no-deps "$work"/sdist-wheel/zorbel-*.whl
"$work/sdist-install/bin/python" -c '
import zorbel, zorbelkit
value = {"id": 7, "tags": ["a", "b"], "price": 2.5}
assert zorbelkit.loads(zorbelkit.dumps(value)) == value
print(f"check-wheel: the wheel built from the sdist imports: zorbel {zorbelkit.__version__} from {zorbel.__file__}")
'
