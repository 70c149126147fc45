"""Odd descriptors through unpackf, explain and checksum_file: each must give a value or a clean exception."""
import io, os, sys, tempfile
import zorbel

tmp = tempfile.mkdtemp()
p = os.path.join(tmp, "f")
with open(p, "wb") as f:
    f.write(b"\x01\x00")
sparse = os.path.join(tmp, "sparse")
with open(sparse, "wb") as f:
    f.truncate(1 << 40)
r, w = os.pipe()
closed = os.open(p, os.O_RDONLY); os.close(closed)
os.write(w, b"\x01\x00")
fds = {
    "dir": os.open(tmp, os.O_RDONLY),
    "devnull": os.open("/dev/null", os.O_RDONLY),
    "devzero": os.open("/dev/zero", os.O_RDONLY),
    "proc status": os.open("/proc/self/status", os.O_RDONLY),
    "pipe read": r, "pipe write": w,
    "write-only": os.open(p, os.O_WRONLY),
    "path-only": os.open(p, os.O_PATH),
    "closed": closed,
    "-1": -1, "-2": -2, "2**32-1": 2**32 - 1, "2**32": 2**32, "2**31": 2**31, "2**40+fd": 2**40 + os.open(p, os.O_RDONLY),
    "sparse 1TiB": os.open(sparse, os.O_RDONLY),
    "-2**63": -2**63, "2**63-1": 2**63 - 1,
}
for name, fd in fds.items():
    for fn, call in [("unpackf", lambda: zorbel.unpackf(fd, 1, 0)),
                     ("explain", lambda: zorbel.explain(fd, io.StringIO(), 1, 0)),
                     ("checksum_file", lambda: zorbel.checksum_file(fd))]:
        try:
            res = f"ok {call()!r}"[:60]
        except Exception as e:
            res = f"{type(e).__name__}: {e}"[:90]
            if isinstance(e, SystemError):
                res = "FAULT " + res
        print(f"{name:12s} {fn:14s} {res}", flush=True)
