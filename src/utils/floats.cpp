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

unsigned dec_places_upto_6(double value) noexcept {
    // While value * 10^6 stays below 2^50, the scaled product is within 1/4 of the integer m
    // that the shortest digits give, so rounding it finds m; m / 10^d is then exact division
    // of exact operands, correctly rounded, and equals value exactly when the d-place decimal
    // m / 10^d reads back as value. The first such d is the shortest form's place count.
    static constexpr double kPowers[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
    if (!(value * 1e6 < 1125899906842624.0)) return dec_places(value);  // 2^50; NaN and inf too
    for (unsigned places = 0; places <= 6; ++places) {
        const double scaled = std::nearbyint(value * kPowers[places]);
        if (scaled / kPowers[places] == value) return places;
    }
    return 7;
}

unsigned dec_places(double value) noexcept {
    char text[kFloatTextCapacity];
    const size_t length = format_float(value, text);
    const void* point = std::memchr(text, '.', length);
    if (!point) return 0;
    return static_cast<unsigned>(length - (static_cast<const char*>(point) - text) - 1);
}

}  // namespace zorbel
