// dec/utf8: validation of decoded texts, with the positions of the first invalid sequence.
#pragma once

#include <cstddef>
#include <cstdint>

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

/// Validates `n` bytes as UTF-8 (no surrogates, nothing above U+10FFFF, shortest forms only).
Utf8Check check_utf8(const uint8_t* bytes, size_t n) noexcept;

/// The UnicodeDecodeError ("utf-8", the bytes, start, end, "invalid utf-8") for a failed check.
Error utf8_error(const uint8_t* bytes, size_t n, const Utf8Check& check);

}  // namespace zorbel::dec
