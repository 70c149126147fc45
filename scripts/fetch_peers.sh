#!/usr/bin/env bash
# Unpacks the peer serializers that the benchmarks compare against (msgpack, orjson, cbor2,
# msgspec, built for python3.14 in Debian's unstable suite) into .peers/, without installing
# them. A no-op once they are there.
set -euo pipefail
cd "$(dirname "$0")/.."
peers=(python3-msgpack python3-orjson python3-cbor2 python3-msgspec)
bash scripts/unpack_unstable.sh .peers "${peers[@]}"
