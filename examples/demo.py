"""A short tour of zorbel: the primitive codecs, checksums, and a packed stream."""
import os
import sys
import tempfile

import zorbel


def show(label, value):
    print(f"  {label:<44} {value}")


def hexed(data):
    return data.hex(" ") if data else "(empty)"


def step(title):
    print(f"\n{title}")


def try_call(label, func, *args):
    """Shows a call's result, or says that this build does not do it yet."""
    try:
        result = func(*args)
    except NotImplementedError:
        show(label, "(not in this build yet)")
        return None
    show(label, hexed(result) if isinstance(result, bytes) else result)
    return result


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
        try_call(f"encode_float({value!r})", zorbel.encode_float, value)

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
    stream = try_call("pack(data, 1, 0, 268435455.0, 100)", zorbel.pack, data, 1, 0, 268435455.0, 100)
    if stream is not None:
        try_call("unpack(stream, 1, 0)", zorbel.unpack, stream, 1, 0)
        lines = try_call("explains(stream, 1, 0): trace lines", lambda *a: len(zorbel.explains(*a).splitlines()),
                         stream, 1, 0)
        if lines is not None:
            print("\n".join(zorbel.explains(stream, 1, 0).splitlines()[:8]) + "\n  ...")
        with tempfile.TemporaryFile() as handle:
            try:
                zorbel.packf(handle, data, 1, 0, 268435455.0, 100)
                handle.flush()
                try_call("unpackf(<file written by packf>, 1, 0)", zorbel.unpackf, handle.fileno(), 1, 0)
            except NotImplementedError:
                show("packf / unpackf", "(not in this build yet)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
