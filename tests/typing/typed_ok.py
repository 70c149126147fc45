"""Well-typed use of zorbel and zorbelkit: pyright must report no error here."""

import io
from datetime import datetime, timezone

import zorbel
import zorbelkit

stream: bytes = zorbel.pack({"id": 7, "tags": ["a", "b"], "at": datetime.now(timezone.utc)}, 1, 0, 268435455.0, 100)
value, end = zorbel.unpack(stream, 1, 0)
end_offset: int = end
zorbel.unpack(bytearray(stream), 1, 0)
zorbel.unpack([1, 0], 1, 0)
zorbel.pack(None, protocol_version=True, max_depth=0, float_limit=2, string_length_limit=0)
trace: str = zorbel.explains(stream, 1, 0)
zorbel.packf(io.BytesIO(), [1, 2.5, b"x", (1,), {3}], 1, 0, 1e6, 100)
zorbel.packf(io.StringIO(), 5, 1, 0, 1e6, 100)
number, used = zorbel.decode_varint(zorbel.encode_varint(300), 0)
total: int = number + used + zorbel.checksum(stream) + len(zorbel.encode_float(1.5))

data: bytes = zorbelkit.dumps({"rows": [1, 2]}, string_length_limit=0)
loaded = zorbelkit.loads(data, max_depth=10)
zorbelkit.dump([1, 2], io.BytesIO())
written: int = zorbelkit.dump_many([1, 2, 3], "records.zb")
for record in zorbelkit.iter_load("records.zb"):
    print(record)
packable: zorbelkit.Packable = {"a": [1, (2, 3)]}


def from_plain(d: dict[object, object]) -> object:
    return d.get("value", d)


hooked = zorbelkit.loads(data, object_hook=from_plain)
hooked_file = zorbelkit.load(io.BytesIO(data), object_hook=lambda d: len(d))
for record in zorbelkit.iter_load("records.zb", object_hook=dict):
    print(record)
