"""The `zorbel` command: look into, check, measure and convert zorbel files."""

from __future__ import annotations

import argparse
import contextlib
import functools
import json
import math
import os
import pprint
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any, TextIO

import zorbel

from . import DEFAULT_FLOAT_LIMIT, DEFAULT_PROTOCOL, DEFAULT_STRING_LENGTH_LIMIT, __version__, dump, load
from ._events import Figures, figures, walk
from ._stream_page import inspect as inspect_page

PROGRESS_THRESHOLD = 4 << 20  # files above this size get a progress bar on a terminal
READ_CHUNK = 1 << 20


class Failure(Exception):
    """An error for standard error; the command exits with status 1."""


# ---------------------------------------------------------------- arguments


# Built once: a program that calls `main` many times (the tests do) parses with the same one.
@functools.cache
def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zorbel",
        description="Look into, check, measure and convert zorbel streams.",
        epilog="A file made by zorbel.pack or zorbelkit.dump starts with a protocol byte; "
        "its value is at offset 1, the default of every command.",
    )
    parser.add_argument("--version", action="version", version=f"zorbel {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, help: str, description: str) -> argparse.ArgumentParser:
        return commands.add_parser(name, help=help, description=description)

    def reading(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("file", metavar="FILE", help="a zorbel file")
        sub.add_argument("--offset", type=_natural, default=1, help="offset of the value (default 1)")
        sub.add_argument("--max-depth", type=_natural, default=0, help="nesting limit, 0 for none (default)")

    show = command("show", "print the value", "Print the value of a stream, pretty-printed or as JSON.")
    reading(show)
    show.add_argument("--json", action="store_true", help="print JSON instead of Python syntax")

    explain = command(
        "explain",
        "trace the stream",
        "Stream the trace of every tag, size and value; a fault ends the trace and the "
        "exit status is 1.",
    )
    reading(explain)
    explain.add_argument(
        "--summary", action="store_true", help="print counts per kind and where the stream ends or breaks"
    )

    check = command(
        "check",
        "validate the stream",
        "Read the whole stream; exit status 0 only if it holds exactly one valid value. "
        "Prints its Adler-32 checksum either way.",
    )
    reading(check)

    stats = command(
        "stats",
        "where the bytes go",
        "Bytes per kind of value (nested values apart), cache hits, and compressed strings "
        "with what they saved.",
    )
    reading(stats)

    inspect = command(
        "inspect",
        "a page that shows every byte",
        "Write one self-contained HTML page (no network needed) with the value tree beside the "
        "bytes, the bytes by kind and, for a broken stream, where and why reading stopped; "
        "print its path.",
    )
    reading(inspect)
    inspect.add_argument("-o", "--output", metavar="OUT.html", help="page to write (default FILE.html)")

    from_json = command("from-json", "JSON to zorbel", "Convert a JSON document into a zorbel file.")
    from_json.add_argument("input", metavar="IN", help="JSON file, - for standard input")
    from_json.add_argument("output", metavar="OUT", help="zorbel file to write")
    from_json.add_argument("--protocol", type=_natural, default=DEFAULT_PROTOCOL, help="protocol byte (default 1)")
    from_json.add_argument(
        "--float-limit", type=float, default=DEFAULT_FLOAT_LIMIT, help="bound for scaled floats (default 2**28-1)"
    )
    from_json.add_argument(
        "--string-length-limit",
        type=_natural,
        default=DEFAULT_STRING_LENGTH_LIMIT,
        help="compress strings longer than this many bytes, 0 never (default 100)",
    )

    to_json = command(
        "to-json",
        "zorbel to JSON",
        "Convert a zorbel file into JSON. Tuples become arrays; bytes, sets, datetimes, "
        "non-string keys and non-finite floats have no JSON form and are refused.",
    )
    reading(to_json)
    to_json.add_argument("output", metavar="OUT", help="JSON file to write, - for standard output")
    to_json.add_argument("--indent", type=_natural, default=None, help="indent JSON by this many spaces")
    return parser


def _natural(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


# ---------------------------------------------------------------- commands


def _show(args: argparse.Namespace, out: TextIO) -> int:
    value = _load(args)
    if args.json:
        out.write(json.dumps(_jsonable(value, "root"), indent=2, ensure_ascii=False) + "\n")
    else:
        out.write(pprint.pformat(value, sort_dicts=False) + "\n")
    return 0


def _check(args: argparse.Namespace, out: TextIO) -> int:
    size, checksum = _checksum(args.file)
    line = f"{args.file}: {size} bytes, adler32 0x{checksum:08x}"
    try:
        _load(args)
    except Failure:
        out.write(f"{line}, invalid\n")
        raise
    out.write(f"{line}, valid\n")
    return 0


def _explain(args: argparse.Namespace, out: TextIO) -> int:
    if args.summary:
        found = _figures(args)
        out.write(_summary(found))
    else:
        out.flush()
        fd = os.open(args.file, os.O_RDONLY)
        try:
            zorbel.explain(fd, sys.stdout.buffer, args.offset, args.max_depth)
        finally:
            os.close(fd)
        found = _figures(args)
    if not found.complete:
        raise Failure(f"{args.file}: {_break(found)}")
    return 0


def _stats(args: argparse.Namespace, out: TextIO) -> int:
    found = _figures(args)
    out.write(_statistics(args.file, found))
    if not found.complete:
        raise Failure(f"{args.file}: {_break(found)}")
    return 0


def _inspect(args: argparse.Namespace, out: TextIO) -> int:
    page = inspect_page(args.file, args.offset, args.max_depth)
    output = args.output or f"{args.file}.html"
    with open(output, "wb") as target:
        target.writelines(page)
    out.write(f"{output}\n")
    return 0


def _from_json(args: argparse.Namespace, out: TextIO) -> int:
    try:
        with _text_input(args.input) as source:
            document = json.load(source)
    except json.JSONDecodeError as exc:
        raise Failure(f"{args.input}: not JSON: {exc}") from None
    try:
        dump(
            document,
            args.output,
            protocol=args.protocol,
            max_depth=0,
            float_limit=args.float_limit,
            string_length_limit=args.string_length_limit,
        )
    except OverflowError as exc:
        raise Failure(f"{args.input}: {exc}") from None
    return 0


def _to_json(args: argparse.Namespace, out: TextIO) -> int:
    document = json.dumps(_jsonable(_load(args), "root"), indent=args.indent, ensure_ascii=False)
    if args.output == "-":
        out.write(document + "\n")
    else:
        with open(args.output, "w", encoding="utf-8") as target:
            target.write(document + "\n")
    return 0


COMMANDS: dict[str, Callable[[argparse.Namespace, TextIO], int]] = {
    "show": _show,
    "explain": _explain,
    "check": _check,
    "stats": _stats,
    "inspect": _inspect,
    "from-json": _from_json,
    "to-json": _to_json,
}


# ---------------------------------------------------------------- reading


def _load(args: argparse.Namespace) -> Any:
    try:
        return load(args.file, offset=args.offset, max_depth=args.max_depth)
    except (ValueError, OverflowError, RecursionError, MemoryError) as exc:
        raise Failure(f"{args.file}: invalid stream: {str(exc).strip()}") from None
    except OSError as exc:
        # A compressed string that does not inflate is a fault of the stream; the file's own
        # failures carry the system's error number and are reported as such.
        if exc.errno is not None:
            raise
        raise Failure(f"{args.file}: invalid stream: {exc}") from None


def _checksum(path: str) -> tuple[int, int]:
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.fstat(fd).st_size, zorbel.checksum_file(fd)
    finally:
        os.close(fd)


def _figures(args: argparse.Namespace) -> Figures:
    """The figures of the stream in the file, from the reading core's walk."""
    return figures(walk(read_file(args.file), args.offset, args.max_depth))


def read_file(path: str) -> bytes:
    """The whole file; a large one shows its reading on a progress bar when standard error
    is a terminal."""
    with open(path, "rb") as source:
        size = os.fstat(source.fileno()).st_size
        with _progress_bar(size) as progress:
            if progress is None:
                return source.read()
            chunks = []
            done = 0
            while chunk := source.read(READ_CHUNK):
                chunks.append(chunk)
                done += len(chunk)
                progress(done, size)
            return b"".join(chunks)


@contextlib.contextmanager
def _progress_bar(size: int) -> Iterator[Callable[[int, int], None] | None]:
    if size <= PROGRESS_THRESHOLD or not sys.stderr.isatty():
        yield None
        return
    shown = [0.0]

    def show(offset: int, total: int) -> None:
        now = time.monotonic()
        if now - shown[0] >= 0.1 and total:
            shown[0] = now
            width = 30
            done = min(width, width * offset // total)
            sys.stderr.write(f"\r[{'#' * done}{'.' * (width - done)}] {100 * offset // total:3d}%")
            sys.stderr.flush()

    try:
        yield show
    finally:
        sys.stderr.write("\r" + " " * 40 + "\r")
        sys.stderr.flush()


@contextlib.contextmanager
def _text_input(path: str) -> Iterator[TextIO]:
    if path == "-":
        yield sys.stdin
    else:
        with open(path, encoding="utf-8") as source:
            yield source


# ---------------------------------------------------------------- reports


def _break(figures: Figures) -> str:
    if figures.end is not None and figures.error is not None:
        return f"invalid stream: {figures.error}"
    if figures.last_offset is None:
        return f"stream breaks: {figures.error}"
    return f"stream breaks: {figures.error} (the last value begun is at offset {figures.last_offset})"


def _ending(figures: Figures) -> str:
    if figures.complete:
        return f"the value at offset {figures.start} ends at offset {figures.end}, the end of the data: complete"
    return _break(figures)


def _summary(figures: Figures) -> str:
    lines = [f"{figures.values} values in {figures.length} bytes"]
    for kind, count in figures.counts.most_common():
        lines.append(f"  {kind:<18} {count:>10}")
    lines.append(_ending(figures))
    return "".join(line + "\n" for line in lines)


def _statistics(path: str, figures: Figures) -> str:
    total = max(1, sum(figures.own_bytes.values()))
    lines = [
        f"{path}: {figures.length} bytes, value at offset {figures.start}",
        f"  {'kind':<18} {'values':>10} {'bytes':>12} {'share':>7}",
    ]
    for kind, size in sorted(figures.own_bytes.items(), key=lambda item: (-item[1], item[0])):
        lines.append(f"  {kind:<18} {figures.counts[kind]:>10} {size:>12} {100 * size / total:>6.1f}%")
    lines.append(f"  {'total':<18} {figures.values:>10} {sum(figures.own_bytes.values()):>12}")
    lines.append("  (containers and datetimes count their own tag and size; their items count as their kinds)")
    lines.append(figures.cache_line())
    lines.append(figures.compression_line())
    lines.append(_ending(figures))
    return "".join(line + "\n" for line in lines)


def _jsonable(value: Any, where: str) -> Any:
    """`value` in the types JSON holds; what it cannot hold is refused with its place."""
    kind = type(value)
    if value is None or kind in (bool, int, str):
        return value
    if kind is float:
        if not math.isfinite(value):
            raise Failure(f"JSON cannot hold the float {value!r} at {where}")
        return value
    if kind in (list, tuple):
        return [_jsonable(item, f"{where}[{k}]") for k, item in enumerate(value)]
    if kind is dict:
        result = {}
        for key, item in value.items():
            if type(key) is not str:
                raise Failure(f"JSON cannot hold the {type(key).__name__} key {key!r} at {where}: keys must be strings")
            result[key] = _jsonable(item, f"{where}[{key!r}]")
        return result
    raise Failure(f"JSON cannot hold a value of type '{kind.__name__}' at {where}")


# ---------------------------------------------------------------- entry point


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        return COMMANDS[args.command](args, sys.stdout)
    except Failure as exc:
        return _fail(args.command, str(exc))
    except OSError as exc:
        if isinstance(exc, BrokenPipeError):
            # The reader went away (`zorbel explain f | head`): stop quietly.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            return 1
        where = f"{exc.filename}: " if exc.filename else ""
        return _fail(args.command, f"{where}{exc.strerror or exc}")
    except (ValueError, TypeError, UnicodeDecodeError) as exc:
        return _fail(args.command, str(exc).strip())


def _fail(command: str, message: str) -> int:
    sys.stderr.write(f"zorbel {command}: {message}\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
