// dec/varint: the reading half of the varint codec, shared by the decoder and the tracer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/py.hpp"

namespace zorbel {

/// True for a reading policy whose hooks write nothing (`kQuiet`).
template <class Trace>
concept quiet = requires {
    requires Trace::kQuiet;
};

struct VarintRead {
    uint64_t value;
    size_t count;  // bytes the varint occupied, 1 to 10
};

/// Reads the varint at `pos`. `trace` is the reading policy: the decoder's does nothing
/// and words failures one way, the tracer's writes a line per byte and words them its way.
/// A tenth byte contributes only its lowest bit (as bit 63); values wrap modulo 2^64.
/// `level` is the nesting level of the value being read (the tracer indents by it).
template <class Trace>
[[gnu::always_inline]] inline Result<VarintRead> decode_varint(const uint8_t* data, size_t length, size_t pos,
                                                               Trace& trace, uint32_t level = 1) {
    if constexpr (quiet<Trace> && std::endian::native == std::endian::little) {
        // Eight bytes at once: a varint of up to eight bytes is read without a branch on its
        // length, which mixed lengths would mispredict. Longer ones, and those near the end
        // of the data, take the loop.
        if (pos < length && length - pos >= 8) {
            uint64_t word;
            std::memcpy(&word, data + pos, sizeof word);
            const uint64_t stops = ~word & 0x8080808080808080ULL;  // the last byte's bit 7 is clear
            if (stops) [[likely]] {
                uint64_t bits = word & (stops ^ (stops - 1)) & 0x7F7F7F7F7F7F7F7FULL;
                bits = (bits & 0x007F007F007F007FULL) | ((bits & 0x7F007F007F007F00ULL) >> 1);
                bits = (bits & 0x00003FFF00003FFFULL) | ((bits & 0x3FFF00003FFF0000ULL) >> 2);
                bits = (bits & 0x000000000FFFFFFFULL) | ((bits & 0x0FFFFFFF00000000ULL) >> 4);
                return VarintRead{bits, static_cast<size_t>(std::countr_zero(stops) / 8 + 1)};
            }
        }
    }
    ZORBEL_TRY(trace.varint_start(level, pos));
    uint64_t value = 0;
    for (size_t k = 0;; ++k) {
        const size_t p = pos + k;
        ZORBEL_TRY(trace.varint_byte(level, p));
        // p only exceeds length when the caller started past the end (k == 0).
        if (p >= length) return std::unexpected(trace.varint_missing(p));
        const uint8_t byte = data[p];
        if (k < 9)
            value |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
        else
            value |= static_cast<uint64_t>(byte & 0x01) << 63;
        if (byte < 0x80) {
            ZORBEL_TRY(trace.varint_done(level, value, k + 1));
            return VarintRead{value, k + 1};
        }
        if (k == 9) return std::unexpected(trace.varint_too_long(p + 1));
    }
}

/// `decode_varint` for a length or an element count, which mostly fit one byte: that byte is
/// taken with one test before the eight-byte read. Integers keep the read without a branch,
/// whose lengths vary too much for a test on the first byte to be predicted.
template <class Trace>
[[gnu::always_inline]] inline Result<VarintRead> decode_size(const uint8_t* data, size_t length, size_t pos,
                                                             Trace& trace, uint32_t level = 1) {
    if constexpr (quiet<Trace>) {
        if (pos < length && data[pos] < 0x80) [[likely]]
            return VarintRead{data[pos], 1};
    }
    return decode_varint(data, length, pos, trace, level);
}

}  // namespace zorbel
