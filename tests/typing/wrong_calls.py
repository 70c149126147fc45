"""Calls that pyright must refuse: every line marked `# expect-error` has an error, and
no other line has one."""

import io

import zorbel
import zorbelkit

zorbel.pack([1, 2], 1, 0, 1e6)  # expect-error
zorbel.pack([1, 2], 1, 0, float_limit="1e6", string_length_limit=100)  # expect-error
zorbel.unpack("text", 1, 0)  # expect-error
zorbel.pack(object(), 1, 0, 1e6, 100)  # expect-error
zorbel.checksum(bytearray(b"ab"))  # expect-error
zorbel.encode_varint(1.5)  # expect-error
zorbel.pack(None, 1, 0, 1.0, 100, 7)  # expect-error
zorbel.unpack(b"\x01\x00", 1, max_deep=0)  # expect-error
zorbel.packf(42, None, 1, 0, 1.0, 100)  # expect-error
text: str = zorbel.pack(None, 1, 0, 1.0, 100)  # expect-error
end: str = zorbel.unpack(b"\x01\x00", 1, 0)[1]  # expect-error
zorbelkit.dumps([1], protocol="1")  # expect-error
zorbelkit.loads("text")  # expect-error
zorbelkit.dump([1], io.BytesIO(), float_limit="big")  # expect-error
zorbelkit.loads(b"\x01\x00", object_hook=len(b"x"))  # expect-error
zorbelkit.load(io.BytesIO(), object_hook=lambda: None)  # expect-error
zorbelkit.iter_load("records.zb", object_hook="dict")  # expect-error
