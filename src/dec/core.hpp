// dec/core: `decode`, the single entry into the reading core, shared by the decoder
// (policy `Silent`) and the tracer (its own policy).
//
// Use:
//     DecodeOptions options(max_depth);   // caches start empty
//     ParsedData tree(data);             // texts are read in place from data
//     Policy policy;
//     Reader<Policy> r{data, length, options, policy, tree};
//     Result<Read> top = decode(r, offset);
//
// `decode` checks the depth of nested values (policy.depth_exceeded), the end of data
// (policy.no_data), reports the tag (policy.header), refuses invalid codes (policy.unknown_tag)
// and dispatches.
// Every hook fires exactly where the tracer's line belongs, and every fault is worded by the
// policy. On success the value is node `top->node` of `tree` (with its subtree after it) and
// `top->next` is the offset just past it; each literal has been offered to its cache after it
// was read completely. On failure the tree may hold a partial value: the caller drops it
// (or the whole tree) and nothing else is left behind. Nested values are read without
// recursion (dec/containers), so no nesting can exhaust the native stack.
#pragma once

#include <cstdint>
#include <type_traits>

#include "constants/variant.hpp"
#include "dec/containers.hpp"
#include "dec/model.hpp"
#include "dec/policy.hpp"
#include "dec/scalars.hpp"
#include "dec/varint.hpp"

namespace zorbel::dec {

namespace detail {

/// A tag-only value: its node and its line.
template <class P>
inline Result<Step> tag_only(Reader<P>& r, uint64_t p, uint32_t depth, ParsedData::Kind kind, Note note) {
    ZORBEL_TRY(r.policy.note(depth, note));
    return Step::done(Read{r.tree.push(kind), p});
}

/// Tags 13, 40, 41-55: the text, then its offer to the string cache. Texts are the commonest
/// values of most streams: they are read without a call of their own.
template <class P>
[[gnu::always_inline]] inline Result<Read> decode_text(Reader<P>& r, uint64_t p, uint8_t tag, uint32_t depth) {
    ZORBEL_TRY(r.policy.note(depth, Note::StringFound));
    ZORBEL_TRY_ASSIGN(s, decode_string(r, p, tag, depth));
    const size_t size = r.tree.text_size(s.node);
    ZORBEL_TRY(r.policy.string_pushed(depth, size));
    // The entry's text is this node's: every occurrence shares it, and one Python object.
    const size_t entry = r.options.strings;
    if (r.options.add_string(size)) r.tree.bind_slot(s.node, static_cast<uint8_t>(entry));
    return s;
}

/// The number at `offset` for a datetime part read in place, when its tag is one of the forms
/// of a float (`T` double) or of an int (`T` int64_t); false with nothing read for any other
/// tag. The same readers, checks and cache offers as `decode_within` makes for those tags,
/// which for a policy that writes nothing is all that reading them does.
template <quiet P, class T>
[[gnu::always_inline]] inline Result<bool> read_number_part(Reader<P>& r, uint64_t offset, uint32_t depth, T& value,
                                                            uint64_t& next) {
    const uint8_t tag = r.data[offset];
    const uint64_t p = offset + 1;
    // A cached value: its index, checked against the entries filled so far.
    const auto cached = [&](const auto& cache, CacheKind kind) -> Result<bool> {
        ZORBEL_TRY_ASSIGN(index, read_cache_index(r, p, kind, cache.size(), depth));
        value = cache[index], next = p + 1;
        return true;
    };
    if constexpr (std::is_same_v<T, double>) {
        switch (tag) {
            case code(Variant::FloatZero): value = 0.0, next = p; return true;
            case code(Variant::Float): {
                ZORBEL_TRY_ASSIGN(f, decode_float(r, p, depth));
                value = f.value, next = p + f.count;
                (void)r.options.add_float(value);
                return true;
            }
            case kPositiveOptimizedFloatBase ... kPositiveOptimizedFloatBase + 6:
            case kNegativeOptimizedFloatBase ... kNegativeOptimizedFloatBase + 6: {
                ZORBEL_TRY_ASSIGN(f, decode_optimized_float(r, p, tag, depth));
                value = f.value, next = p + f.count;
                (void)r.options.add_float(value);
                return true;
            }
            case code(Variant::CachedFloat): return cached(r.options.floats, CacheKind::Float);
            default: return false;
        }
    } else {
        switch (tag) {
            case code(Variant::IntZero): value = 0, next = p; return true;
            case code(Variant::PositiveInt):
            case code(Variant::NegativeInt): {
                ZORBEL_TRY_ASSIGN(m, decode_varint(r.data, r.length, p, r.policy, depth));
                value = static_cast<int64_t>(tag == code(Variant::NegativeInt) ? 0 - m.value : m.value);
                next = p + m.count;
                (void)r.options.add_int(value);
                return true;
            }
            case kOptimizedIntBase ... 78: value = optimized_int_value(tag), next = p; return true;
            case code(Variant::CachedInt): return cached(r.options.integers, CacheKind::Int);
            default: return false;
        }
    }
}

/// Tags 27 and 28 for a policy that writes nothing, when the timestamp and the offset are
/// numbers of the kinds expected, as in every valid stream: read in place, without a frame or
/// a node per part. Anything else (a part of another kind or past the depth limit, the end of
/// the data) goes to the frame, which reads it as any value and words the fault.
template <class P>
[[gnu::noinline]] Result<Step> decode_datetime_in_place(Reader<P>& r, FrameStack& stack, uint64_t p, uint8_t tag,
                                                        uint32_t depth) {
    if (too_deep(r, depth) || p >= r.length) return decode_datetime(r, stack, p, tag, depth);
    double stamp = 0.0;
    uint64_t next = 0;
    ZORBEL_TRY_ASSIGN(stamp_read, read_number_part(r, p, depth, stamp, next));
    if (!stamp_read) return decode_datetime(r, stack, p, tag, depth);
    // A part read in place leaves no node, so the datetime's own may follow it.
    const bool naive = tag == code(Variant::DateTimeNaive);
    const size_t node = r.tree.push(naive ? ParsedData::DateTimeNaive : ParsedData::DateTimeOffset);
    if (naive) return finish_naive(r, node, depth, stamp, next);
    int64_t seconds = 0;
    const uint64_t q = next;
    if (q < r.length) {
        ZORBEL_TRY_ASSIGN(offset_read, read_number_part(r, q, depth, seconds, next));
        if (offset_read) return finish_offset(r, node, depth, stamp, seconds, next);
    }
    // The frame as it stands after the timestamp, waiting for the offset.
    return open_datetime_frame(r, stack, node, Frame::OffsetSeconds, stamp, depth, q);
}

// The values that are not among the common ones of `decode_within` are read out of line, each
// kind with one call, so that the common path stays small.

/// Tags 14-17, 56-59, 81-90: the container's line, then its reader at depth + 1.
template <class P>
[[gnu::noinline]] Result<Step> decode_container(Reader<P>& r, FrameStack& stack, uint64_t p, uint8_t tag,
                                                uint32_t depth) {
    const uint32_t inner = depth + 1;
    if (tag == code(Variant::List) || tag > kOptimizedListBase) {
        ZORBEL_TRY(r.policy.note(depth, Note::ListFound));
        return decode_list(r, stack, p, tag, inner);
    }
    if (tag == code(Variant::Tuple) || (tag >= kOptimizedTupleBase + 2 && tag <= kOptimizedTupleBase + 5)) {
        ZORBEL_TRY(r.policy.note(depth, Note::TupleFound));
        return decode_tuple(r, stack, p, tag, inner);
    }
    if (tag == code(Variant::Set)) {
        ZORBEL_TRY(r.policy.note(depth, Note::SetFound));
        return decode_set(r, stack, p, inner);
    }
    ZORBEL_TRY(r.policy.note(depth, Note::DictFound));
    return decode_dict(r, stack, p, inner);
}

/// The rarer tag-only values and bytes.
template <class P>
[[gnu::noinline]] Result<Step> decode_other(Reader<P>& r, uint64_t p, uint8_t tag, uint32_t depth) {
    switch (static_cast<Variant>(tag)) {
        case Variant::EmptyString: return tag_only(r, p, depth, ParsedData::String, Note::EmptyStringParsed);
        case Variant::EmptyList: return tag_only(r, p, depth, ParsedData::List, Note::EmptyListParsed);
        case Variant::EmptyTuple: return tag_only(r, p, depth, ParsedData::Tuple, Note::EmptyTupleParsed);
        case Variant::EmptySet: return tag_only(r, p, depth, ParsedData::Set, Note::EmptySetParsed);
        case Variant::EmptyDict: return tag_only(r, p, depth, ParsedData::Dict, Note::EmptyDictParsed);
        case Variant::EmptyBytes: return tag_only(r, p, depth, ParsedData::EmptyBytes, Note::EmptyBytesParsed);
        default: break;
    }
    ZORBEL_TRY(r.policy.note(depth, Note::BytesFound));
    ZORBEL_TRY_ASSIGN(b, decode_bytes(r, p, depth));
    ZORBEL_TRY(r.policy.bytes_parsed(depth, r.tree.text(b.node).size()));
    return Step::done(b);
}

}  // namespace detail

/// Reads the value whose tag stands at `offset`, at `depth`, past its depth check: a
/// scalar whole, a container or datetime by opening its frame. The end of data, the tag's
/// line and the common scalars need no call of their own.
template <class P>
[[gnu::always_inline]] inline Result<Step> decode_within(Reader<P>& r, FrameStack& stack, uint64_t offset,
                                                         uint32_t depth) {
    if (offset >= r.length) [[unlikely]]
        return std::unexpected(r.policy.no_data(offset));
    const uint8_t tag = r.data[offset];
    ZORBEL_TRY(r.policy.header(depth, offset, tag));
    const uint64_t p = offset + 1;

    using K = ParsedData;
    switch (tag) {
        case code(Variant::None): return detail::tag_only(r, p, depth, K::None, Note::NoneParsed);
        case code(Variant::True): return detail::tag_only(r, p, depth, K::True, Note::TrueParsed);
        case code(Variant::False): return detail::tag_only(r, p, depth, K::False, Note::FalseParsed);
        case code(Variant::FloatZero): {
            ZORBEL_TRY(r.policy.note(depth, Note::FloatZeroParsed));
            return Step::done(Read{r.tree.push_float(0.0), p});
        }
        case code(Variant::IntZero): {
            ZORBEL_TRY(r.policy.note(depth, Note::IntZeroParsed));
            return Step::done(Read{r.tree.push_int(0), p});
        }
        case code(Variant::PositiveInt):
        case code(Variant::NegativeInt): {
            const bool negative = tag == code(Variant::NegativeInt);
            ZORBEL_TRY(r.policy.note(depth, negative ? Note::NegativeIntFound : Note::PositiveIntFound));
            ZORBEL_TRY_ASSIGN(m, decode_varint(r.data, r.length, p, r.policy, depth));
            // Two's complement: magnitudes of 2^63 and more come out negative, negation wraps.
            const int64_t value = static_cast<int64_t>(negative ? 0 - m.value : m.value);
            ZORBEL_TRY(r.policy.int_pushed(depth, m.value));
            return Step::done(Read{r.tree.push_int(value, r.options.add_int(value)), p + m.count});
        }
        case code(Variant::Float): {
            ZORBEL_TRY(r.policy.note(depth, Note::FloatFound));
            ZORBEL_TRY_ASSIGN(f, decode_float(r, p, depth));
            ZORBEL_TRY(r.policy.float_pushed(depth, f.value));
            return Step::done(Read{r.tree.push_float(f.value, r.options.add_float(f.value)), p + f.count});
        }
        case kPositiveOptimizedFloatBase ... kPositiveOptimizedFloatBase + 6:
        case kNegativeOptimizedFloatBase ... kNegativeOptimizedFloatBase + 6: {
            ZORBEL_TRY(r.policy.note(depth, Note::OptimizedFloatFound));
            ZORBEL_TRY_ASSIGN(f, decode_optimized_float(r, p, tag, depth));
            ZORBEL_TRY(r.policy.float_pushed(depth, f.value));
            return Step::done(Read{r.tree.push_float(f.value, r.options.add_float(f.value)), p + f.count});
        }
        case code(Variant::CachedString): {
            ZORBEL_TRY_ASSIGN(s, decode_cached_string(r, p, depth));
            return Step::done(s);
        }
        case code(Variant::CachedFloat): {
            ZORBEL_TRY_ASSIGN(f, decode_cached_float(r, p, depth));
            return Step::done(f);
        }
        case code(Variant::CachedInt): {
            ZORBEL_TRY_ASSIGN(i, decode_cached_int(r, p, depth));
            return Step::done(i);
        }
        case kOptimizedIntBase ... 78: {
            const int64_t value = optimized_int_value(tag);
            ZORBEL_TRY(r.policy.note(depth, Note::OptimizedIntFound));
            ZORBEL_TRY(r.policy.int_parsed(depth, value));
            return Step::done(Read{r.tree.push_int(value), p});
        }
        case code(Variant::String):
        case code(Variant::CompressedString):
        case kOptimizedStringBase + 1 ... kOptimizedStringBase + 15: {
            ZORBEL_TRY_ASSIGN(s, detail::decode_text(r, p, tag, depth));
            return Step::done(s);
        }
        case code(Variant::DateTimeNaive):
        case code(Variant::DateTimeOffset):
            if constexpr (quiet<P>) return detail::decode_datetime_in_place(r, stack, p, tag, depth);
            return decode_datetime(r, stack, p, tag, depth);
        case code(Variant::DateTimeIana): return decode_datetime(r, stack, p, tag, depth);
        case code(Variant::List):
        case code(Variant::Tuple):
        case code(Variant::Set):
        case code(Variant::Dict):
        case kOptimizedTupleBase + 2 ... kOptimizedTupleBase + 5:
        case kOptimizedListBase + 1 ... kOptimizedListBase + 10:
            return detail::decode_container(r, stack, p, tag, depth);
        case code(Variant::EmptyString)... code(Variant::EmptyDict):
        case code(Variant::EmptyBytes):
        case code(Variant::Bytes): return detail::decode_other(r, p, tag, depth);
        // The codes no tag has: the switch itself refuses them, with no test of its own
        // before it for every value.
        default: return std::unexpected(r.policy.unknown_tag(tag));
    }
}

/// Reads the one value whose tag stands at `offset`, with everything nested in it. The value
/// is at depth 1, which no depth limit refuses (a limit of 0 means none), so only the values
/// nested in it are checked.
template <class P>
Result<Read> decode(Reader<P>& r, uint64_t offset) {
    FrameStack stack;
    Step step = Step::next(offset, 1);
    for (;;) {
        ZORBEL_TRY_ASSIGN(read, decode_within(r, stack, step.at, step.level));
        step = read;
        // Each finished value goes to the frame that waits for it, which may finish in turn.
        while (step.finished) {
            if (stack.empty()) return step.read;
            if (!stack.top().is_container()) {
                ZORBEL_TRY_ASSIGN(resumed, resume(r, stack, step.read));
                step = resumed;
                continue;
            }
            // A container's elements are read here one after another for as long as each
            // one is finished as soon as it is read, as scalars are: no step between them.
            Frame& frame = stack.top();
            uint64_t at = step.read.next;
            for (;;) {
                if (frame.wait == Frame::DictKey) {
                    frame.wait = Frame::DictValue;
                } else {
                    if (frame.wait == Frame::DictValue) frame.wait = Frame::DictKey;
                    if (++frame.index == frame.count) break;
                    // A container past the depth limit failed at its first element
                    // (`open_container`), so the later ones need no depth check.
                    ZORBEL_TRY(r.policy.container_element(frame.level, frame.container(), frame.index));
                }
                ZORBEL_TRY_ASSIGN(element, decode_within(r, stack, at, frame.level));
                if (!element.finished) {  // it opened a frame of its own, now on top
                    step = element;
                    break;
                }
                at = element.read.next;
            }
            if (!step.finished) break;
            const Frame closed = frame;
            stack.pop();
            ZORBEL_TRY_ASSIGN(done,
                              close_container(r, closed.node, closed.container(), closed.count, closed.level, at));
            step = done;
        }
    }
}

}  // namespace zorbel::dec
