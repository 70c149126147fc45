// module/walk: the companion's private extension `zorbelkit._walk`, built from the same core as
// `zorbel`. It gives the companion's tools what the public functions do not: the reading
// core's record of a stream, and packing with a hook. Nothing here is public API.
// It keeps the same module state as `zorbel` (module/state): its functions reach it with
// `state_of(self)` and pass it to the core's entry points.
#include <Python.h>

#include <new>

#include "module/state.hpp"
#include "module/walk/events.hpp"
#include "module/walk/pack.hpp"

namespace zorbel::module::walk {
namespace {

PyMethodDef g_methods[] = {
    {"events", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&events)), METH_FASTCALL,
     "events(buffer, offset, max_depth, limit)\n--\n\n"},
    {"varints", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&varints)), METH_FASTCALL,
     "varints(column, delta, kinds, wanted)\n--\n\n"},
    {"pack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pack)), METH_FASTCALL | METH_KEYWORDS,
     kPackDoc},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    try {
        if (start_state(module) < 0) return -1;
        return add_event_constants(module);
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal failure while making the module state");
    }
    return -1;
}

// As `zorbel`'s: each interpreter gets its own module and state.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "zorbelkit._walk", "",         kStateSize, g_methods, g_slots,
    traverse_state,        clear_state,       free_state,
};

}  // namespace
}  // namespace zorbel::module::walk

PyMODINIT_FUNC PyInit__walk(void) { return PyModuleDef_Init(&zorbel::module::walk::g_module); }
