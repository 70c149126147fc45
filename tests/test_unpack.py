"""unpack: golden streams, format errors, caches, depth and the end-of-data check."""
import math
import struct
import zlib

import pytest

import zorbel
from support import h, varint


def load(data, offset=0, max_depth=0):
    value, end = zorbel.unpack(data, offset, max_depth)
    assert end == len(data)
    return value


# Streams as `pack` writes them (protocol byte 01 first), read from offset 1.
PACKED = [
    ("01 00", None),
    ("01 01", True),
    ("01 02", False),
    ("01 09", 0),
    ("01 43", 7),
    ("01 49", 13),
    ("01 0A 0E", 14),
    ("01 4A", 15),
    ("01 4B", 20),
    ("01 4C", 24),
    ("01 4D", 50),
    ("01 4E", 100),
    ("01 3C", 1000),
    ("01 0A AC 02", 300),
    ("01 0B 01", -1),
    ("01 0B 05", -5),
    ("01 52 0A 80 80 01 27 00", [16384, 16384]),
    ("01 03", 0.0),
    ("01 15 0F", 1.5),
    ("01 20 E1 01", -2.25),
    ("01 15 01", 0.1),
    ("01 17 C0 C4 07", 123.456),
    ("01 0C 3E 7A D7 F2 9A BC AF 48", 1e-07),
    ("01 0C 3F F8 00 00 00 00 00 00", 1.5),
    ("01 14 01", 1.0),
    ("01 1E 01", -1.0),
    ("01 19 19", 2.5e-4),
    ("01 17 ED 07", 1.005),
    ("01 21 01", -0.001),
    ("01 1A 01", 1e-06),
    ("01 24 01", -1e-06),
    ("01 14 FF FF FF 7F", 268435455.0),
    ("01 0C 41 B0 00 00 00 00 00 00", 268435456.0),
    ("01 15 FE FF FF 7F", 26843545.4),
    ("01 0C 7F F0 00 00 00 00 00 00", math.inf),
    ("01 0C FF F0 00 00 00 00 00 00", -math.inf),
    ("01 15 00", 0.0),
    ("01 1E 05", -5.0),
    ("01 2B 61 62 63", "abc"),
    ("01 04", ""),
    ("01 38 3D 3E", (1, 2)),
    ("01 0F 01 3D", (1,)),
    ("01 06", ()),
    ("01 0F 00", ()),
    ("01 3B 3D 3E 3F 40 41", (1, 2, 3, 4, 5)),
    ("01 52 3D 3E", [1, 2]),
    ("01 0E 0B" + " 09" * 11, [0] * 11),
    ("01 0E 00", []),
    ("01 05", []),
    ("01 5A" + " 09" * 10, [0] * 10),
    ("01 11 01 29 61 3D", {"a": 1}),
    ("01 08", {}),
    ("01 07", set()),
    ("01 10 02 3D 3E", {1, 2}),
    ("01 12", b""),
    ("01 13 00", b""),
    ("01 13 02 78 79", b"xy"),
    # 10-byte varints: only bit 0 of the tenth byte counts; values wrap to signed 64 bits.
    ("01 0A FF FF FF FF FF FF FF FF 7F", 2**63 - 1),
    ("01 0A 80 80 80 80 80 80 80 80 80 01", -(2**63)),
    ("01 0A FF FF FF FF FF FF FF FF FF 01", -1),
    ("01 0A FF FF FF FF FF FF FF FF FF 7F", -1),
    ("01 0B FF FF FF FF FF FF FF FF FF 01", 1),
    ("01 0B 00", 0),
    ("01 0A 80 00", 0),  # not the shortest form, still read
    ("01 37" + " 61" * 15, "a" * 15),
    ("01 2A C3 A9", "\u00e9"),
    ("01 2C F0 9F 98 80", "\U0001F600"),
]


@pytest.mark.parametrize("stream, expected", PACKED)
def test_golden_streams(stream, expected):
    data = h(stream)
    value, end = zorbel.unpack(data, 1, 0)
    assert end == len(data)
    assert type(value) is type(expected)
    assert value == expected
    if isinstance(expected, float):
        assert math.copysign(1.0, value) == math.copysign(1.0, expected)


def test_float_bits_travel_unchanged():
    for bits in (0x7FF8000000000000, 0x7FF0000000000001, 0xFFF8DEADBEEF0001, 0x8000000000000000, 1):
        value = load(b"\x0c" + bits.to_bytes(8, "big"))
        assert struct.unpack(">Q", struct.pack(">d", value))[0] == bits


def test_empty_bytes_and_zero_length_bytes_are_both_bytes():
    assert load(h("52 12 13 00")) == [b"", b""]


def S(*parts):
    return b"".join(bytes.fromhex(p.replace(" ", "")) if isinstance(p, str) else p for p in parts)


ERRORS = [
    # (stream, offset, max_depth, exception, message)
    ("", 0, 0, ValueError, "[DATA] Data corrupted at offset 0"),
    ("00", 1, 0, ValueError, "[DATA] Data corrupted at offset 1"),
    ("00", 7, 0, ValueError, "[DATA] Data corrupted at offset 7"),
    ("4F", 0, 0, ValueError, "[TAG] Unknown tag 79"),
    ("50", 0, 0, ValueError, "[TAG] Unknown tag 80"),
    ("5B", 0, 0, ValueError, "[TAG] Unknown tag 91"),
    ("C8", 0, 0, ValueError, "[TAG] Unknown tag 200"),
    ("FF", 0, 0, ValueError, "[TAG] Unknown tag 255"),
    ("0A", 0, 0, ValueError, "[END] Nothing to read at offset: 1"),
    ("0A 80 80", 0, 0, ValueError, "[END] Nothing to read at offset: 3"),
    ("0A" + " FF" * 10, 0, 0, ValueError, "[END] Int is too long or data corrupted, offset: 11"),
    ("0A" + " FF" * 9 + " 80 00", 0, 0, ValueError, "[END] Int is too long or data corrupted, offset: 11"),
    ("0C" + " 00" * 7, 0, 0, ValueError, "[FLOAT] Not enough bytes, need 8, but have only 7 bytes left at offset 1"),
    ("0C", 0, 0, ValueError, "[FLOAT] Not enough bytes, need 8, but have only 0 bytes left at offset 1"),
    ("15", 0, 0, ValueError, "[END] Nothing to read at offset: 1"),
    ("0D 04 61 62 63", 0, 0, ValueError, "[STRING] Not enough bytes, need 4, but have only 3 bytes left at offset 2"),
    ("0D", 0, 0, ValueError, "[END] Nothing to read at offset: 1"),
    ("28 05 78 9C", 0, 0, ValueError, "[STRING] Not enough bytes, need 5, but have only 2 bytes left at offset 2"),
    ("2B 61 62", 0, 0, ValueError, "[STRING] Not enough bytes, need 3, but have only 2 bytes left"),
    ("37", 0, 0, ValueError, "[STRING] Not enough bytes, need 15, but have only 0 bytes left"),
    # A declared length near 2^64 is a shortage, never a wrap-around.
    ("0D FF FF FF FF FF FF FF FF FF 01 61", 0, 0, ValueError,
     "[STRING] Not enough bytes, need 18446744073709551615, but have only 1 bytes left at offset 11"),
    ("13 04 61 62 63", 0, 0, ValueError, "[BYTES] Not enough bytes, need 4, but have only 3 bytes left at offset 2"),
    ("13 FF FF FF FF FF FF FF FF FF 01", 0, 0, ValueError,
     "[BYTES] Not enough bytes, need 18446744073709551615, but have only 0 bytes left at offset 11"),
    ("27", 0, 0, ValueError, "[CACHE] No integer cache index at offset 1"),
    ("26", 0, 0, ValueError, "[CACHE] No float cache index at offset 1"),
    ("25", 0, 0, ValueError, "[CACHE] No string cache index at offset 1"),
    ("27 00", 0, 0, ValueError, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("26 FF", 0, 0, ValueError, "[CACHE] Unexpected float cache fail: nothing at index 255"),
    ("25 00", 0, 0, ValueError, "[CACHE] Unexpected string cache fail: nothing at index 0"),
    # The index equal to the number of entries is not there yet.
    ("52 2B 61 62 63 25 01", 0, 0, ValueError, "[CACHE] Unexpected string cache fail: nothing at index 1"),
    # Small or cached values are never offered.
    ("52 0A 05 27 00", 0, 0, ValueError, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("53 0A 80 80 01 27 00 27 01", 0, 0, ValueError, "[CACHE] Unexpected integer cache fail: nothing at index 1"),
    ("52 0A FF 7F 27 00", 0, 0, ValueError, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("52 0C 7F F8 00 00 00 00 00 00 26 00", 0, 0, ValueError,
     "[CACHE] Unexpected float cache fail: nothing at index 0"),
    ("52 03 26 00", 0, 0, ValueError, "[CACHE] Unexpected float cache fail: nothing at index 0"),
    ("52 04 25 00", 0, 0, ValueError, "[CACHE] Unexpected string cache fail: nothing at index 0"),
    ("52 13 01 61 25 00", 0, 0, ValueError, "[CACHE] Unexpected string cache fail: nothing at index 0"),
    # Containers: the data runs out before the declared count.
    ("0E 03 09 09", 0, 0, ValueError, "[DATA] Data corrupted at offset 4"),
    ("0E FF FF FF FF FF FF FF FF 0F 00", 0, 0, ValueError, "[DATA] Data corrupted at offset 11"),
    ("11 FF FF FF FF FF FF FF FF 0F 00", 0, 0, ValueError, "[DATA] Data corrupted at offset 11"),
    ("11 01 00", 0, 0, ValueError, "[DATA] Data corrupted at offset 3"),
    ("10 FF FF FF FF FF FF FF FF FF 01", 0, 0, ValueError, "[DATA] Data corrupted at offset 11"),
    ("3B 00 00", 0, 0, ValueError, "[DATA] Data corrupted at offset 3"),
    ("0F", 0, 0, ValueError, "[END] Nothing to read at offset: 1"),
    ("52 00 4F", 0, 0, ValueError, "[TAG] Unknown tag 79"),
    # Datetime parts of the wrong kind.
    ("1B 09", 0, 0, ValueError, "Unexpected type while parsing DateTime, expected Float"),
    ("1C 09 09", 0, 0, ValueError, "Unexpected type while parsing DateTime, expected Float"),
    ("1D 04 04", 0, 0, ValueError, "Unexpected type while parsing DateTime, expected Float"),
    ("1C 03 2B 61 62 63", 0, 0, ValueError, "Unexpected type while parsing DateTime, expected Int"),
    ("1C 03 03", 0, 0, ValueError, "Unexpected type while parsing DateTime, expected Int"),
    ("1D 03 09", 0, 0, ValueError, "Unexpected type while parsing DateTimeIana, expected String"),
    ("1D 03 13 00", 0, 0, ValueError, "Unexpected type while parsing DateTimeIana, expected String"),
    # A part's own failure comes first, whatever its form.
    ("1B 26 00", 0, 0, ValueError, "[CACHE] Unexpected float cache fail: nothing at index 0"),
    ("1B 26", 0, 0, ValueError, "[CACHE] No float cache index at offset 2"),
    ("1B 0C 00 00", 0, 0, ValueError, "[FLOAT] Not enough bytes, need 8, but have only 2 bytes left at offset 2"),
    ("1B 15", 0, 0, ValueError, "[END] Nothing to read at offset: 2"),
    ("1C 03 27 00", 0, 0, ValueError, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("1C 03 0A", 0, 0, ValueError, "[END] Nothing to read at offset: 3"),
    ("1B 51 4F", 0, 0, ValueError, "[TAG] Unknown tag 79"),
    ("1C 03 51 4F", 0, 0, ValueError, "[TAG] Unknown tag 79"),
    ("1C 03 51 09", 0, 0, ValueError, "Unexpected type while parsing DateTime, expected Int"),
    ("1C 1B 03 09", 0, 0, ValueError, "Unexpected type while parsing DateTime, expected Float"),
    ("51 1C 03 51 09", 0, 2, ValueError, "[DEPTH] Nesting depth exceeded maximum of 2"),
    ("1B", 0, 0, ValueError, "[DATA] Data corrupted at offset 1"),
    ("1C 03", 0, 0, ValueError, "[DATA] Data corrupted at offset 2"),
    ("1D 03 25 00", 0, 0, ValueError, "[CACHE] Unexpected string cache fail: nothing at index 0"),
    # Depth: the check comes first, even where the data has already run out.
    ("51 51 00", 0, 1, ValueError, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("51 51 00", 0, 2, ValueError, "[DEPTH] Nesting depth exceeded maximum of 2"),
    ("51", 0, 1, ValueError, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("51", 0, 0, ValueError, "[DATA] Data corrupted at offset 1"),
    ("51 05", 0, 1, ValueError, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("11 01 00 00", 0, 1, ValueError, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("00", 5, 3, ValueError, "[DATA] Data corrupted at offset 5"),
    # Left-over bytes.
    ("01 00", 0, 0, ValueError,
     "[UNPARSED] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, total data length 2\n"),
    ("00 00 00", 1, 0, ValueError,
     "[UNPARSED] Corrupt data, finished at offset 2, but still have 1 bytes unparsed, total data length 3\n"),
    ("52 09 09 4F 4F", 0, 0, ValueError,
     "[UNPARSED] Corrupt data, finished at offset 3, but still have 2 bytes unparsed, total data length 5\n"),
]


@pytest.mark.parametrize("stream, offset, max_depth, exc, message", ERRORS)
def test_format_errors(stream, offset, max_depth, exc, message):
    with pytest.raises(exc) as info:
        zorbel.unpack(h(stream), offset, max_depth)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize(
    "stream, max_depth, expected",
    [
        ("00", 1, None),
        ("05", 1, []),
        ("52 05 08", 2, [[], {}]),  # empty containers are complete at the deepest level
        ("51 51 00", 3, [[None]]),
        ("51 51 00", 0, [[None]]),
        ("51 51 00", -1, [[None]]),
        ("51 51 00", -(2**31), [[None]]),
    ],
)
def test_depth_limit_admits(stream, max_depth, expected):
    assert load(h(stream), 0, max_depth) == expected


def test_datetime_parts_are_read_at_the_datetimes_depth():
    [stamp] = load(h("51 1C 03 09"), 0, 2)
    assert stamp.timestamp() == 0.0 and stamp.utcoffset().total_seconds() == 0


def test_integer_cache_order_and_capacity():
    big = [16384 + i for i in range(256)]
    body = b"".join(b"\x0a" + varint(v) for v in big)
    # After 256 literals only the first 255 are cached; the 256th was read but not added.
    stream = b"\x0e" + varint(258) + body + b"\x27\x00" + b"\x27\xfe"
    value = load(stream)
    assert value == big + [big[0], big[254]]
    with pytest.raises(ValueError, match=r"^\[CACHE\] Unexpected integer cache fail: nothing at index 255$"):
        zorbel.unpack(b"\x0e" + varint(257) + body + b"\x27\xff", 0, 0)


@pytest.mark.parametrize(
    "stream, expected",
    [
        ("52 0B 80 80 01 27 00", [-16384, -16384]),
        ("52 15 05 26 00", [0.5, 0.5]),
        ("53 0C 3F F8 00 00 00 00 00 00 21 01 26 01", [1.5, -0.001, -0.001]),
        ("53 2B 61 62 63 2B 64 65 66 25 01", ["abc", "def", "def"]),
        # a key and a value share the string cache, keys offered first
        ("11 01 2B 61 62 63 25 00", {"abc": "abc"}),
        ("11 02 2B 61 62 63 29 78 25 01 25 00", {"abc": "x", "x": "abc"}),
    ],
)
def test_cache_references(stream, expected):
    assert load(h(stream)) == expected


def test_datetime_parts_feed_the_caches():
    # timestamp 0.5 and offset 19800 are offered, in that order, like any other literals
    stamp, half, offset = load(h("53 1C 15 05 0A D8 9A 01 26 00 27 00"))
    assert stamp.timestamp() == 0.5
    assert stamp.utcoffset().total_seconds() == 19800
    assert (half, offset) == (0.5, 19800)


@pytest.mark.parametrize(
    "stream, expected",
    [
        # the entry's first text was a zone key, after a timestamp that was read and dropped
        ("52 1D 03 2B 55 54 43 25 00", [None, "UTC"]),
        # non-ASCII text keeps its characters in every reference
        ("53 2C C3 A9 C3 A8 25 00 53 25 00 25 00 09", ["éè", "éè", ["éè", "éè", 0]]),
        # the first text of each entry is referenced long after other texts were read
        ("54 29 61 2A 62 62 51 2B 63 63 63 55 25 02 25 00 25 01 25 02 25 00",
         ["a", "bb", ["ccc"], ["ccc", "a", "bb", "ccc", "a"]]),
    ],
    ids=["zone-key", "non-ascii", "many-entries"],
)
def test_cache_references_read_the_entrys_text(stream, expected):
    value = load(h(stream))
    if expected[0] is None:
        assert value[1] == "UTC" and value[0].tzinfo.key == "UTC"
    else:
        assert value == expected


@pytest.mark.parametrize("size, cached", [(250, True), (251, False)])
def test_string_cache_admits_up_to_250_bytes(size, cached):
    text = b"s" * size
    stream = b"\x52\x0d" + varint(size) + text + b"\x25\x00"
    if cached:
        assert load(stream) == [text.decode()] * 2
    else:
        with pytest.raises(ValueError, match="nothing at index 0"):
            zorbel.unpack(stream, 0, 0)


def test_compressed_string_offers_its_text():
    text = "abcdefghij" * 2
    payload = zlib.compress(text.encode(), 6)
    stream = b"\x52\x28" + varint(len(payload)) + payload + b"\x25\x00"
    assert load(stream) == [text, text]


@pytest.mark.parametrize(
    "text",
    ["x" * 200, "é✓" * 3000, ""],
)
def test_compressed_strings(text):
    payload = zlib.compress(text.encode(), 6)
    stream = b"\x01\x28" + varint(len(payload)) + payload
    assert zorbel.unpack(stream, 1, 0) == (text, len(stream))


def test_many_compressed_texts_keep_their_bytes():
    # Decompressed texts are kept until conversion: more than a megabyte of them, one text
    # longer than that on its own, and short ones that the string cache hands out again.
    texts = [f"{i:05d} " + "zorbel compresses this text " * (i % 7 + 100) for i in range(400)]
    texts.append("long " * (700 << 10))
    cached = [f"{i:03d}" + "y" * 150 for i in range(20)]
    value = [texts, cached, cached[::-1], "é✓" * 40000]
    stream = zorbel.pack(value, 1, 0, 0.0, 100)
    assert len(stream) < sum(map(len, texts)) // 10  # the long texts travel compressed
    assert zorbel.unpack(stream, 1, 0) == (value, len(stream))


WINDOW_TEXT = ("zorbel " * 50 + "".join(chr(65 + i % 26) for i in range(300))).encode()


@pytest.mark.parametrize("wbits", range(9, 16))
@pytest.mark.parametrize("level", [0, 1, 6, 9])
def test_compressed_strings_of_every_window_and_level(wbits, level):
    # Other writers than zorbel's may choose smaller windows and other levels.
    packer = zlib.compressobj(level, zlib.DEFLATED, wbits)
    payload = packer.compress(WINDOW_TEXT) + packer.flush()
    stream = b"\x01\x28" + varint(len(payload)) + payload
    assert zorbel.unpack(stream, 1, 0) == (WINDOW_TEXT.decode(), len(stream))


@pytest.mark.parametrize("size", [1 << 20, (64 << 20) + 1])
def test_compressed_strings_that_inflate_a_thousandfold(size):
    # Far more text than four times the payload, past the most any first room holds.
    payload = zlib.compress(b"a" * size, 9)
    text, end = zorbel.unpack(b"\x28" + varint(len(payload)) + payload, 0, 0)
    assert (len(text), text.count("a"), end) == (size, size, len(payload) + 1 + len(varint(len(payload))))


def test_compressed_string_that_is_not_utf8():
    raw = b"ok" * 10 + b"\xff" + b"ok"
    payload = zlib.compress(raw)
    with pytest.raises(UnicodeDecodeError) as info:
        zorbel.unpack(b"\x28" + varint(len(payload)) + payload, 0, 0)
    assert info.value.object == raw  # the decompressed bytes are reported
    assert (info.value.start, info.value.end) == (20, 21)


def zlib_with_dictionary(text, dictionary):
    packer = zlib.compressobj(6, zlib.DEFLATED, 15, zdict=dictionary)
    return packer.compress(text) + packer.flush()


@pytest.mark.parametrize(
    "payload, message",
    [
        (b"not zlib at all!", "corrupt deflate stream"),
        (zlib.compress(b"abc") + b"\x00", "failed to write whole buffer"),
        # a preset dictionary, a wrong checksum, a header whose check bits do not add up
        (zlib_with_dictionary(WINDOW_TEXT, b"zorbel "), "corrupt deflate stream"),
        (zlib.compress(WINDOW_TEXT)[:-1] + bytes([zlib.compress(WINDOW_TEXT)[-1] ^ 1]), "corrupt deflate stream"),
        (b"\x78\x9d" + zlib.compress(WINDOW_TEXT)[2:], "corrupt deflate stream"),
    ],
)
def test_compressed_string_faults_are_oserror(payload, message):
    with pytest.raises(OSError) as info:
        zorbel.unpack(b"\x28" + varint(len(payload)) + payload, 0, 0)
    assert message in str(info.value)


TRUNCATED_TEXT = "".join(f"item {i} " for i in range(30))  # 230 bytes: short enough to be cached
TRUNCATED_PAYLOAD = zlib.compress(TRUNCATED_TEXT.encode(), 6)


CUT_STREAM = "deflate decompression error: stream ended before its end marker"
# Cuts inside the deflate data (from inside the zlib header to one byte short of its end), of
# the whole Adler-32 trailer, and inside it. The declared length is always the cut payload's,
# so only the zlib stream is short; the list goes on after it with a cache hit on the string.
CUTS = [1, 2, 30, 44, 58, len(TRUNCATED_PAYLOAD) - 5, len(TRUNCATED_PAYLOAD) - 4, len(TRUNCATED_PAYLOAD) - 1]


def cut_stream(cut):
    payload = TRUNCATED_PAYLOAD[:cut]
    return b"\x01\x52\x28" + varint(len(payload)) + payload + b"\x25\x00"


@pytest.mark.parametrize("cut", CUTS)
def test_a_compressed_string_cut_before_its_end_marker_fails(cut, file_fd):
    stream = cut_stream(cut)
    with pytest.raises(OSError) as info:
        zorbel.unpack(stream, 1, 0)
    assert (type(info.value), str(info.value), info.value.errno) == (OSError, CUT_STREAM, None)
    with pytest.raises(OSError) as info:
        zorbel.unpackf(file_fd(stream), 1, 0)
    assert (type(info.value), str(info.value)) == (OSError, CUT_STREAM)
    trace = zorbel.explains(stream, 1, 0).splitlines()
    assert trace[-2:] == ["\tIt is compressed string, so decompress it...", f"[ERROR] Parsing stopped: {CUT_STREAM}"]
    assert not any("pushing to cache" in line for line in trace)


def test_whole_and_empty_compressed_payloads_still_read():
    stream = cut_stream(len(TRUNCATED_PAYLOAD))
    assert zorbel.unpack(stream, 1, 0) == ([TRUNCATED_TEXT, TRUNCATED_TEXT], len(stream))
    # No zlib stream at all inflates to no text.
    assert zorbel.unpack(b"\x28\x00", 0, 0) == ("", 2)
    assert zorbel.explains(b"\x28\x00", 0, 0).endswith("String with len=0 parsed, pushing to cache\nParsing stopped at offset 2\n")


def test_offset_points_at_the_value():
    # The protocol byte is read as a value when the offset says so.
    assert zorbel.unpack(h("01 00"), 1, 0) == (None, 2)
    assert zorbel.unpack(h("09"), 0, 0) == (0, 1)
