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
    // chars_format::fixed without a precision gives the shortest round-trip digits positionally.
    auto [end, ec] = std::to_chars(out, out + kFloatTextCapacity, value, std::chars_format::fixed);
    (void)ec;  // the buffer holds every finite double; infinities come out as "inf" / "-inf"
    return static_cast<size_t>(end - out);
}

std::string render_float(double value) {
    char text[kFloatTextCapacity];
    return std::string(text, format_float(value, text));
}

unsigned dec_places(double value) noexcept {
    char text[kFloatTextCapacity];
    const size_t length = format_float(value, text);
    const void* point = std::memchr(text, '.', length);
    if (!point) return 0;
    return static_cast<unsigned>(length - (static_cast<const char*>(point) - text) - 1);
}

}  // namespace zorbel
