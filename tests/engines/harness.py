"""Starts what the engine tests and scripts/engines_table.py run against: a redis-server on a
free loopback port, Celery and RQ worker processes, all seeing the freshly built extension, the
companion, the unpacked engines and the kombu entry point that a zorbel wheel declares."""

from __future__ import annotations

import contextlib
import datetime as dt
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import tomllib
from collections.abc import Callable, Iterator
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent
BUILD = pathlib.Path(os.environ.get("ZORBEL_BUILD_DIR", ROOT / "build"))
ENGINES = ROOT / ".engines" / "root" / "usr" / "lib" / "python3" / "dist-packages"
# The wheel's metadata, as far as kombu reads it: the entry points of pyproject.toml.
DIST_INFO_HOME = ROOT / ".engines" / "dist-info"


def _write_dist_info() -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    version_file = (ROOT / "python" / "zorbelkit" / "_version.py").read_text()
    version = version_file.split('"')[1]
    dist = DIST_INFO_HOME / f"zorbel-{version}.dist-info"
    shutil.rmtree(DIST_INFO_HOME, ignore_errors=True)
    dist.mkdir(parents=True)
    (dist / "METADATA").write_text(f"Metadata-Version: 2.1\nName: zorbel\nVersion: {version}\n")
    lines = []
    for group, points in project.get("entry-points", {}).items():
        lines.append(f"[{group}]")
        lines.extend(f"{name} = {target}" for name, target in points.items())
    (dist / "entry_points.txt").write_text("\n".join(lines) + "\n")


def python_path() -> list[str]:
    return [str(BUILD), str(ROOT / "python"), str(ENGINES), str(DIST_INFO_HOME), str(HERE)]


def setup_paths() -> None:
    """Puts everything on this process's path and on the PYTHONPATH of the processes it starts.
    Must run before kombu is imported: kombu reads the entry points once, at import."""
    if not ENGINES.is_dir():
        raise RuntimeError("the engines are not unpacked: run scripts/fetch_engines.sh (make test-engines does)")
    _write_dist_info()
    paths = python_path()
    for path in reversed(paths):
        if path not in sys.path:
            sys.path.insert(0, path)
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])


def difference(sent: Any, back: Any, where: str = "") -> str | None:
    """Where `back` differs from `sent` in value or type, the first place; None if nowhere."""
    if type(sent) is not type(back):
        return f"{where or 'it'} comes back as {type(back).__name__}"
    if isinstance(sent, dt.datetime):
        if sent != back or sent.replace(tzinfo=None) != back.replace(tzinfo=None):
            return f"{where or 'it'} comes back as {back!r}"
        if type(sent.tzinfo) is not type(back.tzinfo) or str(sent.tzinfo) != str(back.tzinfo):
            return f"{where or 'its'} zone comes back as {back.tzinfo}"
        return None
    if isinstance(sent, (list, tuple)):
        if len(sent) != len(back):
            return f"{where or 'it'} comes back with {len(back)} items"
        for k, (a, b) in enumerate(zip(sent, back)):
            if found := difference(a, b, f"{where}[{k}]"):
                return found
        return None
    if isinstance(sent, set):
        if sent != back:
            return f"{where or 'it'} comes back as {back!r}"
        members = {member: member for member in back}  # each member of `back`, found by equality
        for member in sent:
            if found := difference(member, members[member], f"{where}<member {member!r}>"):
                return found
        return None
    if isinstance(sent, dict):
        if sent.keys() != back.keys():
            return f"{where or 'its'} keys come back as {sorted(back, key=repr)!r}"
        keys = {key: key for key in back}
        for key in sent:
            if found := difference(key, keys[key], f"{where}<key {key!r}>") or difference(
                    sent[key], back[key], f"{where}[{key!r}]"):
                return found
        return None
    return None if sent == back else f"{where or 'it'} comes back as {back!r}"


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for(check: Callable[[], Any], what: str, timeout: float = 30.0) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
        except Exception:
            result = None
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} did not happen within {timeout} s")
        time.sleep(0.05)


class RedisServer:
    """A redis-server on 127.0.0.1 with nothing persisted, in a temporary folder."""

    def __init__(self) -> None:
        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}"
        self._dir = tempfile.mkdtemp(prefix="zorbel-redis-")
        self._process = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self._dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        import redis

        self.client = redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=5)
        try:
            wait_for(self.client.ping, "redis-server answering PING", 10)
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        end_process(self._process, 10)
        shutil.rmtree(self._dir, ignore_errors=True)


def end_process(process: subprocess.Popen[bytes], grace: float) -> None:
    """Asks a process to end, and kills it if it has not within `grace` seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@contextlib.contextmanager
def redis_server() -> Iterator[RedisServer]:
    server = RedisServer()
    try:
        yield server
    finally:
        server.stop()


class Worker:
    """A worker process of an engine, its output in a log file that the tests read."""

    def __init__(self, args: list[str], log: pathlib.Path, env: dict[str, str] | None = None) -> None:
        self.log = log
        self._out = open(log, "wb")
        self.process = subprocess.Popen(args, stdout=self._out, stderr=subprocess.STDOUT, cwd=HERE,
                                        env={**os.environ, **(env or {})})

    def text(self) -> str:
        return self.log.read_text(errors="replace")

    def alive(self) -> bool:
        return self.process.poll() is None

    def wait_for_log(self, text: str, timeout: float = 60.0, after: int = 0) -> None:
        """Waits until `text` shows in the log past its first `after` characters."""

        def seen() -> bool:
            if not self.alive():
                raise RuntimeError(f"the worker ended ({self.process.returncode}):\n{self.text()}")
            return text in self.text()[after:]

        deadline = time.monotonic() + timeout
        while not seen():
            if time.monotonic() > deadline:
                raise TimeoutError(f"{text!r} not in the worker's log within {timeout} s:\n{self.text()}")
            time.sleep(0.1)

    def stop(self) -> None:
        end_process(self.process, 20)
        self._out.close()


def celery_worker(broker_url: str, serializer: str, log: pathlib.Path) -> Worker:
    """A Celery worker of celery_app.py, one process (solo pool), its app set to `serializer`."""
    worker = Worker(
        [sys.executable, "-m", "celery", "-A", "celery_app", "worker", "--pool=solo", "--loglevel=INFO",
         "--without-heartbeat", "--without-gossip", "--without-mingle", "-Q", f"q-{serializer}",
         "-n", f"{serializer}@%h"],
        log, env={"ZORBEL_TEST_BROKER": broker_url, "ZORBEL_TEST_SERIALIZER": serializer})
    try:
        worker.wait_for_log("ready.")
    except BaseException:
        worker.stop()
        raise
    return worker


def rq_worker(redis_url: str, serializer: str | None, queue: str, log: pathlib.Path) -> Worker:
    args = [sys.executable, "-m", "rq.cli", "worker", "--url", redis_url]
    if serializer is not None:
        args += ["--serializer", serializer]
    worker = Worker(args + [queue], log)
    try:
        worker.wait_for_log("Listening on")
    except BaseException:
        worker.stop()
        raise
    return worker


# The CACHES entries that docs/engines.md shows, for a Redis at `url` (database `db`).
DJANGO_BACKENDS = {
    "django": ("django.core.cache.backends.redis.RedisCache", "serializer", "zorbelkit.engines.django.RedisSerializer"),
    "django-redis": ("django_redis.cache.RedisCache", "SERIALIZER", "zorbelkit.engines.django.DjangoRedisSerializer"),
}


def django_caches(url: str, serializers: bool = True, **options: Any) -> Any:
    """Django's cache handler over the two Redis backends (aliases as in DJANGO_BACKENDS), each
    in its own database, with zorbel as serializer, or with the backend's own when
    `serializers` is false. Django's settings are configured empty once: the caches are
    built from this dict, as Django builds them from CACHES."""
    from django.conf import settings

    if not settings.configured:
        settings.configure()
    from django.core.cache import CacheHandler

    return CacheHandler({
        name: {"BACKEND": backend, "LOCATION": f"{url}/{db}",
               "OPTIONS": ({option: serializer} if serializers else {}) | options}
        for db, (name, (backend, option, serializer)) in enumerate(DJANGO_BACKENDS.items(), start=2)
    })
