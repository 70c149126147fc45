"""unpack(pack(x)) gives back x, over seeded random object graphs of every type."""
import datetime as dt
import math
import random
import zoneinfo

import pytest

import zorbel

ZONES = [zoneinfo.ZoneInfo(k) for k in ("UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata")]
OFFSETS = [dt.timezone.utc, dt.timezone(dt.timedelta(hours=5, minutes=30)), dt.timezone(dt.timedelta(hours=-5))]


def same(a, b):
    """Equality that also checks exact types and treats NaN as equal to itself."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, dt.datetime):
        return a == b and a.utcoffset() == b.utcoffset() and getattr(a.tzinfo, "key", None) == getattr(
            b.tzinfo, "key", None)
    return a == b


class Graphs:
    def __init__(self, seed):
        rng = self.rng = random.Random(seed)
        self.big_ints = [rng.choice([1, -1]) * rng.randrange(16384, 2**63) for _ in range(40)]
        self.floats = [round(rng.uniform(-1e4, 1e4), rng.randrange(0, 8)) for _ in range(40)]
        self.floats += [rng.uniform(-1e300, 1e300), 1e-07, 268435455.0, 26843545.5, math.inf, -math.inf, math.nan]
        alphabet = "abcdefghij é✓😀"
        self.texts = ["".join(rng.choice(alphabet) for _ in range(rng.choice([1, 5, 15, 16, 40, 250, 251, 400])))
                      for _ in range(40)]
        self.texts += ["zorbel " * rng.randrange(20, 80) for _ in range(6)]  # compressible

    def scalar(self):
        rng = self.rng
        kind = rng.randrange(12)
        if kind == 0:
            return rng.choice([None, True, False])
        if kind == 1:
            return rng.choice([0, 1, 13, 14, 15, 20, 24, 50, 100, 1000, -1, 16383, -16384, 2**63 - 1, -(2**63) + 1])
        if kind == 2:
            return rng.choice(self.big_ints)
        if kind == 3:
            return rng.randrange(-(2**63) + 1, 2**63)
        if kind == 4:
            return rng.choice(self.floats)
        if kind == 5:
            return rng.choice([0.0, 1.5, -2.25, 0.1, 123.456, rng.random(), -rng.random() * 1e6])
        if kind in (6, 7):
            return rng.choice(self.texts + [""])
        if kind == 8:
            return rng.randbytes(rng.choice([0, 1, 3, 300]))
        return self.datetime()

    def datetime(self):
        rng = self.rng
        base = dt.datetime(2000, 1, 1) + dt.timedelta(seconds=rng.randrange(0, 10**9), microseconds=rng.choice(
            [0, 500000, rng.randrange(10**6)]))
        which = rng.randrange(3)
        if which == 0:
            return base
        zone = rng.choice(ZONES if which == 1 else OFFSETS)
        return base.replace(tzinfo=zone)

    def hashable(self, depth):
        if depth > 0 and self.rng.random() < 0.2:
            return tuple(self.hashable(depth - 1) for _ in range(self.rng.randrange(0, 4)))
        value = self.scalar()
        while isinstance(value, float) and math.isnan(value):
            value = self.scalar()
        return value

    def value(self, depth=4):
        rng = self.rng
        if depth == 0 or rng.random() < 0.45:
            return self.scalar()
        kind = rng.randrange(5)
        n = rng.choice([0, 1, 2, 5, 6, 10, 11, 30])
        if kind == 0:
            return [self.value(depth - 1) for _ in range(n)]
        if kind == 1:
            return tuple(self.value(depth - 1) for _ in range(n))
        if kind == 2:
            return {self.hashable(2) for _ in range(n)}
        return {self.hashable(2): self.value(depth - 1) for _ in range(n)}


SETTINGS = [(268435455.0, 100), (0.0, 0), (1e12, 16)]


@pytest.mark.parametrize("float_limit, string_limit", SETTINGS)
@pytest.mark.parametrize("seed", range(12))
def test_random_graphs_round_trip(seed, float_limit, string_limit):
    graphs = Graphs(seed)
    for _ in range(15):
        x = graphs.value()
        packed = zorbel.pack(x, 1, 0, float_limit, string_limit)
        value, end = zorbel.unpack(packed, 1, 0)
        assert end == len(packed)
        assert same(value, x), (x, packed.hex())


def test_caches_beyond_capacity_round_trip():
    ints = [16384 + 3 * i for i in range(300)]
    floats = [0.5 + i for i in range(300)]
    texts = [f"text number {i}" for i in range(300)]
    x = [ints, floats, texts, ints, floats, texts, {t: i for t, i in zip(texts, ints)}]
    packed = zorbel.pack(x, 1, 0, 268435455.0, 100)
    assert b"\x27" in packed and b"\x26" in packed and b"\x25" in packed
    assert zorbel.unpack(packed, 1, 0) == (x, len(packed))


def test_compressed_and_cached_long_strings_round_trip():
    text = "é" * 120  # 240 bytes: compressed and cached
    longer = "x" * 5000  # compressed, too long for the cache
    x = [text, longer, text, longer, {text: longer}]
    packed = zorbel.pack(x, 1, 0, 268435455.0, 100)
    assert b"\x28" in packed
    assert zorbel.unpack(packed, 1, 0) == (x, len(packed))


def test_repeated_strings_share_one_object():
    x = [{"key": i, "other": "value"} for i in range(50)]
    value, _ = zorbel.unpack(zorbel.pack(x, 1, 0, 268435455.0, 100), 1, 0)
    assert value == x
    assert all(next(iter(d)) is next(iter(value[0])) for d in value)


@pytest.mark.parametrize("repeated", [10**6, -(10**12), 1.25, -3e300], ids=["int", "negative-int", "float", "double"])
def test_repeated_cached_numbers_share_one_object(repeated):
    x = [repeated, "other", repeated, [repeated], {"k": repeated}]
    value, _ = zorbel.unpack(zorbel.pack(x, 1, 0, 268435455.0, 100), 1, 0)
    assert value == x
    assert value[0] is value[2] is value[3][0] is value[4]["k"]


@pytest.mark.parametrize("first", [10**6, 1.5], ids=["int", "float"])
def test_every_cache_entry_shares_one_object(first):
    # 255 distinct values fill the cache; each later occurrence names its entry, the last
    # one included, and all occurrences of an entry are one object.
    values = [first + i for i in range(255)]
    x = [values, values[::-1], {"last": values[-1]}]
    packed = zorbel.pack(x, 1, 0, 268435455.0, 100)
    value, _ = zorbel.unpack(packed, 1, 0)
    assert value == x
    assert all(a is b for a, b in zip(value[0], value[1][::-1]))
    assert value[2]["last"] is value[0][-1]


def test_cache_entries_filled_by_datetime_parts_read_back():
    # A datetime's timestamp and offset fill entries without a number of their own in the
    # value; later numbers that name those entries read back as themselves, one object each.
    stamp = 1.5e9 + 0.25
    when = dt.datetime.fromtimestamp(stamp, dt.timezone(dt.timedelta(seconds=20000)))
    x = [when, stamp, 20000, [stamp, 20000]]
    packed = zorbel.pack(x, 1, 0, 268435455.0, 100)
    assert b"\x26" in packed and b"\x27" in packed  # the numbers are cache references
    value, _ = zorbel.unpack(packed, 1, 0)
    assert value == x
    assert value[1] is value[3][0] and value[2] is value[3][1]


def test_keys_past_the_string_cache_read_back_and_share_objects():
    # 3000 distinct keys: most travel as plain strings past the 255 cache entries, many
    # fall on the same slot of the converter's key table, and every one must come back right.
    keys = [f"key{i}" for i in range(3000)] + ["\u00e9t\u00e9", "x" * 100]
    x = [{k: i for i, k in enumerate(keys[j:j + 50])} for j in range(0, len(keys), 7)]
    value, _ = zorbel.unpack(zorbel.pack(x, 1, 0, 268435455.0, 100), 1, 0)
    assert value == x
    assert [list(d) for d in value] == [list(d) for d in x]
    # a short ASCII key past the string cache, in two dicts, is one object
    first, second = [k for d in value for k in d if k == "key2990"][:2]
    assert first is second


@pytest.mark.parametrize("unique_first", [0, 5000], ids=["repeats-from-the-start", "unique-texts-first"])
def test_short_values_past_the_string_cache_read_back(unique_first):
    # Past the 255 cache entries short texts may be kept by their text: thousands of distinct
    # ones fall on shared slots, lengths sit on both sides of the limit, and non-ASCII ones
    # are never kept. Every one must come back right, in lists and as dict values alike.
    rng = random.Random(unique_first)
    filler = [f"u{i}" for i in range(300 + unique_first)]
    pool = ["ab", "x" * 16, "y" * 17, "\u00e9t\u00e9", "12.1", "\u226412.1", "v1", "v2"] + [f"s{i}" for i in range(3000)]
    values = filler + [rng.choice(pool) for _ in range(20000)]
    x = [values[:100], [{"a": v, "b": [v]} for v in values]]
    value, _ = zorbel.unpack(zorbel.pack(x, 1, 0, 268435455.0, 100), 1, 0)
    assert value == x


def test_a_recurring_short_value_past_the_string_cache_is_one_object():
    x = [f"u{i}" for i in range(300)] + ["v1", "v2", "v3"] * 1000
    value, _ = zorbel.unpack(zorbel.pack(x, 1, 0, 268435455.0, 100), 1, 0)
    assert value == x
    # past the first few texts of the call, which are made directly
    assert all(v is value[600] for v in value[600::3])


def test_uncached_numbers_stay_separate_objects():
    # below the integer cache's threshold, and NaN, which no cache admits
    value, _ = zorbel.unpack(zorbel.pack([5000, 5000, math.nan, math.nan], 1, 0, 268435455.0, 100), 1, 0)
    assert value[0] == value[1] == 5000 and value[0] is not value[1]
    assert value[2] is not value[3]


def test_deep_graph_within_limits_round_trips():
    x = None
    for i in range(200):
        x = [x, i] if i % 2 else {"k": x}
    packed = zorbel.pack(x, 1, 0, 268435455.0, 100)
    assert zorbel.unpack(packed, 1, 0)[0] == x


def _deepest_packable(wrap):
    """The deepest nesting of `wrap` that pack accepts before RecursionError, and its stream."""
    def nested(levels):
        value = 0
        for _ in range(levels):
            value = wrap(value)
        return value

    def packs(levels):
        try:
            return zorbel.pack(nested(levels), 1, 0, 268435455.0, 100)
        except RecursionError:
            return None

    low, high = 1, 1024
    while packs(high) is not None:
        low, high = high, high * 2
    while high - low > 1:
        mid = (low + high) // 2
        if packs(mid) is None:
            high = mid
        else:
            low = mid
    return low, packs(low)


@pytest.mark.parametrize("wrap", [lambda v: {"k": v}, lambda v: [v], lambda v: (v,)], ids=["dict", "list", "tuple"])
def test_the_deepest_packable_value_reads_back_and_traces(wrap):
    levels, stream = _deepest_packable(wrap)
    value, end = zorbel.unpack(stream, 1, 0)
    assert end == len(stream)
    for _ in range(levels):
        value = value["k"] if isinstance(value, dict) else value[0]
    assert value == 0
    assert zorbel.explains(stream, 1, 0).endswith(f"Parsing stopped at offset {len(stream)}\n")
