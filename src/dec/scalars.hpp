// dec/scalars: the readers of values that hold no other values (floats, strings, bytes,
// cached values). Templates over the reading policy; `decode` (dec/core) calls them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "constants/variant.hpp"
#include "dec/model.hpp"
#include "dec/policy.hpp"
#include "dec/utf8.hpp"
#include "dec/varint.hpp"
#include "utils/compress.hpp"
#include "utils/floats.hpp"

namespace zorbel::dec {

/// A float codec's result: the value and the bytes it consumed after the tag.
struct FloatRead {
    double value;
    size_t count;
};

/// The 8-byte big-endian float at `p`.
template <class P>
[[gnu::always_inline]] inline Result<FloatRead> decode_float(Reader<P>& r, uint64_t p, uint32_t level) {
    ZORBEL_TRY(r.policy.float_start(level, p));
    if (r.length - p < 8) return std::unexpected(r.policy.float_short(r.length - p, p));
    uint64_t bits;
    std::memcpy(&bits, r.data + p, 8);
    if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
    const double value = std::bit_cast<double>(bits);
    ZORBEL_TRY(r.policy.float_read(level, value));
    return FloatRead{value, 8};
}

/// The optimized float of `tag` (20-26, 30-36) whose varint stands at `p`.
template <class P>
[[gnu::always_inline]] inline Result<FloatRead> decode_optimized_float(Reader<P>& r, uint64_t p, uint8_t tag,
                                                                       uint32_t level) {
    ZORBEL_TRY(r.policy.optimized_float_start(level, p));
    ZORBEL_TRY_ASSIGN(m, decode_varint(r.data, r.length, p, r.policy, level));
    const bool negative = tag >= kNegativeOptimizedFloatBase;
    const unsigned places = tag - (negative ? kNegativeOptimizedFloatBase : kPositiveOptimizedFloatBase);
    double value = static_cast<double>(m.value);
    if (places > 0) value /= kPowersOfTen[places];  // one correctly rounded division
    if (negative) value = -value;
    ZORBEL_TRY(r.policy.optimized_float_done(level, tag, m.value, value));
    return FloatRead{value, m.count};
}

/// Validates `n` bytes and appends them as a String node: read in place when they are the
/// input's own bytes at `start`, copied otherwise.
template <class P>
[[gnu::always_inline]] inline Result<size_t> push_text(Reader<P>& r, const uint8_t* bytes, size_t n, bool in_input,
                                                       uint64_t start = 0) {
    if (in_input && n <= kShortAsciiReach &&
        (r.length - start >= kShortAsciiReach ? short_ascii(bytes, n) : short_ascii_near_end(bytes, n)))
        return r.tree.push_input(ParsedData::String, start, n, true);
    const Utf8Check check = check_utf8(bytes, n);
    if (!check.valid) [[unlikely]]
        return std::unexpected(utf8_error(bytes, n, check));
    if (in_input) return r.tree.push_input(ParsedData::String, start, n, check.ascii);
    return r.tree.push_bytes(ParsedData::String, bytes, n, check.ascii);
}

/// The string of `tag` (13, 40, 41-55) whose payload (or length) starts at `p`; appends a
/// String node holding the validated text (decompressed for tag 40). Touches no cache.
template <class P>
[[gnu::always_inline]] inline Result<Read> decode_string(Reader<P>& r, uint64_t p, uint8_t tag, uint32_t level) {
    ZORBEL_TRY(r.policy.string_start(level, p));
    uint64_t n, start;
    if (tag == code(Variant::String) || tag == code(Variant::CompressedString)) {
        ZORBEL_TRY(r.policy.string_size_expected(level, p));
        ZORBEL_TRY_ASSIGN(size, decode_size(r.data, r.length, p, r.policy, level));
        n = size.value;
        start = p + size.count;
        ZORBEL_TRY(r.policy.string_size(level, n));
        // Compared with what is left, so a length near 2^64 cannot wrap.
        if (n > r.length - start) return std::unexpected(r.policy.string_short(n, r.length - start, start));
    } else {
        n = tag - kOptimizedStringBase;
        start = p;
        ZORBEL_TRY(r.policy.string_optimized(level, n));
        if (n > r.length - start) return std::unexpected(r.policy.string_short_optimized(n, r.length - start));
    }
    const uint8_t* payload = r.data + start;
    size_t node;
    if (tag == code(Variant::CompressedString)) {
        ZORBEL_TRY(r.policy.note(level, Note::CompressedStringFound));
        Decompressor& inflater = r.options.decompressor;
        ZORBEL_TRY_ASSIGN(text, inflater.decompress(std::string_view(reinterpret_cast<const char*>(payload), n)));
        Result<size_t> pushed = push_text(r, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
        inflater.trim();
        ZORBEL_TRY(pushed);
        node = *pushed;
    } else {
        ZORBEL_TRY_ASSIGN(pushed, push_text(r, payload, n, true, start));
        node = pushed;
    }
    return Read{node, start + n};
}

/// The bytes payload after tag 19 (length varint at `p`); appends a Bytes node.
template <class P>
inline Result<Read> decode_bytes(Reader<P>& r, uint64_t p, uint32_t level) {
    ZORBEL_TRY(r.policy.bytes_size_expected(level, p));
    ZORBEL_TRY_ASSIGN(size, decode_size(r.data, r.length, p, r.policy, level));
    const uint64_t n = size.value;
    const uint64_t start = p + size.count;
    ZORBEL_TRY(r.policy.bytes_size(level, n));
    if (n > r.length - start) return std::unexpected(r.policy.bytes_short(n, r.length - start, start));
    return Read{r.tree.push_input(ParsedData::Bytes, start, n, false), start + n};
}

/// The cache index byte at `p`, checked against the `entries` filled so far.
template <class P>
[[gnu::always_inline]] inline Result<uint8_t> read_cache_index(Reader<P>& r, uint64_t p, CacheKind kind, size_t entries,
                                                               uint32_t level) {
    ZORBEL_TRY(r.policy.cache_start(level, kind, p));
    if (p >= r.length) return std::unexpected(r.policy.cache_no_index(kind, p));
    const uint8_t index = r.data[p];
    ZORBEL_TRY(r.policy.cache_requested(level, kind, index));
    if (index >= entries) return std::unexpected(r.policy.cache_missing(kind, index));
    return index;
}

/// Tag 39: a copy of an integer cache entry.
template <class P>
[[gnu::always_inline]] inline Result<Read> decode_cached_int(Reader<P>& r, uint64_t p, uint32_t level) {
    const auto& cache = r.options.integers;
    ZORBEL_TRY_ASSIGN(index, read_cache_index(r, p, CacheKind::Int, cache.size(), level));
    ZORBEL_TRY(r.policy.cache_int(level, index, cache[index]));
    return Read{r.tree.push_int(cache[index], index), p + 1};
}

/// Tag 38: a copy of a float cache entry.
template <class P>
[[gnu::always_inline]] inline Result<Read> decode_cached_float(Reader<P>& r, uint64_t p, uint32_t level) {
    const auto& cache = r.options.floats;
    ZORBEL_TRY_ASSIGN(index, read_cache_index(r, p, CacheKind::Float, cache.size(), level));
    ZORBEL_TRY(r.policy.cache_float(level, index, cache[index]));
    return Read{r.tree.push_float(cache[index], index), p + 1};
}

/// Tag 37: a string cache entry (validated when it was cached).
template <class P>
[[gnu::always_inline]] inline Result<Read> decode_cached_string(Reader<P>& r, uint64_t p, uint32_t level) {
    ZORBEL_TRY_ASSIGN(index, read_cache_index(r, p, CacheKind::String, r.options.strings, level));
    ZORBEL_TRY(r.policy.cache_string(level, index, r.tree.cached_text(index)));
    return Read{r.tree.push_cached_string(index), p + 1};
}

}  // namespace zorbel::dec
