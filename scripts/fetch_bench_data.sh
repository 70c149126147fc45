#!/usr/bin/env bash
# Fetches the large real document the benchmarks use, the MDN browser-compat data, as the npm
# package of a pinned version, into .bench-data/ (git-ignored). A no-op once it is there.
set -euo pipefail
cd "$(dirname "$0")/.."
version=8.1.9
dest=.bench-data/mdn
if [ -f "$dest/package/data.json" ] && [ "$(cat "$dest/version" 2>/dev/null)" = "$version" ]; then
    exit 0
fi
if ! command -v npm >/dev/null; then
    echo "fetch_bench_data: npm is needed (apt-get install -y npm)" >&2
    exit 1
fi
rm -rf "$dest"
mkdir -p "$dest"
tarball=$(cd "$dest" && npm pack --silent "@mdn/browser-compat-data@$version")
tar -xzf "$dest/$tarball" -C "$dest" package/data.json package/package.json
rm -f "$dest/$tarball"
echo "$version" > "$dest/version"
echo "MDN browser-compat-data $version unpacked under $dest/package"
