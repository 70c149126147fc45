"""The varint codec as the module exposes it: encode_varint and decode_varint."""
import pytest

import zorbel

VECTORS = [
    (0, "00"),
    (1, "01"),
    (127, "7f"),
    (128, "80 01"),
    (300, "ac 02"),
    (16383, "ff 7f"),
    (16384, "80 80 01"),
    (2**21 - 1, "ff ff 7f"),
    (2**28, "80 80 80 80 01"),
    (2**56 - 1, "ff ff ff ff ff ff ff 7f"),
    (2**63 - 1, "ff ff ff ff ff ff ff ff 7f"),
    (2**63, "80 80 80 80 80 80 80 80 80 01"),
    (2**64 - 1, "ff ff ff ff ff ff ff ff ff 01"),
]


@pytest.mark.parametrize("value, hex_bytes", VECTORS)
def test_encode_is_shortest_leb128(value, hex_bytes):
    assert zorbel.encode_varint(value) == bytes.fromhex(hex_bytes)


@pytest.mark.parametrize("value, hex_bytes", VECTORS)
def test_decode_reads_back_with_length(value, hex_bytes):
    encoded = bytes.fromhex(hex_bytes)
    # Bytes around the varint are neither read nor counted.
    assert zorbel.decode_varint(b"\xff\xff" + encoded + b"\x80\x07", 2) == (value, len(encoded))


@pytest.mark.parametrize("hex_bytes, offset, expected", [
    ("ac 02", 0, (300, 2)),
    ("00 ac 02", 1, (300, 2)),           # the second item is a length, not an end offset
    ("80 00", 0, (0, 2)),                # a non-shortest form is accepted
    ("ff ff ff ff ff ff ff ff ff 7f", 0, (2**64 - 1, 10)),  # only bit 0 of a tenth byte counts
    ("ff ff ff ff ff ff ff ff ff 7e", 0, (2**63 - 1, 10)),
    ("80 80 80 80 80 80 80 80 80 01", 0, (2**63, 10)),
])
def test_decode_vectors(hex_bytes, offset, expected):
    assert zorbel.decode_varint(bytes.fromhex(hex_bytes), offset) == expected


NOTHING = "[END] Nothing to read at offset: {}"
TOO_LONG = "[END] Int is too long or data corrupted, offset: {}"


@pytest.mark.parametrize("hex_bytes, offset, message", [
    ("", 0, NOTHING.format(0)),
    ("80", 0, NOTHING.format(1)),             # where the missing byte should be
    ("80 80", 0, NOTHING.format(2)),
    ("05 80 80", 1, NOTHING.format(3)),
    ("01", 5, NOTHING.format(5)),             # a start past the end is named itself
    ("01", 1, NOTHING.format(1)),
    ("", 2**64 - 1, NOTHING.format(2**64 - 1)),
    ("ff " * 10, 0, TOO_LONG.format(10)),
    ("ff ff ff ff ff ff ff ff ff 80 00", 0, TOO_LONG.format(10)),
    ("00 00 " + "ff " * 11, 2, TOO_LONG.format(12)),
])
def test_decode_errors(hex_bytes, offset, message):
    with pytest.raises(ValueError) as info:
        zorbel.decode_varint(bytes.fromhex(hex_bytes), offset)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) is None  # a failure of the work carries no note


def test_every_prefix_of_a_long_varint_fails_cleanly():
    encoded = zorbel.encode_varint(2**64 - 1)
    for cut in range(len(encoded)):
        with pytest.raises(ValueError, match=r"^\[END\] Nothing to read at offset: " + str(cut) + "$"):
            zorbel.decode_varint(encoded[:cut], 0)


def reference_value(encoded):
    """The value of a well-formed varint of 1 to 10 bytes, as the codec defines it."""
    value = 0
    for k, byte in enumerate(encoded[:9]):
        value |= (byte & 0x7F) << (7 * k)
    if len(encoded) == 10:
        value |= (encoded[9] & 1) << 63
    return value


@pytest.mark.parametrize("length", range(1, 11))
def test_decode_agrees_with_the_definition_whatever_follows(length):
    # Random payload bits, non-shortest forms among them, with anything from nothing to more
    # than eight bytes of other data after the varint and before it.
    import random
    rng = random.Random(length)
    for _ in range(300):
        body = [rng.randrange(0x80, 0x100) for _ in range(length - 1)] + [rng.randrange(0, 0x80)]
        encoded = bytes(body)
        before = bytes(rng.randrange(256) for _ in range(rng.randrange(4)))
        after = bytes(rng.randrange(256) for _ in range(rng.randrange(12)))
        got = zorbel.decode_varint(before + encoded + after, len(before))
        assert got == (reference_value(encoded), length), (before + encoded + after).hex()
