// utils/floats: positional shortest round-trip formatting.
#include "utils/floats.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zorbel {

size_t format_float(double value, char (&out)[kFloatTextCapacity]) noexcept {
    if (std::isnan(value)) {
        std::memcpy(out, "NaN", 3);
        return 3;
    }
    if (std::isinf(value)) {
        std::memcpy(out, value < 0 ? "-inf" : "inf", value < 0 ? 4 : 3);
        return value < 0 ? 4 : 3;
    }
    // The shortest round-trip digits come from the scientific form; the fixed form would print
    // whole numbers past 2^53 with their exact binary digits (1e23 as 99999999999999991611392).
    char sci[32];
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    size_t n = 0;
    if (*p == '-') out[n++] = *p++;
    char digits[20];
    size_t count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exponent);
    // The value is 0.d1d2...dn times 10^(exponent + 1): `whole` digits stand before the point.
    const int whole = exponent + 1;
    if (whole <= 0) {
        out[n++] = '0';
        out[n++] = '.';
        std::memset(out + n, '0', static_cast<size_t>(-whole));
        n += static_cast<size_t>(-whole);
        std::memcpy(out + n, digits, count);
        return n + count;
    }
    const auto before = static_cast<size_t>(whole);
    if (before >= count) {
        std::memcpy(out + n, digits, count);
        std::memset(out + n + count, '0', before - count);
        return n + before;
    }
    std::memcpy(out + n, digits, before);
    out[n + before] = '.';
    std::memcpy(out + n + before + 1, digits + before, count - before);
    return n + count + 1;
}

unsigned dec_places(double value) noexcept {
    char text[kFloatTextCapacity];
    const size_t length = format_float(value, text);
    const void* point = std::memchr(text, '.', length);
    if (!point) return 0;
    return static_cast<unsigned>(length - (static_cast<const char*>(point) - text) - 1);
}

}  // namespace zorbel
