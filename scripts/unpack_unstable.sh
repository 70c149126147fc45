#!/usr/bin/env bash
# unpack_unstable.sh DIR PACKAGE...: downloads the packages from Debian's unstable suite and
# unpacks them under DIR/root without installing them (their packages depend on unstable's
# python3, which must not replace the machine's). Needs the apt source that
# scripts/bootstrap.sh sets up. A no-op when DIR already holds exactly these packages.
set -euo pipefail
dir=$1
shift
wanted="$*"
if [ "$(cat "$dir/done" 2>/dev/null)" = "$wanted" ]; then
    exit 0
fi
rm -rf "$dir"
mkdir -p "$dir/debs" "$dir/root"
# _apt downloads into a folder it can write; the packages are moved here afterwards.
chmod 777 "$dir/debs"
(cd "$dir/debs" && apt-get download -q -t unstable "$@")
for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$dir/root"; done
echo "$wanted" > "$dir/done"
echo "unpacked under $dir/root/usr/lib/python3/dist-packages"
