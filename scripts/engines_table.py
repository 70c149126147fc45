"""Sends a set of values through each engine, with the engine's default serializer(s) and with
zorbel, and writes what came back as the survival table of docs/engines.md (between its
`survival table` markers). Everything runs for real: a redis-server on a free loopback port,
Celery and RQ worker processes, a Dask LocalCluster with a worker process, Django's Redis
caches. Run by `make engines-table`; needs the engines that scripts/fetch_engines.sh unpacks.

    python3.14 scripts/engines_table.py docs/engines.md   # rewrites the table
    python3.14 scripts/engines_table.py                    # prints it
"""

from __future__ import annotations

import datetime as dt
import pathlib
import sys
import tempfile
import time
import zoneinfo
from collections.abc import Callable
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "engines"))

import harness  # noqa: E402

harness.setup_paths()

PARIS = zoneinfo.ZoneInfo("Europe/Paris")
VALUES: dict[str, Any] = {
    "tuple": (1, "a"),
    "set": {1, 2},
    "bytes": b"\x00\xff",
    "naive datetime": dt.datetime(2026, 12, 18, 9, 30, 15, 250000),
    "zoned datetime (ZoneInfo)": dt.datetime(2026, 7, 1, 12, 30, tzinfo=PARIS),
    "int beyond 64 bits": 2**70,
    "int beyond 64 bits, in a list": [2**70],
    "nested": {"rows": [{"id": 1, "tags": ("a", "b"), "seen": {3}, "at": dt.datetime(2026, 1, 1, tzinfo=dt.UTC)}],
               "blob": b"\x01"},
}
BEGIN = "<!-- survival table: written by scripts/engines_table.py -->"
END = "<!-- end of survival table -->"

Outcome = Callable[[Any], Any]  # sends a value through an engine and returns what came back


class WorkerFailed(Exception):
    """The value was sent, and the worker's job failed with this."""


def outcome(send: Outcome, value: Any) -> str:
    try:
        back = send(value)
    except WorkerFailed as exc:
        return f"fails in the worker: {exc}"
    except Exception as exc:  # an engine's refusal or failure is what the table shows
        cause = exc.__cause__ or (None if exc.__suppress_context__ else exc.__context__)
        name = type(exc).__name__ + (f" from {type(cause).__name__}" if cause is not None else "")
        return f"refused ({name})"
    found = harness.difference(value, back)
    return "yes" if found is None else f"no: {found}"


# ---------------------------------------------------------------- the engines


def celery_columns(redis_url: str, logs: pathlib.Path) -> dict[str, Outcome]:
    import celery_app

    columns = {}
    for serializer, title in (("json", "Celery, json (default)"), ("zorbel", "Celery, zorbel")):
        app = celery_app.make_app(redis_url, serializer)
        worker = harness.celery_worker(redis_url, serializer, logs / f"celery-{serializer}.log")
        workers.append(worker)
        columns[title] = lambda value, app=app: app.send_task("echo", (value,)).get(timeout=30)
    return columns


def rq_columns(redis_url: str, logs: pathlib.Path) -> dict[str, Outcome]:
    import redis
    from rq import Queue
    from rq.serializers import JSONSerializer

    import rq_jobs
    from zorbelkit.engines.rq import ZorbelSerializer

    connection = redis.Redis.from_url(redis_url, socket_timeout=10)
    columns = {}
    for name, serializer, path in (("pickle (default)", None, None), ("json", JSONSerializer, "json"),
                                   ("zorbel", ZorbelSerializer, "zorbelkit.engines.rq.ZorbelSerializer")):
        queue = Queue(f"table-{name.split()[0]}", connection=connection, serializer=serializer)
        workers.append(harness.rq_worker(redis_url, path, queue.name, logs / f"rq-{queue.name}.log"))

        def send(value: Any, queue: Queue = queue) -> Any:
            job = queue.enqueue(rq_jobs.echo, value)
            harness.wait_for(lambda: job.get_status(refresh=True) in ("finished", "failed"), "an RQ job", 30)
            if job.get_status() == "failed":
                raise WorkerFailed(job.latest_result().exc_string.strip().splitlines()[-1])
            return job.return_value()

        columns[f"RQ, {name}"] = send
    return columns


def django_columns(redis_url: str) -> dict[str, Outcome]:
    columns = {}
    for serializers, name in ((False, "pickle (default)"), (True, "zorbel")):
        handler = harness.django_caches(redis_url, serializers=serializers)
        for alias in harness.DJANGO_BACKENDS:
            cache = handler[alias]
            cache.clear()

            def send(value: Any, cache: Any = cache) -> Any:
                cache.set("value", value)
                return cache.get("value")

            columns[f"{'Django' if alias == 'django' else 'django-redis'}, {name}"] = send
    return columns


def dask_columns() -> tuple[dict[str, Outcome], Callable[[], None]]:
    import dask
    from distributed import Client, LocalCluster

    preload = ["zorbelkit.engines.dask"]
    dask.config.set({"distributed.worker.preload": preload, "distributed.nanny.preload": preload})
    cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, worker_dashboard_address=None)
    clients = {"Dask, default (dask, pickle)": Client(cluster),
               "Dask, zorbel": Client(cluster, serializers=["zorbel"], deserializers=["zorbel"], set_as_default=False)}

    def echo(value: Any) -> Any:
        return value

    def column(client: Client) -> Outcome:
        def send(value: Any) -> Any:
            [future] = client.scatter([value], hash=False)  # keys of their own: both clients send the same values
            return client.submit(echo, future, pure=False).result(timeout=30)

        return send

    def close() -> None:
        for client in clients.values():
            client.close()
        cluster.close()

    return {title: column(client) for title, client in clients.items()}, close


workers: list[harness.Worker] = []


def table() -> str:
    with harness.redis_server() as server, tempfile.TemporaryDirectory() as logs:
        close_dask = None
        try:
            columns = celery_columns(server.url, pathlib.Path(logs))
            columns |= rq_columns(server.url, pathlib.Path(logs))
            columns |= django_columns(server.url)
            dask_cols, close_dask = dask_columns()
            columns |= dask_cols
            rows = ["| sent | " + " | ".join(columns) + " |", "|---" * (len(columns) + 1) + "|"]
            for label, value in VALUES.items():
                cells = [outcome(send, value).replace("|", "\\|") for send in columns.values()]
                rows.append(f"| {label} | " + " | ".join(cells) + " |")
        finally:
            if close_dask is not None:
                close_dask()
            for worker in workers:
                worker.stop()
    return "\n".join(rows)


def main() -> None:
    started = time.monotonic()
    text = table()
    print(f"engines_table: {time.monotonic() - started:.0f} s", file=sys.stderr)
    if len(sys.argv) < 2:
        print(text)
        return
    doc = pathlib.Path(sys.argv[1])
    old = doc.read_text()
    head, rest = old.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    doc.write_text(f"{head}{BEGIN}\n{text}\n{END}{tail}")


if __name__ == "__main__":
    main()
