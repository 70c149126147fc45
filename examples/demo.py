"""A short tour of zorbel: the primitive codecs, checksums, packing a real document and tracing streams."""
import json
import os
import pickle
import sys
import tempfile

import zorbel


def show(label, value):
    print(f"  {label:<44} {value}")


def hexed(data):
    return data.hex(" ") if data else "(empty)"


def step(title):
    print(f"\n{title}")


def call(label, func, *args):
    """Shows a call's result (bytes in hex)."""
    result = func(*args)
    show(label, hexed(result) if isinstance(result, bytes) else result)
    return result


def real_document():
    """A JSON document that Debian's iso-codes package installs, or a stand-in without it."""
    path = "/usr/share/iso-codes/json/iso_3166-2.json"
    if os.path.exists(path):
        with open(path, encoding="utf-8") as source:
            return os.path.basename(path), json.load(source)
    rows = [{"code": f"XX-{i:03}", "name": f"Region {i}", "type": "Province"} for i in range(500)]
    return "generated regions", {"3166-2": rows}


def main():
    print(f"zorbel offers: {', '.join(zorbel.__all__)}")

    step("Varints: seven bits per byte, least significant group first")
    for number in (0, 127, 128, 300, 16384, 2**64 - 1):
        encoded = zorbel.encode_varint(number)
        value, count = zorbel.decode_varint(encoded, 0)
        show(f"encode_varint({number})", f"{hexed(encoded)}  -> decodes to {value} in {count} bytes")
    show("decode_varint(b'\\x00\\xac\\x02', 1)", zorbel.decode_varint(b"\x00\xac\x02", 1))
    try:
        zorbel.decode_varint(b"\x80\x80", 0)
    except ValueError as exc:
        show("decode_varint(b'\\x80\\x80', 0)", f"ValueError: {exc}")

    step("Floats: few decimals travel as scaled integers, the rest as 8 bytes")
    for value in (0.0, 1.5, 123.456, 0.1 + 0.2):
        call(f"encode_float({value!r})", zorbel.encode_float, value)

    step("Checksums: Adler-32 of a buffer, or of the file behind a descriptor")
    with open(__file__, "rb") as source:
        contents = source.read()
    show("checksum(<this script>)", f"{zorbel.checksum(contents):#010x}")
    fd = os.open(__file__, os.O_RDONLY)
    try:
        os.lseek(fd, 0, os.SEEK_END)  # the position does not matter and does not move
        show("checksum_file(<descriptor of this script>)", f"{zorbel.checksum_file(fd):#010x}")
        show("descriptor position afterwards", os.lseek(fd, 0, os.SEEK_CUR))
    finally:
        os.close(fd)
    show("checksum(b'abc')", f"{zorbel.checksum(b'abc'):#010x}")

    step("A packed stream: one protocol byte, then one value")
    data = {"name": "zorbel", "sizes": [1, 2, 300], "ratio": 1.5, "raw": b"xy", "none": None}
    stream = call("pack(data, 1, 0, 268435455.0, 100)", zorbel.pack, data, 1, 0, 268435455.0, 100)
    call("unpack(stream, 1, 0)", zorbel.unpack, stream, 1, 0)
    with tempfile.TemporaryFile() as handle:
        zorbel.packf(handle, data, 1, 0, 268435455.0, 100)
        call("unpackf(<file written by packf>, 1, 0)", zorbel.unpackf, handle.fileno(), 1, 0)

    name, document = real_document()
    step(f"A real document: {name}")
    packed = zorbel.pack(document, 1, 0, 268435455.0, 100)
    show("zorbel.pack", f"{len(packed):>9} bytes")
    show("pickle.dumps (protocol 5)", f"{len(pickle.dumps(document, protocol=5)):>9} bytes")
    show("json.dumps (UTF-8)", f"{len(json.dumps(document).encode()):>9} bytes")
    value, end = zorbel.unpack(packed, 1, 0)
    show("unpack gives back an equal document", f"{value == document} (end offset {end})")

    step("The trace of a small stream: explains(stream, 1, 0)")
    small = zorbel.pack([None, 5, "ab", 1.5], 1, 0, 268435455.0, 100)
    print(zorbel.explains(small, 1, 0), end="")

    step("The trace of the same stream with its last byte lost: a fault ends the trace")
    print(zorbel.explains(small[:-1], 1, 0), end="")
    try:
        zorbel.unpack(small[:-1], 1, 0)
    except ValueError as exc:
        show("unpack of the same bytes raises", f"ValueError: {exc}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
