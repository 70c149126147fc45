// module: the extension's entry point.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot zorbel_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef zorbel_module = {
    PyModuleDef_HEAD_INIT, "zorbel", "", 0, nullptr, zorbel_slots, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_zorbel(void) { return PyModuleDef_Init(&zorbel_module); }
