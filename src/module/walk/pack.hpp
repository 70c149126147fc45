// module/walk/pack: `zorbelkit._walk.pack`, packing with a hook.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zorbel::module::walk {

/// pack(data, protocol_version, max_depth, float_limit, string_length_limit, default): the
/// stream of `data` as `zorbel.pack` makes it, with `default` called where an object of a type
/// zorbel does not take sits; or (where, object) for a failure that names its place.
PyObject* pack(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

inline constexpr const char kPackDoc[] =
    "pack(data, protocol_version, max_depth, float_limit, string_length_limit, default)\n--\n\n";

}  // namespace zorbel::module::walk
