// enc/encode: the encoder's dispatch and its writers, one family per source file.
#pragma once

#include <cstdint>
#include <string_view>

#include "constants/variant.hpp"
#include "options/options.hpp"
#include "utils/py.hpp"
#include "utils/pyapi.hpp"
#include "utils/sink.hpp"

namespace zorbel::enc {

/// The part of `encode_at` out of line: the depth limit's failure, datetimes, containers and the
/// unsupported types. `encode_at` and the container writers call it, once they have written
/// the other scalars.
Status encode_any(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options, const PyTypesCmp& types);

/// Writes an exact `int`.
Status encode_pylong(PyObject* obj, ByteSink& sink, Options& options);

/// Writes an exact `str`.
Status encode_pystr(PyObject* obj, ByteSink& sink, Options& options);

/// Writes one integer (never -2^63), choosing among the small constants, the cache and the varints.
Status encode_int(int64_t value, ByteSink& sink, Options& options);

/// Writes one float: FloatZero, CachedFloat, an optimized scaled integer or the 8-byte form.
Status encode_float(double value, ByteSink& sink, Options& options);

/// Writes one string: `text` is the UTF-8 of `str`, whose hash keys the string cache (equal
/// texts have equal hashes, and most strings were hashed long before). `str` is an exact `str`,
/// except for a zone key's text, which may be a subclass whose `__hash__` fails.
Status encode_string(PyObject* str, std::string_view text, ByteSink& sink, Options& options);

/// Room for the tag and length of a long string's form.
inline constexpr size_t kMaxLongStringHead = 11;

/// The form of a text too long for the short form, given its zlib stream `packed`: the
/// compressed string where that pays, otherwise the text itself. Writes the tag and length
/// into `head` (room for kMaxLongStringHead bytes) and returns their size; `body` follows them.
size_t long_string_form(std::string_view text, std::string_view packed, uint8_t* head, std::string_view& body) noexcept;

/// Writes one bytes object's contents.
Status encode_bytes(std::string_view data, ByteSink& sink);

/// Writes an exact `bytes`.
inline Status encode_pybytes(PyObject* obj, ByteSink& sink) {
    return encode_bytes(std::string_view(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj))), sink);
}

/// Container writers; `depth` is the level of the elements (the container's own plus 1).
Status encode_list(PyObject* list, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types);
Status encode_tuple(PyObject* tuple, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types);
Status encode_set(PyObject* set, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types);
Status encode_dict(PyObject* dict, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types);

/// Writes a `datetime.datetime` as naive, fixed-offset or zone-keyed.
Status encode_datetime(PyObject* value, ByteSink& sink, Options& options, const PyTypesCmp& types);

/// True when values at nesting level `depth` are within the depth limit.
inline bool within_depth_limit(uint32_t depth, const Options& options) noexcept {
    return depth <= options.deepest_level;
}

/// `encode` given the depth limit's answer for `depth`: a container asks once for all its
/// elements, which share one level, instead of once per element.
[[gnu::always_inline]] inline Status encode_at(PyObject* obj, ByteSink& sink, uint32_t depth, bool within,
                                               Options& options, const PyTypesCmp& types) {
    if (within) [[likely]] {
        PyTypeObject* type = Py_TYPE(obj);
        if (type == types.float_type) return encode_float(PyFloat_AS_DOUBLE(obj), sink, options);
        if (type == types.str_type) return encode_pystr(obj, sink, options);
        if (type == types.int_type) return encode_pylong(obj, sink, options);
        if (type == types.none_type) return sink.push(code(Variant::None));
        if (type == types.bool_type) return sink.push(obj == Py_True ? code(Variant::True) : code(Variant::False));
        if (type == types.bytes_type) return encode_pybytes(obj, sink);
    }
    return encode_any(obj, sink, depth, options, types);
}

/// Writes `obj` at nesting level `depth` (the top-level object is at 1). The scalars but
/// datetimes, within the depth limit, go straight to their writers from the caller's loop;
/// everything else, depth failures included, goes to `encode_any`.
inline Status encode(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options, const PyTypesCmp& types) {
    return encode_at(obj, sink, depth, within_depth_limit(depth, options), options, types);
}

}  // namespace zorbel::enc
