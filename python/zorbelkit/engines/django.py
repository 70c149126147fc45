"""zorbel as the serializer of a Django cache in Redis: Django's own backend or django-redis.

Django's built-in Redis cache::

    CACHES = {
        "default": {
            "BACKEND": "django.core.cache.backends.redis.RedisCache",
            "LOCATION": "redis://127.0.0.1:6379",
            "OPTIONS": {"serializer": "zorbelkit.engines.django.RedisSerializer"},
        }
    }

django-redis::

    CACHES = {
        "default": {
            "BACKEND": "django_redis.cache.RedisCache",
            "LOCATION": "redis://127.0.0.1:6379/0",
            "OPTIONS": {"SERIALIZER": "zorbelkit.engines.django.DjangoRedisSerializer"},
        }
    }

Plain ints are stored as Redis integers, as both backends' own serializers store them, so
that `cache.incr` and `cache.decr` work on them; any other value is a zorbel stream. A stream
never reads as an integer (its first byte is not a digit, a sign or a space), so the two
never mix. An entry that is neither raises zorbel's `ValueError` from `cache.get`, as a
corrupt pickle raises from the default serializer: no value is made up.
"""

from __future__ import annotations

from typing import Any

import zorbelkit

__all__ = ["DjangoRedisSerializer", "RedisSerializer"]


class RedisSerializer:
    """For `django.core.cache.backends.redis.RedisCache`, whose serializer keeps exact ints
    (not bools) raw and is asked to read back whatever Redis holds, ints included."""

    def dumps(self, obj: Any) -> bytes | int:
        if type(obj) is int:
            return obj
        return zorbelkit.dumps(obj)

    def loads(self, data: bytes) -> Any:
        try:
            return int(data)
        except ValueError:
            return zorbelkit.loads(data)


class DjangoRedisSerializer:
    """For django-redis, which builds its serializer with the cache's OPTIONS, keeps ints raw
    itself and expects bytes back from every `dumps` (sorted-set members included)."""

    def __init__(self, options: dict[str, Any] | None = None) -> None:
        pass

    def dumps(self, value: Any) -> bytes:
        return zorbelkit.dumps(value)

    def loads(self, value: bytes) -> Any:
        return zorbelkit.loads(value)
