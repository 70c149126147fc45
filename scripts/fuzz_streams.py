"""Seeded, bounded fuzzing of the readers: random graphs are packed, then mutated, cut and
spliced streams go through unpack, explains, explain and decode_varint. Every call must end
in a value or a clean exception. Run under the sanitizer build; usage: fuzz_streams.py SEED N"""
import datetime
import io
import math
import os
import random
import sys
import tempfile
import zoneinfo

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


def check(fn, *args):
    try:
        fn(*args)
    except (ValueError, OverflowError, UnicodeDecodeError, OSError, RecursionError, MemoryError, TypeError, AttributeError, KeyError) as e:
        if isinstance(e, SystemError):
            raise
        return e
    except RuntimeError as e:
        raise AssertionError(f"internal failure {e!r} for {fn.__name__}{args!r}")
    return None


def main(seed, n):
    r = random.Random(seed)
    tmpdir = tempfile.mkdtemp()
    path = os.path.join(tmpdir, "s")
    for i in range(n):
        obj = rand_obj(r, 0)
        lim = r.choice([0, -1, 1, 2, 5, 100])
        fl = r.choice([0.0, -1.0, 1.0, 1e6, 2.0**28 - 1, 1e300, math.nan, math.inf])
        sl = r.choice([0, -5, 1, 10, 100, 2**31 - 1])
        try:
            data = zorbel.pack(obj, r.randrange(256), lim, fl, sl)
        except ValueError:  # depth limit
            data = zorbel.pack(obj, 1, 0, 0.0, 0)
        if lim <= 0:
            got = zorbel.unpack(data, 1, 0)[0]
        for _ in range(4):
            m = mutate(r, data) if r.random() < 0.9 else bytes(r.randrange(256) for _ in range(r.randrange(0, 50)))
            off = 1 if r.random() < 0.8 else r.randrange(0, len(m) + 2)
            md = r.choice([0, 0, -3, 1, 2, 3, 10])
            e1 = check(zorbel.unpack, m, off, md)
            t = zorbel.explains(m, off, md)
            assert isinstance(t, str)
            ok_trace = "[ERROR]" not in t
            format_fault = e1 is not None and str(e1).startswith("[")
            if (e1 is None and not ok_trace) or (format_fault and ok_trace):
                print(f"unpack and explains disagree on {m!r} off {off} md {md}: {e1!r}\n{t}")
            if r.random() < 0.1:
                with open(path, "wb") as f:
                    f.write(m)
                fd = os.open(path, os.O_RDONLY)
                try:
                    e2 = check(zorbel.unpackf, fd, off, md)
                    assert (e1 is None) == (e2 is None), (m, e1, e2)
                    out = io.StringIO() if r.random() < 0.5 else io.BytesIO()
                    zorbel.explain(fd, out, off, md)
                    v = out.getvalue()
                    assert (v if isinstance(v, str) else v.decode()) == t
                finally:
                    os.close(fd)
            check(zorbel.decode_varint, m, r.randrange(0, len(m) + 2))
        if i % 500 == 0:
            print(i, flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
