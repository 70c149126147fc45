// enc/floats: the float writer.
#include <bit>
#include <cmath>
#include <cstring>

#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/varint.hpp"
#include "utils/floats.hpp"

namespace zorbel::enc {
namespace {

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

/// `write_full` where the sink may have no room in place.
[[gnu::noinline]] Status append_full(uint64_t big_endian, ByteSink& sink) {
    uint8_t bytes[9];
    bytes[0] = code(Variant::Float);
    std::memcpy(bytes + 1, &big_endian, sizeof big_endian);
    return sink.append(bytes, sizeof bytes);
}

/// The tag and the value's bits, most significant byte first.
[[gnu::always_inline]] inline Status write_full(double value, ByteSink& sink) {
    const uint64_t big_endian = __builtin_bswap64(std::bit_cast<uint64_t>(value));
    // Straight into the sink: the nine bytes assembled on the stack first would be read back
    // across two stores, which the processor cannot forward, and wait for both.
    if (uint8_t* out = sink.reserve(9)) [[likely]] {
        out[0] = code(Variant::Float);
        std::memcpy(out + 1, &big_endian, sizeof big_endian);
        sink.commit(9);
        return {};
    }
    return append_full(big_endian, sink);
}

/// The optimized form (or the 8-byte one) of a value whose scaled form is too large for the
/// quick decimal check: the place count comes from the shortest decimal text. The float
/// limit's quotients are ready. Kept out of line so that the common path does not carry its
/// registers.
[[gnu::noinline]] Status encode_large_float(double value, double magnitude, ByteSink& sink, Options& options) {
    const unsigned places = dec_places(magnitude);
    if (places <= kMaxOptimizedPlaces) {
        const uint8_t sign_base = value > 0.0 ? kPositiveOptimizedFloatBase : kNegativeOptimizedFloatBase;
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
    return write_full(value, sink);
}

/// The forms of a non-zero float that the cache does not answer: an optimized scaled
/// integer, or the 8-byte form. The float limit's quotients are ready.
[[gnu::always_inline]] inline Status encode_uncached(double value, ByteSink& sink, Options& options) {
    const double limit = options.float_limit;
    const double magnitude = std::fabs(value);
    // Both comparisons are false for NaN, which therefore never takes the optimized form.
    if (limit > 0.0 && magnitude <= limit) {
        ShortDecimal decimal;
        if (!short_decimal(magnitude, decimal)) [[unlikely]]
            return encode_large_float(value, magnitude, sink, options);
        // Here digits is exactly what scaling and rounding would give, and below 2^50.
        if (decimal.places == 0 ||
            (decimal.places <= kMaxOptimizedPlaces && options.float_limit_over(decimal.places) > magnitude)) {
            const uint8_t sign_base = value > 0.0 ? kPositiveOptimizedFloatBase : kNegativeOptimizedFloatBase;
            return encode_tag_varint(static_cast<uint8_t>(sign_base + decimal.places), decimal.digits, sink);
        }
    }
    return write_full(value, sink);
}

/// A finite non-zero float whose cache answer needs the full lookup and offer.
[[gnu::noinline]] Status encode_probed(double value, ByteSink& sink, Options& options) {
    const int index = options.find_or_add_float(value);
    if (index >= 0) return sink.push_pair(code(Variant::CachedFloat), static_cast<uint8_t>(index));
    return encode_uncached(value, sink, options);
}

Status encode_float_body(double value, ByteSink& sink, Options& options);

/// The call's first non-zero float: the float limit's quotients are made, then it is written.
[[gnu::noinline]] Status encode_first_float(double value, ByteSink& sink, Options& options) {
    options.prepare_float_limits();
    return encode_float_body(value, sink, options);
}

/// The whole float writer. Its common paths (zero, a value the cache answers at once, an
/// optimized or 8-byte form) make no call that needs this function to keep registers of its
/// own; the rest goes on in calls that end it.
[[gnu::always_inline]] inline Status encode_float_body(double value, ByteSink& sink, Options& options) {
    if (value == 0.0) return sink.push(code(Variant::FloatZero));  // -0.0 as well
    if (!options.float_limits_ready()) [[unlikely]]
        return encode_first_float(value, sink, options);
    // Infinities and NaN are never cached: no lookup, no offer.
    if (std::isfinite(value)) {
        const int quick = options.quick_float(value);
        if (quick == Options::kUndecided) return encode_probed(value, sink, options);
        if (quick >= 0) return sink.push_pair(code(Variant::CachedFloat), static_cast<uint8_t>(quick));
    }
    return encode_uncached(value, sink, options);
}

}  // namespace

Status encode_float(double value, ByteSink& sink, Options& options) { return encode_float_body(value, sink, options); }

}  // namespace zorbel::enc
