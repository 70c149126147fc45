// module/state: the state of every module built from these sources (`zorbel`, `zorbelkit._walk`)
// and the functions of its definition that look after it. Each interpreter that imports the
// module gets its own module object and so its own state; module functions reach it through
// the module they are bound to.
#pragma once

#include "utils/py.hpp"
#include "utils/pyapi.hpp"

namespace zorbel::module {

/// The definition's m_size.
inline constexpr Py_ssize_t kStateSize = sizeof(ModuleState);

/// The state of `module`, a module of one of these definitions (a module function's `self`).
inline ModuleState& state_of(PyObject* module) noexcept { return StateOf(module).get(); }

/// Begins the life of the state of a new module and makes its objects ahead of the first call;
/// the execution slot of every definition calls it first. 0, or -1 with an exception set.
int start_state(PyObject* module);

/// The definition's m_traverse, m_clear and m_free: the state owns its objects.
int traverse_state(PyObject* module, visitproc visit, void* arg);
int clear_state(PyObject* module);
void free_state(void* module);

}  // namespace zorbel::module
