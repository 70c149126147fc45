"""Leak hunt: calls every function on its success and error paths many times and reports
growth of the reference counts of the arguments and of the process's resident memory.
Usage: leaks.py [iterations]  (run against the release build)."""
import datetime, gc, io, os, sys, tempfile, zoneinfo
import zorbel

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
PAGE = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

class Tz(datetime.tzinfo):
    def utcoffset(self, dt): return datetime.timedelta(hours=2)
class BadTz(datetime.tzinfo):
    n = 0
    def utcoffset(self, dt):
        BadTz.n += 1
        if BadTz.n % 2 == 0: raise ValueError("no offset")
        return datetime.timedelta(0)
class KeyTz(datetime.tzinfo):
    @property
    def key(self): return "a\udcffb"
    def utcoffset(self, dt): return datetime.timedelta(0)
class Sink:
    def __init__(self, ret): self.ret = ret
    def write(self, b): return self.ret if self.ret != "len" else len(b)
    def flush(self): pass
class Unsupported: pass

zone = zoneinfo.ZoneInfo("Europe/Paris")
s1 = "k" * 40
doc = {"a": [1, 2.5, None, True, s1, b"xy", (1, 2), {3, 4}], s1: 70000, "big": "zz" * 200,
       "t": datetime.datetime(2020, 1, 1, tzinfo=zone), "o": datetime.datetime(2020, 1, 1, tzinfo=Tz()),
       "n": datetime.datetime(2020, 1, 1), "k": datetime.datetime(2020, 1, 1, tzinfo=KeyTz()), "f": 1.25}
packed = zorbel.pack(doc, 1, 0, 2.0**28 - 1, 100)
bad_unsupported = [1, "x" * 30, Unsupported()]
bad_tz = [s1, datetime.datetime(2020, 1, 1, tzinfo=BadTz())]
tmp = tempfile.mkdtemp()
path = os.path.join(tmp, "f")
with open(path, "wb") as f:
    f.write(packed)
fd = os.open(path, os.O_RDONLY)
cut = packed[:-3]
cpath = os.path.join(tmp, "c")
with open(cpath, "wb") as f:
    f.write(cut)
cfd = os.open(cpath, os.O_RDONLY)
wfd = os.open(os.path.join(tmp, "w"), os.O_WRONLY | os.O_CREAT)
closed = os.open(path, os.O_RDONLY); os.close(closed)
bio = io.BytesIO()
objs = {"doc": doc, "packed": packed, "cut": cut, "s1": s1, "bad_unsupported": bad_unsupported,
        "bad_tz": bad_tz, "zone": zone, "bio": bio}
sinks = {"ok": Sink("len"), "none": Sink(None), "zero": Sink(0), "neg": Sink(-1), "float": Sink(1.5),
         "more": Sink(10**9)}
objs.update({f"sink_{k}": v for k, v in sinks.items()})
ba = bytearray(packed)
objs["ba"] = ba

cases = [
    ("pack ok", lambda: zorbel.pack(doc, 1, 0, 2.0**28 - 1, 100)),
    ("pack unsupported", lambda: zorbel.pack(bad_unsupported, 1, 0, 0.0, 0)),
    ("pack depth", lambda: zorbel.pack(doc, 1, 1, 0.0, 0)),
    ("pack tz raises", lambda: zorbel.pack(bad_tz, 1, 0, 0.0, 0)),
    ("pack bad arg", lambda: zorbel.pack(doc, 256, 0, 0.0, 0)),
    ("pack min int", lambda: zorbel.pack([s1, -2**63], 1, 0, 0.0, 0)),
    ("packf ok", lambda: zorbel.packf(sinks["ok"], doc, 1, 0, 0.0, 100)),
    ("packf BytesIO", lambda: (bio.seek(0), bio.truncate(), zorbel.packf(bio, doc, 1, 0, 0.0, 100))),
    ("packf StringIO fail", lambda: zorbel.packf(io.StringIO(), [b"\xff"], 1, 0, 0.0, 0)),
    ("packf none", lambda: zorbel.packf(sinks["none"], doc, 1, 0, 0.0, 0)),
    ("packf zero", lambda: zorbel.packf(sinks["zero"], doc, 1, 0, 0.0, 0)),
    ("packf neg", lambda: zorbel.packf(sinks["neg"], doc, 1, 0, 0.0, 0)),
    ("packf float", lambda: zorbel.packf(sinks["float"], doc, 1, 0, 0.0, 0)),
    ("packf more", lambda: zorbel.packf(sinks["more"], doc, 1, 0, 0.0, 0)),
    ("packf unsupported", lambda: zorbel.packf(sinks["ok"], bad_unsupported, 1, 0, 0.0, 0)),
    ("packf no write", lambda: zorbel.packf(doc, doc, 1, 0, 0.0, 0)),
    ("unpack ok", lambda: zorbel.unpack(packed, 1, 0)),
    ("unpack bytearray", lambda: zorbel.unpack(ba, 1, 0)),
    ("unpack cut", lambda: zorbel.unpack(cut, 1, 0)),
    ("unpack depth", lambda: zorbel.unpack(packed, 1, 2)),
    ("unpack unparsed", lambda: zorbel.unpack(packed + b"\x00", 1, 0)),
    ("unpack bad utf8", lambda: zorbel.unpack(b"\x01\x2a\xff\xfe", 1, 0)),
    ("unpack bad zone", lambda: zorbel.unpack(b"\x01\x1d\x03\x2bNo/Where", 1, 0)),
    ("unpack bad zlib", lambda: zorbel.unpack(b"\x01\x0e\x03abc", 1, 0)),
    ("unpack list arg", lambda: zorbel.unpack([1, 0], 1, 0)),
    ("unpack bad list arg", lambda: zorbel.unpack([1, 300], 1, 0)),
    ("unpackf ok", lambda: zorbel.unpackf(fd, 1, 0)),
    ("unpackf cut", lambda: zorbel.unpackf(cfd, 1, 0)),
    ("unpackf closed", lambda: zorbel.unpackf(closed, 1, 0)),
    ("unpackf wronly", lambda: zorbel.unpackf(wfd, 1, 0)),
    ("explains ok", lambda: zorbel.explains(packed, 1, 0)),
    ("explains cut", lambda: zorbel.explains(cut, 1, 0)),
    ("explain ok", lambda: zorbel.explain(fd, sinks["ok"], 1, 0)),
    ("explain cut", lambda: zorbel.explain(cfd, sinks["ok"], 1, 0)),
    ("explain none", lambda: zorbel.explain(fd, sinks["none"], 1, 0)),
    ("explain more", lambda: zorbel.explain(fd, sinks["more"], 1, 0)),
    ("explain closed", lambda: zorbel.explain(closed, sinks["ok"], 1, 0)),
    ("checksum", lambda: zorbel.checksum(packed)),
    ("checksum_file", lambda: zorbel.checksum_file(fd)),
    ("checksum_file closed", lambda: zorbel.checksum_file(closed)),
    ("encode_float", lambda: zorbel.encode_float(1.5)),
    ("varints", lambda: zorbel.decode_varint(zorbel.encode_varint(2**64 - 1), 0)),
    ("decode_varint bad", lambda: zorbel.decode_varint(b"\xff" * 11, 0)),
    ("binding errors", lambda: zorbel.unpack(packed, 1, 0, 5)),
    ("keyword errors", lambda: zorbel.unpack(packed, 1, max_depth=0, buffer=packed)),
]

failures = 0
for name, fn in cases:
    def once():
        try:
            fn()
        except Exception:
            pass
    for _ in range(200):
        once()
    gc.collect()
    before = {k: sys.getrefcount(v) for k, v in objs.items()}
    start = rss()
    for _ in range(N):
        once()
    gc.collect()
    grown_refs = {k: sys.getrefcount(v) - before[k] for k, v in objs.items() if sys.getrefcount(v) != before[k]}
    grown = rss() - start
    flag = "LEAK" if grown_refs or grown > 4 * 1024 * 1024 else "ok"
    failures += flag != "ok"
    print(f"{name:24s} {flag:4s} rss +{grown // 1024} KiB refs {grown_refs}", flush=True)
print("failures", failures)
