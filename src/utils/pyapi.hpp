// utils/pyapi: process-wide Python objects, made on first use and kept. No lock is held while
// one is made: racing first uses each make their own and all but the first published drop theirs.
#pragma once

#include <atomic>

#include "utils/py.hpp"

// datetime.h keeps its C interface in a per-file static; everyone goes through datetime_api().
#include <datetime.h>

namespace zorbel {

/// A value made on first use and kept for the life of the process. Making it runs Python code
/// (an import), which may call back into the module (an audit hook, a signal handler) or wait
/// for another thread, so no lock is held meanwhile: every caller that finds it missing makes
/// its own, the first to finish publishes it, and the others drop theirs.
template <class T>
class ProcessWide {
  public:
    template <class Make, class Drop>
    Result<T*> get(Make&& make, Drop&& drop) {
        if (T* seen = value_.load(std::memory_order_acquire)) [[likely]]
            return seen;
        ZORBEL_TRY_ASSIGN(made, make());
        T* published = nullptr;
        if (value_.compare_exchange_strong(published, made, std::memory_order_acq_rel, std::memory_order_acquire))
            return made;
        drop(made);
        return published;
    }

  private:
    std::atomic<T*> value_ = nullptr;
};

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
