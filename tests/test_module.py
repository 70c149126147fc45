"""The module's face: its contents, argument binding and argument conversion."""
import array
import inspect
import os
import re
import subprocess
import sys
import textwrap

import pytest

import zorbel

NAMES = ["checksum", "checksum_file", "decode_varint", "encode_varint", "encode_float",
         "pack", "packf", "unpack", "unpackf", "explains", "explain"]

SIGNATURES = {
    "pack": "(data, protocol_version, max_depth, float_limit, string_length_limit)",
    "packf": "(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)",
    "unpack": "(buffer, offset, max_depth)",
    "unpackf": "(fd, offset, max_depth)",
    "explain": "(file_descriptor, py_file, offset, max_depth)",
    "explains": "(buffer, offset, max_depth)",
    "checksum": "(bts)",
    "checksum_file": "(fd)",
    "encode_float": "(value)",
    "encode_varint": "(number)",
    "decode_varint": "(buffer, offset)",
}

BINDING_ERROR = re.compile(r"^\w+\(\) (missing \d+ required|takes \d+ positional|got (an unexpected|multiple))")
CONVERSION_NOTE = "while processing '{}'"


def outcome(func, *args, **kwargs):
    """What a call gives: its result, or its exception's type, text and notes."""
    try:
        return ("ok", func(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the outcome is compared whole
        return ("raised", type(exc), str(exc), getattr(exc, "__notes__", None))


def assert_converted(func, *args, **kwargs):
    """Every argument got through conversion: the call returned, or failed in its work."""
    result = outcome(func, *args, **kwargs)
    if result[0] == "raised":
        notes = result[3] or []
        assert not any(n.startswith("while processing") for n in notes), result
        assert not BINDING_ERROR.match(result[2]), result
    return result


class Index:
    """An integer stand-in that records being converted."""

    def __init__(self, value, seen=None):
        self.value = value
        self.seen = seen

    def __index__(self):
        if self.seen is not None:
            self.seen.append(self.value)
        return self.value


# ---------------------------------------------------------------- module contents

def test_module_contents():
    assert zorbel.__all__ == NAMES
    assert zorbel.__doc__ == ""
    public = sorted(n for n in vars(zorbel) if not n.startswith("__"))
    assert public == sorted(NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_function_objects(name):
    func = getattr(zorbel, name)
    assert inspect.isbuiltin(func)
    assert func.__name__ == name
    assert func.__module__ == "zorbel"
    assert func.__self__ is zorbel
    assert func.__doc__ is None
    assert func.__text_signature__ == SIGNATURES[name]


def test_packf_signature_has_six_required_parameters():
    params = inspect.signature(zorbel.packf).parameters
    assert list(params) == ["py_file", "data", "protocol_version", "max_depth", "float_limit",
                            "string_length_limit"]
    assert all(p.default is inspect.Parameter.empty and p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in params.values())


# ---------------------------------------------------------------- binding

@pytest.mark.parametrize("name, args, kwargs, message", [
    ("pack", (None,), {},
     "pack() missing 4 required positional arguments: 'protocol_version', 'max_depth', 'float_limit', "
     "and 'string_length_limit'"),
    ("checksum", (), {}, "checksum() missing 1 required positional argument: 'bts'"),
    ("decode_varint", (), {}, "decode_varint() missing 2 required positional arguments: 'buffer' and 'offset'"),
    ("explain", (1,), {},
     "explain() missing 3 required positional arguments: 'py_file', 'offset', and 'max_depth'"),
    # Names given by keyword are not missing, whatever their position.
    ("pack", (None,), {"string_length_limit": 1},
     "pack() missing 3 required positional arguments: 'protocol_version', 'max_depth', and 'float_limit'"),
    ("unpack", (), {"max_depth": 0}, "unpack() missing 2 required positional arguments: 'buffer' and 'offset'"),
    ("pack", (1, 2, 3, 4, 5, 6), {}, "pack() takes 5 positional arguments but 6 were given"),
    ("checksum", (b"", b""), {}, "checksum() takes 1 positional arguments but 2 were given"),
    ("pack", (None,), {"colour": 1}, "pack() got an unexpected keyword argument 'colour'"),
    ("pack", (None,), {"data": 1}, "pack() got multiple values for argument 'data'"),
    # Too many positional arguments is found before any keyword is looked at.
    ("pack", (1, 2, 3, 4, 5, 6), {"colour": 1}, "pack() takes 5 positional arguments but 6 were given"),
    # Keywords are checked before anything is reported missing, in the order given.
    ("pack", (), {"colour": 1}, "pack() got an unexpected keyword argument 'colour'"),
    ("pack", (None,), {"data": 1, "colour": 2}, "pack() got multiple values for argument 'data'"),
    ("pack", (None,), {"colour": 2, "data": 1}, "pack() got an unexpected keyword argument 'colour'"),
    # Binding fails before any argument is converted.
    ("checksum_file", ("not an int",), {"extra": 1}, "checksum_file() got an unexpected keyword argument 'extra'"),
    ("encode_varint", (-1, -1), {}, "encode_varint() takes 1 positional arguments but 2 were given"),
])
def test_binding_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(zorbel, name)(*args, **kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) is None


def test_binding_converts_nothing():
    seen = []
    with pytest.raises(TypeError, match="missing 1 required"):
        zorbel.unpack(b"", Index(0, seen))
    assert seen == []


@pytest.mark.parametrize("name, args, kwargs", [
    ("encode_varint", (), {"number": 300}),
    ("decode_varint", (), {"offset": 1, "buffer": b"\x00\xac\x02"}),
    ("decode_varint", (b"\x00\xac\x02",), {"offset": 1}),
    ("checksum", (), {"bts": b"abc"}),
    ("encode_float", (), {"value": 1.5}),
    ("pack", (), {"string_length_limit": 100, "float_limit": 2.5, "max_depth": 3, "protocol_version": 1,
                  "data": "text"}),
    ("packf", (), {"data": [1], "py_file": None, "protocol_version": 1, "max_depth": 0, "float_limit": 0.0,
                   "string_length_limit": 0}),
    ("unpack", (), {"max_depth": 0, "offset": 1, "buffer": b"\x01\x00"}),
    ("unpackf", (), {"fd": 0, "offset": 1, "max_depth": 0}),
    ("explains", (), {"buffer": b"\x01\x00", "offset": 1, "max_depth": 0}),
    ("explain", (), {"py_file": None, "file_descriptor": 0, "offset": 1, "max_depth": 0}),
])
def test_keywords_bind_like_positions(name, args, kwargs):
    func = getattr(zorbel, name)
    positional = list(args) + [kwargs[p] for p in list(inspect.signature(func).parameters)[len(args):]]
    by_keyword = assert_converted(func, *args, **kwargs)
    assert by_keyword == outcome(func, *positional)


def test_keyword_results():
    assert zorbel.encode_varint(number=300) == b"\xac\x02"
    assert zorbel.decode_varint(offset=1, buffer=b"\x00\xac\x02") == (300, 2)
    assert zorbel.checksum(bts=b"abc") == 0x024D0127


# ---------------------------------------------------------------- conversion failures

RANGE = "out of range integral type conversion attempted"
PACK = (None, 1, 0, 1.0, 100)
UNPACK = (b"\x01\x00", 1, 0)


def replace(args, index, value):
    args = list(args)
    args[index] = value
    return tuple(args)


class Text(str):
    pass


@pytest.mark.parametrize("name, args, param, exc_type, message", [
    ("pack", replace(PACK, 1, 256), "protocol_version", OverflowError, RANGE),
    ("pack", replace(PACK, 1, -1), "protocol_version", OverflowError, RANGE),
    ("pack", replace(PACK, 1, 2**70), "protocol_version", OverflowError, None),
    ("pack", replace(PACK, 1, 1.0), "protocol_version", TypeError, None),
    ("pack", replace(PACK, 2, "3"), "max_depth", TypeError, None),
    ("pack", replace(PACK, 2, 3.0), "max_depth", TypeError, None),
    ("pack", replace(PACK, 2, 2**31), "max_depth", OverflowError, RANGE),
    ("pack", replace(PACK, 2, -2**31 - 1), "max_depth", OverflowError, RANGE),
    ("pack", replace(PACK, 3, "1.0"), "float_limit", TypeError, None),
    ("pack", replace(PACK, 3, None), "float_limit", TypeError, None),
    ("pack", replace(PACK, 4, 2**31), "string_length_limit", OverflowError, RANGE),
    ("packf", (None, None, 1, 0, 1.0, 2**40), "string_length_limit", OverflowError, RANGE),
    ("unpack", replace(UNPACK, 0, "\x01\x00"), "buffer", TypeError, "a bytes-like object is required, not 'str'"),
    ("unpack", replace(UNPACK, 0, Text("ab")), "buffer", TypeError, "a bytes-like object is required, not 'Text'"),
    ("unpack", replace(UNPACK, 0, 5), "buffer", TypeError, "a bytes-like object is required, not 'int'"),
    ("unpack", replace(UNPACK, 0, {1: 2}), "buffer", TypeError, "a bytes-like object is required, not 'dict'"),
    ("unpack", replace(UNPACK, 0, [1, 300]), "buffer", OverflowError, RANGE),
    ("unpack", replace(UNPACK, 0, [-1]), "buffer", OverflowError, RANGE),
    ("unpack", replace(UNPACK, 0, [1.0]), "buffer", TypeError, "'float' object cannot be interpreted as an integer"),
    ("unpack", replace(UNPACK, 0, ["a"]), "buffer", TypeError, "'str' object cannot be interpreted as an integer"),
    ("unpack", replace(UNPACK, 0, array.array("H", [1, 256])), "buffer", OverflowError, RANGE),
    ("unpack", replace(UNPACK, 1, -1), "offset", OverflowError, None),
    ("unpack", replace(UNPACK, 1, 2**64), "offset", OverflowError, None),
    ("unpack", replace(UNPACK, 1, 1.0), "offset", TypeError, None),
    ("unpack", replace(UNPACK, 2, 2**31), "max_depth", OverflowError, RANGE),
    ("explains", replace(UNPACK, 0, "ab"), "buffer", TypeError, "a bytes-like object is required, not 'str'"),
    ("explains", replace(UNPACK, 1, -1), "offset", OverflowError, None),
    ("checksum", (bytearray(b"ab"),), "bts", TypeError, "a bytes object is required, not 'bytearray'"),
    ("checksum", (memoryview(b"ab"),), "bts", TypeError, "a bytes object is required, not 'memoryview'"),
    ("checksum", ("ab",), "bts", TypeError, "a bytes object is required, not 'str'"),
    ("checksum_file", ("3",), "fd", TypeError, None),
    ("checksum_file", (3.0,), "fd", TypeError, None),
    ("checksum_file", (2**63,), "fd", OverflowError, None),
    # Descriptors outside the 32-bit range are refused, never cut down to their low bits.
    ("checksum_file", (2**32 - 1,), "fd", OverflowError, RANGE),
    ("checksum_file", (2**32 + 3,), "fd", OverflowError, RANGE),
    ("checksum_file", (-2**31 - 1,), "fd", OverflowError, RANGE),
    ("unpackf", (2**32, 1, 0), "fd", OverflowError, RANGE),
    ("unpackf", (0, -1, 0), "offset", OverflowError, None),
    ("explain", (2**40, None, 1, 0), "file_descriptor", OverflowError, RANGE),
    ("explain", (0, None, 1, 2**31), "max_depth", OverflowError, RANGE),
    ("encode_varint", (-1,), "number", OverflowError, None),
    ("encode_varint", (2**64,), "number", OverflowError, None),
    ("encode_varint", (1.0,), "number", TypeError, None),
    ("encode_float", ("1.5",), "value", TypeError, None),
    ("decode_varint", (b"\x00", -1), "offset", OverflowError, None),
    ("decode_varint", ("00", 0), "buffer", TypeError, "a bytes-like object is required, not 'str'"),
])
def test_conversion_failures(name, args, param, exc_type, message):
    with pytest.raises(exc_type) as info:
        getattr(zorbel, name)(*args)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [CONVERSION_NOTE.format(param)]


def test_first_failing_argument_ends_conversion():
    seen = []
    with pytest.raises(OverflowError) as info:
        zorbel.pack(None, Index(1, seen), Index(2**40, seen), "x", Index(4, seen))
    assert info.value.__notes__ == ["while processing 'max_depth'"]
    assert seen == [1, 2**40]  # string_length_limit was never looked at


def test_conversion_keeps_the_raised_exception():
    class Broken:
        def __index__(self):
            raise KeyError("from __index__")

    class BadSequence(list):
        def __iter__(self):
            yield 1
            raise LookupError("stopped iterating")

    with pytest.raises(KeyError) as info:
        zorbel.encode_varint(Broken())
    assert info.value.args == ("from __index__",)
    assert info.value.__notes__ == ["while processing 'number'"]

    with pytest.raises(LookupError, match="stopped iterating") as info:
        zorbel.decode_varint(BadSequence([1, 2]), 0)
    assert info.value.__notes__ == ["while processing 'buffer'"]


# ---------------------------------------------------------------- accepted forms

class Bytes(bytes):
    pass


@pytest.mark.parametrize("buffer", [
    b"\x00\xac\x02",
    Bytes(b"\x00\xac\x02"),
    bytearray(b"\x00\xac\x02"),
    [0, 0xAC, 2],
    (0, 0xAC, 2),
    [False, Index(0xAC), 2],
    array.array("B", [0, 0xAC, 2]),
    array.array("q", [0, 0xAC, 2]),
    memoryview(b"\x00\xac\x02"),
    range(0, 1),  # a sequence of ints that is neither bytes nor a list
], ids=lambda b: type(b).__name__)
def test_byte_vector_forms(buffer):
    expected = (300, 2) if len(buffer) == 3 else (0, 1)
    offset = 1 if len(buffer) == 3 else 0
    assert zorbel.decode_varint(buffer, offset) == expected


def test_borrowed_bytes_accepts_subclasses():
    assert zorbel.checksum(Bytes(b"abc")) == zorbel.checksum(b"abc") == 0x024D0127


@pytest.mark.parametrize("number, expected", [
    (True, b"\x01"),
    (False, b"\x00"),
    (Index(300), b"\xac\x02"),
    (2**64 - 1, b"\xff" * 9 + b"\x01"),
])
def test_unsigned_forms(number, expected):
    assert zorbel.encode_varint(number) == expected


@pytest.mark.parametrize("name, args", [
    ("pack", (None, True, 0, 1.0, 100)),          # True is protocol version 1
    ("pack", (None, 255, 0, 1.0, 100)),
    ("pack", (None, 0, -2**31, 2, 2**31 - 1)),     # an int is a float limit
    ("pack", (None, Index(7), Index(3), Index(2), Index(0))),
    ("unpack", (bytearray(b"\x01\x00"), 1, 0)),
    ("unpack", ([1, 0], 1, 0)),
    ("unpack", (b"\x01\x00", 2**64 - 1, -1)),
    ("unpackf", (-1, 0, 0)),
    ("explains", ([1, 0], 1, 0)),
    ("explain", (2**31 - 1, None, 0, 0)),
    ("encode_float", (2,)),
    ("checksum_file", (-2**31,)),
])
def test_edge_arguments_convert(name, args):
    assert_converted(getattr(zorbel, name), *args)


def test_buffer_forms_unpack_alike():
    reference = outcome(zorbel.unpack, b"\x01\x00", 1, 0)
    assert outcome(zorbel.unpack, bytearray(b"\x01\x00"), 1, 0) == reference
    assert outcome(zorbel.unpack, [1, 0], 1, 0) == reference
    assert outcome(zorbel.unpack, memoryview(b"\x01\x00"), 1, 0) == reference


class AsFloat:
    def __float__(self):
        return 2.0


class AsIndex:
    def __index__(self):
        return 2


@pytest.mark.parametrize("limit", [2, AsFloat(), AsIndex()])
def test_float_limit_converts_like_float(limit):
    # 0.1 takes the scaled form under a limit of 2.0 and the 8-byte form under 0
    assert zorbel.pack(0.1, 1, 0, limit, 100) == b"\x01\x15\x01"
    assert outcome(zorbel.encode_float, limit) == outcome(zorbel.encode_float, 2.0)


# ---------------------------------------------------------------- failures inside the module

def run_isolated(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=120)


def run_with_address_limit(code):
    """`run_isolated` for code whose LIMIT_ADDRESS_SPACE line caps the address space at
    64 MiB above what the process uses at that point, then imports zorbel: its allocator
    reserves its first arena under the limit, as in a process that set one before its
    first allocation."""
    limit = (
        'with open("/proc/self/status") as status:\n'
        '    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10\n'
        "resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))\n"
        "import zorbel"
    )
    code = textwrap.dedent(code).replace("LIMIT_ADDRESS_SPACE", limit)
    return run_isolated("import resource\n" + code)


@pytest.mark.memory_limit
def test_running_out_of_memory_is_a_memory_error():
    # The 256 MiB copy of a bytearray buffer cannot be made under the address-space limit:
    # the call must fail with MemoryError and leave the interpreter running.
    result = run_with_address_limit("""
        data = bytearray(256 << 20)
        LIMIT_ADDRESS_SPACE
        try:
            zorbel.decode_varint(data, 0)
        except MemoryError as exc:
            print("MemoryError", exc.__notes__ if hasattr(exc, "__notes__") else None)
        print(zorbel.encode_varint(300))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["MemoryError None", "b'\\xac\\x02'"]


@pytest.mark.memory_limit
def test_an_output_that_cannot_grow_is_a_memory_error():
    # A 48 MiB stream needs an output of 64 MiB on its way, which the limit does not leave.
    result = run_with_address_limit("""
        data = [b"x" * (48 << 20)]
        LIMIT_ADDRESS_SPACE
        try:
            zorbel.pack(data, 1, 0, 0.0, 0)
        except MemoryError as exc:
            print("MemoryError", exc)
        print(zorbel.pack([b"x" * 300], 1, 0, 0.0, 0)[:4])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["MemoryError out of memory", "b'\\x01Q\\x13\\xac'"]


@pytest.mark.memory_limit
def test_a_bytes_buffer_is_read_in_place():
    # Under the same limit a bytes buffer needs no copy, so the call goes through.
    result = run_with_address_limit("""
        data = bytes(256 << 20)
        LIMIT_ADDRESS_SPACE
        print(zorbel.decode_varint(data, 0), len(zorbel.explains(data, 0, 0)) > 0)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["(0, 1) True"]


@pytest.mark.memory_limit
def test_a_long_stream_of_few_values_reads_under_an_address_limit():
    # Room for a node per input byte (1.5 GiB here) cannot be had under the limit; the reader
    # must go on with the little room the two values need.
    result = run_isolated("""
        import resource, zorbel
        stream = zorbel.pack([b"x" * (96 << 20)], 1, 0, 0.0, 0)
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
        resource.setrlimit(resource.RLIMIT_AS, (size + (160 << 20), resource.RLIM_INFINITY))
        value, end = zorbel.unpack(stream, 1, 0)
        print(len(value), len(value[0]), end == len(stream))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"1 {96 << 20} True"]


@pytest.mark.memory_limit
def test_long_strings_are_compressed_in_place_when_no_worker_can_start():
    # 2 MiB of headroom leaves no room for a worker thread's stack: the call compresses every
    # string itself, with the same bytes.
    result = run_isolated("""
        import io, resource, zorbel
        texts = [f"{k} " + "lorem ipsum " * (50 + k) for k in range(300)]
        sink = io.BytesIO()
        zorbel.packf(sink, texts, 1, 0, 268435455.0, 100)
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), resource.RLIM_INFINITY))
        print(zorbel.pack(texts, 1, 0, 268435455.0, 100) == sink.getvalue())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True"]


def test_a_sequence_may_overstate_its_length():
    class Claims(list):
        def __len__(self):
            return 2**60

    assert zorbel.decode_varint(Claims([0xAC, 0x02]), 0) == (300, 2)
