// utils/floats: the shortest round-trip decimal form of a double, written positionally.
#pragma once

#include <bit>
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

namespace detail {

/// The inverse of odd `d` modulo 2^64 (Newton's iteration doubles the correct low bits from 3).
constexpr uint64_t odd_inverse(uint64_t d) noexcept {
    uint64_t x = d;
    for (int i = 0; i < 5; ++i) x *= 2 - d * x;
    return x;
}

constexpr uint64_t power_of(uint64_t base, unsigned k) noexcept {
    uint64_t p = 1;
    for (unsigned i = 0; i < k; ++i) p *= base;
    return p;
}

}  // namespace detail

/// Divides `n` by 10^k when 10^k divides it, and says whether it did, with one multiplication
/// instead of a remainder and a quotient: times the inverse of 5^k, the multiples of 5^k are
/// exactly the products at most UINT64_MAX / 5^k, each the quotient; rotating right by k
/// then also requires the k low zero bits of a multiple of 2^k, and shifts them out.
template <unsigned k>
inline bool strip_power_of_ten(uint64_t& n) noexcept {
    constexpr uint64_t kInverse = detail::odd_inverse(detail::power_of(5, k));
    static_assert(kInverse * detail::power_of(5, k) == 1);
    constexpr uint64_t kLargestQuotient = UINT64_MAX / detail::power_of(10, k);
    const uint64_t quotient = std::rotr(n * kInverse, static_cast<int>(k));
    if (quotient > kLargestQuotient) return false;
    n = quotient;
    return true;
}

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
    // Strip up to six trailing zeros as 4 + 2 + 1, each test on what is left.
    unsigned places = 6;
    if (strip_power_of_ten<4>(digits)) places -= 4;
    if (places >= 2 && strip_power_of_ten<2>(digits)) places -= 2;
    if (places >= 1 && strip_power_of_ten<1>(digits)) places -= 1;
    out = {places, digits};
    return true;
}

}  // namespace zorbel
