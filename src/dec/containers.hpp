// dec/containers: the readers of values made of further values (lists, tuples, sets, dicts
// and the parts of datetimes). Templates over the reading policy.
//
// Nested values are not read by recursion: a reader opens a `Frame` on the reader's own
// stack and hands back where the first part starts; `decode` (dec/core) reads the parts one
// after another and gives each finished part back to its frame (`resume`), which says where
// the next part starts or closes the value. However deep a stream nests, the native stack
// stays flat; what the nesting costs is one frame of memory per open level.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "constants/variant.hpp"
#include "dec/model.hpp"
#include "dec/policy.hpp"
#include "dec/varint.hpp"
#include "utils/stack.hpp"

namespace zorbel::dec {

/// True when a value at `depth` is past the call's depth limit (0: none).
template <class P>
inline bool too_deep(const Reader<P>& r, uint32_t depth) noexcept {
    return r.options.max_depth != 0 && depth > r.options.max_depth;
}

/// One open value: a container waiting for its elements, or a datetime waiting for a part.
struct Frame {
    /// What the frame waits for next.
    enum Wait : uint8_t {
        ListElement,
        SetElement,
        TupleElement,
        DictKey,
        DictValue,
        NaiveTimestamp,
        OffsetTimestamp,
        OffsetSeconds,
        IanaTimestamp,
        IanaKey,
    };

    size_t node;  // the value's own node
    union {
        uint64_t count;    // containers: elements (pairs for dicts)
        double timestamp;  // OffsetSeconds, IanaKey: the timestamp already read
    };
    union {
        uint64_t index;     // containers: the element being read
        size_t arena_mark;  // datetimes: the arena size when the part started
    };
    uint32_t level;  // containers: the elements' level; datetimes: their own
    Wait wait;
    bool deep;  // containers: the elements are past the depth limit

    bool is_container() const noexcept { return wait <= DictValue; }
    Container container() const noexcept {
        return wait == ListElement    ? Container::List
               : wait == SetElement   ? Container::Set
               : wait == TupleElement ? Container::Tuple
                                      : Container::Dict;
    }
};
static_assert(sizeof(Frame) == 32);

/// The open frames, innermost last. The first few live inside the object, so shallow
/// values cost no allocation; deeper nesting moves them to one growing heap block.
using FrameStack = InlineStack<Frame, 16>;

/// What a reader hands back to `decode`: a finished value (`read`), or the position and
/// level of the next part to read for the frame on top of the stack.
struct Step {
    Read read;       // finished: the value's node and the offset past it
    uint64_t at;     // otherwise: where the next part starts
    uint32_t level;  // and its level
    bool finished;

    static Step done(Read read) noexcept { return Step{read, 0, 0, true}; }
    static Step next(uint64_t at, uint32_t level) noexcept { return Step{{}, at, level, false}; }
};

/// Checks element `frame.index` of a container, which starts at `pos`, before it is read.
/// The depth limit is checked once per element, after its line: every element is at the
/// same level.
template <class P>
[[gnu::always_inline]] inline Status enter_element(Reader<P>& r, const Frame& frame, uint64_t pos) {
    ZORBEL_TRY(r.policy.container_element(frame.level, frame.container(), frame.index));
    if (frame.deep) [[unlikely]]
        return std::unexpected(r.policy.depth_exceeded(frame.level, r.options.max_depth, pos));
    return {};
}

/// Ends a container whose last element ended at `pos`, or its empty body.
template <class P>
inline Result<Step> close_container(Reader<P>& r, size_t node, Container which, uint64_t n, uint32_t level,
                                    uint64_t pos) {
    ZORBEL_TRY(r.policy.container_done(level, which, n));
    r.tree[node].count = n;
    return Step::done(Read{node, pos});
}

/// Pushes a container frame for `n` elements at `level` starting at `pos` and opens the
/// first element; an empty container is finished at once.
template <class P>
inline Result<Step> open_container(Reader<P>& r, FrameStack& stack, size_t node, Frame::Wait wait, uint64_t n,
                                   uint32_t level, uint64_t pos) {
    Frame frame;
    frame.node = node;
    frame.count = n;
    frame.index = 0;
    frame.level = level;
    frame.wait = wait;
    frame.deep = too_deep(r, level);
    if (n == 0) return close_container(r, node, frame.container(), 0, level, pos);
    stack.push(frame);
    ZORBEL_TRY(enter_element(r, frame, pos));
    return Step::next(pos, level);
}

/// The element count of a counted container: the varint at `p`, and where the elements start.
template <class P>
inline Result<VarintRead> decode_count(Reader<P>& r, uint64_t p, Container which, uint32_t level) {
    ZORBEL_TRY(r.policy.container_size_expected(level, which, p));
    return decode_size(r.data, r.length, p, r.policy, level);
}

/// Tags 14, 16 (counted) and 81-90 (folded); `level` is the elements' level.
template <class P>
inline Result<Step> decode_list(Reader<P>& r, FrameStack& stack, uint64_t p, uint8_t tag, uint32_t level) {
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
    return open_container(r, stack, node, set ? Frame::SetElement : Frame::ListElement, n, level, pos);
}

/// Tag 16: the list reader with the set's words.
template <class P>
inline Result<Step> decode_set(Reader<P>& r, FrameStack& stack, uint64_t p, uint32_t level) {
    return decode_list(r, stack, p, code(Variant::Set), level);
}

/// Tags 15 (counted) and 56-59 (folded).
template <class P>
inline Result<Step> decode_tuple(Reader<P>& r, FrameStack& stack, uint64_t p, uint8_t tag, uint32_t level) {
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
    return open_container(r, stack, node, Frame::TupleElement, n, level, pos);
}

/// Tag 17: a pair count, then key and value of each pair.
template <class P>
inline Result<Step> decode_dict(Reader<P>& r, FrameStack& stack, uint64_t p, uint32_t level) {
    const size_t node = r.tree.push(ParsedData::Dict);
    ZORBEL_TRY_ASSIGN(count, decode_count(r, p, Container::Dict, level));
    const uint64_t n = count.value;
    ZORBEL_TRY(r.policy.container_expects(level, Container::Dict, n));
    return open_container(r, stack, node, Frame::DictKey, n, level, p + count.count);
}

/// Opens a part of the datetime on top of the stack: one complete value at the datetime's
/// own level, read with the depth check of any value.
template <class P>
inline Result<Step> parse_part(Reader<P>& r, const Frame& frame, uint64_t pos) {
    if (too_deep(r, frame.level)) [[unlikely]]
        return std::unexpected(r.policy.depth_exceeded(frame.level, r.options.max_depth, pos));
    return Step::next(pos, frame.level);
}

/// Pushes the frame of the datetime of `node`, at `level`, waiting for the part `wait` names
/// (`ts` is the timestamp already read, if any), and opens that part at `pos`.
template <class P>
inline Result<Step> open_datetime_frame(Reader<P>& r, FrameStack& stack, size_t node, Frame::Wait wait, double ts,
                                        uint32_t level, uint64_t pos) {
    Frame frame;
    frame.node = node;
    frame.wait = wait;
    frame.timestamp = ts;
    frame.arena_mark = r.tree.mark().arena;
    frame.level = level;
    frame.deep = false;
    stack.push(frame);
    return parse_part(r, frame, pos);
}

/// Tags 27-29: the datetime's node, then its timestamp (any float form) as its first part.
/// Out of line, so that the dispatch of the common values stays small.
template <class P>
[[gnu::noinline]] Result<Step> decode_datetime(Reader<P>& r, FrameStack& stack, uint64_t p, uint8_t tag,
                                               uint32_t depth) {
    Frame frame;
    if (tag == code(Variant::DateTimeNaive)) {
        frame.node = r.tree.push(ParsedData::DateTimeNaive);
        frame.wait = Frame::NaiveTimestamp;
        ZORBEL_TRY(r.policy.note(depth, Note::DateTimeNaiveFound));
    } else if (tag == code(Variant::DateTimeOffset)) {
        frame.node = r.tree.push(ParsedData::DateTimeOffset);
        frame.wait = Frame::OffsetTimestamp;
        ZORBEL_TRY(r.policy.note(depth, Note::DateTimeOffsetFound));
    } else {
        frame.node = r.tree.push(ParsedData::DateTimeIana);
        frame.wait = Frame::IanaTimestamp;
        ZORBEL_TRY(r.policy.note(depth, Note::DateTimeIanaFound));
    }
    return open_datetime_frame(r, stack, frame.node, frame.wait, 0.0, depth, p);
}

/// Finishes the naive datetime of `node` with timestamp `ts`; its last part ended at `next`.
template <class P>
inline Result<Step> finish_naive(Reader<P>& r, size_t node, uint32_t level, double ts, uint64_t next) {
    ZORBEL_TRY(r.policy.datetime_naive_done(level, ts));
    r.tree[node].number = ts;
    return Step::done(Read{node, next});
}

/// Finishes the fixed-offset datetime of `node`; its last part ended at `next`.
template <class P>
inline Result<Step> finish_offset(Reader<P>& r, size_t node, uint32_t level, double ts, int64_t seconds,
                                  uint64_t next) {
    ZORBEL_TRY(r.policy.datetime_offset_done(level, ts, seconds));
    ParsedData::Node& done = r.tree[node];
    done.number = ts;
    // Offsets are whole seconds in 32 bits; a wider value keeps its low 32 bits.
    done.seconds = static_cast<int32_t>(static_cast<uint32_t>(seconds));
    return Step::done(Read{node, next});
}

/// Gives the value `part` just read to the datetime frame on top of the stack: says where
/// the frame's next part starts, or finishes the datetime and pops the frame.
template <class P>
inline Result<Step> resume(Reader<P>& r, FrameStack& stack, Read part) {
    Frame& frame = stack.top();
    const uint32_t level = frame.level;
    // A datetime's parts are dropped once read: the datetime's node keeps what they held.
    const auto part_mark = [&frame] { return ParsedData::Mark{frame.node + 1, frame.arena_mark}; };
    switch (frame.wait) {
        case Frame::DictKey:
        case Frame::DictValue:
        case Frame::ListElement:
        case Frame::SetElement:
        case Frame::TupleElement: std::unreachable();  // containers take their elements in `decode`
        case Frame::NaiveTimestamp:
        case Frame::OffsetTimestamp:
        case Frame::IanaTimestamp: {
            const bool is_float = r.tree.kind(part.node) == ParsedData::Float;
            const double ts = is_float ? r.tree[part.node].number : 0.0;
            r.tree.rewind(part_mark());
            if (!is_float) return std::unexpected(r.policy.expected_float());
            if (frame.wait == Frame::NaiveTimestamp) {
                const size_t node = frame.node;
                stack.pop();
                return finish_naive(r, node, level, ts, part.next);
            }
            if (frame.wait == Frame::OffsetTimestamp) {
                ZORBEL_TRY(r.policy.timestamp_then_int(level, ts));
                frame.wait = Frame::OffsetSeconds;
            } else {
                ZORBEL_TRY(r.policy.timestamp_then_string(level, ts));
                frame.wait = Frame::IanaKey;
            }
            frame.timestamp = ts;
            return parse_part(r, frame, part.next);
        }
        case Frame::OffsetSeconds: {
            const bool is_int = r.tree.kind(part.node) == ParsedData::Int;
            const int64_t seconds = is_int ? r.tree[part.node].integer : 0;
            r.tree.rewind(part_mark());
            if (!is_int) return std::unexpected(r.policy.expected_int());
            const size_t node = frame.node;
            const double ts = frame.timestamp;
            stack.pop();
            return finish_offset(r, node, level, ts, seconds, part.next);
        }
        case Frame::IanaKey: {
            if (r.tree.kind(part.node) != ParsedData::String) {
                r.tree.rewind(part_mark());
                return std::unexpected(r.policy.expected_string());
            }
            // The key stays as the String node right after the datetime's.
            ZORBEL_TRY(r.policy.datetime_iana_done(level, frame.timestamp, r.tree.text(part.node)));
            r.tree[frame.node].number = frame.timestamp;
            const size_t done = frame.node;
            stack.pop();
            return Step::done(Read{done, part.next});
        }
    }
    std::unreachable();
}

}  // namespace zorbel::dec
