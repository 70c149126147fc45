"""Datetimes whose tzinfo is exactly `datetime.timezone`: the writer's own timestamp and offset
must give the very bytes that `timestamp()` and `utcoffset()` give, to the last bit."""
import random
import struct
from datetime import datetime, timedelta, timezone, tzinfo

import pytest

import zorbel

LIMIT = 268435455.0


class SameOffset(tzinfo):
    """A hand-written fixed zone: not `datetime.timezone`, so the writer asks its methods."""

    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, dt):
        return self.offset


def random_offset(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return timedelta(0)
    if kind == 1:
        return timedelta(minutes=rng.randrange(-23 * 60 - 59, 24 * 60))
    if kind == 2:
        return timedelta(seconds=rng.randrange(-86399, 86400))
    return timedelta(microseconds=rng.randrange(-86400 * 10**6 + 1, 86400 * 10**6))


def random_moment(rng):
    # Mostly near the epoch, where the writer computes; some at the ends of the calendar,
    # where the microsecond count passes 2^53 and the method is asked instead.
    if rng.randrange(4):
        base = datetime(1970, 1, 1) + timedelta(microseconds=rng.randrange(-(2**53), 2**53))
    else:
        base = datetime(rng.choice([1, 2, 1500, 1684, 1685, 2255, 2256, 9000, 9999]), rng.randrange(1, 13), 1)
        base += timedelta(days=rng.randrange(28), microseconds=rng.randrange(86400 * 10**6))
    return base


def zones(rng):
    offset = random_offset(rng)
    out = [timezone(offset), timezone(offset, "named")]
    if offset == timedelta(0):
        out.append(timezone.utc)
    return offset, out


@pytest.mark.parametrize("float_limit", [0.0, LIMIT])
def test_random_fixed_zones_match_the_methods(float_limit):
    rng = random.Random(20260)
    for _ in range(6000):
        offset, fixed = zones(rng)
        moment = random_moment(rng)
        for tz in fixed:
            try:
                dt = moment.replace(tzinfo=tz)
                expected_stamp = dt.timestamp()
            except (OverflowError, ValueError):
                continue
            packed = zorbel.pack(dt, 1, 0, float_limit, 100)
            assert packed == zorbel.pack(moment.replace(tzinfo=SameOffset(offset)), 1, 0, float_limit, 100), dt
            if float_limit == 0.0 and expected_stamp != 0.0:
                assert packed[2] == 0x0C
                assert packed[3:11] == struct.pack(">d", expected_stamp), dt


@pytest.mark.parametrize(
    "dt",
    [
        datetime(1970, 1, 1, tzinfo=timezone.utc),
        datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=timezone.utc),
        datetime(1970, 1, 1, 5, 30, tzinfo=timezone(timedelta(hours=5, minutes=30))),
        datetime(2000, 2, 29, 12, tzinfo=timezone(timedelta(hours=-5))),
        datetime(2100, 3, 1, tzinfo=timezone(timedelta(microseconds=-1))),
        datetime(1, 1, 1, tzinfo=timezone(timedelta(hours=-23, minutes=-59))),
        datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=timezone(timedelta(hours=23, minutes=59))),
        datetime(1685, 6, 1, tzinfo=timezone.utc),
        datetime(2255, 6, 1, 0, 0, 0, 1, tzinfo=timezone.utc),
    ],
    ids=str,
)
def test_edge_moments_match_the_methods(dt):
    offset = dt.utcoffset()
    expected = zorbel.pack(dt.replace(tzinfo=SameOffset(offset)), 1, 0, 0.0, 100)
    assert zorbel.pack(dt, 1, 0, 0.0, 100) == expected
    assert zorbel.pack([dt, dt], 1, 0, LIMIT, 100) == zorbel.pack(
        [dt.replace(tzinfo=SameOffset(offset))] * 2, 1, 0, LIMIT, 100
    )
