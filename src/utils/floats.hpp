// utils/floats: the shortest round-trip decimal form of a double, written positionally.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbel {

/// Optimized floats carry at most this many decimal places; 10^d for each d, exact as doubles.
inline constexpr unsigned kMaxOptimizedPlaces = 6;
inline constexpr double kPowersOfTen[kMaxOptimizedPlaces + 1] = {1.0,     10.0,     100.0,    1000.0,
                                                                 10000.0, 100000.0, 1000000.0};

/// Room for the longest positional form (5e-324 has 324 decimal places).
inline constexpr size_t kFloatTextCapacity = 400;

/// Writes the shortest digits that read back as exactly `value`, never with an exponent and
/// without a point for whole numbers ("0.1", "100", "0.0000001", "-0"); NaN as "NaN" and the
/// infinities as "inf" and "-inf". Returns the length written into `out`.
size_t format_float(double value, char (&out)[kFloatTextCapacity]) noexcept;

/// The number of decimal places in the positional form of a non-negative float.
unsigned dec_places(double value) noexcept;

/// A non-negative float as a decimal of at most six places: value = digits / 10^places.
struct ShortDecimal {
    unsigned places;  // `dec_places(value)` when at most 6; 7 when the value needs more
    uint64_t digits;  // the decimal's digits as an integer: value * 10^places rounded
};

/// Answers the encoder's question (optimized form or not) without formatting, for values
/// with value * 10^6 below 2^50; returns false for larger ones (and NaN, infinities), which
/// take `dec_places`.
inline bool short_decimal(double value, ShortDecimal& out) noexcept {
    // The scaled product is within 1/4 of the integer m that a decimal of at most six places
    // reading back as value would give, so rounding it finds m, and m / 10^6 (exact operands,
    // one correctly rounded division) equals value exactly when such a decimal exists. Its
    // place count is 6 less the trailing zeros of m, since a decimal with a trailing zero has
    // a shorter form of the same value; m without them is value * 10^places, rounded, which
    // is again within 1/4 of it.
    const double scaled = value * 1e6;
    if (!(scaled < 1125899906842624.0)) return false;  // 2^50
    // The addition is exact here; the signed conversion is one instruction, the unsigned a branch.
    uint64_t digits = static_cast<uint64_t>(static_cast<int64_t>(scaled + 0.5));
    if (static_cast<double>(digits) / 1e6 != value) {
        out = {7, 0};
        return true;
    }
    // Strip up to six trailing zeros as 4 + 2 + 1, each test on what is left: a value of two
    // places (the commonest, prices and rounded figures) costs a single division.
    unsigned places = 6;
    if (digits % 10000 == 0) digits /= 10000, places -= 4;
    if (places >= 2 && digits % 100 == 0) digits /= 100, places -= 2;
    if (places >= 1 && digits % 10 == 0) digits /= 10, places -= 1;
    out = {places, digits};
    return true;
}

}  // namespace zorbel
