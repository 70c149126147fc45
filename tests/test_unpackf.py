"""unpackf: reading the whole file behind a borrowed descriptor."""
import os

import pytest

import zorbel


def test_reads_a_packed_stream(file_fd):
    fd = file_fd(bytes.fromhex("01 11 01 29 61 52 3D 0A 80 80 01"))
    assert zorbel.unpackf(fd, 1, 0) == ({"a": [1, 16384]}, 11)


def test_position_is_neither_used_nor_moved(file_fd):
    fd = file_fd(bytes.fromhex("01 2B 61 62 63"))
    os.lseek(fd, 3, os.SEEK_SET)
    assert zorbel.unpackf(fd, 1, 0) == ("abc", 5)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 3
    # still open and usable
    assert os.pread(fd, 1, 0) == b"\x01"


@pytest.mark.parametrize(
    "data, offset, message",
    [
        (b"", 0, "[DATA] Data corrupted at offset 0"),
        (b"", 4, "[DATA] Data corrupted at offset 4"),
        (b"\x01\x00", 2, "[DATA] Data corrupted at offset 2"),
        (b"\x01\x00", 9, "[DATA] Data corrupted at offset 9"),
        (b"\x01\x00\x00", 1,
         "[UNPARSED] Corrupt data, finished at offset 2, but still have 1 bytes unparsed, total data length 3\n"),
        (b"\x01\x51\x51\x00", 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ],
)
def test_format_errors(file_fd, data, offset, message):
    fd = file_fd(data)
    with pytest.raises(ValueError) as info:
        zorbel.unpackf(fd, offset, 1)
    assert str(info.value) == message


def test_large_file(file_fd):
    items = 100_000
    stream = b"\x01\x0e" + bytes([0xA0, 0x8D, 0x06]) + b"\x2b" + b"xyz" + b"\x25\x00" * (items - 1)
    fd = file_fd(stream)
    value, end = zorbel.unpackf(fd, 1, 0)
    assert end == len(stream) and value == ["xyz"] * items


def test_a_large_stream_reads_the_same_from_a_file_as_from_memory(file_fd):
    """Conversion hands back the file's bytes and the tree's nodes behind it as it goes: every
    value must still come out whole, above all the texts met again through the string cache
    (which point back to their first occurrence) and the zone keys of repeated zones."""
    import datetime as dt
    import zoneinfo

    try:
        zones = [zoneinfo.ZoneInfo(key) for key in ("Europe/Berlin", "America/New_York", "Asia/Kolkata")]
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("zone data is not installed")
    start = dt.datetime(2024, 3, 1, 12, tzinfo=zones[0]).timestamp()
    records = []
    for i in range(80_000):  # over a million nodes: a tree that large is released as it goes
        records.append(
            {
                "name": f"record-{i}",
                "note": "x" * (i % 97) + "é" * (i % 3),
                "tag": ("alpha", "beta", "gamma")[i % 3],
                "blob": bytes([i % 256]) * (i % 40),
                "when": dt.datetime.fromtimestamp(start + 3600 * i, zones[i % 3]),
                "long": "%06d " % i * 30,  # past the length limit: compressed, read from the arena
            }
        )
    # Megabytes of bytes come first, so the first release falls just before a dict whose
    # texts are the first occurrences of the string cache's entries, over several pages.
    late_entries = {f"key{k:03d}": f"value-{k:03d}-" + "v" * 30 for k in range(300)}
    value = [bytes([k % 256]) * 200 for k in range(20_000)] + [late_entries] + records
    data = zorbel.pack(value, 1, 0, 268435455.0, 100)
    assert len(data) > 10 << 20  # well past the release steps
    fd = file_fd(data)
    from_file, end = zorbel.unpackf(fd, 1, 0)
    assert end == len(data)
    assert from_file[20_000] == late_entries
    assert from_file == value
    assert [r["when"].tzinfo for r in from_file[20_001:20_004]] == zones
    assert zorbel.unpack(data, 1, 0) == (value, len(data))
