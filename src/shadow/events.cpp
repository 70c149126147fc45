// shadow/events: the event walk's records, its figures and where a fault is placed.
#include "shadow/events.hpp"

#include "dec/core.hpp"
#include "dec/model.hpp"
#include "enc/varint.hpp"

namespace zorbel::shadow {
namespace {

// Starts with every code Unknown and paints ranges over it, so a tag that no `set` call covers
// stays Unknown. The calls run in order, and where two ranges overlap the later one wins.
constexpr std::array<ValueKind, 256> make_kinds() {
    std::array<ValueKind, 256> kinds{};
    kinds.fill(ValueKind::Unknown);
    using K = ValueKind;
    const auto set = [&](unsigned first, unsigned last, K kind) {
        for (unsigned tag = first; tag <= last; ++tag) kinds[tag] = kind;
    };
    set(code(Variant::None), code(Variant::None), K::None);
    set(code(Variant::True), code(Variant::False), K::Bool);
    set(code(Variant::FloatZero), code(Variant::FloatZero), K::Float);
    set(code(Variant::EmptyString), code(Variant::EmptyString), K::Str);
    set(code(Variant::EmptyList), code(Variant::EmptyList), K::List);
    set(code(Variant::EmptyTuple), code(Variant::EmptyTuple), K::Tuple);
    set(code(Variant::EmptySet), code(Variant::EmptySet), K::Set);
    set(code(Variant::EmptyDict), code(Variant::EmptyDict), K::Dict);
    set(code(Variant::IntZero), code(Variant::NegativeInt), K::Int);
    set(code(Variant::Float), code(Variant::Float), K::Float);
    set(code(Variant::String), code(Variant::String), K::Str);
    set(code(Variant::List), code(Variant::List), K::List);
    set(code(Variant::Tuple), code(Variant::Tuple), K::Tuple);
    set(code(Variant::Set), code(Variant::Set), K::Set);
    set(code(Variant::Dict), code(Variant::Dict), K::Dict);
    set(code(Variant::EmptyBytes), code(Variant::Bytes), K::Bytes);
    set(kPositiveOptimizedFloatBase, kPositiveOptimizedFloatBase + 6, K::Float);
    set(code(Variant::DateTimeNaive), code(Variant::DateTimeIana), K::DateTime);
    set(kNegativeOptimizedFloatBase, kNegativeOptimizedFloatBase + 6, K::Float);
    set(code(Variant::CachedString), code(Variant::CachedString), K::StrCacheHit);
    set(code(Variant::CachedFloat), code(Variant::CachedFloat), K::FloatCacheHit);
    set(code(Variant::CachedInt), code(Variant::CachedInt), K::IntCacheHit);
    set(code(Variant::CompressedString), code(Variant::CompressedString), K::StrCompressed);
    set(kOptimizedStringBase + 1, kOptimizedStringBase + 15, K::Str);
    set(kOptimizedTupleBase + 2, kOptimizedTupleBase + 5, K::Tuple);
    set(kOptimizedIntBase, 78, K::Int);
    set(kOptimizedListBase + 1, kOptimizedListBase + 10, K::List);
    return kinds;
}

constexpr std::array<ValueKind, 256> kKinds = make_kinds();

/// Bytes of the shortest varint of `value`.
size_t varint_length(uint64_t value) noexcept {
    uint8_t scratch[kMaxVarintBytes];
    return put_varint(scratch, value);
}

/// Where in a text that is not UTF-8 the first bad byte stands, or 0.
uint64_t bad_byte_position(const Error& error) {
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_UnicodeDecodeError)) return 0;
    PyRef exc = error.to_exception();
    Py_ssize_t start = 0;
    if (!exc || PyUnicodeDecodeError_GetStart(exc.get(), &start) < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<uint64_t>(start);
}

}  // namespace

ValueKind kind_of_tag(uint8_t tag) noexcept { return kKinds[tag]; }

dec::Passed Recorder::header(uint32_t level, uint64_t offset, uint8_t tag) {
    // The first three steps finish the previous value and need the old state: `own_bytes_until`
    // reads `current_tag_` and `walk_.last_start`, both overwritten below. `close` must come
    // before the decrement, since it pops finished values until the container that this value
    // belongs to is on top.
    settle_caches();
    own_bytes_until(offset);
    close(offset);
    if (!stack_.empty() && stack_.back().remaining > 0) --stack_.back().remaining;
    TagFigures& tags = walk_.tags;
    // `walk_.values` is raised further down, so the first value of the walk stores 1 and 0 stays
    // free for tags not seen.
    if (tags.count[tag]++ == 0) tags.first[tag] = walk_.values + 1;
    counting_own_ = true;
    current_tag_ = tag;
    compressed_ = false;
    cursor_ = offset;
    walk_.last_start = offset;
    current_ = kNone;
    EventColumns& e = walk_.events;
    if (e.count < e.capacity) {
        current_ = e.count++;
        // The storage is the caller's and may hold anything, so each column gets a value here;
        // later hooks only add bits to `flags`. `end` and `size` are provisional until `close` or
        // `stopped` sets them.
        e.start[current_] = offset;
        e.end[current_] = offset;
        e.size[current_] = 1;
        e.parts[current_] = 0;
        e.payload[current_] = 0;
        e.value[current_] = 0;
        e.level[current_] = level;
        e.tag[current_] = tag;
        e.kind[current_] = static_cast<uint8_t>(kKinds[tag]);
        e.flags[current_] = 0;
    }
    ++walk_.values;
    stack_.push_back(Open{current_, 0});
    return {};
}

dec::Passed Recorder::string_pushed(uint32_t, size_t length) {
    last_literal_[static_cast<size_t>(CacheKind::String)] = current_;
    if (current_tag_ == code(Variant::CompressedString)) {
        // As the writer would store it: tag, shortest length, payload; against the same text
        // stored plain.
        const uint64_t stored = 1 + varint_length(stored_) + stored_;
        ++walk_.compressed;
        walk_.compressed_text += length;
        walk_.compressed_stored += stored;
        // With one-byte lengths, a 100-byte text stored in 40 bytes takes 42, against 102 plain:
        // 60 saved. When the payload outgrows its text, the unsigned subtraction wraps and the
        // cast makes the result negative.
        walk_.compressed_saved += static_cast<int64_t>(1 + varint_length(length) + length - stored);
    }
    if (current_ != kNone) {
        EventColumns& e = walk_.events;
        e.payload[current_] = stored_;
        e.value[current_] = length;
        e.flags[current_] |= kHasValue | (current_tag_ == code(Variant::CompressedString) ? kCompressed : 0);
    }
    return {};
}

dec::Passed Recorder::cache_hit(CacheKind kind, uint8_t index) {
    ++walk_.hits[static_cast<size_t>(kind)];
    if (current_ != kNone) {
        const std::vector<int64_t>& entries = walk_.caches[static_cast<size_t>(kind)];
        // `header` settled the earlier literals before this hit was read, so `entries` is up to
        // date. An entry of -1, or an index past the entries, becomes UINT64_MAX.
        const int64_t target = index < entries.size() ? entries[index] : -1;
        set_value(target < 0 ? UINT64_MAX : static_cast<uint64_t>(target));
    }
    return {};
}

dec::Passed Recorder::close_datetime(double ts) {
    if (!datetimes_.empty()) {
        // `current_` is by now the datetime's last part, so the record to fill comes from the
        // stack. Unrecorded datetimes are pushed as kNone too, which keeps pushes and pops paired.
        const size_t record = datetimes_.back();
        datetimes_.pop_back();
        if (record != kNone) {
            walk_.events.value[record] = std::bit_cast<uint64_t>(ts);
            walk_.events.flags[record] |= kHasValue;
        }
    }
    return {};
}

void Recorder::settle_caches() {
    // The order must match the numbers of CacheKind, which index `settled_`, `last_literal_` and
    // `walk_.caches`.
    const std::array<size_t, 3> sizes = {options_.integers.size(), options_.floats.size(), options_.strings};
    for (size_t k = 0; k < 3; ++k) {
        // At most one literal is offered between two headers.
        if (sizes[k] > settled_[k]) {
            settled_[k] = sizes[k];
            const size_t record = last_literal_[k];
            // Unrecorded literals still take a slot, as -1, so that positions here stay equal to
            // the indexes that cache hits use.
            walk_.caches[k].push_back(record == kNone ? -1 : static_cast<int64_t>(record));
        }
    }
}

void Recorder::own_bytes_until(uint64_t offset) {
    if (!counting_own_) return;
    counting_own_ = false;
    // `counting_own_` is set only in `header`, which also sets `last_start`, so the optional holds
    // a value here. A list tagged at 10 whose first element is tagged at 12 owns 2 bytes.
    const uint64_t begun = *walk_.last_start;
    walk_.tags.own[current_tag_] += offset - begun;
    ++walk_.tags.closed[current_tag_];
}

void Recorder::close(uint64_t offset) {
    EventColumns& e = walk_.events;
    // Records stand in stream order, a value directly before its nested ones, so the subtree size
    // is a difference: with 6 records, a list at index 3 that closes now spans 3, 4 and 5, size 3.
    const size_t recorded = e.count;
    // One offset can end several levels: the last int of an inner list closes itself, the inner
    // list and, if that was the last element, the outer one.
    while (!stack_.empty() && stack_.back().remaining == 0) {
        const size_t record = stack_.back().record;
        stack_.pop_back();
        if (record != kNone) {
            e.end[record] = offset;
            e.size[record] = recorded - record;
        }
    }
}

void Recorder::stopped(const Error& error) {
    settle_caches();
    std::string text = stop_reason(error);
    uint64_t offset;
    if (fault_offset_) {
        offset = *fault_offset_;
    } else if (walk_.values == 0) {
        offset = walk_.start;
    } else {
        // A fault of the core itself: at the byte the reading had reached, or, in a plain
        // text that is not UTF-8, at its first bad byte.
        offset = cursor_ + (compressed_ ? 0 : bad_byte_position(error));
    }
    counting_own_ = false;  // the value being read has no end
    // Values already complete are closed normally first; otherwise the loop below would mark them
    // kOpen.
    if (fault_before_value_) close(offset);
    EventColumns& e = walk_.events;
    const size_t recorded = e.count;
    const uint64_t length = walk_.length;
    for (const Open& open : stack_) {
        if (open.record == kNone) continue;
        const uint64_t begun = e.start[open.record];
        // With 10 bytes of data, a fault at 7 ends the value at 8, and a fault at 10, past the
        // last byte, ends it at 10.
        e.end[open.record] = std::max(std::min(length, offset + 1), begun + 1);
        e.size[open.record] = recorded - open.record;
        e.flags[open.record] |= kOpen;
    }
    stack_.clear();
    walk_.fault = WalkFault{offset, std::move(text), fault_before_value_};
}

// Treats the end as if another value began there, since no header follows to settle the last
// literal and close the last value.
void Recorder::finished(uint64_t end) {
    settle_caches();
    own_bytes_until(end);
    close(end);
    walk_.end = end;
}

Result<Walk> walk_events(std::span<const uint8_t> data, uint64_t offset, int32_t max_depth, EventColumns columns) {
    Walk walk;
    walk.events = columns;
    walk.events.count = 0;
    walk.start = offset;
    walk.length = data.size();
    DecodeOptions options(max_depth > 0 ? static_cast<uint32_t>(max_depth) : 0);
    Recorder recorder(walk, options);
    dec::ParsedData tree(data.data());  // the walk's values, dropped with the call
    dec::Reader<Recorder> reader{data.data(), data.size(), options, recorder, tree};
    // `finished` and `stopped` run inside the guard because they allocate too.
    auto walked = failing_on_no_memory([&]() -> Result<dec::Read> {
        auto read = dec::decode(reader, offset);
        if (read) {
            recorder.finished(read->next);
        } else {
            recorder.stopped(read.error());
        }
        return read;
    });
    // A stream fault also leaves `walked` failed, but `stopped` has stored it in `walk.fault`;
    // only an error without such a record is returned.
    if (!walked && !walk.fault) return std::unexpected(std::move(walked).error());  // no memory for the records
    if (walk.end && *walk.end < data.size()) {
        walk.fault = WalkFault{*walk.end, dec::unparsed_text(*walk.end, data.size()), false};
    }
    return walk;
}

}  // namespace zorbel::shadow
