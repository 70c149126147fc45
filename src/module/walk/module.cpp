// module/walk: the companion's private extension `zorbelkit._walk`, built from the same core as
// `zorbel`. It gives the companion's tools what the public functions do not: the reading
// core's record of a stream, and packing with a hook. Nothing here is public API.
#include <Python.h>

#include "module/walk/pack.hpp"

namespace zorbel::module::walk {
namespace {

PyMethodDef g_methods[] = {
    {"pack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pack)), METH_FASTCALL | METH_KEYWORDS,
     kPackDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot g_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "zorbelkit._walk", "", 0, g_methods, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zorbel::module::walk

PyMODINIT_FUNC PyInit__walk(void) { return PyModuleDef_Init(&zorbel::module::walk::g_module); }
