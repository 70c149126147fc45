"""Seeded, bounded fuzzing of the readers: random object graphs are packed with random
settings and must read back as they were; then mutated, cut and spliced streams go through
unpack, unpackf, explains, explain and decode_varint, and every call must end in a value or
a clean exception, with the tracer faulting exactly where the reader does."""
import datetime
import io
import math
import os
import random
import struct
import zoneinfo

import pytest

import zorbel

ZONES = [zoneinfo.ZoneInfo(k) for k in ("UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata")]


def rand_str(r):
    k = r.random()
    if k < 0.3:
        return "".join(chr(r.randrange(32, 127)) for _ in range(r.randrange(0, 20)))
    if k < 0.5:
        return "".join(chr(r.randrange(0, 0x110000)) for _ in range(r.randrange(0, 10))).encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    if k < 0.7:
        return r.choice(["ab", "xyz", "é"]) * r.randrange(0, 3000)
    return r.choice(["a", "b", "key", "", "hello world"])


def rand_int(r):
    k = r.random()
    if k < 0.4:
        return r.randrange(-300, 300)
    if k < 0.7:
        return r.randrange(-(1 << 63) + 1, 1 << 63)
    if k < 0.8:
        return r.choice([16384, -16384, 2**63 - 1, -(2**63) + 1, 16383])
    return r.randrange(-(1 << 62), 1 << 62)


def rand_float(r):
    k = r.random()
    if k < 0.3:
        return round(r.uniform(-1e6, 1e6), r.randrange(0, 8))
    if k < 0.5:
        return r.choice([0.0, -0.0, math.nan, math.inf, -math.inf, 1e308, 5e-324, 1.5, 0.1])
    return r.uniform(-1e20, 1e20) * 10 ** r.randrange(-30, 30)


def rand_dt(r):
    ts = r.uniform(-2e9, 4e9)
    k = r.random()
    if k < 0.25:
        tz = None
    elif k < 0.6:
        tz = r.choice(ZONES)
    elif k < 0.9:
        tz = datetime.timezone(datetime.timedelta(minutes=r.randrange(-1439, 1440)))
    else:
        tz = datetime.timezone.utc
    try:
        return datetime.datetime.fromtimestamp(ts, tz)
    except (OverflowError, OSError, ValueError):
        return datetime.datetime(2020, 1, 1)


def rand_obj(r, depth):
    k = r.randrange(12 if depth < 6 else 7)
    if k == 0:
        return None
    if k == 1:
        return r.random() < 0.5
    if k == 2:
        return rand_int(r)
    if k == 3:
        return rand_float(r)
    if k == 4:
        return rand_str(r)
    if k == 5:
        return bytes(r.randrange(256) for _ in range(r.randrange(0, 40)))
    if k == 6:
        return rand_dt(r)
    n = r.randrange(0, 8)
    if k in (7, 8):
        return [rand_obj(r, depth + 1) for _ in range(n)]
    if k == 9:
        return tuple(rand_obj(r, depth + 1) for _ in range(n))
    if k == 10:
        return {rand_scalar_key(r): rand_obj(r, depth + 1) for _ in range(n)}
    return {rand_scalar_key(r) for _ in range(n)}


def rand_scalar_key(r):
    k = r.randrange(4)
    if k == 0:
        return rand_int(r)
    if k == 1:
        return rand_str(r)
    if k == 2:
        f = rand_float(r)
        return 0.0 if f != f else f
    return (rand_int(r), rand_str(r))


def mutate(r, data):
    data = bytearray(data)
    for _ in range(r.randrange(1, 4)):
        k = r.randrange(6)
        if k == 0 and data:
            data[r.randrange(len(data))] = r.randrange(256)
        elif k == 1 and data:
            del data[r.randrange(len(data)):]
        elif k == 2:
            p = r.randrange(len(data) + 1)
            data[p:p] = bytes(r.randrange(256) for _ in range(r.randrange(1, 12)))
        elif k == 3 and len(data) > 2:
            a = r.randrange(len(data))
            b = r.randrange(a, len(data))
            p = r.randrange(len(data))
            data[p:p] = data[a:b]
        elif k == 4 and data:
            p = r.randrange(len(data))
            data[p] ^= 1 << r.randrange(8)
        elif k == 5:
            p = r.randrange(len(data) + 1)
            data[p:p] = bytes([r.randrange(256)]) + bytes([0xFF] * r.randrange(0, 12))
    return bytes(data)


# What a reader may raise for a damaged stream; RuntimeError (an internal failure) and
# SystemError are faults of the module.
CLEAN = (ValueError, OverflowError, UnicodeDecodeError, OSError, RecursionError, MemoryError, TypeError,
         AttributeError, KeyError)


def outcome(fn, *args):
    try:
        return fn(*args), None
    except CLEAN as e:
        assert not isinstance(e, SystemError), repr(e)
        return None, e


def stream_fault(error):
    """A fault of the stream itself, which the tracer must meet too (not one of conversion)."""
    if type(error) is ValueError:
        return str(error).startswith("[")
    if type(error) is OSError:
        return error.errno is None  # decompression; system errors carry an errno
    return isinstance(error, (UnicodeDecodeError, RecursionError))


def same(a, b):
    """Equality that holds NaN equal to NaN and compares floats bit for bit (zero's sign
    aside, which the format does not keep)."""
    if type(a) is not type(b):
        return False
    if type(a) is float:
        if math.isnan(a):
            return math.isnan(b)
        return struct.pack(">d", a + 0.0) == struct.pack(">d", b + 0.0)
    if type(a) in (list, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is dict:
        return len(a) == len(b) and all(k in b and same(v, b[k]) for k, v in a.items())
    if type(a) is datetime.datetime:
        return a == b and a.utcoffset() == b.utcoffset()
    return a == b


# More seeds for a longer run, e.g. under the sanitizer build: ZORBEL_FUZZ_SEEDS=500.
@pytest.mark.parametrize("seed", range(int(os.environ.get("ZORBEL_FUZZ_SEEDS", "8"))))
def test_random_graphs_and_damaged_streams(seed, tmp_path):
    r = random.Random(seed)
    path = tmp_path / "stream"
    for _ in range(40):
        obj = rand_obj(r, 0)
        max_depth = r.choice([0, -1, 1, 2, 5, 100])
        float_limit = r.choice([0.0, -1.0, 1.0, 1e6, 2.0**28 - 1, 1e300, math.nan, math.inf])
        string_limit = r.choice([0, -5, 1, 10, 100, 2**31 - 1])
        try:
            data = zorbel.pack(obj, r.randrange(256), max_depth, float_limit, string_limit)
        except ValueError:  # the depth limit
            assert max_depth > 0
            data = zorbel.pack(obj, 1, 0, 0.0, 0)
        value, end = zorbel.unpack(data, 1, 0)
        assert end == len(data) and same(value, obj), (obj, value)
        assert "[ERROR]" not in zorbel.explains(data, 1, 0)

        for _ in range(4):
            damaged = mutate(r, data) if r.random() < 0.9 else r.randbytes(r.randrange(0, 50))
            offset = 1 if r.random() < 0.8 else r.randrange(0, len(damaged) + 2)
            depth = r.choice([0, 0, -3, 1, 2, 3, 10])
            value, error = outcome(zorbel.unpack, damaged, offset, depth)
            trace = zorbel.explains(damaged, offset, depth)
            failed = "[ERROR]" in trace
            where = f"{damaged.hex()} offset {offset} depth {depth}: {error!r}"
            if error is None:
                assert not failed, where
            elif stream_fault(error):
                assert failed, where
            path.write_bytes(damaged)
            with open(path, "rb") as f:
                file_value, file_error = outcome(zorbel.unpackf, f.fileno(), offset, depth)
                assert (file_error is None) == (error is None), where
                assert type(file_error) is type(error) and str(file_error) == str(error), where
                sink = io.StringIO() if r.random() < 0.5 else io.BytesIO()
                zorbel.explain(f.fileno(), sink, offset, depth)
                out = sink.getvalue()
                assert (out if isinstance(out, str) else out.decode()) == trace
            outcome(zorbel.decode_varint, damaged, r.randrange(0, len(damaged) + 2))
