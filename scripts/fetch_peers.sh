#!/usr/bin/env bash
# Unpacks the peer serializers that the benchmarks compare against (msgpack, orjson, cbor2,
# msgspec, built for python3.14 in Debian's unstable suite) into .peers/, without installing
# them: their packages depend on unstable's python3, which must not replace the machine's.
# Needs the apt source that scripts/bootstrap.sh sets up. A no-op once they are there.
set -euo pipefail
cd "$(dirname "$0")/.."
peers=(python3-msgpack python3-orjson python3-cbor2 python3-msgspec)
site=.peers/root/usr/lib/python3/dist-packages
if [ "$(cat .peers/done 2>/dev/null)" = "${peers[*]}" ]; then
    exit 0
fi
rm -rf .peers
mkdir -p .peers/debs .peers/root
# _apt downloads into a folder it can write; the packages are moved here afterwards.
chmod 777 .peers/debs
(cd .peers/debs && apt-get download -q -t unstable "${peers[@]}")
for deb in .peers/debs/*.deb; do dpkg -x "$deb" .peers/root; done
echo "${peers[*]}" > .peers/done
echo "peers unpacked under $site"
