"""Pack and unpack speed and stream size of zorbel against its peers, in one process.

    make build && scripts/fetch_peers.sh   # once: unpacks msgpack, orjson, cbor2, msgspec
    PYTHONPATH=build python3.14 benchmarks/bench.py [--quick]

Each figure is the best of several timed runs; ratios are peer time / zorbel time, so a
ratio above 1 means zorbel is faster.
"""
import argparse
import datetime
import json
import pathlib
import pickle
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build"))
sys.path.append(str(ROOT / ".peers/root/usr/lib/python3/dist-packages"))

import zorbel  # noqa: E402

FLOAT_LIMIT = 268435455.0


def load_peers():
    peers = {
        "pickle": (lambda o: pickle.dumps(o, protocol=5), pickle.loads),
        "json": (lambda o: json.dumps(o).encode(), json.loads),
    }
    try:
        import msgpack
        peers["msgpack"] = (msgpack.packb, lambda b: msgpack.unpackb(b, strict_map_key=False))
    except ImportError:
        pass
    try:
        import msgspec
        enc, dec = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
        peers["msgspec"] = (enc.encode, dec.decode)
    except ImportError:
        pass
    try:
        import orjson
        peers["orjson"] = (orjson.dumps, orjson.loads)
    except ImportError:
        pass
    try:
        import cbor2
        peers["cbor2"] = (cbor2.dumps, cbor2.loads)
    except ImportError:
        pass
    return peers


def datasets():
    rng = random.Random(1234)
    iso = pathlib.Path("/usr/share/iso-codes/json/iso_3166-2.json")
    data = {}
    if iso.exists():
        data["iso_3166-2 (json document)"] = json.loads(iso.read_text())
    data["records (dicts of mixed scalars)"] = [
        {
            "id": i,
            "name": f"user{i}",
            "score": round(rng.uniform(0, 1000), 2),
            "active": bool(i % 2),
            "tags": ["alpha", "beta", "gamma"][: i % 4],
            "ratio": rng.random(),
        }
        for i in range(20000)
    ]
    data["ints (small and large)"] = [rng.choice([rng.randrange(100), rng.randrange(1 << 40)]) for _ in range(100000)]
    data["floats (2 decimals)"] = [round(rng.uniform(-1e4, 1e4), 2) for _ in range(100000)]
    data["strings (short, repeated)"] = [rng.choice(["red", "green", "blue", "a longer label text"]) for _ in range(100000)]
    data["datetimes (utc)"] = [
        datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=rng.randrange(10**8))
        for _ in range(20000)
    ]
    return data


def best(fn, arg, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    args = parser.parse_args()
    repeat = 3 if args.quick else 9
    peers = load_peers()
    pack = lambda o: zorbel.pack(o, 1, 0, FLOAT_LIMIT, 100)  # noqa: E731
    unpack = lambda b: zorbel.unpack(b, 1, 0)  # noqa: E731
    for name, obj in datasets().items():
        stream = pack(obj)
        assert unpack(stream)[0] == obj
        zp, zu = best(pack, obj, repeat), best(unpack, stream, repeat)
        print(f"\n== {name}: zorbel {len(stream)} bytes, pack {zp * 1e3:.2f} ms, unpack {zu * 1e3:.2f} ms")
        print(f"   {'peer':10} {'size':>10} {'pack ms':>9} {'unpack ms':>10} {'pack x':>7} {'unpack x':>8}")
        for peer, (dumps, loads) in peers.items():
            try:
                blob = dumps(obj)
            except (TypeError, ValueError) as exc:
                print(f"   {peer:10} cannot encode: {type(exc).__name__}")
                continue
            pp, pu = best(dumps, obj, repeat), best(loads, blob, repeat)
            print(f"   {peer:10} {len(blob):>10} {pp * 1e3:>9.2f} {pu * 1e3:>10.2f} {pp / zp:>7.2f} {pu / zu:>8.2f}")


if __name__ == "__main__":
    main()
