"""zorbelkit.dumps with default=: the hook is called where the writer meets an object of a type
zorbel does not take, in one pass, and the stream is byte for byte the one the companion made
before, when it packed, failed, rebuilt the whole value with the hook in Python and packed
again. That earlier two-pass dumps is kept below as the reference."""
import collections
import dataclasses
import datetime
import decimal
import enum
import fractions
import io
import zoneinfo

import pytest

import zorbel
import zorbelkit

# ---------------------------------------------------------------- the reference: two passes

_SCALARS = frozenset({type(None), bool, int, float, str, bytes, datetime.datetime})
_INT_MIN = -(2**63) + 1
_INT_MAX = 2**63 - 1


class _Unsupported(Exception):
    def __init__(self, obj, where):
        self.obj = obj
        self.where = where


class _OutOfRange(Exception):
    def __init__(self, where):
        self.where = where


def reference_dumps(obj, protocol=1, max_depth=1000, float_limit=268435455.0, string_length_limit=100,
                    default=None):
    try:
        return zorbel.pack(obj, protocol, max_depth, float_limit, string_length_limit)
    except (AttributeError, OverflowError) as exc:
        converted = _explain_failure(obj, default, exc)
    return zorbel.pack(converted, protocol, max_depth, float_limit, string_length_limit)


def _explain_failure(obj, default, exc):
    if any(note.startswith("while processing") for note in getattr(exc, "__notes__", ())):
        raise exc
    if isinstance(exc, AttributeError) and not str(exc).startswith("Unsupported type-"):
        raise exc
    try:
        converted = _convert(obj, default, "root", 0)
    except _Unsupported as problem:
        raise TypeError(
            f"cannot pack an object of type '{type(problem.obj).__qualname__}' at {problem.where}: zorbel takes "
            "only None, bool, int, float, str, bytes, list, tuple, set, dict and datetime.datetime "
            "(exact types, not subclasses); pass default= to convert it"
        ) from None
    except _OutOfRange as problem:
        raise OverflowError(
            f"cannot pack the integer at {problem.where}: zorbel takes integers from -2**63+1 to 2**63-1"
        ) from None
    if isinstance(exc, OverflowError):
        raise exc
    return converted


def _convert(obj, default, where, hops):
    kind = type(obj)
    if kind in _SCALARS:
        if kind is int and not _INT_MIN <= obj <= _INT_MAX:
            raise _OutOfRange(where)
        return obj
    if kind is list:
        return [_convert(item, default, f"{where}[{k}]", 0) for k, item in enumerate(obj)]
    if kind is tuple:
        return tuple([_convert(item, default, f"{where}[{k}]", 0) for k, item in enumerate(obj)])
    if kind is set:
        return {_convert(item, default, f"{where}<set item {k}>", 0) for k, item in enumerate(obj)}
    if kind is dict:
        return {
            _convert(key, default, f"{where}<key {k}>", 0): _convert(value, default, f"{where}[{key!r}]", 0)
            for k, (key, value) in enumerate(obj.items())
        }
    if default is None or hops > 100:
        raise _Unsupported(obj, where)
    return _convert(default(obj), default, where, hops + 1)


# ---------------------------------------------------------------- values and hooks


@dataclasses.dataclass(frozen=True)
class Point:
    x: object
    y: object


class Colour(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Level(enum.IntEnum):
    HIGH = 20000


UTC = datetime.timezone.utc
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
STAMP = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)
ZONED = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=BERLIN)


def plain(obj):
    """A hook of the common kind: one plain value per type, containers where it helps."""
    if isinstance(obj, decimal.Decimal):
        return str(obj)
    if isinstance(obj, fractions.Fraction):
        return decimal.Decimal(obj.numerator) / decimal.Decimal(obj.denominator)  # converted again
    if isinstance(obj, Point):
        return {"x": obj.x, "y": obj.y}  # which may hold more of them
    if isinstance(obj, enum.Enum):
        return obj.value
    if isinstance(obj, (datetime.date, datetime.time)):
        return obj.isoformat()
    if isinstance(obj, frozenset):
        return obj  # handed back: converted to the next shape below
    if isinstance(obj, collections.OrderedDict):
        return dict(obj)
    if isinstance(obj, bytearray):
        return bytes(obj)
    if isinstance(obj, range):
        return list(obj)
    raise TypeError(f"no conversion for {type(obj).__name__}")


def tuples(obj):
    """Every unsupported value becomes a tuple holding its text: tuples are hashable, so they
    stay valid as keys and set members."""
    return ("conv", str(obj))


def frozen_to_set(obj):
    return set(obj) if isinstance(obj, frozenset) else plain(obj)


def constant(obj):
    """Every unsupported value becomes the same key: converted keys and members collide."""
    return "same"


def _outcome(dumps, value, **settings):
    try:
        return ("stream", dumps(value, **settings))
    except Exception as exc:  # noqa: BLE001 - compared as type and text
        return (type(exc), str(exc))


D = decimal.Decimal
REPEATED = "a string seen twice"
CASES = {
    # Caches: strings, integers, floats and datetimes on both sides of hooked values, and
    # hooked values whose results repeat them.
    "caches around hooks": (
        [REPEATED, 20000, 1.25, STAMP, D("1.5"), REPEATED, 20000, 1.25, STAMP, D("1.5"), "1.5", Level.HIGH,
         ZONED, datetime.date(2024, 1, 2), "2024-01-02", ZONED],
        plain, {},
    ),
    "hook results fill the string cache": (
        [f"s{i}" if i % 3 else D(i) for i in range(600)] + [f"s{i}" for i in range(1, 600, 3)] + [D(3), "3"],
        plain, {},
    ),
    "long results compressed and cached": (
        [D("7" * 150), "7" * 150, D("7" * 150), Colour.RED],
        plain, {"string_length_limit": 20},
    ),
    "results holding more unsupported values": (
        {"p": Point(D("1.5"), Point(Colour.BLUE, [D(2), fractions.Fraction(1, 4)])), "q": [Point(1, 2)] * 3},
        plain, {},
    ),
    "chained results": ([fractions.Fraction(3, 8), fractions.Fraction(1, 3)], plain, {}),
    "subclasses and near types": (
        [collections.OrderedDict(a=D(1), b=[Level.HIGH]), bytearray(b"xy"), range(3), datetime.time(1, 2)],
        plain, {},
    ),
    "tuples and nesting": ((1, (D("0.1"), (D("0.2"), [D("0.3")])), ()), plain, {}),
    "dict keys unsupported": ({D("1"): "a", "b": D("2"), Colour.RED: {Colour.BLUE: 1}}, plain, {}),
    "tuple keys holding unsupported values": ({(1, D("2")): 3, (1, "3"): 4, "k": [D(5)]}, plain, {}),
    "tuple keys with nothing to convert": ({(1, 2): D(3), ("a",): [4]}, plain, {}),
    "sets with unsupported members": ({1, "a", D("1.5"), (2, D("3")), Colour.RED}, plain, {}),
    "set members collide": ([{Point(1, 2), Point(3, 4), "same"}, {D(1), D(2)}], constant, {}),
    "sets with nothing to convert beside hooks": ([D(1), {1, 2, 3, "x"}, {(1, 2), (3, "y")}], plain, {}),
    "hook returns sets and frozensets": ([frozenset({1, D(2)}), frozenset()], frozen_to_set, {}),
    "hook returns tuples as keys and members": ({Point(1, 2): {D(1), D(2)}, "k": Point(3, 4)}, tuples, {}),
    "result at the deepest level": ([[D("1.5"), [], Colour.RED]], plain, {"max_depth": 3}),
    "result within an unlimited depth": ([[[[D("1.5")]]]], plain, {"max_depth": 0}),
    "empty containers from the hook": ([Point([], {}), frozenset()], lambda o: () if isinstance(o, frozenset)
                                       else plain(o), {}),
    "nothing to convert": ({"a": [1, 2.5, None, True, b"x", (1,), {3}, STAMP]}, plain, {}),
}


@pytest.mark.parametrize("value, hook, settings", CASES.values(), ids=CASES.keys())
def test_stream_is_the_two_pass_stream(value, hook, settings):
    calls, reference_calls = [], []

    def recording(into):
        def hook_recorded(obj):
            into.append(obj)
            return hook(obj)
        return hook_recorded

    stream = zorbelkit.dumps(value, default=recording(calls), **settings)
    assert stream == reference_dumps(value, default=recording(reference_calls), **settings)
    # Called for the same objects, in the same order, once each where they sit.
    assert [(type(c), repr(c)) for c in calls] == [(type(c), repr(c)) for c in reference_calls]


def _shrunk_set():
    """A set whose own order is not the order of a set rebuilt from it: its table was sized
    for a hundred members."""
    members = set(range(100))
    for number in range(100):
        if number not in (1, 8, 9, 16):
            members.discard(number)
    assert list(members) != list(set(list(members)))
    return members


def test_set_in_its_own_order_when_nothing_is_converted_rebuilt_otherwise():
    # As `pack` writes it when the hook has nothing to do...
    value = [_shrunk_set(), {"k": _shrunk_set()}]
    assert zorbelkit.dumps(value, default=plain) == zorbelkit.dumps(value) == reference_dumps(value, default=plain)
    # ...and rebuilt, as the two-pass dumps rebuilt every set, once anything is converted.
    value = [_shrunk_set(), D(1)]
    assert zorbelkit.dumps(value, default=plain) == reference_dumps(value, default=plain)
    assert zorbelkit.dumps(value, default=plain) != zorbelkit.dumps([_shrunk_set(), "1"])


def test_the_stream_is_what_the_converted_value_packs_into():
    value = {"rows": [Point(1, D("2.50")), Point(3, None)], "day": datetime.date(2024, 3, 1)}
    converted = {"rows": [{"x": 1, "y": "2.50"}, {"x": 3, "y": None}], "day": "2024-03-01"}
    assert zorbelkit.dumps(value, default=plain) == zorbelkit.dumps(converted)
    assert zorbelkit.loads(zorbelkit.dumps(value, default=plain)) == converted


@pytest.mark.parametrize("value, hook", [
    ({D("1"): "a", "1": "b", "x": 1, D("1.0"): "c"}, plain),
    ({Point(1, 2): 1, Point(3, 4): 2, "same": [3]}, constant),
], ids=["with a plain key", "with each other"])
def test_converted_dict_keys_that_collide_are_written_as_they_come(value, hook):
    """The one departure from the two-pass stream: a dict is written in one pass, its keys
    converted in place, so keys that the hook makes equal are all written, where the rebuilt
    dict had merged them. Read back, the pairs make the dict that the rebuild made."""
    stream = zorbelkit.dumps(value, default=hook)
    assert zorbelkit.loads(stream) == zorbelkit.loads(reference_dumps(value, default=hook))
    # Every pair, in order: the dict's tag and count, then keys and values as a list of the
    # same items writes them (a list of at most ten items has a one-byte head).
    flat = [item for key, val in value.items() for item in (key if type(key) is str else hook(key), val)]
    assert len(flat) <= 10
    assert stream == bytes([1, 17, len(value)]) + zorbelkit.dumps(flat)[2:]


def _raiser(obj):
    raise LookupError(f"cannot convert {obj!r}")


FAILURES = {
    "hook hands back the object": ({"p": Point(1, 2)}, lambda o: o, {}),
    "hook hands back another unsupported object": ([0, [1, D(1)]], lambda o: object() if o == 1 else o, {}),
    "unsupported key": ({"a": 1, Point(1, 2): 2}, lambda o: o, {}),
    "unsupported set member": ({"s": {Colour.RED}}, lambda o: o, {}),
    "unsupported inside a rebuilt set": ([{1, (2, Colour.RED)}], lambda o: o, {}),
    "unsupported value under a rebuilt dict": ({D(1): {"v": [0, Colour.RED]}}, lambda o: o if o is Colour.RED
                                               else str(o), {}),
    "unsupported inside a hook result": ({"r": Point(1, 2)}, lambda o: [0, o.x, Colour.RED] if isinstance(o, Point)
                                         else o, {}),
    "integer out of range after a hook": ({"a": [D(1), 2**64]}, plain, {}),
    "most negative integer": ([D(1), -(2**63)], plain, {}),
    "hook returns an integer out of range": ([1, D(1)], lambda o: 2**70, {}),
    "integer out of range inside a result": ([Point(1, 2)], lambda o: [o.x, -(2**64)], {}),
    "integer key out of range in a rebuilt dict": ({D(1): 1, 2**64: 2}, plain, {}),
    "integer out of range in a rebuilt set": ({D(1), 2**64}, plain, {}),
    "hook raises": ([1, {"k": D(2)}], _raiser, {}),
    "result too deep": ([[D(1)]], lambda o: [str(o)], {"max_depth": 3}),
    "object too deep for the hook": ([[[D(1)]]], plain, {"max_depth": 3}),
    "result unhashable as a set member": ({Point(1, 2)}, plain, {}),
    "argument out of range": ([D(1)], plain, {"protocol": 256}),
}


@pytest.mark.parametrize("value, hook, settings", FAILURES.values(), ids=FAILURES.keys())
def test_failure_is_the_two_pass_failure(value, hook, settings):
    expected = _outcome(lambda v, **s: reference_dumps(v, default=hook, **s), value, **settings)
    got = _outcome(lambda v, **s: zorbelkit.dumps(v, default=hook, **s), value, **settings)
    assert expected[0] != "stream"
    assert got == expected


@pytest.mark.parametrize("first", [D(1), "a"], ids=["rebuilt dict", "dict written as it is"])
def test_hook_changing_the_dict_it_sits_in(first):
    def make():
        return {first: D(2), "b": 2}

    def hook_for(value):
        def hook(obj):
            value.pop("b", None)
            return str(obj)
        return hook

    value = make()
    expected = _outcome(lambda v: reference_dumps(v, default=hook_for(v)), value)
    value = make()
    assert _outcome(lambda v: zorbelkit.dumps(v, default=hook_for(v)), value) == expected
    assert expected == (RuntimeError, "dictionary changed size during iteration")


def test_exception_from_the_hook_is_raised_unchanged():
    raised = ValueError("no")

    def hook(obj):
        raise raised

    with pytest.raises(ValueError) as info:
        zorbelkit.dumps({"a": [1, D(1)]}, default=hook)
    assert info.value is raised


def test_hook_is_called_until_it_gives_a_packable_value_then_the_place_is_named():
    calls = []

    def hook(obj):
        calls.append(obj)
        return obj

    with pytest.raises(TypeError, match=r"^cannot pack an object of type 'Point' at root\[1\]\['k'\]: "):
        zorbelkit.dumps([0, {"k": Point(1, 2)}], default=hook)
    assert len(calls) == 101


def _nested(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def test_list_nested_to_the_depth_limit_around_an_unsupported_leaf():
    value = _nested(998, D("1.5"))
    stream = zorbelkit.dumps(value, default=str)
    assert zorbelkit.loads(stream) == _nested(998, "1.5")
    assert stream == zorbelkit.dumps(_nested(998, "1.5"))
    out = io.BytesIO()
    assert zorbelkit.dump_many([value, value], out, default=str) == 2
    out.seek(0)
    assert list(zorbelkit.iter_load(out)) == [_nested(998, "1.5")] * 2
    # One level more and the result is past the limit.
    with pytest.raises(ValueError, match="Depth exceeded maximum"):
        zorbelkit.dumps(_nested(1000, D("1.5")), default=str)


def test_hook_that_keeps_wrapping_its_argument_ends_at_a_limit():
    wrap = lambda o: [o]  # noqa: E731
    with pytest.raises(ValueError, match="Depth exceeded maximum"):
        zorbelkit.dumps(Point(1, 2), default=wrap)
    with pytest.raises(RecursionError):
        zorbelkit.dumps(Point(1, 2), default=wrap, max_depth=0)


@pytest.mark.parametrize("container", [list, tuple])
def test_hook_emptying_the_list_it_sits_in(container):
    items = [D(1), "a", Point(1, 2), "b"]
    holder = {"items": items}

    def hook(obj):
        items.clear()
        holder.clear()  # the dict being written, whose value the list is
        return str(obj)

    # The list's count is written: with fewer items left, the stream would lie about it.
    with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
        zorbelkit.dumps(container([holder, items]), default=hook)


def test_hook_dropping_the_key_whose_value_it_cannot_convert():
    key = "".join(["a ", "key"])  # made at run time: the dict holds the only reference
    value = {key: Point(1, 2)}
    del key

    def hook(obj):
        value.clear()
        return obj

    # The place would name the key, which is gone: the dict changed under its writer.
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        zorbelkit.dumps(value, default=hook)


def test_without_default_the_place_is_found_as_before():
    value = [0, [1, {"k": {2**64: 2}, "s": {D(1)}}]]
    assert _outcome(zorbelkit.dumps, value) == _outcome(reference_dumps, value)
    value[1][1]["k"] = {}
    assert _outcome(zorbelkit.dumps, value) == _outcome(reference_dumps, value)
