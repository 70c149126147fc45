"""Hostile objects against pack/packf/explain: every case must end in a value or a clean exception."""
import datetime, io, os, sys, traceback, zoneinfo, gc
import zorbel

results = []

def run(name, fn):
    try:
        v = fn()
        r = f"ok {type(v).__name__}"
    except BaseException as e:
        if isinstance(e, SystemError) or "without exception" in str(e):
            r = f"FAULT {type(e).__name__}: {e}"
        else:
            r = f"{type(e).__name__}: {str(e)[:100]}"
    assert not sys.exc_info()[0]
    print(f"{name:40s} {r}", flush=True)

class W:
    def __init__(self, ret, chunk=None):
        self.ret, self.out = ret, bytearray()
    def write(self, b):
        self.out += b
        r = self.ret
        return r(b) if callable(r) else r
    def flush(self): pass

class Idx:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v

big = ["x" * 9000, b"y" * 20000, list(range(3000))]
for label, ret in [("neg", -1), ("huge", 2**70), ("float", 1.0), ("true", True), ("false", False),
                   ("index", Idx(5)), ("indexbig", Idx(10**30)), ("none", None), ("str", "3"),
                   ("half", lambda b: max(1, len(b) // 2)), ("more", lambda b: len(b) + 1),
                   ("u64max", 2**64 - 1), ("2**64", 2**64)]:
    run(f"packf write->{label}", lambda: zorbel.packf(W(ret), big, 1, 0, 0.0, 0))
    run(f"explain write->{label}", lambda: zorbel.explain(os.open("/etc/hostname", os.O_RDONLY), W(ret), 0, 0))

class Raiser:
    def __init__(self, after, exc): self.n, self.exc = after, exc
    def write(self, b):
        self.n -= 1
        if self.n < 0: raise self.exc
        return len(b)
    def flush(self): raise KeyError("flush")
for exc in [ValueError("v"), KeyboardInterrupt(), MemoryError(), SystemExit()]:
    for after in (0, 1, 3):
        run(f"packf raise {type(exc).__name__} after {after}", lambda: zorbel.packf(Raiser(after, exc), big, 1, 0, 0.0, 0))

class Intr:
    n = 0
    def write(self, b):
        self.n += 1
        if self.n < 5: raise InterruptedError
        return len(b)
    def flush(self): pass
run("packf interrupted 4x", lambda: zorbel.packf(Intr(), big, 1, 0, 0.0, 0))

# write mutates the data being packed
def mut_writer(data, how):
    class M:
        def write(self, b):
            how(data)
            return len(b)
        def flush(self): pass
    return M()
for label, make, how in [
    ("list clear", lambda: [("z%d" % i) * 500 for i in range(100)], lambda d: d.clear()),
    ("list append", lambda: [("z%d" % i) * 500 for i in range(100)], lambda d: d.append(1)),
    ("list shrink/grow", lambda: [b"q" * 3000 for i in range(100)], lambda d: (d.pop(), d.append(b"r"))),
    ("dict clear", lambda: {i: "v" * 3000 for i in range(100)}, lambda d: d.clear()),
    ("dict replace", lambda: {i: "v" * 3000 for i in range(100)}, lambda d: (d.popitem(), d.__setitem__(object(), 1))),
    ("set clear", lambda: {("s%d" % i) * 3000 for i in range(100)}, lambda d: d.clear()),
    ("set swap", lambda: {("s%d" % i) * 3000 for i in range(100)}, lambda d: (d.pop(), d.add("new%d" % len(d) * 900))),
    ("nested list clear", lambda: [[("z%d" % i) * 500 for i in range(50)]], lambda d: d[0].clear() if d and d[0] else None),
    ("str big partial", lambda: ["a" * 50000], lambda d: d.clear()),
]:
    d = make()
    run(f"packf mutate {label}", lambda: zorbel.packf(mut_writer(d, how), d, 1, 0, 0.0, 0))

# closes itself
class Closer(io.BytesIO):
    def write(self, b):
        r = super().write(b); self.close(); return r
run("packf BytesIO closes", lambda: zorbel.packf(Closer(), big, 1, 0, 0.0, 0))

# re-enters
class Reenter:
    def write(self, b):
        zorbel.pack(big, 1, 0, 0.0, 0); zorbel.unpack(zorbel.pack(big, 1, 0, 0.0, 0), 1, 0)
        zorbel.packf(io.BytesIO(), big, 1, 0, 0.0, 0)
        return len(b)
    def flush(self): zorbel.explains(b"\x01\x00", 0, 0)
run("packf reenters", lambda: zorbel.packf(Reenter(), big, 1, 0, 0.0, 0))
run("explain reenters", lambda: zorbel.explain(os.open("/etc/hostname", os.O_RDONLY), Reenter(), 0, 0))

# text mode
run("packf StringIO", lambda: zorbel.packf(io.StringIO(), [1, "é"], 1, 0, 0.0, 0))
run("packf StringIO nonutf8", lambda: zorbel.packf(io.StringIO(), [b"\xff"], 1, 0, 0.0, 0))
run("packf StringIO big", lambda: zorbel.packf(io.StringIO(), ["é" * 9000], 1, 0, 0.0, 0))
class TextW(io.TextIOBase):
    def write(self, s): return -1
run("packf text write -1", lambda: zorbel.packf(TextW(), [1], 1, 0, 0.0, 0))
class TextW2(io.TextIOBase):
    def write(self, s): return 10**40
run("packf text write huge", lambda: zorbel.packf(TextW2(), [1], 1, 0, 0.0, 0))

# write attribute oddities
class GetattrRaises:
    def __getattr__(self, n): raise ValueError("no")
run("packf getattr raises", lambda: zorbel.packf(GetattrRaises(), 1, 1, 0, 0.0, 0))
class WriteNotCallable:
    write = 5
run("packf write not callable", lambda: zorbel.packf(WriteNotCallable(), 1, 1, 0, 0.0, 0))
class NoFlush:
    def write(self, b): return len(b)
run("packf no flush", lambda: zorbel.packf(NoFlush(), 1, 1, 0, 0.0, 0))
class BadInstance:
    @property
    def __class__(self): raise ValueError("class")
    def write(self, b): return len(b)
run("packf isinstance raises", lambda: zorbel.packf(BadInstance(), 1, 1, 0, 0.0, 0))

# hostile tzinfo
class Tz(datetime.tzinfo):
    """Answers timestamp()'s own call normally; the writer's call (the second) runs `f`."""
    def __init__(self, f): self.f, self.calls = f, 0
    def utcoffset(self, dt):
        self.calls += 1
        return datetime.timedelta(0) if self.calls % 2 else self.f()
    def dst(self, dt): return None
    def tzname(self, dt): return None
cont = []
def mutate_cont():
    cont.clear(); gc.collect(); return datetime.timedelta(hours=1)
for label, f in [("raise", lambda: 1 / 0), ("none", lambda: None), ("int", lambda: 5),
                 ("huge", lambda: datetime.timedelta(days=999999999)), ("neg", lambda: datetime.timedelta(days=-999999999)),
                 ("micro", lambda: datetime.timedelta(microseconds=-1)), ("mutate", mutate_cont)]:
    cont[:] = [datetime.datetime(2020, 1, 1, tzinfo=Tz(f)) for _ in range(5)] + ["w" * 100 for _ in range(5)]
    run(f"pack tz {label}", lambda: zorbel.pack(cont, 1, 0, 0.0, 0))
    cont[:] = [datetime.datetime(2020, 1, 1, tzinfo=Tz(f)) for _ in range(5)]
    run(f"packf tz {label}", lambda: zorbel.packf(io.BytesIO(), cont, 1, 0, 0.0, 0))
dct = {}
def mutate_dict():
    k = next(iter(dct)); del dct[k]; dct[k + 100] = 1
    return datetime.timedelta(0)
dct.update({i: datetime.datetime(2020, 1, 1, tzinfo=Tz(mutate_dict)) for i in range(4)})
run("pack tz mutates dict same size", lambda: zorbel.pack(dct, 1, 0, 0.0, 0))
st = set()
def mutate_set():
    if st: st.pop()
    st.add(("k", len(st))); return datetime.timedelta(0)
st.update({(i, datetime.datetime(2020, 1, 1, tzinfo=Tz(mutate_set))) for i in range(4)})
run("pack tz mutates set", lambda: zorbel.pack(st, 1, 0, 0.0, 0))

class KeyTz(datetime.tzinfo):
    def __init__(self, key): self._k = key
    @property
    def key(self): return self._k()
    def utcoffset(self, dt): return datetime.timedelta(0)
class BadStr:
    def __str__(self): raise ValueError("bad str")
class MutStr:
    def __str__(self): cont.clear(); gc.collect(); return "Mut/Zone"
class NotStr:
    def __str__(self): return 5
for label, k in [("raise", lambda: 1 / 0), ("badstr", BadStr), ("surrogate", lambda: "a\udcffb"),
                 ("mut", MutStr), ("notstr", NotStr), ("none", lambda: None), ("long", lambda: "Z" * 100000)]:
    cont[:] = [datetime.datetime(2020, 1, 1, tzinfo=KeyTz(k)) for _ in range(3)]
    run(f"pack key {label}", lambda: zorbel.pack(cont, 1, 0, 0.0, 0))

# odd datetimes
run("pack dt min", lambda: zorbel.pack(datetime.datetime.min, 1, 0, 0.0, 0))
run("pack dt max utc", lambda: zorbel.pack(datetime.datetime.max.replace(tzinfo=datetime.timezone.utc), 1, 0, 0.0, 0))
run("pack dt fold", lambda: zorbel.pack(datetime.datetime(2021, 11, 7, 1, 30, fold=1, tzinfo=zoneinfo.ZoneInfo("America/New_York")), 1, 0, 0.0, 0))

# limits
import math
for fl in (math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324, 2.0**63, 2.0**64):
    run(f"pack float_limit {fl}", lambda: zorbel.unpack(zorbel.pack([1.5, 123456.123456, 1e300, -2.5, math.nan, math.inf, 0.1234567, 2.0**62, 9.2e18, 1.8e19, -1.8e19], 1, 0, fl, 0), 1, 0))
for sl in (-2**31, -1, 0, 1, 2**31 - 1):
    run(f"pack strlimit {sl}", lambda: zorbel.unpack(zorbel.pack(["ab" * 100, "é" * 50], 1, 0, 0.0, sl), 1, 0))
for md in (-2**31, 0, 1, 2**31 - 1):
    run(f"pack depth {md}", lambda: zorbel.pack([[[1]]], 1, md, 0.0, 0))
deep = []
x = deep
for _ in range(100000):
    y = []; x.append(y); x = y
run("pack deep list", lambda: zorbel.pack(deep, 1, 0, 0.0, 0))
deepd = {}
x = deepd
for _ in range(100000):
    y = {}; x[1] = y; x = y
run("pack deep dict", lambda: zorbel.pack(deepd, 1, 0, 0.0, 0))
deept = ()
for _ in range(100000):
    deept = (deept,)
run("pack deep tuple", lambda: zorbel.pack(deept, 1, 0, 0.0, 0))
run("unpack deep stream", lambda: zorbel.unpack(b"\x01" + b"\x56" * 200000 + b"\x00", 1, 0))
run("explains deep stream", lambda: len(zorbel.explains(b"\x01" + b"\x56" * 200000 + b"\x00", 1, 0)))
rec = []; rec.append(rec)
run("pack self-referencing", lambda: zorbel.pack(rec, 1, 0, 0.0, 0))
print("done")
