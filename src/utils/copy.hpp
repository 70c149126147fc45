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

}  // namespace zorbel
