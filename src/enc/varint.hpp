// enc/varint: the writing half of the varint codec (unsigned LEB128, at most 10 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/sink.hpp"

namespace zorbel {

inline constexpr size_t kMaxVarintBytes = 10;

/// Writes the shortest varint of `value` at `out` (room for 10 bytes); returns its length.
inline size_t put_varint(uint8_t* out, uint64_t value) noexcept {
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value) | 0x80;
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

/// Appends the varint of `value` in one piece; fails only when the sink does.
inline Status encode_varint(uint64_t value, ByteSink& sink) {
    if (uint8_t* out = sink.reserve(kMaxVarintBytes)) [[likely]] {
        sink.commit(put_varint(out, value));
        return {};
    }
    uint8_t bytes[kMaxVarintBytes];
    return sink.append(bytes, put_varint(bytes, value));
}

/// `encode_tag_varint` where the sink may have no room in place: built aside, then appended.
/// Out of line, so that the writers' common path keeps no buffer of its own.
[[gnu::noinline]] inline Status append_tag_varint(uint8_t tag, uint64_t value, ByteSink& sink) {
    uint8_t bytes[1 + kMaxVarintBytes];
    bytes[0] = tag;
    return sink.append(bytes, 1 + put_varint(bytes + 1, value));
}

/// Appends a tag byte followed by the varint of `value`, in one piece.
inline Status encode_tag_varint(uint8_t tag, uint64_t value, ByteSink& sink) {
    if (uint8_t* out = sink.reserve(1 + kMaxVarintBytes)) [[likely]] {
        out[0] = tag;
        sink.commit(1 + put_varint(out + 1, value));
        return {};
    }
    return append_tag_varint(tag, value, sink);
}

}  // namespace zorbel
