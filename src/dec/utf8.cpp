// dec/utf8: validation of decoded texts.
#include "dec/utf8.hpp"

#include <bit>
#include <cstring>

namespace zorbel::dec {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

/// Index of the first byte with its high bit set in a word loaded from memory (high != 0).
inline size_t first_high(uint64_t high) noexcept {
    if constexpr (std::endian::native == std::endian::little) return std::countr_zero(high) / 8;
    return std::countl_zero(high) / 8;
}

/// Length of the ASCII run at the start of `bytes`. Works a word at a time, the last
/// (partial) word included, since most texts are short.
size_t ascii_prefix(const uint8_t* bytes, size_t n) noexcept {
    size_t i = 0;
    uint64_t word;
    while (i + 8 <= n) {
        std::memcpy(&word, bytes + i, 8);
        if (const uint64_t high = word & kHighBits) return i + first_high(high);
        i += 8;
    }
    if (i == n) return n;
    if (n >= 8) {
        // The last eight bytes overlap bytes already known to be ASCII.
        std::memcpy(&word, bytes + n - 8, 8);
        const uint64_t high = word & kHighBits;
        return high ? n - 8 + first_high(high) : n;
    }
    uint8_t tail[8] = {};
    size_t k = 0;
    if (n & 4) {
        std::memcpy(tail, bytes, 4);
        k = 4;
    }
    if (n & 2) {
        std::memcpy(tail + k, bytes + k, 2);
        k += 2;
    }
    if (n & 1) tail[k] = bytes[k];
    std::memcpy(&word, tail, 8);
    const uint64_t high = word & kHighBits;
    return high ? first_high(high) : n;
}

}  // namespace

Utf8Check check_utf8(const uint8_t* bytes, size_t n) noexcept {
    size_t i = ascii_prefix(bytes, n);
    const bool ascii = i == n;
    while (i < n) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length and the range its second byte must fall in; the later bytes
        // are always 80..BF. Anything else as a lead byte is a sequence of one.
        size_t length;
        uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return Utf8Check{false, false, i, i + 1};
        }
        for (size_t k = 1; k < length; ++k) {
            if (i + k >= n) return Utf8Check{false, false, i, n};
            const uint8_t b = bytes[i + k];
            const uint8_t lo = k == 1 ? low : 0x80;
            const uint8_t hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) return Utf8Check{false, false, i, i + k};
        }
        i += length;
    }
    return Utf8Check{true, ascii, 0, 0};
}

Error utf8_error(const uint8_t* bytes, size_t n, const Utf8Check& check) {
    PyObject* exc = PyUnicodeDecodeError_Create("utf-8", reinterpret_cast<const char*>(bytes),
                                                static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(check.start),
                                                static_cast<Py_ssize_t>(check.end), "invalid utf-8");
    if (!exc) return Error::fetch();
    return Error::from_exception(PyRef::steal(exc));
}

}  // namespace zorbel::dec
