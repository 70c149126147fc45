"""The data the benchmarks pack and unpack: two real documents and seeded synthetic sets.

Every builder is deterministic, so a process that rebuilds a workload gets the same object.
`scale` shrinks the synthetic sets (and the large document) for a quick smoke run.
"""
import datetime
import glob
import json
import os
import pathlib
import random

ROOT = pathlib.Path(__file__).resolve().parent.parent
ISO_CODES = pathlib.Path("/usr/share/iso-codes/json")
MDN_DATA = ROOT / ".bench-data" / "mdn" / "package" / "data.json"
# A few small top-level parts of the MDN document: the smoke run uses only these.
MDN_QUICK_PARTS = ("__meta", "browsers", "manifests", "mathml", "mediatypes")


class MissingData(Exception):
    """A document that has not been fetched or installed."""


def iso_codes(scale):
    files = sorted(glob.glob(str(ISO_CODES / "iso_*.json")))
    if not files:
        raise MissingData(f"no {ISO_CODES}/iso_*.json (Debian package iso-codes)")
    return {os.path.basename(f): json.loads(pathlib.Path(f).read_text(encoding="utf-8")) for f in files}


def mdn(scale):
    if not MDN_DATA.exists():
        raise MissingData(f"no {MDN_DATA.relative_to(ROOT)} (run scripts/fetch_bench_data.sh)")
    doc = json.loads(MDN_DATA.read_text(encoding="utf-8"))
    if scale < 1:
        doc = {k: doc[k] for k in MDN_QUICK_PARTS}
    return doc


def _count(n, scale):
    return max(10, int(n * scale))


def ints_mixed(scale):
    # Magnitudes spread evenly over bit lengths 0 to 24, so every varint width is well represented.
    rng = random.Random(11)
    return [rng.randrange(1 << rng.randrange(25)) for _ in range(_count(100_000, scale))]


def ints_repeated(scale):
    rng = random.Random(12)
    values = rng.sample(range(16384, 1 << 32), 200)
    return [rng.choice(values) for _ in range(_count(100_000, scale))]


def prices(scale):
    rng = random.Random(13)
    return [round(rng.uniform(0.01, 5000.0), 2) for _ in range(_count(100_000, scale))]


def doubles(scale):
    rng = random.Random(14)
    return [rng.uniform(-1.0, 1.0) * 10.0 ** rng.randrange(-6, 7) for _ in range(_count(100_000, scale))]


def records(scale):
    rng = random.Random(15)
    tags = ["admin", "beta", "billing", "eu", "new", "support", "trial", "vip"]
    out = []
    for i in range(_count(10_000, scale)):
        out.append(
            {
                "id": 100_000 + i,
                "name": f"user{i:05d}",
                "email": f"user{i:05d}@example.org",
                "balance": round(rng.uniform(-500.0, 5000.0), 2),
                "active": rng.random() < 0.8,
                "manager": None if i % 7 else 100_000 + rng.randrange(i + 1),
                "tags": rng.sample(tags, rng.randrange(4)),
            }
        )
    return out


def blobs(scale):
    rng = random.Random(16)
    return [rng.randbytes(100) for _ in range(_count(10_000, scale))]


def datetimes(scale):
    rng = random.Random(17)
    start = datetime.datetime(2020, 1, 1)
    out = []
    for i in range(_count(10_000, scale)):
        when = start + datetime.timedelta(seconds=rng.randrange(5 * 365 * 86400), microseconds=rng.randrange(10**6))
        out.append(when if i % 2 == 0 else when.replace(tzinfo=datetime.timezone.utc))
    return out


def nested(scale):
    value = [0]
    for _ in range(199):
        value = [value]
    return value


# name -> (description, builder); the order is the order of the tables.
WORKLOADS = {
    "iso-codes": ("Debian iso-codes, every iso_*.json as one dict keyed by file name", iso_codes),
    "mdn": ("@mdn/browser-compat-data data.json", mdn),
    "ints-mixed": ("100k ints 0..2^24, magnitudes spread over all bit lengths", ints_mixed),
    "ints-repeated": ("100k ints >= 16384 drawn from 200 distinct values", ints_repeated),
    "prices": ("100k prices with 2 decimals, 0.01..5000", prices),
    "doubles": ("100k random doubles (full precision)", doubles),
    "records": ("10k record dicts (ints, strings, price, bool, None, list of tags)", records),
    "bytes": ("10k bytes objects of 100 B", blobs),
    "datetimes": ("10k datetimes, half naive, half UTC, with microseconds", datetimes),
    "nested": ("a list nested 200 deep", nested),
}


def message(entries):
    """A small dict as a message bus would carry it: ints, short strings, a float, a bool,
    None and a short list, in that rotation."""
    kinds = [
        lambda i: i * 37,
        lambda i: f"val{i}",
        lambda i: 19.99,
        lambda i: True,
        lambda i: None,
        lambda i: [1, 2, 3],
    ]
    return {f"k{i}": kinds[i % len(kinds)](i) for i in range(entries)}


# name -> object; per-call cost of tiny values, where call overhead dominates.
MESSAGES = {
    "None": None,
    "dict-2": message(2),
    "dict-4": message(4),
    "dict-8": message(8),
    "dict-15": message(15),
}
