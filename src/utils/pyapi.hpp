// utils/pyapi: process-wide Python objects, made on first use and kept. No lock is held while
// one is made: racing first uses each make their own and all but the first published drop theirs.
#pragma once

#include "utils/py.hpp"

// datetime.h keeps its C interface in a per-file static; everyone goes through datetime_api().
#include <datetime.h>

namespace zorbel {

/// The `datetime` module's C interface. Fails with the internal failure
/// "failed to import `datetime` C API: ..." when it cannot be imported.
Result<PyDateTime_CAPI*> datetime_api();

/// The class `io.TextIOBase` (borrowed, kept for the life of the process).
Result<PyObject*> text_io_base_class();

/// The class `zoneinfo.ZoneInfo` (borrowed, kept for the life of the process).
Result<PyObject*> zoneinfo_class();

/// Interned attribute names (borrowed, kept for the life of the process).
struct Names {
    PyObject* write;
    PyObject* flush;
    PyObject* timestamp;
    PyObject* key;
    PyObject* utcoffset;
    PyObject* fromutc;
};
Result<const Names*> names();

}  // namespace zorbel
