"""The buffer argument of unpack, explains and decode_varint in every form it comes in: a
buffer of unsigned bytes is copied at once, any other object is read item by item, and both
give what the items taken one by one give."""
import array
import mmap
import pickle

import pytest

import zorbel
import zorbelkit

VALUE = [b"\x00\xff\x80" * 4, 300, -7, "é✓", (1.5, None)]
STREAM = zorbel.pack(VALUE, 1, 0, 268435455.0, 100)
VARINT = b"\xac\x02"  # 300

# (function, its other arguments, the bytes handed over as the buffer)
CALLS = {
    "unpack": (zorbel.unpack, (1, 0), STREAM),
    "unpack truncated": (zorbel.unpack, (1, 0), STREAM[:-3]),
    "unpack left over": (zorbel.unpack, (1, 0), STREAM + b"\x00"),
    "unpack offset past the end": (zorbel.unpack, (len(STREAM) + 4, 0), STREAM),
    "unpack empty": (zorbel.unpack, (0, 0), b""),
    "explains": (zorbel.explains, (1, 0), STREAM),
    "explains truncated": (zorbel.explains, (1, 0), STREAM[:-3]),
    "explains offset past the end": (zorbel.explains, (len(STREAM) + 4, 0), STREAM),
    "decode_varint": (zorbel.decode_varint, (0,), VARINT),
    "decode_varint truncated": (zorbel.decode_varint, (0,), VARINT[:1]),
    "decode_varint offset past the end": (zorbel.decode_varint, (5,), VARINT),
}

NOTE = ["while processing 'buffer'"]


def outcome(func, *args):
    """What a call gives: its result, or its exception's type, text and notes."""
    try:
        return ("ok", func(*args))
    except Exception as exc:  # noqa: BLE001 - the outcome is compared whole
        return ("raised", type(exc), str(exc), getattr(exc, "__notes__", None))


def item_by_item(func, buffer, args):
    """What the buffer's items, taken one by one, give: the sequence reading of an argument,
    whose failures carry the note naming it."""
    try:
        items = list(buffer)
    except Exception as exc:  # noqa: BLE001
        return ("raised", type(exc), str(exc), NOTE)
    return outcome(func, items, *args)


def interleaved(raw):
    """A strided view whose items are the bytes of `raw`."""
    return memoryview(bytes(b for byte in raw for b in (byte, 0xEE)))[::2]


# (form, same_bytes): whether the form's items are the bytes themselves
FORMS = {
    "bytes": (bytes, True),
    "bytearray": (bytearray, True),
    "memoryview of bytes (read-only)": (memoryview, True),
    "memoryview of bytearray (writable)": (lambda raw: memoryview(bytearray(raw)), True),
    "sliced memoryview": (lambda raw: memoryview(b"\xee\xee" + raw + b"\xee")[2:-1], True),
    "memoryview '@B'": (lambda raw: memoryview(raw).cast("@B"), True),
    "array 'B'": (lambda raw: array.array("B", raw), True),
    "memoryview of array 'B'": (lambda raw: memoryview(array.array("B", raw)), True),
    "memoryview 'i' of the byte values": (lambda raw: memoryview(array.array("i", list(raw))), True),
    "strided memoryview": (interleaved, True),
    "memoryview 'b' (signed)": (lambda raw: memoryview(raw).cast("b"), False),
    "memoryview 'c'": (lambda raw: memoryview(raw).cast("c"), False),
}


@pytest.mark.parametrize("form, same_bytes", FORMS.values(), ids=FORMS)
@pytest.mark.parametrize("func, args, raw", CALLS.values(), ids=CALLS)
def test_every_form_gives_what_its_items_give(form, same_bytes, func, args, raw):
    buffer = form(raw)
    got = outcome(func, buffer, *args)
    assert got == item_by_item(func, form(raw), args)
    if same_bytes:
        assert got == outcome(func, raw, *args)


def test_forms_that_are_not_the_bytes_fail_as_their_items_do():
    # The table above compares with a model of the item-by-item reading; here its texts.
    def failure(buffer):
        result = outcome(zorbel.unpack, buffer, 1, 0)
        assert result[0] == "raised" and result[3] == NOTE
        return result[1:3]

    view = memoryview(STREAM)
    assert failure(view.cast("b")) == (OverflowError, "out of range integral type conversion attempted")
    assert failure(view.cast("c")) == (TypeError, "'bytes' object cannot be interpreted as an integer")
    assert failure(view[:6].cast("B", [2, 3])) == (NotImplementedError, "multi-dimensional sub-views are not implemented")
    assert failure(view[:1].cast("B", [])) == (TypeError, "invalid indexing of 0-dim memory")
    released = memoryview(STREAM)
    released.release()
    assert failure(released) == (ValueError, "operation forbidden on released memoryview object")
    # A signed view of bytes below 128 holds the same numbers, and reads.
    assert zorbel.unpack(memoryview(b"\x01\x09").cast("b"), 1, 0) == (0, 2)


@pytest.mark.parametrize("func, args, raw", CALLS.values(), ids=CALLS)
def test_buffers_are_given_back_on_every_path(func, args, raw):
    # An export still held would make release() and the resizes below raise BufferError.
    backing = bytearray(raw)
    views = [memoryview(backing), memoryview(raw)[::1], interleaved(raw), memoryview(raw).cast("b")]
    numbers = array.array("B", raw)
    for buffer in [*views, numbers]:
        outcome(func, buffer, *args)
    for view in views:
        view.release()
    backing.append(0)
    numbers.append(0)


def test_any_exporter_of_unsigned_bytes_is_read():
    # Objects that export one run of bytes but are not sequences of ints read like bytes.
    class Exporter:
        def __buffer__(self, flags):
            return memoryview(STREAM)

    with mmap.mmap(-1, len(STREAM)) as mapped:
        mapped[:] = STREAM
        assert zorbel.unpack(mapped, 1, 0) == (VALUE, len(STREAM))
        assert zorbel.explains(mapped, 1, 0) == zorbel.explains(STREAM, 1, 0)
    for exporter in (pickle.PickleBuffer(STREAM), Exporter()):
        assert zorbel.unpack(exporter, 1, 0) == (VALUE, len(STREAM))
    assert zorbel.decode_varint(pickle.PickleBuffer(VARINT), 0) == (300, 2)


def test_loads_takes_a_memoryview():
    data = zorbelkit.dumps({"rows": VALUE})
    assert zorbelkit.loads(memoryview(data)) == zorbelkit.loads(bytearray(data)) == {"rows": VALUE}
    assert outcome(zorbelkit.loads, memoryview(data)[:-2]) == outcome(zorbelkit.loads, data[:-2])
    assert outcome(zorbelkit.loads, data[:-2])[0] == "raised"
