"""zorbelkit: dumps/loads, dump/load on files and paths, default=, record files."""
import collections
import dataclasses
import datetime
import decimal
import enum
import io
import os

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
