#!/usr/bin/env bash
# Unpacks the peer serializers that the benchmarks compare against (msgpack, orjson, cbor2,
# msgspec, built for python3.14 in Debian's unstable suite) into .peers/, without installing
# them: their packages depend on unstable's python3, which must not replace the machine's.
# Needs the apt source that scripts/bootstrap.sh sets up.
set -euo pipefail
cd "$(dirname "$0")/.."
peers=(python3-msgpack python3-orjson python3-cbor2 python3-msgspec)
mkdir -p .peers/debs .peers/root
(cd .peers/debs && apt-get download -q -t unstable "${peers[@]}")
for deb in .peers/debs/*.deb; do dpkg -x "$deb" .peers/root; done
echo "peers unpacked under .peers/root/usr/lib/python3/dist-packages"
