"""Celery with zorbel as its task and result serializer: a real worker process, a real Redis as
broker and result backend."""

from __future__ import annotations

import datetime as dt
import gc
import subprocess
import sys
import zoneinfo
from collections.abc import Iterator
from contextlib import closing

import kombu.exceptions
import kombu.serialization
import pytest
from celery import Celery, chain

import celery_app
import harness
import zorbelkit
from zorbelkit.engines import kombu as zkombu

RESULT_TIMEOUT = 30

# A tuple, a set, bytes and a zoned datetime: what JSON cannot carry through a task.
MIXED = (1, {2, 3}, b"\x00raw", dt.datetime(2026, 12, 18, 9, 30, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")))


@pytest.fixture(scope="module")
def app(redis_server: harness.RedisServer) -> Iterator[Celery]:
    with closing(celery_app.make_app(redis_server.url, "zorbel")) as zorbel_app:
        yield zorbel_app
        gc.collect()  # results still pending unsubscribe while Redis is there


@pytest.fixture(scope="module")
def json_app(redis_server: harness.RedisServer) -> Iterator[Celery]:
    with closing(celery_app.make_app(redis_server.url, "json")) as app_with_json:
        yield app_with_json
        gc.collect()


@pytest.fixture(scope="module")
def zorbel_worker(app, redis_server: harness.RedisServer, tmp_path_factory) -> Iterator[harness.Worker]:
    worker = harness.celery_worker(redis_server.url, "zorbel", tmp_path_factory.mktemp("celery") / "zorbel.log")
    yield worker
    worker.stop()


@pytest.fixture(scope="module")
def json_worker(app, redis_server: harness.RedisServer, tmp_path_factory) -> Iterator[harness.Worker]:
    worker = harness.celery_worker(redis_server.url, "json", tmp_path_factory.mktemp("celery") / "json.log")
    yield worker
    worker.stop()


def send(app: Celery, task: str, args: tuple):
    return app.send_task(task, args)


def test_the_entry_point_registers_the_serializer_when_kombu_is_imported() -> None:
    # kombu found it through the wheel's entry point alone: nothing here registered it.
    assert kombu.serialization.registry.name_to_type["zorbel"] == "application/x-zorbel"
    content_type, encoding, encoder = kombu.serialization.registry._encoders["zorbel"]
    assert (content_type, encoding, encoder) == ("application/x-zorbel", "binary", zkombu.encode)
    assert kombu.serialization.registry._decoders["application/x-zorbel"] is zkombu.decode


@pytest.mark.parametrize(
    "value",
    [
        MIXED,
        {"naive": dt.datetime(2026, 1, 2, 3, 4, 5, 6), "zoned": dt.datetime(2026, 7, 1, 12, 30, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))},
        [{"id": i, "tags": ("a", "b"), "seen": {i, -i}, "blob": bytes([i])} for i in range(50)],
        -(2**63) + 1,
    ],
    ids=["tuple-set-bytes-zoned", "datetimes", "nested", "int64-min"],
)
def test_a_task_gets_and_returns_the_exact_value(app, zorbel_worker, value) -> None:
    result = send(app, "echo", (value,)).get(timeout=RESULT_TIMEOUT)
    assert result == value
    assert harness.difference(value, result) is None  # same types, all the way down


def test_a_task_that_raises_raises_its_exception_in_the_caller(app, zorbel_worker) -> None:
    # Celery stores the exception's type name and arguments; an argument the result
    # serializer refuses is stored as its repr.
    with pytest.raises(LookupError) as caught:
        send(app, "fail", ((1, {2}),)).get(timeout=RESULT_TIMEOUT)
    assert caught.value.args[:2] == ("missing", (1, {2}))
    assert caught.value.args[2].startswith("<object object at ")


def test_a_result_zorbel_cannot_take_fails_the_task_naming_its_place(app, zorbel_worker) -> None:
    result = send(app, "opaque", ())
    with pytest.raises(kombu.exceptions.EncodeError, match=r"cannot pack an object of type 'object' at root\['result'\]"):
        result.get(timeout=RESULT_TIMEOUT)
    assert result.state == "FAILURE"
    assert send(app, "echo", (MIXED,)).get(timeout=RESULT_TIMEOUT) == MIXED


def test_json_turns_the_tuple_into_a_list_and_refuses_the_set(app, json_app, zorbel_worker, json_worker) -> None:
    assert send(app, "kinds", (MIXED,)).get(timeout=RESULT_TIMEOUT) == ["tuple", "int", "set", "bytes", "datetime"]
    with pytest.raises(kombu.exceptions.EncodeError, match="Object of type set is not JSON serializable"):
        send(json_app, "echo", (MIXED,))
    without_set = (1, b"\x00raw", MIXED[3])
    back = send(json_app, "echo", (without_set,)).get(timeout=RESULT_TIMEOUT)
    assert back == list(without_set)
    assert back[2].tzinfo == dt.timezone(dt.timedelta(hours=1))  # the same instant, its zone lost
    assert send(app, "echo", (MIXED,)).get(timeout=RESULT_TIMEOUT)[3].tzinfo is MIXED[3].tzinfo
    assert send(json_app, "kinds", (without_set,)).get(timeout=RESULT_TIMEOUT) == ["list", "int", "bytes", "datetime"]


def test_signatures_in_chains_and_callbacks_travel_as_dicts(app, zorbel_worker) -> None:
    # The message of the first task carries the rest of the chain, and its link, as Signature
    # objects, which are dict subclasses.
    flow = chain(app.signature("echo", (MIXED,)), app.signature("echo"), app.signature("kinds"))
    assert flow.apply_async().get(timeout=RESULT_TIMEOUT) == ["tuple", "int", "set", "bytes", "datetime"]
    first = app.send_task("echo", ((1, 2),), link=app.signature("kinds"))
    assert first.get(timeout=RESULT_TIMEOUT) == (1, 2)
    children = harness.wait_for(lambda: first.children, "the link's result", RESULT_TIMEOUT)
    assert children[0].get(timeout=RESULT_TIMEOUT) == ["tuple", "int", "int"]


class Opaque:
    pass


@pytest.mark.parametrize(
    "args, error, place",
    [
        ((Opaque(),), TypeError, "cannot pack an object of type 'Opaque' at root[0][0]"),
        (([1, {"deep": 2**64}],), OverflowError, "cannot pack the integer at root[0][0][1]['deep']"),
    ],
    ids=["unsupported-type", "int-beyond-64-bits"],
)
def test_a_value_zorbel_cannot_take_fails_before_anything_is_published(app, redis_server, args, error, place) -> None:
    broker = redis_server.client
    before = broker.llen("q-zorbel")
    with pytest.raises(kombu.exceptions.EncodeError) as caught:
        send(app, "echo", args)
    assert isinstance(caught.value.__context__, error)
    assert place in str(caught.value)
    assert broker.llen("q-zorbel") == before


def test_subclasses_json_accepts_are_packed_as_their_base_types() -> None:
    import collections

    class Tagged(dict):
        pass

    class Items(list):
        pass

    point = collections.namedtuple("point", "x y")
    body = ([Tagged(a=collections.OrderedDict(b=1))], point(1, 2), Items([3, Tagged()]))
    back = zkombu.decode(zkombu.encode(body))
    assert back == ([{"a": {"b": 1}}], (1, 2), [3, {}])
    assert [type(back[0][0]), type(back[0][0]["a"]), type(back[1]), type(back[2]), type(back[2][1])] == [
        dict, dict, tuple, list, dict]


@pytest.mark.parametrize(
    "body",
    [b"\x01\xff", zorbelkit.dumps(((1, 2), {}, {}))[:-2]],
    ids=["unknown-tag", "truncated"],
)
def test_a_corrupt_body_is_logged_and_the_worker_serves_the_next_task(app, zorbel_worker, body) -> None:
    with pytest.raises(ValueError) as caught:
        zkombu.decode(body)
    expected = str(caught.value)
    headers, properties, _body, _sent = app.amqp.as_task_v2(
        f"c0ffee00-0000-0000-0000-{len(body):012d}", "echo", args=(1,))
    seen = len(zorbel_worker.text())
    with app.producer_or_acquire() as producer:
        producer.publish(body, routing_key="q-zorbel", headers=headers, content_type=zkombu.CONTENT_TYPE,
                         content_encoding=zkombu.CONTENT_ENCODING, **properties)
    zorbel_worker.wait_for_log("Can't decode message body", after=seen)
    logged = zorbel_worker.text()[seen:]
    assert "DecodeError" in logged and expected in logged, logged
    assert send(app, "echo", (MIXED,)).get(timeout=RESULT_TIMEOUT) == MIXED
    assert zorbel_worker.alive()


def test_the_entry_point_module_imports_neither_kombu_nor_celery() -> None:
    # kombu imports it while kombu.serialization itself is being imported.
    code = ("import sys, zorbelkit.engines.kombu; "
            "print(sorted({m.split('.')[0] for m in sys.modules} & {'kombu', 'celery', 'distributed', 'django', 'rq'}))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"
