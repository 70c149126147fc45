"""Builders for expected trace texts."""


def header(offset, tag, level):
    return f"-------------- [Offset {offset}] [Tag {tag} / 0x{tag:X}] [Nesting level {level}]---------------"


def start(offset, length):
    return f"Parsing started at offset {offset}, total length {length}"


def error(message):
    return f"[ERROR] Parsing stopped: {message}"


def text(*lines):
    """Joins lines, each given with its leading tabs, into a whole trace."""
    return "".join(line + "\n" for line in lines)


def ind(level):
    """The indentation of a reader line at nesting `level`."""
    return "\t" * min(level - 1, 10)
