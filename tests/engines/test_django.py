"""Django's cache in a real Redis with zorbel as its serializer: Django's own Redis backend and
django-redis."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterator
from typing import Any
import re
import zoneinfo

import pytest

import harness
import zorbelkit

@pytest.fixture(scope="module")
def caches(redis_server: harness.RedisServer) -> Iterator[Any]:
    handler = harness.django_caches(redis_server.url)
    yield handler
    handler.close_all()


@pytest.fixture(params=list(harness.DJANGO_BACKENDS))
def cache(request, caches) -> Any:
    cache = caches[request.param]
    cache.clear()
    return cache


def raw_redis(cache: Any):
    # Redis as the backend itself reaches it, to write and read past the serializer.
    if hasattr(cache, "client"):  # django-redis
        return cache.client.get_client(write=True)
    return cache._cache.get_client(write=True)


VALUES = [
    (1, "two", 3.5),
    {b"raw", 7, None},
    dt.datetime(2026, 12, 18, 9, 30, 0, 123456),
    dt.datetime(2026, 7, 1, 12, 30, tzinfo=zoneinfo.ZoneInfo("America/Sao_Paulo")),
    {"rows": [{"id": i, "at": dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc), "tags": ("a",)} for i in range(20)]},
    True,
    "text",
    b"",
]


@pytest.mark.parametrize("value", VALUES, ids=["tuple", "set", "naive", "zoned", "nested", "bool", "str", "bytes"])
def test_values_come_back_exactly(cache, value) -> None:
    cache.set("key", value)
    back = cache.get("key")
    assert back == value
    assert harness.difference(value, back) is None


def test_many_and_add(cache) -> None:
    cache.set_many({"a": (1,), "b": {2}})
    assert cache.get_many(["a", "b", "c"]) == {"a": (1,), "b": {2}}
    assert cache.add("a", "other") is False
    assert cache.add("c", ("new",)) is True and cache.get("c") == ("new",)


def test_plain_ints_are_stored_raw_so_that_incr_works(cache) -> None:
    cache.set("n", 41)
    assert raw_redis(cache).get(cache.make_key("n")) == b"41"
    assert cache.incr("n") == 42 and cache.decr("n", 2) == 40
    assert cache.get("n") == 40 and type(cache.get("n")) is int
    cache.set("huge", 2**70)  # raw too, so not bound to zorbel's 64 bits
    assert cache.get("huge") == 2**70


def test_an_int_beyond_64_bits_inside_a_value_is_refused_where_it_sits(cache) -> None:
    with pytest.raises(OverflowError, match=r"at root\[1\]"):
        cache.set("key", [1, 2**64])
    assert cache.get("key", "absent") == "absent"


@pytest.mark.parametrize(
    "garbage",
    [b"\x01\xff", zorbelkit.dumps({"id": 7, "name": "seven"})[:-3], b"garbage"],
    ids=["unknown-tag", "truncated", "text"],
)
def test_a_garbage_entry_raises_zorbels_error_not_a_value(cache, garbage) -> None:
    raw_redis(cache).set(cache.make_key("key"), garbage)
    with pytest.raises(ValueError) as caught:
        zorbelkit.loads(garbage)
    with pytest.raises(ValueError, match=re.escape(str(caught.value))):
        cache.get("key", "default")
