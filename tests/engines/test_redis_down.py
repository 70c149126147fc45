"""Redis stopped in the middle of a run: each engine raises its own error, in bounded time,
with zorbel as its serializer. Each test has a Redis of its own, which it stops."""

from __future__ import annotations

import concurrent.futures
from collections.abc import Callable, Iterator
from typing import Any

import kombu.exceptions
import pytest
import redis.exceptions
from rq import Queue

import celery_app
import harness
import rq_jobs
from zorbelkit.engines.rq import ZorbelSerializer

DEADLINE = 60  # seconds: far above the engines' own timeouts and retries, set low below


@pytest.fixture
def doomed_redis() -> Iterator[harness.RedisServer]:
    with harness.redis_server() as server:
        yield server


def raises_in_time(call: Callable[[], Any], error: type[BaseException] | tuple[type[BaseException], ...]) -> BaseException:
    """The error `call` raises, which must come before DEADLINE: a hang fails the test."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    try:
        future = pool.submit(call)
        try:
            future.result(timeout=DEADLINE)
        except error as exc:
            return exc
        except concurrent.futures.TimeoutError:
            pytest.fail(f"still waiting after {DEADLINE} s")
        pytest.fail("no error once Redis was stopped")
    finally:
        pool.shutdown(wait=False)


@pytest.mark.parametrize("alias", list(harness.DJANGO_BACKENDS))
def test_django_cache(doomed_redis, alias) -> None:
    # django-redis wraps the error in its ConnectionInterrupted and raises the original again.
    options = {"SOCKET_TIMEOUT": 5} if alias == "django-redis" else {"socket_timeout": 5}
    cache = harness.django_caches(doomed_redis.url, **options)[alias]
    cache.set("key", (1, {2}))
    assert cache.get("key") == (1, {2})
    doomed_redis.stop()
    raises_in_time(lambda: cache.get("key"), redis.exceptions.ConnectionError)
    raises_in_time(lambda: cache.set("key", (3,)), redis.exceptions.ConnectionError)


def test_rq_enqueue(doomed_redis) -> None:
    connection = redis.Redis.from_url(doomed_redis.url, socket_timeout=5, socket_connect_timeout=5)
    queue = Queue("down", connection=connection, serializer=ZorbelSerializer)
    job = queue.enqueue(rq_jobs.echo, (1, {2}))
    doomed_redis.stop()
    raises_in_time(lambda: queue.enqueue(rq_jobs.echo, (1, {2})), redis.exceptions.ConnectionError)
    raises_in_time(lambda: job.get_status(refresh=True), redis.exceptions.ConnectionError)


def test_celery_send_task(doomed_redis) -> None:
    app = celery_app.make_app(doomed_redis.url, "zorbel")
    try:
        app.send_task("echo", ((1, {2}),), ignore_result=True)  # published: nobody consumes it
        doomed_redis.stop()
        error = raises_in_time(lambda: app.send_task("echo", ((1, {2}),), ignore_result=True),
                               kombu.exceptions.OperationalError)
        assert "Connection refused" in str(error)
    finally:
        app.close()
