// module/state: the module state's life, from the execution slot to the module's release.
#include "module/state.hpp"

#include <new>
#include <type_traits>

namespace zorbel::module {

// The interpreter frees the state's memory without running a destructor; clearing is all the
// release there is.
static_assert(std::is_trivially_destructible_v<ModuleState>);

int start_state(PyObject* module) {
    void* memory = PyModule_GetState(module);
    if (!memory) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no state");
        return -1;
    }
    auto* state = new (memory) ModuleState();
    state->make_ahead();
    return 0;
}

// Before the execution slot has run, the state's memory is all zero bytes, which read as a
// state holding nothing.
int traverse_state(PyObject* module, visitproc visit, void* arg) {
    if (void* memory = PyModule_GetState(module)) return static_cast<const ModuleState*>(memory)->traverse(visit, arg);
    return 0;
}

int clear_state(PyObject* module) {
    if (void* memory = PyModule_GetState(module)) static_cast<ModuleState*>(memory)->clear();
    return 0;
}

void free_state(void* module) { static_cast<void>(clear_state(static_cast<PyObject*>(module))); }

}  // namespace zorbel::module
