// shadow/tracer: the tracer's reading policy. The decoder's readers call it at every step;
// each hook formats one whole trace line and appends it to the trace sink, and each fault
// hook words the fault the tracer's way (writing the fault's own line first where the trace
// shows one). A failing append is returned in place of the hook's result, so it ends the
// walk exactly like a fault of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dec/policy.hpp"
#include "utils/py.hpp"
#include "utils/sink.hpp"

namespace zorbel::shadow {

using dec::CacheKind;
using dec::Container;
using dec::Note;

/// Deeper levels are indented like level 11.
inline constexpr uint32_t kMaxIndent = 10;

/// The policy behind `shadow::decode`: the members of `dec::Silent`, writing trace lines.
class Tracer {
  public:
    /// Lines go to `sink`, which must outlive the tracer.
    explicit Tracer(ByteSink& sink) noexcept : sink_(sink) {}
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Dispatcher.
    Error depth_exceeded(uint32_t level, uint32_t max_depth, uint64_t offset);
    Error no_data(uint64_t offset);
    Status header(uint32_t level, uint64_t offset, uint8_t tag);
    Error unknown_tag(uint8_t tag);
    Status note(uint32_t level, Note note);
    Status int_parsed(uint32_t level, int64_t value);
    Status int_pushed(uint32_t level, uint64_t magnitude);
    Status float_pushed(uint32_t level, double value);
    Status string_pushed(uint32_t level, size_t length);
    Status bytes_parsed(uint32_t level, size_t length);

    // Varint reader.
    Status varint_start(uint32_t level, uint64_t pos);
    Status varint_byte(uint32_t level, uint64_t pos);
    Status varint_done(uint32_t level, uint64_t value, size_t count);
    Error varint_missing(uint64_t offset);
    Error varint_too_long(uint64_t offset);

    // 8-byte float reader.
    Status float_start(uint32_t level, uint64_t pos);
    Error float_short(uint64_t left, uint64_t offset);
    Status float_read(uint32_t level, double value);

    // Optimized float reader.
    Status optimized_float_start(uint32_t level, uint64_t pos);
    Status optimized_float_done(uint32_t level, uint8_t tag, uint64_t m, double value);

    // String reader.
    Status string_start(uint32_t level, uint64_t pos);
    Status string_size_expected(uint32_t level, uint64_t pos);
    Status string_size(uint32_t level, uint64_t n);
    Status string_optimized(uint32_t level, uint64_t n);
    Error string_short(uint64_t n, uint64_t left, uint64_t start);
    Error string_short_optimized(uint64_t n, uint64_t left);

    // Bytes reader.
    Status bytes_size_expected(uint32_t level, uint64_t pos);
    Status bytes_size(uint32_t level, uint64_t n);
    Error bytes_short(uint64_t n, uint64_t left, uint64_t start);

    // Cached-value readers.
    Status cache_start(uint32_t level, CacheKind kind, uint64_t pos);
    Error cache_no_index(CacheKind kind, uint64_t offset);
    Status cache_requested(uint32_t level, CacheKind kind, uint8_t index);
    Status cache_int(uint32_t level, uint8_t index, int64_t value);
    Status cache_float(uint32_t level, uint8_t index, double value);
    Status cache_string(uint32_t level, uint8_t index, std::string_view text);
    Error cache_missing(CacheKind kind, uint8_t index);

    // Container readers; `level` is the level of the elements.
    Status container_size_expected(uint32_t level, Container kind, uint64_t pos);
    Status container_optimized(uint32_t level, Container kind);
    Status container_expects(uint32_t level, Container kind, uint64_t n);
    Status container_element(uint32_t level, Container kind, uint64_t k);
    Status container_done(uint32_t level, Container kind, uint64_t n);

    // Datetime readers.
    Error expected_float();
    Error expected_int();
    Error expected_string();
    Status datetime_naive_done(uint32_t level, double ts);
    Status timestamp_then_int(uint32_t level, double ts);
    Status datetime_offset_done(uint32_t level, double ts, int64_t offset);
    Status timestamp_then_string(uint32_t level, double ts);
    Status datetime_iana_done(uint32_t level, double ts, std::string_view key);

  private:
    /// Formats one line from `pieces` (text, integers, floats, `Hex`) at the indentation of
    /// `level` and appends it.
    template <class... Pieces>
    Status write_line(uint32_t level, const Pieces&... pieces);
    /// Appends the first-column line `text` and fails with it as a ValueError, or with the
    /// sink's failure when the append fails.
    Error fault_line(std::string_view text);
    /// Fails with `text` as a ValueError, writing nothing.
    static Error fault(std::string text);
    /// Starts a new line at the indentation of `level` in `line_`.
    void begin(uint32_t level);

    ByteSink& sink_;
    std::string line_;  // reused, so most lines cost no allocation
};

/// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

/// What the trace's error line says about `error`: its message, trimmed; an exception whose
/// message is empty (the interpreter's bare MemoryError, a write() raising OSError()) names
/// its type.
std::string stop_reason(const Error& error);

/// The faults of the stream in the trace's words, without a line feed: the tracer's error
/// lines and the event walk's fault texts are made here, so both say the same.
namespace fault_words {
std::string depth_exceeded(uint32_t level, uint32_t max_depth, uint64_t offset);
std::string no_data(uint64_t offset);
std::string unknown_tag(uint8_t tag);
std::string varint_missing(uint64_t offset);
std::string varint_too_long(uint64_t offset);
std::string float_short(uint64_t left, uint64_t offset);
std::string string_short(uint64_t n, uint64_t left, uint64_t start);
std::string string_short_optimized(uint64_t n, uint64_t left);
std::string cache_no_index(CacheKind kind, uint64_t offset);
std::string cache_missing(CacheKind kind, uint8_t index);
std::string expected_float();
std::string expected_int();
std::string expected_string();
}  // namespace fault_words

}  // namespace zorbel::shadow
