"""Writes the seed corpus and the dictionaries of the fuzz targets.

Run with the built module on the path: PYTHONPATH=build python3.14 tests/fuzz/make_corpus.py
The seeds are the streams the tests use, so every reader starts from a well-formed case.
"""
import datetime
import hashlib
import pathlib
import zoneinfo

import zorbel

HERE = pathlib.Path(__file__).resolve().parent
LIMITS = (268435455.0, 100)

VALUES = [
    None, True, False, 0, 7, 14, 300, -1, 16384, [16384, 16384], -(2**63) + 1, 2**63 - 1,
    0.0, 1.5, -2.25, 0.1, 123.456, 1e-07, float("nan"), float("-inf"), [0.5, 0.5, 2.75, 2.75],
    "abc", "", "é€中\U0001F600", "x" * 200, ["repeat", "repeat", "x" * 40, "x" * 40],
    b"", b"xy", (1, 2), (1,), (), [1, 2], [0] * 11, {"a": 1}, {1, 2, 3}, set(), {},
    {"k": [1, (2, 3), {"n": None}], "s": {4.5}},
    datetime.datetime(2024, 5, 6, 7, 8, 9, 123456),
    datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc),
    [datetime.datetime(2024, 5, 6, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30)))] * 2,
    datetime.datetime(2024, 5, 6, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
    [datetime.datetime(2030, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))] * 2,
    list(range(16384, 16384 + 300)),
]

# Faults the tests probe: a cut varint, unknown tags, short payloads, bad UTF-8, bad cache
# indexes, datetime parts of the wrong kind, trailing bytes, deep nesting.
FAULTS = [
    "01", "014f", "0150", "01ff", "010a80", "010affffffffffffffffff01", "010c3ff8", "010d04616263",
    "012b6162", "0113056162", "010dc328", "0128023132", "012700", "012600", "012500", "0127",
    "011b09", "011c032b616263", "011d0309", "010000", "010e05", "0151" * 40 + "00",
]


def seeds():
    for value in VALUES:
        yield zorbel.pack(value, 1, 0, *LIMITS)
    for text in FAULTS:
        yield bytes.fromhex(text)


def write(folder, items):
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for data in items:
        (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def dictionary(path, tokens):
    lines = []
    for name, token in tokens:
        escaped = "".join(f"\\x{b:02X}" for b in token)
        lines.append(f'{name}="{escaped}"')
    path.write_text("\n".join(lines) + "\n")


def main():
    corpus = HERE / "corpus"
    # the readers' control byte 0x04: offset 1, no depth limit (see split_input)
    streams = [b"\x04" + s for s in seeds()]
    streams += [b"\x09" + zorbel.pack([[[1]]], 1, 0, *LIMITS), b"\xa4\x00", b"\xe4\x01\x00"]
    write(corpus / "unpack", streams)
    write(corpus / "explains", streams)
    write(corpus / "decode_varint", [bytes([0]) + zorbel.encode_varint(n) for n in (0, 127, 128, 300, 16384, 2**63, 2**64 - 1)]
          + [bytes.fromhex(t) for t in ("008000", "00ffffffffffffffffff7f", "00ffffffffffffffffffff", "0580", "8f00")])
    write(corpus / "roundtrip", [bytes(range(i, i + 64)) for i in range(0, 192, 24)]
          + [bytes([0, 0, 0, 1, 3, 5, 5, 5, 5, 5, 4, 6, 3, 9, 9, 9, 9, 7, 2, 1]) * 3,
             bytes([1, 0, 1, 7, 5, 7, 3, 200, 40, 40, 40, 40, 7, 2, 3, 3, 9, 3, 2]) * 2,
             # long enough for graphs of a few hundred nodes, so inputs may grow that far
             bytes((i * 37 + 11) % 256 for i in range(700))])

    tags = [(f"tag_{code}", bytes([code])) for code in range(256) if code <= 92 or code == 255]
    pieces = [
        ("varint_max", bytes.fromhex("ffffffffffffffffff01")), ("varint_16384", bytes.fromhex("808001")),
        ("varint_long", bytes.fromhex("ffffffffffffffffffff")), ("zlib", bytes.fromhex("789c")),
        ("nan", bytes.fromhex("0c7ff8000000000000")), ("cached_int", b"\x27\x00"),
        ("cached_float", b"\x26\x00"), ("cached_string", b"\x25\x00"), ("offset_dt", b"\x1c\x03\x09"),
        ("iana_dt", b"\x1d\x03\x2bUTC"), ("compressed", zorbel.pack("y" * 64, 1, 0, 268435455.0, 16)[1:]),
    ]
    (HERE / "dict").mkdir(exist_ok=True)
    dictionary(HERE / "dict" / "unpack.dict", tags + pieces)
    dictionary(HERE / "dict" / "explains.dict", tags + pieces)
    dictionary(HERE / "dict" / "decode_varint.dict",
               [("cont", b"\x80"), ("full", b"\xff"), ("last", b"\x7f"), ("one", b"\x01"),
                ("nine", b"\xff" * 9), ("max", bytes.fromhex("ffffffffffffffffff01"))])
    # the generator draws floats as 8 little-endian bytes
    floats = [("nan", b"\x00\x00\x00\x00\x00\x00\xf8\x7f"), ("inf", b"\x00\x00\x00\x00\x00\x00\xf0\x7f"),
              ("neg_zero", b"\x00\x00\x00\x00\x00\x00\x00\x80"), ("tiny", b"\x01\x00\x00\x00\x00\x00\x00\x00"),
              ("one_and_half", b"\x00\x00\x00\x00\x00\x00\xf8\x3f")]
    dictionary(HERE / "dict" / "roundtrip.dict", floats)


if __name__ == "__main__":
    main()
