"""zorbelkit: dumps/loads, dump/load on files and paths, default=, record files."""
import collections
import dataclasses
import datetime
import decimal
import enum
import io
import json
import os
import uuid

import pytest

import zorbel
import zorbelkit
from support import varint

VALUES = [
    None,
    [1, "two", 3.5, b"\x00\xff", (4,), {5}, {"k": [None, True]}],
    {"nested": {"deeper": [[[]]]}, "text": "x" * 500},
    datetime.datetime(2024, 5, 1, 12, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
    -(2**63) + 1,
]


@pytest.mark.parametrize("value", VALUES)
def test_dumps_loads_round_trip(value):
    assert zorbelkit.loads(zorbelkit.dumps(value)) == value


@pytest.mark.parametrize("options, check", [
    ({"protocol": 7}, lambda s: s[0] == 7),
    # compression threshold: a long repetitive string is compressed (tag 40) unless 0
    ({"string_length_limit": 0}, lambda s: s[1] == 13),
    ({"string_length_limit": 100}, lambda s: s[1] == 40),
])
def test_dumps_passes_options(options, check):
    assert check(zorbelkit.dumps("y" * 200, **options))


def test_dumps_float_limit_and_depth():
    assert zorbelkit.dumps(1.5) == b"\x01\x15\x0f"
    assert zorbelkit.dumps(1.5, float_limit=0) == b"\x01\x0c" + bytes.fromhex("3ff8000000000000")
    with pytest.raises(ValueError):
        zorbelkit.dumps([[1]], max_depth=2)
    assert zorbelkit.dumps([[1]], max_depth=3) == zorbel.pack([[1]], 1, 3, 1.0, 0)


def test_loads_offset_depth_and_refusals():
    assert zorbelkit.loads(b"\xaa\xbb\x01\x43", offset=3) == 7
    assert zorbelkit.loads(bytearray(b"\x01\x43")) == 7
    with pytest.raises(ValueError, match=r"^\[DEPTH\]|Depth"):
        zorbelkit.loads(zorbelkit.dumps([[1]]), max_depth=2)
    with pytest.raises(ValueError, match=r"^\[UNPARSED\]"):
        zorbelkit.loads(b"\x01\x00\x00")
    with pytest.raises(TypeError, match="not 'str'"):
        zorbelkit.loads("\x01\x00")


# ---------------------------------------------------------------- files


def test_dump_load_path_and_binary_files(tmp_path):
    value = {"a": [1, 2, 3], "b": "text"}
    path = tmp_path / "v.zb"
    zorbelkit.dump(value, path)
    assert path.read_bytes() == zorbelkit.dumps(value)
    assert zorbelkit.load(path) == value
    assert zorbelkit.load(str(path)) == value

    with open(path, "rb") as f:
        assert zorbelkit.load(f) == value
        assert f.read() == b""  # read to its end, like pickle.load leaves it after one value

    buffer = io.BytesIO()
    zorbelkit.dump(value, buffer)
    buffer.seek(0)
    assert zorbelkit.load(buffer) == value


def test_load_reads_from_the_file_position(tmp_path):
    """A stream after other bytes is read from the position, not from byte 0."""
    path = tmp_path / "after-header.bin"
    with open(path, "wb") as f:
        f.write(b"HEADER")
        zorbelkit.dump([1, 2], f)
    with open(path, "rb") as f:
        f.seek(6)
        assert zorbelkit.load(f) == [1, 2]


def test_load_from_a_pipe():
    read_end, write_end = os.pipe()
    os.write(write_end, zorbelkit.dumps({"x": 1}))
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        assert zorbelkit.load(f) == {"x": 1}


@pytest.mark.parametrize("opener", [
    lambda p: open(p, "w"),
    lambda p: open(p, "w", newline="\r\n"),
    lambda p: io.StringIO(),
])
def test_text_mode_files_are_refused(tmp_path, opener):
    with opener(tmp_path / "t") as f:
        with pytest.raises(TypeError, match="binary file object"):
            zorbelkit.dump([1, "\n\r"], f)
        with pytest.raises(TypeError, match="binary file object"):
            zorbelkit.dump_many([1], f)
    (tmp_path / "r").write_bytes(zorbelkit.dumps(1))
    for reader in (open(tmp_path / "r", "r"), io.StringIO("\x01\x00")):
        with reader:
            with pytest.raises(TypeError, match="binary file object"):
                zorbelkit.load(reader)
            with pytest.raises(TypeError, match="binary file object"):
                next(zorbelkit.iter_load(reader))


def test_failed_dump_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "keep.zb"
    path.write_bytes(b"old")
    with pytest.raises(TypeError):
        zorbelkit.dump([1, object()], path)
    assert path.read_bytes() == b"old"
    buffer = io.BytesIO()
    with pytest.raises(TypeError):
        zorbelkit.dump([1, object()], buffer)
    assert buffer.getvalue() == b""


def test_dump_to_a_short_writing_raw_file():
    class Trickle(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += bytes(b[:3])
            return min(3, len(b))

    out = Trickle()
    zorbelkit.dump(list(range(100)), out)
    assert bytes(out.data) == zorbelkit.dumps(list(range(100)))


# ---------------------------------------------------------------- default= and unsupported values


@dataclasses.dataclass
class Point:
    x: int
    y: int


class Colour(enum.Enum):
    RED = "red"


def to_plain(obj):
    if dataclasses.is_dataclass(obj):
        return dataclasses.asdict(obj)
    if isinstance(obj, enum.Enum):
        return obj.value
    if isinstance(obj, decimal.Decimal):
        return str(obj)
    if isinstance(obj, datetime.date):
        return obj.isoformat()
    if isinstance(obj, collections.OrderedDict):
        return dict(obj)
    raise TypeError(f"no conversion for {type(obj).__name__}")


def test_default_converts_unsupported_values_wherever_they_sit():
    value = {
        "rows": [Point(1, 2), Colour.RED],
        "price": decimal.Decimal("1.10"),
        "day": datetime.date(2024, 1, 2),
        "tuple": (Point(3, 4),),
        "ordered": collections.OrderedDict(a=Point(5, 6)),
        Colour.RED: "as a key",
    }
    assert zorbelkit.loads(zorbelkit.dumps(value, default=to_plain)) == {
        "rows": [{"x": 1, "y": 2}, "red"],
        "price": "1.10",
        "day": "2024-01-02",
        "tuple": ({"x": 3, "y": 4},),
        "ordered": {"a": {"x": 5, "y": 6}},
        "red": "as a key",
    }


def test_default_is_not_called_for_supported_values():
    calls = []
    value = [1, {"a": (2.5, b"x")}, {3}]
    assert zorbelkit.dumps(value, default=calls.append) == zorbelkit.dumps(value)
    assert calls == []


@pytest.mark.parametrize("value, type_name, where", [
    (Point(1, 2), "Point", "root"),
    ({"rows": [0, 1, 2, Point(1, 2)]}, "Point", "root['rows'][3]"),
    ([(1, decimal.Decimal(1))], "Decimal", "root[0][1]"),
    ({"s": {Colour.RED}}, "Colour", "root['s']<set item 0>"),
    ({"a": 1, Colour.RED: 2}, "Colour", "root<key 1>"),
    ([collections.OrderedDict()], "OrderedDict", "root[0]"),
    ({1: [datetime.date(2024, 1, 1)]}, "date", "root[1][0]"),
])
def test_unsupported_value_is_a_type_error_naming_its_place(value, type_name, where):
    with pytest.raises(TypeError) as info:
        zorbelkit.dumps(value)
    assert str(info.value).startswith(f"cannot pack an object of type '{type_name}' at {where}: ")
    assert "default=" in str(info.value)


def test_default_that_cannot_convert():
    with pytest.raises(TypeError, match="no conversion for object"):
        zorbelkit.dumps([object()], default=to_plain)
    # A hook that hands back something unsupported again ends with the place, not a hang.
    with pytest.raises(TypeError, match=r"type 'Point' at root\['p'\]"):
        zorbelkit.dumps({"p": Point(1, 2)}, default=lambda obj: obj)


@pytest.mark.parametrize("value, where", [
    ({"a": [1, 2**63]}, "root['a'][1]"),
    ([-(2**63)], "root[0]"),
])
def test_integer_out_of_range_names_its_place(value, where):
    with pytest.raises(OverflowError, match=rf"integer at {where.replace('[', r'\[').replace(']', r'\]')}:"):
        zorbelkit.dumps(value)


def test_argument_errors_are_left_as_the_module_raises_them():
    with pytest.raises(OverflowError) as info:
        zorbelkit.dumps([Point(1, 2)], protocol=256)
    assert info.value.__notes__ == ["while processing 'protocol_version'"]


# ---------------------------------------------------------------- object_hook=


def test_object_hook_is_called_as_json_calls_it():
    # Every dict, innermost first and siblings in order; the hook's answer takes its place.
    value = {"a": {"b": 1, "c": [{"d": 2}, [{"e": 3}, 5]]}, "f": {"g": {}}, "h": [1, "x"]}
    seen, seen_by_json = [], []

    def hook(into):
        return lambda d: into.append(dict(d)) or ("hooked", sorted(d))

    ours = zorbelkit.loads(zorbelkit.dumps(value), object_hook=hook(seen))
    assert ours == json.loads(json.dumps(value), object_hook=hook(seen_by_json))
    assert seen == seen_by_json and len(seen) == 6


def test_object_hook_replaces_dicts_in_every_holder():
    value = ({"t": 1}, [{"l": 2}, ({"lt": 3},)], {"d": {"v": 4}}, {5}, "s")
    got = zorbelkit.loads(zorbelkit.dumps(value), object_hook=lambda d: frozenset(d))
    assert got == (frozenset({"t"}), [frozenset({"l"}), (frozenset({"lt"}),)], frozenset({"d"}), {5}, "s")
    # Nothing is called, and nothing rebuilt, where there is no dict.
    plain = ([1, (2, "x")], (b"y",), {3})
    calls = []
    assert zorbelkit.loads(zorbelkit.dumps(plain), object_hook=calls.append) == plain and calls == []


@dataclasses.dataclass
class Order:
    id: uuid.UUID
    colour: Colour
    price: decimal.Decimal
    day: datetime.date


def order_to_plain(obj):
    if isinstance(obj, Order):
        return {"__order__": [obj.id, obj.colour, obj.price, obj.day]}
    if isinstance(obj, uuid.UUID):
        return {"__uuid__": obj.bytes}
    if isinstance(obj, Colour):
        return {"__colour__": obj.value}
    if isinstance(obj, decimal.Decimal):
        return {"__decimal__": str(obj)}
    if isinstance(obj, datetime.date):
        return {"__date__": obj.toordinal()}
    raise TypeError(type(obj).__name__)


def order_from_plain(d):
    if "__order__" in d:
        return Order(*d["__order__"])
    if "__uuid__" in d:
        return uuid.UUID(bytes=d["__uuid__"])
    if "__colour__" in d:
        return Colour(d["__colour__"])
    if "__decimal__" in d:
        return decimal.Decimal(d["__decimal__"])
    if "__date__" in d:
        return datetime.date.fromordinal(d["__date__"])
    return d


ORDERS = [
    Order(uuid.UUID(int=7), Colour.RED, decimal.Decimal("19.99"), datetime.date(2024, 2, 29)),
    {"batch": [Order(uuid.UUID(int=2**128 - 1), Colour.RED, decimal.Decimal("-0.5E+3"), datetime.date(1, 1, 1))]},
]


@pytest.mark.parametrize("reader", ["loads", "load path", "load file", "load pipe-like", "iter_load"])
def test_default_and_object_hook_round_trip_custom_types(reader, tmp_path):
    path = tmp_path / "orders.zb"
    if reader == "iter_load":
        zorbelkit.dump_many(ORDERS, path, default=order_to_plain)
        assert list(zorbelkit.iter_load(path, object_hook=order_from_plain)) == ORDERS
        return
    for value in ORDERS:
        data = zorbelkit.dumps(value, default=order_to_plain)
        path.write_bytes(data)
        if reader == "loads":
            got = zorbelkit.loads(data, object_hook=order_from_plain)
        elif reader == "load path":
            got = zorbelkit.load(path, object_hook=order_from_plain)
        elif reader == "load file":
            with open(path, "rb") as fp:
                got = zorbelkit.load(fp, object_hook=order_from_plain)
        else:
            got = zorbelkit.load(io.BytesIO(data), object_hook=order_from_plain)
        assert got == value


def test_object_hook_error_is_raised_unchanged():
    failure = KeyError("from the hook")

    def hook(d):
        raise failure

    with pytest.raises(KeyError) as info:
        zorbelkit.loads(zorbelkit.dumps([{"a": 1}]), object_hook=hook)
    assert info.value is failure


def test_object_hook_never_runs_on_a_stream_that_does_not_load(tmp_path):
    calls = []
    good = zorbelkit.dumps([{"a": 1}, {"b": 2}])
    for bad in (good[:-1], good + b"\x00", good[:2] + b"\xff" + good[3:]):
        with pytest.raises(ValueError):
            zorbelkit.loads(bad, object_hook=calls.append)
        path = tmp_path / "bad.zb"
        path.write_bytes(bad)
        with pytest.raises(ValueError):
            zorbelkit.load(path, object_hook=calls.append)
    # Records: the good one before a corrupt one is hooked, the corrupt one not at all.
    records = varint(len(good)) + good + varint(len(good) - 1) + good[:-1]
    loaded = zorbelkit.iter_load(io.BytesIO(records), object_hook=lambda d: calls.append(d) or "ok")
    assert next(loaded) == ["ok", "ok"]
    with pytest.raises(ValueError):
        next(loaded)
    assert calls == [{"a": 1}, {"b": 2}]


def test_object_hook_walks_values_nested_deeper_than_the_recursion_limit():
    # 1200 levels: past the interpreter's limit of 1000 frames, within what the writer's own
    # native stack takes under the address sanitizer.
    value = leaf = []
    for _ in range(600):
        inner = []
        leaf.append({"k": inner})
        leaf = inner
    data = zorbelkit.dumps(value, max_depth=0)
    got = zorbelkit.loads(data, max_depth=0, object_hook=lambda d: tuple(d.values()))
    depth = 0
    while got:
        (got,) = got[0]
        depth += 1
    assert depth == 600


# ---------------------------------------------------------------- several records


RECORDS = [{"id": 1}, [], None, "x" * 300, list(range(200))]


def test_record_file_framing(tmp_path):
    path = tmp_path / "records.zb"
    assert zorbelkit.dump_many(iter(RECORDS), path) == len(RECORDS)
    expected = b"".join(varint(len(s)) + s for s in map(zorbelkit.dumps, RECORDS))
    assert path.read_bytes() == expected
    assert list(zorbelkit.iter_load(path)) == RECORDS


def test_records_are_read_one_at_a_time():
    data = b"".join(varint(len(s)) + s for s in map(zorbelkit.dumps, RECORDS))
    buffer = io.BytesIO(data)
    records = zorbelkit.iter_load(buffer)
    assert next(records) == RECORDS[0]
    assert buffer.tell() == 1 + len(zorbelkit.dumps(RECORDS[0]))
    assert list(records) == RECORDS[1:]


def test_record_files_can_be_appended_to(tmp_path):
    path = tmp_path / "log.zb"
    zorbelkit.dump_many([1, 2], path)
    with open(path, "ab") as f:
        zorbelkit.dump_many([3], f)
    assert list(zorbelkit.iter_load(path)) == [1, 2, 3]
    empty = tmp_path / "empty.zb"
    assert zorbelkit.dump_many([], empty) == 0
    assert list(zorbelkit.iter_load(empty)) == []


def test_every_cut_of_a_record_file_fails_cleanly():
    streams = [zorbelkit.dumps(r) for r in RECORDS[:3]] + [zorbelkit.dumps("x" * 200)]
    data = b"".join(varint(len(s)) + s for s in streams)
    boundaries = {}
    at = 0
    for k, s in enumerate(streams):
        boundaries[at] = k
        at += len(varint(len(s))) + len(s)
    for cut in range(len(data)):
        records = zorbelkit.iter_load(io.BytesIO(data[:cut]))
        if cut in boundaries:
            assert len(list(records)) == boundaries[cut]
        else:
            with pytest.raises(ValueError, match="record at offset"):
                list(records)


def test_corrupt_record_names_its_offset():
    good = zorbelkit.dumps([1])
    data = varint(len(good)) + good + b"\x02\x01\x4f"  # second record: tag 79 is no tag
    records = zorbelkit.iter_load(io.BytesIO(data))
    assert next(records) == [1]
    with pytest.raises(ValueError, match=r"^\[TAG\]") as info:
        next(records)
    assert info.value.__notes__ == [f"in the record at offset {1 + len(good)}"]
