"""zorbel as a kombu serializer, for Celery and any other kombu producer or consumer.

Installing zorbel is enough: its `kombu.serializers` entry point registers the serializer
`zorbel` (content type `application/x-zorbel`, content encoding `binary`) when kombu is
imported. Then, in Celery's settings::

    app.conf.update(
        task_serializer="zorbel",
        result_serializer="zorbel",
        accept_content=["zorbel"],
        result_accept_content=["zorbel"],
    )

or with kombu alone: `producer.publish(body, serializer="zorbel")` and a consumer with
`accept=["zorbel"]`. Without the installed entry point (zorbelkit run from a checkout), call
`kombu.serialization.register("zorbel", *zorbelkit.engines.kombu.register_args)` once.

Celery's messages carry subclasses of dict (its `Signature` objects in callbacks, chains and
chords), which JSON takes as plain dicts; the encoder packs subclasses of dict, list and
tuple as their base types, so they come back as dict, list and tuple. Any other value zorbel
does not take fails in the sender, before anything is published: kombu raises its
`EncodeError` with the message of the `TypeError` that names the value's place ("at
root[0][1]"), which it carries as its context.

This module is imported by kombu while kombu itself is being imported, so it imports neither
kombu nor anything heavy, and nothing in it can fail at import.
"""

from __future__ import annotations

from typing import Any, Final

import zorbelkit

__all__ = ["CONTENT_ENCODING", "CONTENT_TYPE", "NAME", "decode", "encode", "register_args"]

NAME: Final = "zorbel"
CONTENT_TYPE: Final = "application/x-zorbel"
CONTENT_ENCODING: Final = "binary"


def _base_type(obj: Any) -> Any:
    # Only called for what zorbel does not take; anything but a subclass of a container it
    # takes is handed back unchanged, which zorbelkit.dumps refuses with the value's place.
    if isinstance(obj, dict):
        return dict(obj)
    if isinstance(obj, list):
        return list(obj)
    if isinstance(obj, tuple):
        return tuple(obj)
    return obj


def encode(body: Any) -> bytes:
    """The message body as a zorbel stream."""
    return zorbelkit.dumps(body, default=_base_type)


def decode(data: bytes | bytearray | memoryview) -> Any:
    """The message body read back from a zorbel stream."""
    return zorbelkit.loads(data)


register_args: Final = (encode, decode, CONTENT_TYPE, CONTENT_ENCODING)
"""What kombu's entry point loads and passes on: register(NAME, *register_args)."""
