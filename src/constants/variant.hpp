// constants/variant: the one-byte tags of the stream and the byte-to-tag conversion.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace zorbel {

/// Every tag of the stream. Folded ranges are named by their first member;
/// writers compute the others as base plus offset.
enum class Variant : uint8_t {
    None = 0,
    True = 1,
    False = 2,
    FloatZero = 3,
    EmptyString = 4,
    EmptyList = 5,
    EmptyTuple = 6,
    EmptySet = 7,
    EmptyDict = 8,
    IntZero = 9,
    PositiveInt = 10,
    NegativeInt = 11,
    Float = 12,
    String = 13,
    List = 14,
    Tuple = 15,
    Set = 16,
    Dict = 17,
    EmptyBytes = 18,
    Bytes = 19,
    PositiveOptimizedFloat = 20,  // first of 20..26: d = code - 20 decimal places
    DateTimeNaive = 27,
    DateTimeOffset = 28,
    DateTimeIana = 29,
    NegativeOptimizedFloat = 30,  // first of 30..36: d = code - 30 decimal places
    CachedString = 37,
    CachedFloat = 38,
    CachedInt = 39,
    CompressedString = 40,
    OptimizedString = 41,  // first of 41..55: code - 40 UTF-8 bytes
    OptimizedTuple = 56,   // first of 56..59: code - 54 items
    OptimizedInt = 60,     // first of 60..78: the fixed integers of kOptimizedIntValues
    OptimizedList = 81,    // first of 81..90: code - 80 items
};

constexpr uint8_t code(Variant v) noexcept { return static_cast<uint8_t>(v); }

// Folded tags are written as base plus offset and read back as code minus base.
inline constexpr uint8_t kPositiveOptimizedFloatBase = 20;  // + decimal places 0..6
inline constexpr uint8_t kNegativeOptimizedFloatBase = 30;  // + decimal places 0..6
inline constexpr uint8_t kOptimizedStringBase = 40;         // + byte length 1..15
inline constexpr uint8_t kOptimizedTupleBase = 54;          // + item count 2..5
inline constexpr uint8_t kOptimizedIntBase = 60;            // + value 1..13
inline constexpr uint8_t kOptimizedListBase = 80;           // + item count 1..10

/// Valid codes are 0..78 and 81..90.
constexpr bool is_valid_code(uint8_t byte) noexcept { return byte <= 78 || (byte >= 81 && byte <= 90); }

/// The conversion from a byte: the tag, or the failure text for an invalid code.
constexpr std::expected<Variant, std::string_view> variant_from_byte(uint8_t byte) noexcept {
    if (!is_valid_code(byte)) return std::unexpected(std::string_view("Invalid Variant byte code"));
    return static_cast<Variant>(byte);
}

/// The integers of OptimizedInt, indexed by code - 60.
inline constexpr std::array<int64_t, 19> kOptimizedIntValues = {1000, 1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                10,   11, 12, 13, 15, 20, 24, 50, 100};

constexpr int64_t optimized_int_value(uint8_t tag) noexcept { return kOptimizedIntValues[tag - 60]; }

/// The OptimizedInt code of `value`, or 0 when the value has none.
constexpr uint8_t optimized_int_code(int64_t value) noexcept {
    if (value >= 1 && value <= 13) return static_cast<uint8_t>(60 + value);
    switch (value) {
        case 15: return 74;
        case 20: return 75;
        case 24: return 76;
        case 50: return 77;
        case 100: return 78;
        case 1000: return 60;
        default: return 0;
    }
}

}  // namespace zorbel
