"""The least a call of `pack`'s and `unpack`'s shapes can cost, against zorbel and msgspec.

    python3.14 benchmarks/fixed_cost.py [--quick] [--rounds N]

Builds a throwaway C module (into a temporary folder, with the compiler Python was built with)
whose functions do only what the shape of a call asks for: `pack(obj, 1, 0, 268435455.0, 100)`
converts its four settings and returns two bytes; `unpack(b, 1, 0)` checks that its buffer is
bytes, converts the two ints and returns the pair (None, end); `decode(b)` checks its buffer and
returns None, the shape of msgspec's `decode(b"\\xc0")`. Then times, in interleaved rounds with
the collector frozen and disabled, those floors, zorbel's `pack(None, ...)` and
`unpack(b"\\x01\\x00", 1, 0)`, and msgspec's `encode(None)` and `decode(b"\\xc0")` where msgspec
is available. Figures are medians, per call.
"""
import importlib
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import timeit

import harness

FLOOR_SOURCE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* pack(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    if (n != 5) return PyErr_Format(PyExc_TypeError, "pack takes 5 arguments");
    long protocol = PyLong_AsLong(args[1]), depth = PyLong_AsLong(args[2]), limit = PyLong_AsLong(args[4]);
    double float_limit = PyFloat_AsDouble(args[3]);
    if ((protocol == -1 || depth == -1 || limit == -1 || float_limit == -1.0) && PyErr_Occurred()) return NULL;
    static const char stream[2] = {1, 0};
    return PyBytes_FromStringAndSize(stream, 2);
}

static PyObject* unpack(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    if (n != 3 || !PyBytes_Check(args[0])) return PyErr_Format(PyExc_TypeError, "unpack takes bytes and 2 ints");
    long offset = PyLong_AsLong(args[1]), depth = PyLong_AsLong(args[2]);
    if ((offset == -1 || depth == -1) && PyErr_Occurred()) return NULL;
    PyObject* end = PyLong_FromSsize_t(PyBytes_GET_SIZE(args[0]));
    if (!end) return NULL;
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(end);
        return NULL;
    }
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(Py_None));
    PyTuple_SET_ITEM(pair, 1, end);
    return pair;
}

static PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    if (n != 1 || !PyBytes_Check(args[0])) return PyErr_Format(PyExc_TypeError, "decode takes bytes");
    return Py_NewRef(Py_None);
}

static PyMethodDef methods[] = {
    {"pack", (PyCFunction)(void (*)(void))pack, METH_FASTCALL, NULL},
    {"unpack", (PyCFunction)(void (*)(void))unpack, METH_FASTCALL, NULL},
    {"decode", (PyCFunction)(void (*)(void))decode, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "call_floor", NULL, -1, methods};
PyMODINIT_FUNC PyInit_call_floor(void) { return PyModule_Create(&module); }
"""


def build_floor(folder):
    """The floor module, compiled into `folder` and imported."""
    source = os.path.join(folder, "call_floor.c")
    with open(source, "w", encoding="utf-8") as out:
        out.write(FLOOR_SOURCE)
    target = os.path.join(folder, "call_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    # The compiler Python was built with, where this machine has it under that name.
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if not shutil.which(compiler[0]):
        compiler = ["cc"]
    command = [*compiler, "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], source, "-o", target]
    subprocess.run(command, check=True)
    sys.path.insert(0, folder)
    try:
        return importlib.import_module("call_floor")
    finally:
        sys.path.remove(folder)


def main(argv=None):
    args = harness.script_arguments(__doc__, argv, "3 short rounds", 21)
    import zorbel

    with tempfile.TemporaryDirectory() as folder:
        floor = build_floor(folder)
    stream = zorbel.pack(None, 1, 0, harness.FLOAT_LIMIT, 100)
    # Every function under a bare name, as the harness times them: no attribute lookup.
    env = {
        "pack": zorbel.pack,
        "unpack": zorbel.unpack,
        "floor_pack": floor.pack,
        "floor_unpack": floor.unpack,
        "floor_decode": floor.decode,
        "stream": stream,
    }
    limit = harness.FLOAT_LIMIT
    statements = {
        "zorbel pack(None, ...)": f"pack(None, 1, 0, {limit}, 100)",
        "floor of pack's shape": f"floor_pack(None, 1, 0, {limit}, 100)",
        "zorbel unpack(b'\\x01\\x00', 1, 0)": "unpack(stream, 1, 0)",
        "floor of unpack's shape": "floor_unpack(stream, 1, 0)",
        "floor of decode's shape": "floor_decode(stream)",
    }
    try:
        import msgspec
    except ImportError:
        msgspec = None
    if msgspec:
        env["encode"] = msgspec.msgpack.Encoder().encode
        env["decode"] = msgspec.msgpack.Decoder().decode
        env["message"] = env["encode"](None)
        statements["msgspec encode(None)"] = "encode(None)"
        statements["msgspec decode(b'\\xc0')"] = "decode(message)"
    rounds, number = (3, 20_000) if args.quick else (args.rounds, 200_000)
    timers = {label: timeit.Timer(code, globals=env) for label, code in statements.items()}
    times = harness.interleaved_medians(
        {label: lambda timer=timer: timer.timeit(number) / number for label, timer in timers.items()}, rounds
    )

    print(f"{rounds} rounds of {number} calls, medians per call\n")
    for label, seconds in times.items():
        print(f"{label:36s} {seconds * 1e9:7.1f} ns")
    if msgspec:
        encode, decode = times["msgspec encode(None)"], times["msgspec decode(b'\\xc0')"]
        print()
        for label in ("zorbel pack(None, ...)", "floor of pack's shape"):
            print(f"{label:36s} {times[label] / encode:5.2f} x msgspec encode(None)")
        for label in ("zorbel unpack(b'\\x01\\x00', 1, 0)", "floor of unpack's shape", "floor of decode's shape"):
            print(f"{label:36s} {times[label] / decode:5.2f} x msgspec decode(b'\\xc0')")


if __name__ == "__main__":
    sys.exit(main())
