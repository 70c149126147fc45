"""The engines' tests: a redis-server for the session; the engines unpacked by
scripts/fetch_engines.sh put on the path of this process and of the workers it starts."""

from __future__ import annotations

import pathlib
import sys
from collections.abc import Iterator

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import harness  # noqa: E402

harness.setup_paths()


@pytest.fixture(scope="session")
def redis_server() -> Iterator[harness.RedisServer]:
    with harness.redis_server() as server:
        yield server
