// enc/ints: the integer reader of `int` objects and the integer writer.
#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/hook.hpp"
#include "enc/varint.hpp"

namespace zorbel::enc {

// The largest folded constant, 1000, is far below the cache's least magnitude.
static_assert(optimized_int_code(1000) != 0 && !int_admissible(1000) && !int_admissible(-1000));

namespace {

/// A tag and the varint of the integer's magnitude.
[[gnu::always_inline]] inline Status write_varint_int(int64_t value, ByteSink& sink) {
    if (value > 0) return encode_tag_varint(code(Variant::PositiveInt), static_cast<uint64_t>(value), sink);
    return encode_tag_varint(code(Variant::NegativeInt), 0 - static_cast<uint64_t>(value), sink);
}

/// An admissible integer whose cache answer needs the full lookup and offer.
[[gnu::noinline]] Status write_probed(int64_t value, ByteSink& sink, Options& options) {
    const int index = options.find_or_add_int(value);
    if (index >= 0) return sink.push_pair(code(Variant::CachedInt), static_cast<uint8_t>(index));
    return write_varint_int(value, sink);
}

/// The whole integer writer. Its common paths make no call that needs this function to keep
/// registers of its own, so that an `int` object's value goes to it without a further call.
[[gnu::always_inline]] inline Status write_int(int64_t value, ByteSink& sink, Options& options) {
    // Every folded constant is below the cache's least magnitude, so each value takes one
    // of two disjoint paths: the cache, or zero and the folded constants, which never cost
    // a probe.
    if (int_admissible(value)) {
        const int quick = options.quick_int(value);
        if (quick == Options::kUndecided) return write_probed(value, sink, options);
        if (quick >= 0) return sink.push_pair(code(Variant::CachedInt), static_cast<uint8_t>(quick));
        return write_varint_int(value, sink);
    }
    if (value == 0) return sink.push(code(Variant::IntZero));
    if (const uint8_t folded = optimized_int_code(value)) return sink.push(folded);
    return write_varint_int(value, sink);
}

/// An `int` of more than two digits: CPython's 64-bit conversion, then the one value that
/// has no magnitude.
[[gnu::noinline]] Status encode_wide_pylong(PyObject* obj, ByteSink& sink, Options& options) {
    static_assert(sizeof(long) == sizeof(int64_t));
    const int64_t value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return out_of_range(obj, fail_fetched(), options);
    if (value == INT64_MIN)
        return out_of_range(obj, fail(PyExc_OverflowError, "[MIN] Integer is out of bounds"), options);
    return write_int(value, sink, options);
}

}  // namespace

Status encode_int(int64_t value, ByteSink& sink, Options& options) { return write_int(value, sink, options); }

// Integers of one digit (below 2^30) and of two (below 2^60) are read in place.
Status encode_pylong(PyObject* obj, ByteSink& sink, Options& options) {
    static_assert(PyLong_SHIFT == 30 && _PyLong_NON_SIZE_BITS == 3);
    auto* const number = reinterpret_cast<PyLongObject*>(obj);
    int64_t value;
    if (PyUnstable_Long_IsCompact(number)) [[likely]] {
        value = PyUnstable_Long_CompactValue(number);
    } else if (const uintptr_t tag = number->long_value.lv_tag; (tag >> _PyLong_NON_SIZE_BITS) == 2) {
        const uint64_t magnitude = uint64_t{number->long_value.ob_digit[0]} | uint64_t{number->long_value.ob_digit[1]}
                                                                                  << PyLong_SHIFT;
        // The sign bits hold 0 for positive and 2 for negative numbers (1 is zero, never two digits).
        value = (tag & _PyLong_SIGN_MASK) == 2 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    } else {
        return encode_wide_pylong(obj, sink, options);
    }
    return write_int(value, sink, options);
}

}  // namespace zorbel::enc
