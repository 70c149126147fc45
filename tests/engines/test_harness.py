"""The comparison the engine tests rest on: equality alone takes a list for a tuple, 1 for 1.0
and a fixed offset for a zone."""

import datetime as dt
import zoneinfo

import pytest

import harness

PARIS = dt.datetime(2026, 7, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))


@pytest.mark.parametrize(
    "sent, back, found",
    [
        ({"k": [(1,)]}, {"k": [[1]]}, "['k'][0] comes back as list"),
        ({1.0}, {1}, "<member 1.0> comes back as int"),
        ({1.0: "v"}, {1: "v"}, "<key 1.0> comes back as int"),
        (PARIS, PARIS.astimezone(dt.timezone(dt.timedelta(hours=2))), "its zone comes back as UTC+02:00"),
        (dt.datetime(2026, 1, 1), dt.datetime(2026, 1, 1, tzinfo=dt.UTC), "it comes back as " + repr(dt.datetime(2026, 1, 1, tzinfo=dt.UTC))),
        ({b"a", b"b", (1, "x")}, {(1, "x"), b"b", b"a"}, None),
        ({"t": (1, {2}), "at": PARIS}, {"at": PARIS, "t": (1, {2})}, None),
    ],
)
def test_difference_sees_what_equality_does_not(sent, back, found) -> None:
    assert harness.difference(sent, back) == found
