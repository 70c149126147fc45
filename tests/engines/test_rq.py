"""RQ with zorbel as its serializer: a real `rq worker` process (which forks a work horse per
job) against a real Redis."""

from __future__ import annotations

import datetime as dt
import zlib
from collections.abc import Iterator

import pytest
from rq import Queue
from rq.job import Job, JobStatus

import harness
import rq_jobs
import zorbelkit
from zorbelkit.engines.rq import ZorbelSerializer

QUEUE = "zorbel-jobs"
VALUE = {"key": (1, "two", {3.5, None}), "raw": b"\x00\xff", "at": dt.datetime(2026, 12, 18, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=-3)))}


@pytest.fixture(scope="module")
def queue(redis_server: harness.RedisServer) -> Queue:
    import redis

    return Queue(QUEUE, connection=redis.Redis.from_url(redis_server.url, socket_timeout=5), serializer=ZorbelSerializer)


@pytest.fixture(scope="module")
def worker(redis_server: harness.RedisServer, queue, tmp_path_factory) -> Iterator[harness.Worker]:
    process = harness.rq_worker(redis_server.url, "zorbelkit.engines.rq.ZorbelSerializer", QUEUE,
                                tmp_path_factory.mktemp("rq") / "worker.log")
    yield process
    process.stop()


def finished(job: Job, timeout: float = 30) -> Job:
    harness.wait_for(lambda: job.get_status(refresh=True) in (JobStatus.FINISHED, JobStatus.FAILED),
                     f"job {job.id} ending", timeout)
    return job


def test_a_job_gets_and_returns_the_exact_value(queue, worker) -> None:
    job = finished(queue.enqueue(rq_jobs.echo, VALUE, job_timeout=30))
    assert job.get_status() == JobStatus.FINISHED
    assert job.return_value() == VALUE
    assert harness.difference(VALUE, job.return_value()) is None
    # What the worker stored is read back by a fresh Job object, through the same serializer.
    again = Job.fetch(job.id, connection=queue.connection, serializer=ZorbelSerializer)
    assert again.args == (VALUE,)


def test_an_argument_zorbel_cannot_take_fails_in_enqueue(queue) -> None:
    before = queue.count
    with pytest.raises(TypeError, match=r"cannot pack an object of type 'object' at root\[2\]\[1\]"):
        queue.enqueue(rq_jobs.echo, 1, object())
    assert queue.count == before


def test_a_result_zorbel_cannot_take_is_stored_as_rqs_placeholder(queue, worker) -> None:
    # RQ's own rule for a return value its serializer refuses: the job succeeds, with a string.
    job = finished(queue.enqueue(rq_jobs.opaque))
    assert job.get_status() == JobStatus.FINISHED
    assert job.return_value() == "Unserializable return value"


@pytest.mark.parametrize(
    "data",
    [zorbelkit.dumps(("rq_jobs.echo", None, (1,), {}))[:-4], b"\x01\xff"],
    ids=["truncated", "unknown-tag"],
)
def test_a_job_whose_data_does_not_read_fails_and_the_worker_goes_on(queue, worker, data) -> None:
    # A job saved whole, then its data overwritten in Redis before it is queued.
    job = Job.create(rq_jobs.echo, args=(1,), connection=queue.connection, serializer=ZorbelSerializer, origin=QUEUE)
    job.save()
    with pytest.raises(ValueError) as caught:
        zorbelkit.loads(data)
    queue.connection.hset(job.key, "data", zlib.compress(data))
    queue.connection.rpush(queue.key, job.id)
    finished(job)
    assert job.get_status() == JobStatus.FAILED
    failure = job.latest_result().exc_string
    assert "DeserializationError" in failure and str(caught.value) in failure, failure
    assert finished(queue.enqueue(rq_jobs.echo, VALUE)).return_value() == VALUE
    assert worker.alive()
