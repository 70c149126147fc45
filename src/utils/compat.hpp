// utils/compat: what CPython 3.13 lacks of the C API that the sources call, as static inline
// functions with the names and semantics of 3.14, so that call sites read the same on every
// interpreter the module builds for (3.13 to 3.15).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030E0000

// 3.14 measures the native stack in Py_EnterRecursiveCall; 3.13 counts the calls against a
// fixed budget (10000 in a release build), which says nothing about the stack a level uses
// between two counted calls. Writers that count only some of their levels count them all here.
#define ZORBEL_RECURSION_CHECK_COUNTS_CALLS 1

/// Stores the iterator's next item (a new reference) and returns 1, or stores null and returns
/// 0 when it is exhausted (a StopIteration it raised is cleared), or -1 with an exception set.
static inline int PyIter_NextItem(PyObject* iter, PyObject** item) {
    iternextfunc next = Py_TYPE(iter)->tp_iternext;
    if (next == nullptr) {
        *item = nullptr;
        PyErr_Format(PyExc_TypeError, "expected an iterator, got '%T'", iter);
        return -1;
    }
    if ((*item = next(iter)) != nullptr) return 1;
    if (!PyErr_Occurred()) return 0;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

/// Imports the module and returns a new reference to its attribute, or null with an exception.
static inline PyObject* PyImport_ImportModuleAttrString(const char* module_name, const char* attribute) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) return nullptr;
    PyObject* found = PyObject_GetAttrString(module, attribute);
    Py_DECREF(module);
    return found;
}

#endif
