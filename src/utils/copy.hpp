// utils/copy: the copy of a short run of bytes, without a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorbel {

/// Copies `n` bytes, at most 16, with at most two loads and two stores a width: short texts
/// are the commonest, and a library call per copy would cost more than the copy.
inline void copy_short(void* to, const void* from, size_t n) noexcept {
    auto* out = static_cast<uint8_t*>(to);
    const auto* in = static_cast<const uint8_t*>(from);
    if (n >= 8) {
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(out, in, 4);
        std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n > 0) {
        out[0] = in[0];
        out[n / 2] = in[n / 2];
        out[n - 1] = in[n - 1];
    }
}

/// True when the `n` bytes (at most 16) at `a` and `b` are equal: `copy_short`'s loads, compared.
inline bool equal_short(const void* a, const void* b, size_t n) noexcept {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    if (n >= 8) {
        uint64_t x0, x1, y0, y1;
        std::memcpy(&x0, x, 8), std::memcpy(&x1, x + n - 8, 8);
        std::memcpy(&y0, y, 8), std::memcpy(&y1, y + n - 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n >= 4) {
        uint32_t x0, x1, y0, y1;
        std::memcpy(&x0, x, 4), std::memcpy(&x1, x + n - 4, 4);
        std::memcpy(&y0, y, 4), std::memcpy(&y1, y + n - 4, 4);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

}  // namespace zorbel
