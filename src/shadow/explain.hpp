// shadow/explain: the trace entry points behind `explains` and `explain`.
#pragma once

#include <cstdint>
#include <span>

#include "utils/py.hpp"
#include "utils/pyapi.hpp"

namespace zorbel::shadow {

/// The trace of the value at `offset` in `buffer`, as a new `str`. Faults of the stream
/// end the trace; they are never raised.
Result<PyRef> explains(std::span<const uint8_t> buffer, uint64_t offset, int32_t max_depth);

/// Writes the trace of the whole file behind `fd` to the file-like `py_file`, then flushes it;
/// the sink's names and class come from `state`.
Status explain(ModuleState& state, int32_t fd, PyObject* py_file, uint64_t offset, int32_t max_depth);

}  // namespace zorbel::shadow
