// enc/pack: the pack entry points behind `pack`, `packf` and `encode_float`.
#pragma once

#include <cstdint>

#include "utils/py.hpp"
#include "utils/pyapi.hpp"

namespace zorbel::enc {

/// The packed stream of `data` as a new `bytes` object; the types and names come from `state`.
Result<PyRef> pack(ModuleState& state, PyObject* data, uint8_t protocol_version, int32_t max_depth, double float_limit,
                   int32_t string_length_limit);

/// The packed stream of `data` as `pack` makes it, but with `function` called where an object
/// of a type zorbel does not take sits and what it returns packed in its place. A failure that
/// names its place (an object the hook cannot convert, an integer out of range) is returned as
/// the tuple (where, object), "root['rows'][3]" for instance; any other is the call's failure.
Result<PyRef> pack_with_hook(ModuleState& state, PyObject* data, uint8_t protocol_version, int32_t max_depth,
                             double float_limit, int32_t string_length_limit, PyObject* function);

/// Writes the packed stream of `data` to the file-like `py_file`, then flushes it.
Status pack_to_file(ModuleState& state, PyObject* py_file, PyObject* data, uint8_t protocol_version, int32_t max_depth,
                    double float_limit, int32_t string_length_limit);

/// The bytes the encoder writes for `value` as the first float of a stream (module `encode_float`).
Result<PyRef> encode_float_bytes(double value);

}  // namespace zorbel::enc
