"""The libraries under comparison, the exact round-trip check and the interleaved timer."""
import argparse
import dataclasses
import datetime
import gc
import math
import os
import pathlib
import statistics
import sys
import time
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("ZORBEL_BUILD_DIR", ROOT / "build"))
PEERS_DIR = ROOT / ".peers" / "root" / "usr" / "lib" / "python3" / "dist-packages"
FLOAT_LIMIT = 268435455.0


def setup_path():
    """The fresh build first; peers unpacked from Debian last, so nothing installed is shadowed."""
    if str(BUILD_DIR) not in sys.path:
        sys.path.insert(0, str(BUILD_DIR))
    if str(PEERS_DIR) not in sys.path:
        sys.path.append(str(PEERS_DIR))


@dataclasses.dataclass
class Library:
    name: str
    version: str
    settings: str
    namespace: dict
    pack_expr: str  # an expression of `x`, timed as written
    unpack_expr: str  # an expression of `b`, timed as written
    unpack_value: object = None  # bytes -> value, for the round-trip check when the expression returns more

    def __post_init__(self):
        # The checks call the very expressions that are timed.
        self.pack = eval(f"lambda x: {self.pack_expr}", self.namespace)
        self.unpack = eval(f"lambda b: {self.unpack_expr}", self.namespace)
        if self.unpack_value is None:
            self.unpack_value = self.unpack


def _zorbel():
    import zorbel

    def value(b):
        obj, end = zorbel.unpack(b, 1, 0)
        if end != len(b):
            raise ValueError(f"unpack stopped at {end} of {len(b)} bytes")
        return obj

    return Library(
        "zorbel",
        f"({BUILD_DIR})",
        f"protocol 1, max_depth 0, float_limit {FLOAT_LIMIT}, string_length_limit 100",
        {"pack": zorbel.pack, "unpack": zorbel.unpack},
        f"pack(x, 1, 0, {FLOAT_LIMIT}, 100)",
        "unpack(b, 1, 0)",
        value,
    )


def _pickle():
    import pickle

    return Library(
        "pickle", "(stdlib)", "dumps(x, 5) / loads",
        {"dumps": pickle.dumps, "loads": pickle.loads}, "dumps(x, 5)", "loads(b)",
    )  # fmt: skip


def _marshal():
    import marshal

    return Library(
        "marshal", "(stdlib)", "dumps(x, 4) / loads",
        {"dumps": marshal.dumps, "loads": marshal.loads}, "dumps(x, 4)", "loads(b)",
    )  # fmt: skip


def _msgpack():
    import msgpack

    # datetime=True / timestamp=3 give datetimes their best chance; int keys need strict_map_key=False.
    return Library(
        "msgpack", ".".join(map(str, msgpack.version)),
        "Packer(datetime=True); unpackb(strict_map_key=False, timestamp=3)",
        {"pack": msgpack.Packer(datetime=True).pack, "unpackb": msgpack.unpackb},
        "pack(x)", "unpackb(b, strict_map_key=False, timestamp=3)",
    )  # fmt: skip


def _msgspec():
    import msgspec

    encoder, decoder = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
    return Library(
        "msgspec", msgspec.__version__, "msgpack Encoder().encode / Decoder().decode",
        {"encode": encoder.encode, "decode": decoder.decode}, "encode(x)", "decode(b)",
    )  # fmt: skip


def _orjson():
    import orjson

    return Library(
        "orjson", orjson.__version__, "dumps / loads, no options",
        {"dumps": orjson.dumps, "loads": orjson.loads}, "dumps(x)", "loads(b)",
    )  # fmt: skip


def _cbor2():
    import cbor2
    from importlib import metadata

    try:
        version = metadata.version("cbor2")
    except metadata.PackageNotFoundError:
        version = "?"
    return Library(
        "cbor2", version, "dumps / loads, no options",
        {"dumps": cbor2.dumps, "loads": cbor2.loads}, "dumps(x)", "loads(b)",
    )  # fmt: skip


def _zorbelkit():
    sys.path.insert(1, str(ROOT / "python"))  # after the build: the checkout's companion
    import zorbelkit

    # As people call it: the defaults (max_depth 1000), no default= and no object_hook=.
    return Library(
        "zorbelkit", zorbelkit.__version__, "dumps(x) / loads(b), the companion's defaults",
        {"dumps": zorbelkit.dumps, "loads": zorbelkit.loads}, "dumps(x)", "loads(b)",
    )  # fmt: skip


# zorbel first: it is the subject, the rest are peers. Each factory imports only its own library.
FACTORIES = {
    "zorbel": _zorbel,
    "pickle": _pickle,
    "marshal": _marshal,
    "msgpack": _msgpack,
    "msgspec": _msgspec,
    "orjson": _orjson,
    "cbor2": _cbor2,
}
SUBJECT = "zorbel"
# The subject's companion package: timed beside it on the small messages, never a peer.
COMPANION = "zorbelkit"
COMPANION_FACTORY = _zorbelkit


def load_libraries(names=None):
    """(libraries, {name: reason}) for those that cannot be imported."""
    setup_path()
    libs, missing = [], {}
    for name in names or FACTORIES:
        try:
            libs.append(FACTORIES[name]())
        except ImportError as exc:
            missing[name] = str(exc)
    return libs, missing


class _Key:
    """A step of a difference's path that names a dict key itself, not its value."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return f"key {self.key!r}"


def _path_text(path):
    return "".join(f"({p!r})" if type(p) is _Key else f"[{p!r}]" for p in reversed(path)) or "top level"


def first_difference(expected, got):
    """None when `got` is `expected` rebuilt exactly: same types at every node (a tuple is not a
    list, 1 is not 1.0 or True), dict keys in the same order, floats bit for bit, datetimes with
    the same wall time and offset. Otherwise a short text naming the first difference."""
    found = _diff(expected, got)
    if found is None:
        return None
    path, text = found
    return f"{text} at {_path_text(path)}"


def _diff_at(step, a, b):
    """`_diff` of the values found at `step` of their containers, the step added to its path."""
    found = _diff(a, b)
    if found is not None:
        found[0].append(step)
    return found


def _diff(a, b):
    ta, tb = type(a), type(b)
    if ta is not tb:
        return [], f"{ta.__name__} became {tb.__name__}"
    if ta is dict:
        if len(a) != len(b):
            return [], f"dict of {len(a)} became {len(b)} entries"
        for (ka, va), (kb, vb) in zip(a.items(), b.items()):
            found = _diff_at(_Key(ka), ka, kb) or _diff_at(ka, va, vb)
            if found is not None:
                return found
        return None
    if ta is list or ta is tuple:
        if len(a) != len(b):
            return [], f"{ta.__name__} of {len(a)} became {len(b)} items"
        for i, (x, y) in enumerate(zip(a, b)):
            if type(x) is str and type(y) is str:  # the common leaf, checked inline
                if x != y:
                    return [i], "str differs"
                continue
            found = _diff_at(i, x, y)
            if found is not None:
                return found
        return None
    if ta is set or ta is frozenset:
        if a != b:
            return [], f"{ta.__name__} differs"
        members = {x: x for x in b}
        for x in a:
            found = _diff(x, members[x])
            if found is not None:
                return found
        return None
    if ta is float:
        return None if a.hex() == b.hex() else ([], f"float {a!r} became {b!r}")
    if ta is datetime.datetime:
        if (a.replace(tzinfo=None), a.utcoffset(), a.fold) != (b.replace(tzinfo=None), b.utcoffset(), b.fold):
            return [], f"datetime {a!r} became {b!r}"
        return None
    return None if a == b else ([], f"{ta.__name__} differs")


@dataclasses.dataclass
class Entry:
    """One library on one workload: its stream, whether it round-trips exactly, its timings."""

    name: str
    size: int | None = None
    problem: str | None = None  # why it cannot take part: it cannot encode or decode the workload
    lossy: str | None = None  # the first difference of an inexact round trip
    pack: list = dataclasses.field(default_factory=list)  # seconds per call, one per round
    unpack: list = dataclasses.field(default_factory=list)

    @property
    def exact(self):
        return self.problem is None and self.lossy is None


def check(lib, obj):
    """Packs, unpacks and compares once; returns (entry, stream or None)."""
    entry = Entry(lib.name)
    try:
        blob = lib.pack(obj)
    except Exception as exc:  # a peer refusing a type is expected, whatever it raises
        entry.problem = f"cannot encode: {type(exc).__name__}: {_short(exc)}"
        return entry, None
    entry.size = len(blob)
    try:
        back = lib.unpack_value(blob)
    except Exception as exc:
        entry.problem = f"cannot decode: {type(exc).__name__}: {_short(exc)}"
        return entry, None
    entry.lossy = first_difference(obj, back)
    return entry, blob


def _short(exc):
    text = str(exc).splitlines()[0] if str(exc) else ""
    return text[:80]


def _calls_for(timer, target):
    """The number of calls that makes one timing last about `target` seconds (at least one)."""
    once = timer.timeit(1)
    if once >= target:
        return 1
    few = max(1, min(1000, int(target / max(once, 1e-9) / 10)))
    per_call = timer.timeit(few) / few
    return max(1, math.ceil(target / max(per_call, 1e-9)))


def measure(libs, obj, *, min_rounds, max_rounds, budget, target):
    """Checks every library's round trip, then times pack and unpack of those that work.

    Each round times every working library once, in an order rotated by one each round; the
    collector is frozen and disabled while timing. Rounds go on past `min_rounds` while the
    timing has lasted less than `budget` seconds, up to `max_rounds`. Entries keep seconds per
    call, one figure per round."""
    entries, timers = [], []
    for lib in libs:
        entry, blob = check(lib, obj)
        entries.append(entry)
        if blob is None:
            continue
        pack = timeit.Timer(lib.pack_expr, globals={**lib.namespace, "x": obj})
        unpack = timeit.Timer(lib.unpack_expr, globals={**lib.namespace, "b": blob})
        timers.append((entry, pack, _calls_for(pack, target), unpack, _calls_for(unpack, target)))
    gc.collect()
    gc.freeze()
    gc.disable()
    try:
        started = time.perf_counter()
        rounds = 0
        while timers and rounds < max_rounds and (rounds < min_rounds or time.perf_counter() - started < budget):
            shift = rounds % len(timers)
            for entry, pack, n_pack, unpack, n_unpack in timers[shift:] + timers[:shift]:
                entry.pack.append(pack.timeit(n_pack) / n_pack)
                entry.unpack.append(unpack.timeit(n_unpack) / n_unpack)
            rounds += 1
    finally:
        gc.enable()
        gc.unfreeze()
    return entries, rounds


def script_arguments(doc, argv, quick_help, rounds):
    """The side scripts' options (--quick, --rounds), with the fresh build and the peers on the path."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help=quick_help)
    parser.add_argument("--rounds", type=int, default=rounds)
    args = parser.parse_args(argv)
    setup_path()
    return args


def interleaved_medians(samplers, rounds):
    """{label: median} of `rounds` rounds, each calling every sampler once (it returns the
    seconds it measured), in an order rotated by one each round, the collector frozen and
    disabled: the harness's way of timing, for the scripts that time other things."""
    samples = {label: [] for label in samplers}
    labels = list(samplers)
    gc.collect()
    gc.freeze()
    gc.disable()
    try:
        for r in range(rounds):
            shift = r % len(labels)
            for label in labels[shift:] + labels[:shift]:
                samples[label].append(samplers[label]())
    finally:
        gc.enable()
        gc.unfreeze()
    return {label: statistics.median(values) for label, values in samples.items()}


def median(samples):
    return statistics.median(samples) if samples else None


def spread(samples):
    """Half the distance between the quartiles, relative to the median: the noise of a figure."""
    if len(samples) < 4:
        return None
    q1, _, q3 = statistics.quantiles(samples, n=4)
    return (q3 - q1) / 2 / statistics.median(samples)


def fastest_exact_peer(entries, op):
    """(name, median seconds) of the quickest peer whose round trip is exact, or None."""
    best = None
    for e in entries:
        if e.name in (SUBJECT, COMPANION) or not e.exact:
            continue
        m = median(getattr(e, op))
        if m is not None and (best is None or m < best[1]):
            best = (e.name, m)
    return best


def ratio(entries, op):
    """zorbel's median time over the fastest exact peer's: below 1 means zorbel is faster."""
    subject = next((e for e in entries if e.name == SUBJECT), None)
    best = fastest_exact_peer(entries, op)
    if subject is None or not subject.exact or best is None:
        return None
    return median(getattr(subject, op)) / best[1]
