// dec/policy: the reading policy. The readers are templates over a policy that supplies
// trace hooks and the wording of every fault; `Silent` is the decoder's policy, whose
// hooks do nothing and compile away. The tracer's policy (shadow) has the same members,
// writes a line from each hook and words the faults its own way. The bytes read and the
// checks made are the readers' alone, so the decoder and the tracer cannot drift apart.
//
// Conventions: `level` is the nesting level (depth) the hook's line belongs to. Hooks that
// write return Status (a trace sink can fail); `Silent`'s return `Passed`. Fault hooks return the Error to end the read
// with; a tracer that must write a line for the fault first returns the sink's failure
// instead when that write fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "utils/py.hpp"

namespace zorbel::dec {

/// Fixed trace lines of the dispatcher and the datetime readers, named by what they report.
enum class Note : uint8_t {
    NoneParsed,             // tag 0
    TrueParsed,             // tag 1
    FalseParsed,            // tag 2
    FloatZeroParsed,        // tag 3
    EmptyStringParsed,      // tag 4
    EmptyListParsed,        // tag 5
    EmptyTupleParsed,       // tag 6
    EmptySetParsed,         // tag 7
    EmptyDictParsed,        // tag 8
    IntZeroParsed,          // tag 9
    EmptyBytesParsed,       // tag 18
    OptimizedIntFound,      // tags 60-78, before the value line
    PositiveIntFound,       // tag 10
    NegativeIntFound,       // tag 11
    FloatFound,             // tag 12
    OptimizedFloatFound,    // tags 20-26, 30-36
    StringFound,            // tags 13, 40, 41-55
    BytesFound,             // tag 19
    ListFound,              // tags 14, 81-90
    TupleFound,             // tags 15, 56-59
    SetFound,               // tag 16
    DictFound,              // tag 17
    CompressedStringFound,  // tag 40, before decompressing
    DateTimeNaiveFound,     // tag 27
    DateTimeOffsetFound,    // tag 28
    DateTimeIanaFound,      // tag 29
};

/// Which of the three value caches a cached-value reader consults.
enum class CacheKind : uint8_t { Int, Float, String };

/// Which container reader is running (the tracer words each one differently).
enum class Container : uint8_t { List, Set, Tuple, Dict };

/// The cache's name as messages and trace lines word it.
constexpr std::string_view cache_name(CacheKind kind) noexcept {
    return kind == CacheKind::Int ? "integer" : kind == CacheKind::Float ? "float" : "string";
}

/// The text that reports bytes left after the value, which ended at `end` of `length` bytes.
inline std::string unparsed_text(uint64_t end, uint64_t length) {
    return "Corrupt data, finished at offset " + std::to_string(end) + ", but still have " +
           std::to_string(length - end) + " bytes unparsed, total data length " + std::to_string(length);
}

/// What a hook that cannot fail returns: a success known at compile time, so checking it
/// costs nothing and leaves no result to destroy.
struct Passed {
    constexpr explicit operator bool() const noexcept { return true; }
    [[noreturn]] Error error() && { std::unreachable(); }
};

struct Silent {
    /// No hook writes anything: readers may take several bytes in one step.
    static constexpr bool kQuiet = true;

    // Dispatcher.
    [[gnu::cold, gnu::noinline]] Error depth_exceeded(uint32_t, uint32_t max_depth, uint64_t) {
        return value_error("[DEPTH] Nesting depth exceeded maximum of " + std::to_string(max_depth));
    }
    [[gnu::cold, gnu::noinline]] Error no_data(uint64_t offset) {
        return value_error("[DATA] Data corrupted at offset " + std::to_string(offset));
    }
    Passed header(uint32_t, uint64_t, uint8_t) { return {}; }
    [[gnu::cold, gnu::noinline]] Error unknown_tag(uint8_t tag) {
        return value_error("[TAG] Unknown tag " + std::to_string(tag));
    }
    Passed note(uint32_t, Note) { return {}; }
    Passed int_parsed(uint32_t, int64_t) { return {}; }    // OptimizedInt value
    Passed int_pushed(uint32_t, uint64_t) { return {}; }   // tags 10, 11: the varint as read
    Passed float_pushed(uint32_t, double) { return {}; }   // tags 12, 20-26, 30-36
    Passed string_pushed(uint32_t, size_t) { return {}; }  // UTF-8 length of the text
    Passed bytes_parsed(uint32_t, size_t) { return {}; }

    // Varint reader.
    Passed varint_start(uint32_t, uint64_t) { return {}; }
    Passed varint_byte(uint32_t, uint64_t) { return {}; }
    Passed varint_done(uint32_t, uint64_t, size_t) { return {}; }
    [[gnu::cold, gnu::noinline]] Error varint_missing(uint64_t offset) {
        return value_error("[END] Nothing to read at offset: " + std::to_string(offset));
    }
    [[gnu::cold, gnu::noinline]] Error varint_too_long(uint64_t offset) {
        return value_error("[END] Int is too long or data corrupted, offset: " + std::to_string(offset));
    }

    // 8-byte float reader.
    Passed float_start(uint32_t, uint64_t) { return {}; }
    [[gnu::cold, gnu::noinline]] Error float_short(uint64_t left, uint64_t offset) {
        return value_error("[FLOAT] Not enough bytes, need 8, but have only " + std::to_string(left) +
                           " bytes left at offset " + std::to_string(offset));
    }
    Passed float_read(uint32_t, double) { return {}; }

    // Optimized float reader: `m` is the varint, `value` the signed result.
    Passed optimized_float_start(uint32_t, uint64_t) { return {}; }
    Passed optimized_float_done(uint32_t, uint8_t /*tag*/, uint64_t /*m*/, double /*value*/) { return {}; }

    // String reader.
    Passed string_start(uint32_t, uint64_t) { return {}; }
    Passed string_size_expected(uint32_t, uint64_t) { return {}; }  // tags 13, 40: before the varint
    Passed string_size(uint32_t, uint64_t) { return {}; }           // tags 13, 40: after it
    Passed string_optimized(uint32_t, uint64_t) { return {}; }      // tags 41-55
    [[gnu::cold, gnu::noinline]] Error string_short(uint64_t n, uint64_t left, uint64_t start) {
        return value_error("[STRING] Not enough bytes, need " + std::to_string(n) + ", but have only " +
                           std::to_string(left) + " bytes left at offset " + std::to_string(start));
    }
    [[gnu::cold, gnu::noinline]] Error string_short_optimized(uint64_t n, uint64_t left) {
        return value_error("[STRING] Not enough bytes, need " + std::to_string(n) + ", but have only " +
                           std::to_string(left) + " bytes left");
    }

    // Bytes reader.
    Passed bytes_size_expected(uint32_t, uint64_t) { return {}; }
    Passed bytes_size(uint32_t, uint64_t) { return {}; }
    [[gnu::cold, gnu::noinline]] Error bytes_short(uint64_t n, uint64_t left, uint64_t start) {
        return value_error("[BYTES] Not enough bytes, need " + std::to_string(n) + ", but have only " +
                           std::to_string(left) + " bytes left at offset " + std::to_string(start));
    }

    // Cached-value readers.
    Passed cache_start(uint32_t, CacheKind, uint64_t) { return {}; }
    [[gnu::cold, gnu::noinline]] Error cache_no_index(CacheKind kind, uint64_t offset) {
        return value_error("[CACHE] No " + std::string(cache_name(kind)) + " cache index at offset " +
                           std::to_string(offset));
    }
    Passed cache_requested(uint32_t, CacheKind, uint8_t) { return {}; }
    Passed cache_int(uint32_t, uint8_t, int64_t) { return {}; }
    Passed cache_float(uint32_t, uint8_t, double) { return {}; }
    Passed cache_string(uint32_t, uint8_t, std::string_view) { return {}; }
    [[gnu::cold, gnu::noinline]] Error cache_missing(CacheKind kind, uint8_t index) {
        return value_error("[CACHE] Unexpected " + std::string(cache_name(kind)) + " cache fail: nothing at index " +
                           std::to_string(index));
    }

    // Container readers; `level` is the level of the elements.
    Passed container_size_expected(uint32_t, Container, uint64_t) { return {}; }  // counted forms
    Passed container_optimized(uint32_t, Container) { return {}; }                // folded forms
    Passed container_expects(uint32_t, Container, uint64_t) { return {}; }
    Passed container_element(uint32_t, Container, uint64_t) { return {}; }  // before element k
    Passed container_done(uint32_t, Container, uint64_t) { return {}; }

    // Datetime readers.
    [[gnu::cold, gnu::noinline]] Error expected_float() {
        return value_error("Unexpected type while parsing DateTime, expected Float");
    }
    [[gnu::cold, gnu::noinline]] Error expected_int() {
        return value_error("Unexpected type while parsing DateTime, expected Int");
    }
    [[gnu::cold, gnu::noinline]] Error expected_string() {
        return value_error("Unexpected type while parsing DateTimeIana, expected String");
    }
    Passed datetime_naive_done(uint32_t, double) { return {}; }
    Passed timestamp_then_int(uint32_t, double) { return {}; }
    Passed datetime_offset_done(uint32_t, double, int64_t) { return {}; }
    Passed timestamp_then_string(uint32_t, double) { return {}; }
    Passed datetime_iana_done(uint32_t, double, std::string_view) { return {}; }

  private:
    static Error value_error(std::string message) { return Error(PyExc_ValueError, std::move(message)); }
};

}  // namespace zorbel::dec
