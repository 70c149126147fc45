"""Dask distributed with the zorbel serialization family: a real LocalCluster whose worker
processes load the family the preload way, as a user's cluster would."""

from __future__ import annotations

import asyncio
import datetime as dt
import re
from collections.abc import Iterator

import dask
import pytest
from distributed import Client, LocalCluster
from distributed.core import rpc
from distributed.protocol import deserialize, serialize
from distributed.protocol.serialize import Serialized

import harness
import zorbelkit
from zorbelkit.engines.dask import zorbel_dumps, zorbel_loads

VALUE = {"t": (1, 2.5, "x"), "s": {b"a", b"b"}, "at": dt.datetime(2026, 12, 18, tzinfo=dt.timezone.utc),
         "rows": [[i, str(i)] for i in range(100)]}
PRELOAD = ["zorbelkit.engines.dask"]


@pytest.fixture(scope="module")
def cluster() -> Iterator[LocalCluster]:
    with dask.config.set({"distributed.worker.preload": PRELOAD, "distributed.nanny.preload": PRELOAD,
                          "distributed.scheduler.preload": PRELOAD}):
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None, worker_dashboard_address=None) as local:
            yield local


@pytest.fixture(scope="module")
def client(cluster) -> Iterator[Client]:
    # Only zorbel both ways: the worker answers with what the client reads, so a worker
    # without the family could not answer at all.
    with Client(cluster, serializers=["zorbel"], deserializers=["zorbel"]) as zorbel_client:
        yield zorbel_client


def echo(value):
    return value


def nested(depth: int) -> list:
    value: list = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_scattered_data_and_results_come_back_exactly(client) -> None:
    [future] = client.scatter([VALUE], hash=False)
    assert client.gather(future) == VALUE
    result = client.submit(echo, future, pure=False).result(timeout=30)
    assert result == VALUE
    assert harness.difference(VALUE, result) is None


def test_the_worker_registered_the_family_by_preload(client) -> None:
    def families() -> bool:
        from distributed.protocol.serialize import families

        return "zorbel" in families

    assert list(client.run(families).values()) == [True]


@pytest.mark.parametrize(
    "value",
    [object(), 2**64, nested(zorbelkit.DEFAULT_MAX_DEPTH + 1)],
    ids=["unsupported-type", "int-beyond-64-bits", "too-deep"],
)
def test_a_value_the_family_cannot_take_goes_to_the_next_family(value) -> None:
    with pytest.raises(NotImplementedError):
        zorbel_dumps(value)
    header, frames = serialize(value, serializers=["zorbel", "pickle"], on_error="raise")
    assert header["serializer"] == "pickle"
    header, frames = serialize(value, serializers=["zorbel"], on_error="message")
    assert header["serializer"] == "error"


def test_frames_are_read_as_memoryviews_whole_or_split() -> None:
    header, [frame] = zorbel_dumps(VALUE)
    assert zorbel_loads(header, [memoryview(frame)]) == VALUE
    assert zorbel_loads(header, [memoryview(frame[:7]), memoryview(frame[7:])]) == VALUE
    assert deserialize(*serialize(VALUE, serializers=["zorbel"])) == VALUE


def test_a_corrupt_frame_fails_clearly_and_the_worker_goes_on(client, cluster) -> None:
    [address] = cluster.scheduler_info["workers"]
    cut = zorbelkit.dumps(VALUE)[:-5]
    with pytest.raises(ValueError) as caught:
        zorbelkit.loads(cut)

    async def send_garbage() -> None:
        # The worker's answer, an error, is serialized by other families than zorbel.
        async with rpc(address, serializers=["zorbel"], deserializers=["zorbel", "dask", "pickle", "msgpack", "error"]) as worker:
            await worker.update_data(data={"garbage": Serialized({"serializer": "zorbel"}, [cut])})

    # The worker fails to read the message, logs why and answers with the error.
    with pytest.raises(ValueError, match=re.escape(str(caught.value))):
        asyncio.run(asyncio.wait_for(send_garbage(), 30))
    [future] = client.scatter([VALUE], hash=False)
    assert client.submit(echo, future, pure=False).result(timeout=30) == VALUE
    assert list(cluster.scheduler_info["workers"]) == [address]  # the same worker, not a new one
