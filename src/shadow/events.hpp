// shadow/events: the event walk, the reading core instantiated with a policy that records
// every value instead of writing lines. The tools that look into a stream (statistics, the
// value tree, the inspection page) read these records rather than the trace's sentences.
//
// The recorder checks nothing and reads no byte of its own: every hook only notes what the
// core has just read. Faults are worded as the trace words them (shadow/tracer), so the
// fault's text is the one that ends the trace.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "constants/variant.hpp"
#include "dec/policy.hpp"
#include "options/options.hpp"
#include "shadow/tracer.hpp"
#include "utils/py.hpp"

namespace zorbel::shadow {

/// How the tools group values: one kind per tag (unknown codes have none).
enum class ValueKind : uint8_t {
    None,
    Bool,
    Int,
    Float,
    Str,
    Bytes,
    List,
    Tuple,
    Set,
    Dict,
    DateTime,
    StrCacheHit,
    FloatCacheHit,
    IntCacheHit,
    StrCompressed,
    Unknown = 255,
};

/// The kinds' names, as the tools print them, indexed by ValueKind.
inline constexpr std::array<std::string_view, 15> kKindNames = {
    "None",
    "bool",
    "int",
    "float",
    "str",
    "bytes",
    "list",
    "tuple",
    "set",
    "dict",
    "datetime",
    "str (cache hit)",
    "float (cache hit)",
    "int (cache hit)",
    "str (compressed)",
};

/// The kind of every tag code.
ValueKind kind_of_tag(uint8_t tag) noexcept;

/// Record flags.
enum EventFlag : uint8_t {
    kOpen = 1,       // a fault broke the reading of this value off
    kHasValue = 2,   // `value` holds what was read (number, timestamp, text size, referenced value)
    kCompressed = 4  // a compressed string whose text was read
};

/// The records of a walk, one column per field, one entry per value in stream order (the
/// order of the trace's headers), filled in place in storage the caller provides: room for
/// `capacity` values in every column. Values past the first `capacity` are counted, not
/// recorded. A walk records at most one value per byte from its offset to the end of the data.
struct EventColumns {
    std::span<uint64_t> start;    // offset of the tag
    std::span<uint64_t> end;      // offset past the value; see `walk_events` for values left open
    std::span<uint64_t> size;     // values in its subtree, itself included (recorded ones)
    std::span<uint64_t> parts;    // values the stream announces in it: elements, 2 per dict pair, datetime parts
    std::span<uint64_t> payload;  // strings and bytes: payload bytes as stored; cache hits: the index
    std::span<uint64_t> value;    // ints: the value (two's complement); floats, datetimes: the double's
                                  // bits (the timestamp); strings: UTF-8 bytes of the text; cache hits:
                                  // the record of the value repeated, or UINT64_MAX when not recorded
    std::span<uint32_t> level;    // nesting level
    std::span<uint8_t> tag;
    std::span<uint8_t> kind;   // ValueKind
    std::span<uint8_t> flags;  // EventFlag
    size_t capacity = 0;
    size_t count = 0;  // values recorded
};

/// Per tag code: what `zorbel stats` sums up.
struct TagFigures {
    std::array<uint64_t, 256> count{};   // values begun
    std::array<uint64_t, 256> closed{};  // of which the next value or the end was reached
    std::array<uint64_t, 256> own{};     // bytes from their tag to the next value's (nested values apart)
    std::array<uint64_t, 256> first{};   // the number of the first value with the tag, + 1 (0: none)
};

/// A fault that ended the walk.
struct WalkFault {
    uint64_t offset;    // the byte being read when reading stopped
    std::string text;   // the text of the trace's error line
    bool before_value;  // found where a value would begin: the values before it are whole
};

/// Everything the walk of one value found.
struct Walk {
    uint64_t start = 0;   // offset of the value
    uint64_t length = 0;  // bytes of data
    EventColumns events;
    TagFigures tags;
    uint64_t values = 0;                         // values begun, recorded or not
    std::array<uint64_t, 3> hits{};              // cache hits per CacheKind
    uint64_t compressed = 0;                     // compressed strings read
    uint64_t compressed_text = 0;                // their UTF-8 bytes
    uint64_t compressed_stored = 0;              // their tag, length and payload bytes
    int64_t compressed_saved = 0;                // bytes saved against the same texts stored plain
    std::array<std::vector<int64_t>, 3> caches;  // per CacheKind: the record of each entry (-1: not recorded)
    std::optional<uint64_t> last_start;          // offset of the last value begun
    std::optional<uint64_t> end;                 // where the value ended, when it was read whole
    std::optional<WalkFault> fault;              // a fault of the stream, when one ended the walk
};

/// Walks the value at `offset` of `data` as `explain` does, recording the values that
/// `columns` has room for. Faults of the stream end up in `Walk::fault`; only an internal
/// failure is returned. Values left open by a fault end one byte past the fault's offset (at
/// least one byte after their start, at most the end of the data).
Result<Walk> walk_events(std::span<const uint8_t> data, uint64_t offset, int32_t max_depth, EventColumns columns);

/// The reading policy behind `walk_events`: the members of `dec::Silent`, recording.
class Recorder {
  public:
    Recorder(Walk& walk, const DecodeOptions& options) noexcept : walk_(walk), options_(options) {}
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Dispatcher.
    Error depth_exceeded(uint32_t level, uint32_t max_depth, uint64_t offset) {
        return fault_at(offset, fault_words::depth_exceeded(level, max_depth, offset), true);
    }
    Error no_data(uint64_t offset) { return fault_at(offset, fault_words::no_data(offset), true); }
    dec::Passed header(uint32_t level, uint64_t offset, uint8_t tag);
    Error unknown_tag(uint8_t tag) { return fault_at(cursor_, fault_words::unknown_tag(tag)); }
    dec::Passed note(uint32_t, Note note) {
        switch (note) {
            case Note::FloatZeroParsed: set_value(std::bit_cast<uint64_t>(0.0)); break;
            case Note::IntZeroParsed: set_value(0); break;
            case Note::CompressedStringFound: compressed_ = true; break;
            case Note::DateTimeNaiveFound: open_datetime(1); break;
            case Note::DateTimeOffsetFound:
            case Note::DateTimeIanaFound: open_datetime(2); break;
            default: break;
        }
        return {};
    }
    dec::Passed int_parsed(uint32_t, int64_t value) { return set_value(static_cast<uint64_t>(value)); }
    dec::Passed int_pushed(uint32_t, uint64_t magnitude) {
        // Tag 11 holds the magnitude of a negative value; both wrap as the reader's do.
        last_literal_[static_cast<size_t>(CacheKind::Int)] = current_;
        return set_value(current_tag_ == code(Variant::NegativeInt) ? 0 - magnitude : magnitude);
    }
    dec::Passed float_pushed(uint32_t, double value) {
        last_literal_[static_cast<size_t>(CacheKind::Float)] = current_;
        return set_value(std::bit_cast<uint64_t>(value));
    }
    dec::Passed string_pushed(uint32_t, size_t length);
    dec::Passed bytes_parsed(uint32_t, size_t) { return {}; }

    // Varint reader: the cursor follows the bytes read, for a fault without an offset.
    dec::Passed varint_start(uint32_t, uint64_t pos) { return reached(varint_at_ = pos); }
    dec::Passed varint_byte(uint32_t, uint64_t pos) { return reached(pos); }
    dec::Passed varint_done(uint32_t, uint64_t, size_t count) { return reached(varint_at_ + count); }
    Error varint_missing(uint64_t offset) { return fault_at(offset, fault_words::varint_missing(offset)); }
    Error varint_too_long(uint64_t offset) { return fault_at(offset, fault_words::varint_too_long(offset)); }

    // 8-byte float reader.
    dec::Passed float_start(uint32_t, uint64_t pos) { return reached(pos); }
    Error float_short(uint64_t left, uint64_t offset) {
        return fault_at(offset, fault_words::float_short(left, offset));
    }
    dec::Passed float_read(uint32_t, double) { return {}; }

    // Optimized float reader.
    dec::Passed optimized_float_start(uint32_t, uint64_t pos) { return reached(pos); }
    dec::Passed optimized_float_done(uint32_t, uint8_t, uint64_t, double) { return {}; }

    // String reader.
    dec::Passed string_start(uint32_t, uint64_t pos) { return reached(pos); }
    dec::Passed string_size_expected(uint32_t, uint64_t pos) { return reached(pos); }
    dec::Passed string_size(uint32_t, uint64_t n) {
        stored_ = n;
        return {};
    }
    dec::Passed string_optimized(uint32_t, uint64_t n) {
        stored_ = n;
        return {};
    }
    Error string_short(uint64_t n, uint64_t left, uint64_t start) {
        return fault_at(start, fault_words::string_short(n, left, start));
    }
    Error string_short_optimized(uint64_t n, uint64_t left) {
        return fault_at(cursor_, fault_words::string_short_optimized(n, left));
    }

    // Bytes reader.
    dec::Passed bytes_size_expected(uint32_t, uint64_t pos) { return reached(pos); }
    dec::Passed bytes_size(uint32_t, uint64_t n) {
        if (current_ != kNone) walk_.events.payload[current_] = n;
        return {};
    }
    Error bytes_short(uint64_t n, uint64_t left, uint64_t start) {
        return fault_at(start, fault_words::string_short(n, left, start));
    }

    // Cached-value readers.
    dec::Passed cache_start(uint32_t, CacheKind, uint64_t pos) { return reached(pos); }
    Error cache_no_index(CacheKind kind, uint64_t offset) {
        return fault_at(offset, fault_words::cache_no_index(kind, offset));
    }
    dec::Passed cache_requested(uint32_t, CacheKind, uint8_t index) {
        if (current_ != kNone) walk_.events.payload[current_] = index;
        return {};
    }
    dec::Passed cache_int(uint32_t, uint8_t index, int64_t) { return cache_hit(CacheKind::Int, index); }
    dec::Passed cache_float(uint32_t, uint8_t index, double) { return cache_hit(CacheKind::Float, index); }
    dec::Passed cache_string(uint32_t, uint8_t index, std::string_view) { return cache_hit(CacheKind::String, index); }
    Error cache_missing(CacheKind kind, uint8_t index) {
        return fault_at(cursor_, fault_words::cache_missing(kind, index));
    }

    // Container readers.
    dec::Passed container_size_expected(uint32_t, Container, uint64_t pos) { return reached(pos); }
    dec::Passed container_optimized(uint32_t, Container) { return {}; }
    dec::Passed container_expects(uint32_t, Container kind, uint64_t n) {
        // Dicts announce pairs; a count past what 64 bits hold never reaches its elements.
        return expect(kind == Container::Dict ? 2 * n : n);
    }
    dec::Passed container_element(uint32_t, Container, uint64_t) { return {}; }
    dec::Passed container_done(uint32_t, Container, uint64_t) { return {}; }

    // Datetime readers: the part's type is wrong, found where the part began.
    Error expected_float() { return fault_at(last_start(), fault_words::expected_float()); }
    Error expected_int() { return fault_at(last_start(), fault_words::expected_int()); }
    Error expected_string() { return fault_at(last_start(), fault_words::expected_string()); }
    dec::Passed datetime_naive_done(uint32_t, double ts) { return close_datetime(ts); }
    dec::Passed timestamp_then_int(uint32_t, double) { return {}; }
    dec::Passed datetime_offset_done(uint32_t, double ts, int64_t) { return close_datetime(ts); }
    dec::Passed timestamp_then_string(uint32_t, double) { return {}; }
    dec::Passed datetime_iana_done(uint32_t, double ts, std::string_view) { return close_datetime(ts); }

    /// Ends the walk after a fault `error` (from a hook above or from the core itself: a text
    /// that is not UTF-8, a payload that does not inflate, no memory).
    void stopped(const Error& error);
    /// Ends the walk after a whole value that ends at `end`.
    void finished(uint64_t end);

  private:
    static constexpr size_t kNone = SIZE_MAX;

    /// An open value: its record (kNone when not recorded) and the values still to come in it.
    struct Open {
        size_t record;
        uint64_t remaining;
    };

    /// Notes that the reading has reached `offset`.
    dec::Passed reached(uint64_t offset) {
        cursor_ = offset;
        return {};
    }
    dec::Passed set_value(uint64_t value) {
        if (current_ != kNone) {
            walk_.events.value[current_] = value;
            walk_.events.flags[current_] |= kHasValue;
        }
        return {};
    }
    dec::Passed expect(uint64_t n) {
        if (!stack_.empty()) stack_.back().remaining = n;
        if (current_ != kNone) walk_.events.parts[current_] = n;
        return {};
    }
    dec::Passed cache_hit(CacheKind kind, uint8_t index);
    void open_datetime(uint64_t parts) {
        expect(parts);
        datetimes_.push_back(current_);
    }
    dec::Passed close_datetime(double ts);
    Error fault_at(uint64_t offset, std::string text, bool before_value = false) {
        fault_offset_ = offset;
        fault_before_value_ = before_value;
        return Error(PyExc_ValueError, std::move(text));
    }
    uint64_t last_start() const noexcept { return walk_.last_start.value_or(walk_.start); }
    /// Gives literals that entered their caches since the last call their entries.
    void settle_caches();
    /// Closes the values whose last nested value has ended: they end at `offset`.
    void close(uint64_t offset);
    /// Counts the own bytes of the value begun last, which ends where `offset` begins.
    void own_bytes_until(uint64_t offset);

    Walk& walk_;
    const DecodeOptions& options_;
    std::vector<Open> stack_;        // innermost last
    std::vector<size_t> datetimes_;  // open datetimes' records, innermost last
    size_t current_ = kNone;         // record of the value begun last
    uint8_t current_tag_ = 0;
    bool counting_own_ = false;  // the value begun last has not been counted yet
    uint64_t stored_ = 0;        // payload bytes of the string being read
    bool compressed_ = false;    // the value begun last is a compressed string being inflated
    uint64_t cursor_ = 0;        // the last offset the reading reached
    uint64_t varint_at_ = 0;
    std::optional<uint64_t> fault_offset_;
    bool fault_before_value_ = false;
    // Cache entries already given to records, per CacheKind; the literal that takes the next
    // entry is the last value of its kind begun.
    std::array<size_t, 3> settled_{};
    std::array<size_t, 3> last_literal_{kNone, kNone, kNone};
};

}  // namespace zorbel::shadow
