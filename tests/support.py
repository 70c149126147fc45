"""Helpers shared by the tests: stream building blocks and builders for expected trace texts."""
import zorbel


def varint(n):
    """The shortest unsigned LEB128 form of `n`."""
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def h(text):
    """Bytes from hexadecimal text; spaces are ignored."""
    return bytes.fromhex(text.replace(" ", ""))


def explains(data, offset=0, max_depth=0):
    """The trace of `data` (bytes or a list of byte values)."""
    return zorbel.explains(bytes(data), offset, max_depth)


def header(offset, tag, level):
    return f"-------------- [Offset {offset}] [Tag {tag} / 0x{tag:X}] [Nesting level {level}]---------------"


def start(offset, length):
    return f"Parsing started at offset {offset}, total length {length}"


def error(message):
    return f"[ERROR] Parsing stopped: {message}"


def text(*lines):
    """Joins lines, each given with its leading tabs, into a whole trace."""
    return "".join(line + "\n" for line in lines)

