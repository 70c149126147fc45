// utils/floats: the shortest round-trip decimal form of a double, written positionally.
#pragma once

#include <cstddef>
#include <string>

namespace zorbel {

/// Room for the longest positional form (5e-324 has 324 decimal places).
inline constexpr size_t kFloatTextCapacity = 400;

/// Writes the shortest digits that read back as exactly `value`, never with an exponent and
/// without a point for whole numbers ("0.1", "100", "0.0000001", "-0"); NaN as "NaN" and the
/// infinities as "inf" and "-inf". Returns the length written into `out`.
size_t format_float(double value, char (&out)[kFloatTextCapacity]) noexcept;

/// `format_float` as a string.
std::string render_float(double value);

/// The number of decimal places in the positional form of a non-negative float.
unsigned dec_places(double value) noexcept;

/// `dec_places(value)` when that is at most 6; otherwise some number above 6. Answers the
/// encoder's question (optimized form or not) without formatting for the usual magnitudes.
unsigned dec_places_upto_6(double value) noexcept;

}  // namespace zorbel
