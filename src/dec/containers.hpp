// dec/containers: the readers of values made of further values (lists, tuples, sets,
// dicts) and of a datetime's timestamp. Templates over the reading policy; every nested
// value goes through `decode` with its depth check, dispatch and cache offers.
#pragma once

#include <cstdint>

#include "constants/variant.hpp"
#include "dec/model.hpp"
#include "dec/policy.hpp"
#include "dec/varint.hpp"

namespace zorbel::dec {

template <class P>
Result<Read> decode(Reader<P>& r, uint64_t offset, uint32_t depth);
template <class P>
Result<Read> decode_within(Reader<P>& r, uint64_t offset, uint32_t depth);

/// True when a value at `depth` is past the call's depth limit (0: none).
template <class P>
inline bool too_deep(const Reader<P>& r, uint32_t depth) noexcept {
    return r.options.max_depth != 0 && depth > r.options.max_depth;
}

/// Reads `n` sequence elements at `level` from `pos`; returns the offset after the last.
/// The count is only the loop bound: the node array grows as elements arrive, so a count
/// larger than the data fails when the data runs out and reserves nothing.
template <class P>
[[gnu::always_inline]] inline Result<uint64_t> decode_elements(Reader<P>& r, uint64_t pos, uint64_t n, Container which,
                                                               uint32_t level) {
    // Every element is at `level`, so the depth limit is checked once, at the first element.
    const bool deep = too_deep(r, level);
    for (uint64_t k = 0; k < n; ++k) {
        ZORBEL_TRY(r.policy.container_element(level, which, k));
        if (deep) [[unlikely]]
            return std::unexpected(r.policy.depth_exceeded(level, r.options.max_depth, pos));
        ZORBEL_TRY_ASSIGN(element, decode_within(r, pos, level));
        pos = element.next;
    }
    ZORBEL_TRY(r.policy.container_done(level, which, n));
    return pos;
}

/// The element count of a counted container: the varint at `p`, and where the elements start.
template <class P>
inline Result<VarintRead> decode_count(Reader<P>& r, uint64_t p, Container which, uint32_t level) {
    ZORBEL_TRY(r.policy.container_size_expected(level, which, p));
    return decode_varint(r.data, r.length, p, r.policy, level);
}

/// Tags 14, 16 (counted) and 81-90 (folded); `level` is the elements' level.
template <class P>
inline Result<Read> decode_list(Reader<P>& r, uint64_t p, uint8_t tag, uint32_t level) {
    const bool set = tag == code(Variant::Set);
    const Container which = set ? Container::Set : Container::List;
    const size_t node = r.tree.push(set ? ParsedData::Set : ParsedData::List);
    uint64_t n, pos;
    if (tag == code(Variant::List) || set) {
        ZORBEL_TRY_ASSIGN(count, decode_count(r, p, which, level));
        n = count.value;
        pos = p + count.count;
    } else {
        ZORBEL_TRY(r.policy.container_optimized(level, which));
        n = tag - kOptimizedListBase;
        pos = p;
    }
    ZORBEL_TRY(r.policy.container_expects(level, which, n));
    ZORBEL_TRY_ASSIGN(next, decode_elements(r, pos, n, which, level));
    r.tree[node].count = n;
    return Read{node, next};
}

/// Tag 16: the list reader with the set's words.
template <class P>
inline Result<Read> decode_set(Reader<P>& r, uint64_t p, uint32_t level) {
    return decode_list(r, p, code(Variant::Set), level);
}

/// Tags 15 (counted) and 56-59 (folded).
template <class P>
inline Result<Read> decode_tuple(Reader<P>& r, uint64_t p, uint8_t tag, uint32_t level) {
    const size_t node = r.tree.push(ParsedData::Tuple);
    uint64_t n, pos;
    if (tag == code(Variant::Tuple)) {
        ZORBEL_TRY_ASSIGN(count, decode_count(r, p, Container::Tuple, level));
        n = count.value;
        pos = p + count.count;
    } else {
        n = tag - kOptimizedTupleBase;
        ZORBEL_TRY(r.policy.container_optimized(level, Container::Tuple));
        pos = p;
    }
    ZORBEL_TRY(r.policy.container_expects(level, Container::Tuple, n));
    ZORBEL_TRY_ASSIGN(next, decode_elements(r, pos, n, Container::Tuple, level));
    r.tree[node].count = n;
    return Read{node, next};
}

/// Tag 17: a pair count, then key and value of each pair.
template <class P>
inline Result<Read> decode_dict(Reader<P>& r, uint64_t p, uint32_t level) {
    const size_t node = r.tree.push(ParsedData::Dict);
    ZORBEL_TRY_ASSIGN(count, decode_count(r, p, Container::Dict, level));
    const uint64_t n = count.value;
    uint64_t pos = p + count.count;
    ZORBEL_TRY(r.policy.container_expects(level, Container::Dict, n));
    const bool deep = too_deep(r, level);  // keys and values are all at `level`
    for (uint64_t k = 0; k < n; ++k) {
        ZORBEL_TRY(r.policy.container_element(level, Container::Dict, k));
        if (deep) [[unlikely]]
            return std::unexpected(r.policy.depth_exceeded(level, r.options.max_depth, pos));
        ZORBEL_TRY_ASSIGN(key, decode_within(r, pos, level));
        ZORBEL_TRY_ASSIGN(value, decode_within(r, key.next, level));
        pos = value.next;
    }
    ZORBEL_TRY(r.policy.container_done(level, Container::Dict, n));
    r.tree[node].count = n;
    return Read{node, pos};
}

/// A datetime's timestamp: one complete value that must be a float (any float form).
struct TimestampRead {
    double value;
    uint64_t next;
};

template <class P>
inline Result<TimestampRead> parse_float(Reader<P>& r, uint64_t p, uint32_t level) {
    const ParsedData::Mark mark = r.tree.mark();
    ZORBEL_TRY_ASSIGN(part, decode(r, p, level));
    const bool is_float = r.tree.kind(part.node) == ParsedData::Float;
    const double value = is_float ? r.tree[part.node].number : 0.0;
    r.tree.rewind(mark);  // the timestamp lives on in its datetime's node
    if (!is_float) return std::unexpected(r.policy.expected_float());
    return TimestampRead{value, part.next};
}

}  // namespace zorbel::dec
