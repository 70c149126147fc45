// module/walk: the companion's private extension `zorbelkit._walk`, built from the same core as
// `zorbel`. It gives the companion's tools what the public functions do not: the reading
// core's record of a stream, and packing with a hook. Nothing here is public API.
#include <Python.h>

#include "module/walk/events.hpp"
#include "module/walk/pack.hpp"

namespace zorbel::module::walk {
namespace {

int exec_module(PyObject* module) { return add_event_constants(module); }

PyMethodDef g_methods[] = {
    {"events", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&events)), METH_FASTCALL,
     "events(buffer, offset, max_depth, limit)\n--\n\n"},
    {"varints", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&varints)), METH_FASTCALL,
     "varints(column, delta, kinds, wanted)\n--\n\n"},
    {"pack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pack)), METH_FASTCALL | METH_KEYWORDS,
     kPackDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "zorbelkit._walk", "", 0, g_methods, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zorbel::module::walk

PyMODINIT_FUNC PyInit__walk(void) { return PyModuleDef_Init(&zorbel::module::walk::g_module); }
