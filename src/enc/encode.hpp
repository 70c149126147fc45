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

/// What the writer does with an object, by its exact type. Other: a type zorbel does not take
/// (subclasses included), or a type the table leaves out (a hook's sets).
enum class Shape : uint8_t { Float, Int, Str, List, Dict, None, Bool, Bytes, Tuple, DateTime, Set, Other };

/// The writer's one decision on an object's type: identity tests against the table, the
/// commonest values first. Numbers and strings, then the lists and dicts that make most
/// nesting (a level then costs as few tests as a number), then the rarer scalars, tuples
/// and datetimes. A caller whose objects are mostly of one shape (dict keys: strs) has that
/// one tested first. Inlined where it is switched on, the tests become the branches.
template <Shape first = Shape::Float>
[[gnu::always_inline]] inline Shape classify(PyTypeObject* type, const PyTypesCmp& types) noexcept {
    static_assert(first == Shape::Float || first == Shape::Str);
    if constexpr (first == Shape::Str)
        if (type == types.str_type) return Shape::Str;
    if (type == types.float_type) return Shape::Float;
    if (type == types.int_type) return Shape::Int;
    if constexpr (first != Shape::Str)
        if (type == types.str_type) return Shape::Str;
    if (type == types.list_type) return Shape::List;
    if (type == types.dict_type) return Shape::Dict;
    if (type == types.none_type) return Shape::None;
    if (type == types.bool_type) return Shape::Bool;
    if (type == types.bytes_type) return Shape::Bytes;
    if (type == types.tuple_type) return Shape::Tuple;
    if (type == types.datetime_type) return Shape::DateTime;
    if (type == types.set_type) return Shape::Set;
    return Shape::Other;
}

/// True for the shapes whose writing runs no Python code: their writers read them and append
/// to the sink, and nothing else.
constexpr bool is_plain_scalar(Shape shape) noexcept {
    return shape == Shape::Float || shape == Shape::Int || shape == Shape::Str || shape == Shape::None ||
           shape == Shape::Bool || shape == Shape::Bytes;
}

/// A container of `shape` (List, Tuple, Set or Dict) entered out of line as one nesting level,
/// its elements at `depth`: the way in of the top-level value and of dict keys. A container's
/// elements enter their levels inline.
template <Shape shape>
Status encode_nested(PyObject* container, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types);

/// Where an object of a type zorbel does not take is met (Shape::Other, within the depth
/// limit): the unsupported-type error, or, in a pack with a hook, the hook's place.
Status encode_other(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options, const PyTypesCmp& types);

/// The failure of a value beyond the depth limit.
Status depth_exceeded();

/// Writes `obj` of `shape`, within the depth limit at `depth`: the scalars but datetimes here,
/// the rest through one call.
[[gnu::always_inline]] inline Status encode_shaped(PyObject* obj, Shape shape, ByteSink& sink, uint32_t depth,
                                                   Options& options, const PyTypesCmp& types) {
    switch (shape) {
        case Shape::Float: return encode_float(PyFloat_AS_DOUBLE(obj), sink, options);
        case Shape::Int: return encode_pylong(obj, sink, options);
        case Shape::Str: return encode_pystr(obj, sink, options);
        case Shape::None: return sink.push(code(Variant::None));
        case Shape::Bool: return sink.push(obj == Py_True ? code(Variant::True) : code(Variant::False));
        case Shape::Bytes: return encode_pybytes(obj, sink);
        case Shape::List: return encode_nested<Shape::List>(obj, depth + 1, sink, options, types);
        case Shape::Dict: return encode_nested<Shape::Dict>(obj, depth + 1, sink, options, types);
        case Shape::Tuple: return encode_nested<Shape::Tuple>(obj, depth + 1, sink, options, types);
        case Shape::Set: return encode_nested<Shape::Set>(obj, depth + 1, sink, options, types);
        case Shape::DateTime: return encode_datetime(obj, sink, options, types);
        case Shape::Other: break;
    }
    return encode_other(obj, sink, depth, options, types);
}

/// `encode` given the depth limit's answer for `depth`: a container asks once for all its
/// elements, which share one level, instead of once per element.
[[gnu::always_inline]] inline Status encode_at(PyObject* obj, ByteSink& sink, uint32_t depth, bool within,
                                               Options& options, const PyTypesCmp& types) {
    // The limit applies to every value, scalars included, before the object is looked at.
    if (!within) [[unlikely]]
        return depth_exceeded();
    return encode_shaped(obj, classify(Py_TYPE(obj), types), sink, depth, options, types);
}

/// Writes `obj` at nesting level `depth` (the top-level object is at 1). The scalars but
/// datetimes go straight to their writers from the caller's loop.
inline Status encode(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options, const PyTypesCmp& types) {
    return encode_at(obj, sink, depth, within_depth_limit(depth, options), options, types);
}

}  // namespace zorbel::enc
