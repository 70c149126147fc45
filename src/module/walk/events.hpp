// module/walk/events: the event walk's entry in `zorbelkit._walk`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zorbel::module::walk {

/// `events(buffer, offset, max_depth, limit)`: the records of the first `limit` values of
/// the value at `offset` and the figures of all of them, as a dict of columns (bytes of
/// fixed-width little-endian numbers) and counts.
PyObject* events(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

/// `varints(column, delta, kinds, wanted)`: the unsigned 64-bit numbers of `column` (bytes,
/// native order), or their differences, one varint each, for the entries whose kind (a byte
/// of `kinds`, or every entry when it is empty) is in `wanted`: the inspection page's columns.
PyObject* varints(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

/// Adds the constants the tools read the records with (kind names, the kind of each tag,
/// the texts of tag-only values, cache names, record flags) to `module`; -1 with an
/// exception set when that fails.
int add_event_constants(PyObject* module);

}  // namespace zorbel::module::walk
