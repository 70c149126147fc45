"""zorbel as a serialization family of Dask distributed, named "zorbel".

Importing this module registers the family. A client that sends with it::

    import zorbelkit.engines.dask
    client = Client(cluster, serializers=["zorbel", "dask", "pickle"],
                    deserializers=["zorbel", "dask", "pickle"])

The workers and the scheduler must know the family too, so that they can read what the
client sends and answer with it: let them import the module at start-up, the preload way,
either on the command line::

    dask scheduler --preload zorbelkit.engines.dask
    dask worker SCHEDULER --preload zorbelkit.engines.dask

or in Dask's configuration (a LocalCluster's workers read it as well)::

    distributed:
      scheduler: {preload: [zorbelkit.engines.dask]}
      worker: {preload: [zorbelkit.engines.dask]}
      nanny: {preload: [zorbelkit.engines.dask]}

A value zorbel does not take (a type outside its own, an integer beyond 64 bits, nesting
deeper than zorbelkit's limit) raises NotImplementedError, which tells Dask to try the next
family in the list; list another after "zorbel" for such values. Frames arrive as
memoryviews and are read as they are, without a copy first.
"""

from __future__ import annotations

from typing import Any

from distributed.protocol.serialize import register_serialization_family  # pyright: ignore[reportMissingImports]

import zorbelkit

__all__ = ["zorbel_dumps", "zorbel_loads"]


def zorbel_dumps(x: Any) -> tuple[dict[str, Any], list[bytes]]:
    """Dask's dumps of a family: a header (Dask adds the family's name) and one frame."""
    try:
        frame = zorbelkit.dumps(x)
    except (TypeError, OverflowError, ValueError) as exc:
        # TypeError: a type zorbel does not take; OverflowError: an integer beyond 64 bits;
        # ValueError: nesting deeper than the writer allows.
        raise NotImplementedError(str(exc)) from exc
    return {}, [frame]


def zorbel_loads(header: dict[str, Any], frames: list[Any]) -> Any:
    """Dask's loads of a family: the value of the one frame that zorbel_dumps made."""
    if len(frames) == 1:
        return zorbelkit.loads(frames[0])
    return zorbelkit.loads(b"".join(frames))


register_serialization_family("zorbel", zorbel_dumps, zorbel_loads)
