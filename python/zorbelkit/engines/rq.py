"""zorbel as an RQ serializer: jobs (function name, arguments), results and metadata.

In the code that enqueues::

    from rq import Queue
    from zorbelkit.engines.rq import ZorbelSerializer
    queue = Queue("default", connection=redis, serializer=ZorbelSerializer)

and for the worker, which must use the same serializer::

    rq worker --serializer zorbelkit.engines.rq.ZorbelSerializer default

An argument zorbel does not take fails in `enqueue`, before anything is sent, with the
`TypeError` that names its place ("at root[2][0]": the job's arguments are the third item of
what RQ stores). A job whose stored data does not read fails in the worker as RQ's
`DeserializationError`, raised from zorbel's error, and the worker goes on.
"""

from __future__ import annotations

from typing import Any

import zorbelkit

__all__ = ["ZorbelSerializer"]


class ZorbelSerializer:
    """RQ's serializer protocol: `dumps(obj) -> bytes` and `loads(bytes) -> obj`."""

    @staticmethod
    def dumps(obj: Any, /) -> bytes:
        return zorbelkit.dumps(obj)

    @staticmethod
    def loads(data: bytes, /) -> Any:
        return zorbelkit.loads(data)
