// fuzz/driver: the libFuzzer entry of one target. It runs the real module, built in as
// zorbel, inside an embedded interpreter and hands every input to the Python check of the
// same name in fuzz_targets.py. A check that raises is a finding: the driver prints the
// traceback and aborts, so libFuzzer keeps the input.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" PyObject* PyInit_zorbel();

namespace {

PyObject* check = nullptr;  // the target's check, kept for the life of the process

[[noreturn]] void fail(const char* what) {
    if (PyErr_Occurred()) PyErr_Print();
    std::fprintf(stderr, "fuzz driver: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void start_interpreter() {
    // Python's objects go to malloc too, where the address sanitizer sees them.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    preconfig.utf8_mode = 1;
    if (PyStatus status = Py_PreInitialize(&preconfig); PyStatus_Exception(status)) Py_ExitStatusException(status);

    if (PyImport_AppendInittab("zorbel", PyInit_zorbel) != 0) fail("cannot register zorbel");

    // Isolated: no environment variables, no user site, and no signal handlers of
    // Python's own in the way of libFuzzer's.
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* dir = PyUnicode_FromString(ZORBEL_FUZZ_DIR);
    if (!path || !dir || PyList_Insert(path, 0, dir) != 0) fail("cannot extend sys.path");
    Py_DECREF(dir);

    PyObject* targets = PyImport_ImportModule("fuzz_targets");
    if (!targets) fail("cannot import fuzz_targets");
    check = PyObject_GetAttrString(targets, ZORBEL_FUZZ_TARGET);
    Py_DECREF(targets);
    if (!check) fail("no check named " ZORBEL_FUZZ_TARGET);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_interpreter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PyObject* input = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
    if (!input) fail("cannot make the input bytes");
    PyObject* result = PyObject_CallOneArg(check, input);
    Py_DECREF(input);
    if (!result) fail("check " ZORBEL_FUZZ_TARGET " failed");
    Py_DECREF(result);
    return 0;
}
