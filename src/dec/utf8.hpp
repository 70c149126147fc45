// dec/utf8: validation of decoded texts, with the positions of the first invalid sequence.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/py.hpp"

namespace zorbel::dec {

/// Outcome of a validation. On failure [start, end) is the first invalid sequence:
/// its maximal valid prefix (at least one byte), or up to the end of the bytes when they
/// stop inside a sequence that was valid so far.
struct Utf8Check {
    bool valid;
    bool ascii;  // valid and no byte above 0x7F
    size_t start;
    size_t end;
};

/// Bytes a `short_ascii` check reads, whatever the text's length.
constexpr size_t kShortAsciiReach = 16;

/// True when the `n` bytes (at most 16) are all ASCII, that is valid UTF-8 with nothing to
/// decode. Reads 16 bytes from `bytes` in two words, so that the commonest texts, short ones,
/// are checked without a call or a loop; the caller makes sure 16 bytes are there.
[[gnu::always_inline]] inline bool short_ascii(const uint8_t* bytes, size_t n) noexcept {
    uint64_t lo, hi;
    std::memcpy(&lo, bytes, 8);
    std::memcpy(&hi, bytes + 8, 8);
    if constexpr (std::endian::native == std::endian::big) {  // the masks take the first bytes as the low ones
        lo = std::byteswap(lo);
        hi = std::byteswap(hi);
    }
    // Only the high bits of the text's own bytes count.
    const uint64_t lo_mask = n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    const uint64_t hi_mask = n <= 8 ? 0 : n >= 16 ? ~uint64_t{0} : (uint64_t{1} << (8 * (n - 8))) - 1;
    return (((lo & lo_mask) | (hi & hi_mask)) & 0x8080808080808080ULL) == 0;
}

/// True when the `n` bytes are all ASCII: `short_ascii` for a text too close to the end of the
/// input for its 16-byte reach, as the texts of a small value mostly are.
[[gnu::always_inline]] inline bool short_ascii_near_end(const uint8_t* bytes, size_t n) noexcept {
    uint8_t high = 0;
    for (size_t k = 0; k < n; ++k) high |= bytes[k];
    return high < 0x80;
}

/// Validates `n` bytes as UTF-8 (no surrogates, nothing above U+10FFFF, shortest forms only).
Utf8Check check_utf8(const uint8_t* bytes, size_t n) noexcept;

/// The UnicodeDecodeError ("utf-8", the bytes, start, end, "invalid utf-8") for a failed check.
Error utf8_error(const uint8_t* bytes, size_t n, const Utf8Check& check);

}  // namespace zorbel::dec
