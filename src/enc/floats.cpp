// enc/floats: the float writer.
#include <bit>
#include <cmath>

#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/varint.hpp"
#include "utils/floats.hpp"

namespace zorbel::enc {
namespace {

constexpr double kPowersOfTen[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
constexpr unsigned kMaxOptimizedPlaces = 6;
// Scaled values from here on have no unsigned 64-bit form; they (and infinities, which only a
// limit of infinity lets through) keep the 8-byte form rather than a saturated integer.
constexpr double kVarintCeiling = 18446744073709551616.0;  // 2^64

/// `value` (non-negative) rounded to the nearest integer, halves away from zero: what
/// `std::round` gives, without the library call.
inline double round_half_away(double value) noexcept {
    if (!(value < 4503599627370496.0)) return value;  // 2^52: already integral
    const double whole = static_cast<double>(static_cast<int64_t>(value));
    return value - whole >= 0.5 ? whole + 1.0 : whole;  // the difference is exact
}

Status write_full(double value, ByteSink& sink) {
    uint8_t bytes[9];
    bytes[0] = code(Variant::Float);
    uint64_t bits = std::bit_cast<uint64_t>(value);
    for (int i = 8; i >= 1; --i) {
        bytes[i] = static_cast<uint8_t>(bits);
        bits >>= 8;
    }
    return sink.append(bytes, sizeof bytes);
}

}  // namespace

Status encode_float(double value, ByteSink& sink, Options& options) {
    if (value == 0.0) return sink.push(code(Variant::FloatZero));  // -0.0 as well
    // Infinities and NaN are never cached: no lookup, no offer.
    if (std::isfinite(value)) {
        const int index = options.find_or_add_float(value);
        if (index >= 0) {
            const uint8_t bytes[2] = {code(Variant::CachedFloat), static_cast<uint8_t>(index)};
            return sink.append(bytes, sizeof bytes);
        }
    }

    const double limit = options.float_limit;
    const double magnitude = std::fabs(value);
    // Both comparisons are false for NaN, which therefore never takes the optimized form.
    if (limit > 0.0 && magnitude <= limit) {
        const uint8_t sign_base = value > 0.0 ? kPositiveOptimizedFloatBase : kNegativeOptimizedFloatBase;
        ShortDecimal decimal;
        if (short_decimal(magnitude, decimal)) [[likely]] {
            // Here digits is exactly what scaling and rounding would give, and below 2^50.
            if (decimal.places == 0 ||
                (decimal.places <= kMaxOptimizedPlaces && options.float_limit_over(decimal.places) > magnitude))
                return encode_tag_varint(static_cast<uint8_t>(sign_base + decimal.places), decimal.digits, sink);
        } else if (const unsigned places = dec_places(magnitude); places <= kMaxOptimizedPlaces) {
            const auto tag = static_cast<uint8_t>(sign_base + places);
            if (places == 0) {
                if (magnitude < kVarintCeiling) return encode_tag_varint(tag, static_cast<uint64_t>(magnitude), sink);
            } else if (options.float_limit_over(places) > magnitude) {
                const double scaled = round_half_away(magnitude * kPowersOfTen[places]);
                // Past 2^53 the scaled integer may be inexact (limits above 2^53 / 10^places):
                // keep the optimized form only when the reader's division gives back the value.
                if (scaled < kVarintCeiling) {
                    const auto mantissa = static_cast<uint64_t>(scaled);
                    if (static_cast<double>(mantissa) / kPowersOfTen[places] == magnitude)
                        return encode_tag_varint(tag, mantissa, sink);
                }
            }
        }
    }
    return write_full(value, sink);
}

}  // namespace zorbel::enc
