"""unpack: aware datetimes agree field for field with datetime.fromtimestamp, errors included."""
import datetime as dt
import math
import random
import struct
import zoneinfo

import pytest

import zorbel
from support import varint

MIN_STAMP = -62135596800  # 0001-01-01T00:00:00Z
MAX_STAMP = 253402300799  # 9999-12-31T23:59:59Z


def integer(v):
    return (b"\x0a" + varint(v)) if v >= 0 else (b"\x0b" + varint(-v))


def text(s):
    raw = s.encode()
    return b"\x0d" + varint(len(raw)) + raw


def stamp(t):
    return b"\x0c" + struct.pack(">d", t)


def offset_datetime(t, seconds):
    return b"\x1c" + stamp(t) + integer(seconds)


def zoned_datetime(t, key):
    return b"\x1d" + stamp(t) + text(key)


def listed(items):
    return b"\x0e" + varint(len(items)) + b"".join(items)


def fields(value):
    return (
        type(value),
        value.year,
        value.month,
        value.day,
        value.hour,
        value.minute,
        value.second,
        value.microsecond,
        value.fold,
        value.utcoffset(),
        value.tzinfo,
    )


def expected(t, zone):
    try:
        return fields(dt.datetime.fromtimestamp(t, zone))
    except Exception as exc:  # noqa: BLE001 - the exact outcome is what is compared
        return type(exc), str(exc)


def actual(data):
    try:
        value, end = zorbel.unpack(data, 0, 0)
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)
    assert end == len(data)
    return value


def stamps(rng):
    """Timestamps of every awkward kind: halves of a microsecond, negatives, year limits."""
    out = [0.0, -0.0, 5e-324, -5e-324, 0.5e-6, -0.5e-6, 1.5e-6, -1.5e-6, 2.5e-6, 0.9999995, -0.9999995]
    for limit in (MIN_STAMP, MAX_STAMP):
        for delta in (-86401, -86400, -1, -0.5e-6, -1e-7, 0, 1e-7, 0.5e-6, 0.9999995, 1, 86399, 86400, 86401):
            out.append(limit + delta)
    for _ in range(3000):
        kind = rng.randrange(6)
        if kind == 0:
            out.append(rng.uniform(MIN_STAMP - 2e5, MAX_STAMP + 2e5))
        elif kind == 1:
            out.append(rng.uniform(-4e9, 4e9))
        elif kind == 2:  # an exact half microsecond, where rounding goes to even
            out.append(rng.randrange(-(10**9), 10**9) + (2 * rng.randrange(10**6) + 1) / 2e6)
        elif kind == 3:
            out.append(rng.randrange(MIN_STAMP, MAX_STAMP) + rng.random())
        elif kind == 4:  # just below a whole second: the fraction rounds up to the next
            out.append(math.nextafter(float(rng.randrange(-(10**10), 10**10)), -math.inf))
        else:
            out.append(struct.unpack(">d", rng.randbytes(8))[0])
    return out + [1e300, -1e300, math.inf, -math.inf, math.nan]


OFFSETS = [0, 1, -1, 3600, -3600, 19800, -18000, 86399, -86399, 86400, -86400]


def zone(seconds):
    return dt.timezone(dt.timedelta(seconds=seconds))


# A timestamp or an offset may come in any number form, literal or cached; a literal part takes
# its cache entry as any other number does, and a cached part reads an earlier one.
@pytest.mark.parametrize(
    "data, want",
    [
        (b"\x1b\x03", lambda: dt.datetime.fromtimestamp(0.0)),
        (b"\x1b\x15\x0f", lambda: dt.datetime.fromtimestamp(1.5)),  # 15 tenths
        (listed([stamp(1.5), b"\x1b\x26\x00"]), lambda: [1.5, dt.datetime.fromtimestamp(1.5)]),
        (listed([b"\x1b" + stamp(1.5), b"\x26\x00"]), lambda: [dt.datetime.fromtimestamp(1.5), 1.5]),
        (b"\x1c\x03\x09", lambda: dt.datetime.fromtimestamp(0, dt.timezone.utc)),
        (b"\x1c\x03\x41", lambda: dt.datetime.fromtimestamp(0, zone(5))),  # the short form of 5
        (b"\x1c\x03" + integer(-3600), lambda: dt.datetime.fromtimestamp(0, zone(-3600))),
        (listed([integer(18000), b"\x1c\x03\x27\x00"]), lambda: [18000, dt.datetime.fromtimestamp(0, zone(18000))]),
        (listed([b"\x1c\x03" + integer(18000), b"\x27\x00"]), lambda: [dt.datetime.fromtimestamp(0, zone(18000)), 18000]),
    ],
)
def test_parts_in_every_number_form(data, want):
    def shape(value):
        if isinstance(value, list):
            return [shape(v) for v in value]
        return fields(value) if isinstance(value, dt.datetime) else (type(value), value)

    assert shape(actual(data)) == shape(want())


def test_offset_datetimes_match_fromtimestamp():
    rng = random.Random(20240601)
    cases = [(t, rng.choice(OFFSETS) if rng.random() < 0.5 else rng.randrange(-86399, 86400)) for t in stamps(rng)]
    outcomes = [expected(t, dt.timezone(dt.timedelta(seconds=s))) if abs(s) < 86400 else None for t, s in cases]
    for (t, seconds), want in zip(cases, outcomes):
        got = actual(offset_datetime(t, seconds))
        if want is None:  # no such zone: timezone's own error
            assert got[0] is ValueError and "timedelta" in got[1], (t, seconds, got)
        elif isinstance(want[0], type) and issubclass(want[0], BaseException):
            assert got == want, (t, seconds)
        else:
            assert fields(got) == want, (t, seconds)
    # All the convertible ones again in one call, where zones are shared between values.
    good = [(c, w) for c, w in zip(cases, outcomes) if w is not None and w[0] is dt.datetime]
    values = actual(listed([offset_datetime(t, s) for (t, s), _ in good]))
    assert [fields(v) for v in values] == [w for _, w in good]


ZONES = ["UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"]


def _zone(key):
    try:
        return zoneinfo.ZoneInfo(key)
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip(f"zone {key} is not installed")


def _berlin_folds():
    # 2023-10-29: 00:30 and 01:30 UTC are both 02:30 in Berlin, the second with fold 1;
    # 2023-03-26 01:30 UTC is the first instant after the spring gap.
    base = dt.datetime(2023, 10, 29, tzinfo=dt.timezone.utc).timestamp()
    spring = dt.datetime(2023, 3, 26, 1, 30, tzinfo=dt.timezone.utc).timestamp()
    return [base + 1800, base + 3600 - 0.5e-6, base + 3600, base + 5400, spring - 1e-6, spring]


def test_zoned_datetimes_match_fromtimestamp():
    rng = random.Random(99)
    zones = {key: _zone(key) for key in ZONES}
    cases = [(t, rng.choice(ZONES)) for t in stamps(rng)[::3] + _berlin_folds()]
    for t, key in cases:
        got = actual(zoned_datetime(t, key))
        want = expected(t, zones[key])
        if isinstance(want[0], type) and issubclass(want[0], BaseException):
            assert got == want, (t, key)
        else:
            assert fields(got) == want, (t, key)
    # The repeated hour really is met: both folds occur, as Python gives them.
    folds = [v.fold for v in actual(listed([zoned_datetime(t, "Europe/Berlin") for t in _berlin_folds()]))]
    assert folds == [dt.datetime.fromtimestamp(t, zones["Europe/Berlin"]).fold for t in _berlin_folds()]
    assert folds[0] == 0 and folds[3] == 1


def test_zero_offset_keeps_the_utc_singleton_on_every_path():
    values = actual(listed([offset_datetime(t, 0) for t in (1.25, -1e6, MAX_STAMP + 0.5)]))
    assert all(v.tzinfo is dt.timezone.utc for v in values)


def test_a_call_with_many_distinct_offsets_and_keys():
    rng = random.Random(7)
    keys = sorted(zoneinfo.available_timezones())[:40]
    if len(keys) < 20:
        pytest.skip("too few installed zones")
    items, want = [], []
    for _ in range(400):
        t = rng.uniform(-3e9, 3e9)
        if rng.random() < 0.5:
            seconds = rng.choice(range(-50000, 50000, 2500))
            items.append(offset_datetime(t, seconds))
            want.append(expected(t, dt.timezone(dt.timedelta(seconds=seconds))))
        else:
            key = rng.choice(keys)
            items.append(zoned_datetime(t, key))
            want.append(expected(t, zoneinfo.ZoneInfo(key)))
    values = actual(listed(items))
    assert [fields(v) for v in values] == want


@pytest.mark.parametrize(
    "t, seconds",
    [
        (MIN_STAMP, -1),  # UTC in range, local time before year 1
        (MAX_STAMP, 1),  # UTC in range, local time after year 9999
        (MIN_STAMP - 1, 3600),  # UTC before year 1
        (MAX_STAMP + 1, -3600),  # UTC after year 9999
        (1e20, 0),
        (math.nan, 60),
        (math.inf, 0),
    ],
)
def test_out_of_range_fails_as_fromtimestamp_does(t, seconds):
    want = expected(t, dt.timezone(dt.timedelta(seconds=seconds)))
    assert issubclass(want[0], BaseException)
    assert actual(offset_datetime(t, seconds)) == want



def naive_datetime(t):
    return b"\x1b" + stamp(t)


@pytest.fixture
def local_zone(request):
    """The process's local time zone set to `request.param` for one test, then restored."""
    import os
    import time

    before = os.environ.get("TZ")
    os.environ["TZ"] = request.param
    time.tzset()
    try:
        yield request.param
    finally:
        if before is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = before
        time.tzset()


def _transitions(zone):
    """Instants around each DST change of 2023 (and one of 1930) in `zone`, both sides of the
    repeated hour and of the gap included."""
    out = []
    start = dt.datetime(2023, 1, 1, tzinfo=dt.timezone.utc).timestamp()
    for hour in range(0, 366 * 24):
        t = start + hour * 3600
        here, there = time_offset(t), time_offset(t + 3600)
        if here != there:
            for delta in (-1, -1e-6, 0, 1e-6, 1, 900, 1800, 3599, 3600, 3601, 5400, 7200, 86399, 86400):
                out.append(t + delta)
    old = dt.datetime(1930, 6, 1, tzinfo=dt.timezone.utc).timestamp()
    return out + [old + k * 3571.5 for k in range(48)]


def time_offset(t):
    import time

    return time.localtime(t).tm_gmtoff


@pytest.mark.parametrize(
    "local_zone",
    ["UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Europe/Amsterdam", "EST5EDT,M3.2.0,M11.1.0"],
    indirect=True,
)
def test_naive_datetimes_match_fromtimestamp(local_zone):
    rng = random.Random(7)
    cases = stamps(rng)[::2] + _transitions(local_zone)
    for t in cases:
        got = actual(naive_datetime(t))
        want = expected(t, None)
        if isinstance(want[0], type) and issubclass(want[0], BaseException):
            assert got == want, (local_zone, t)
        else:
            assert fields(got) == want, (local_zone, t)
    # A repeated hour gives both folds, as Python gives them, in one call as well.
    good = [t for t in cases if expected(t, None)[0] is dt.datetime]
    values = actual(listed([naive_datetime(t) for t in good]))
    assert [fields(v) for v in values] == [expected(t, None) for t in good]
    if local_zone not in ("UTC",):
        assert {v.fold for v in values} == {0, 1}
