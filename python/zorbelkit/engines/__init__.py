"""zorbel inside the engines that move Python data between processes and machines.

One small module per engine, each following that engine's own plug-in interface:

- `zorbelkit.engines.kombu`: a kombu serializer for Celery (`task_serializer = "zorbel"`);
  installing zorbel registers it through kombu's `kombu.serializers` entry point.
- `zorbelkit.engines.dask`: the `zorbel` serialization family of Dask distributed.
- `zorbelkit.engines.rq`: a serializer for RQ's `Queue(serializer=...)` and `rq worker --serializer`.
- `zorbelkit.engines.django`: serializers for Django's Redis cache and for django-redis.

This package imports none of them, nor any engine: each module is imported by the engine's
settings that name it. docs/engines.md shows the settings and what survives a round trip.
"""
