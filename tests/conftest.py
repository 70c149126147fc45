"""Puts the freshly built extension and the companion package first on the import path;
descriptor fixtures."""
import fcntl
import os
import pathlib
import sys

import pytest

_root = pathlib.Path(__file__).resolve().parent.parent
_build = pathlib.Path(os.environ.get("ZORBEL_BUILD_DIR", _root / "build"))
sys.path.insert(0, str(_build))
sys.path.insert(1, str(_root / "python"))

# The engines' tests need the engines unpacked and start servers and workers: `make
# test-engines` runs them (pytest tests/engines); a run of the whole folder leaves them out.
collect_ignore = ["engines"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "memory_limit: caps the address space with RLIMIT_AS, which the address sanitizer cannot run under")


@pytest.fixture
def file_fd(tmp_path):
    """A factory: opens a descriptor (read-only unless `flags` say otherwise) on a new file
    holding the given bytes. Descriptors still open at the end of the test are closed."""
    opened = []

    def make(data, flags=os.O_RDONLY):
        path = tmp_path / f"file{len(opened)}"
        path.write_bytes(data)
        fd = os.open(path, flags)
        opened.append(fd)
        return fd

    yield make
    for fd in opened:
        try:
            os.close(fd)
        except OSError:
            pass  # the test closed it itself


@pytest.fixture
def closed_fd(tmp_path):
    """The number of a descriptor that was opened on a file and closed again. It is taken
    far above the numbers in use, so that descriptors opened later do not reuse it."""
    path = tmp_path / "closed"
    path.write_bytes(b"\x01\x00")
    fd = os.open(path, os.O_RDONLY)
    high = fcntl.fcntl(fd, fcntl.F_DUPFD, 512)
    os.close(fd)
    os.close(high)
    return high


@pytest.fixture
def pipe():
    """Both ends of a new pipe, as (read end, write end); closed afterwards."""
    read_end, write_end = os.pipe()
    yield read_end, write_end
    os.close(read_end)
    os.close(write_end)
