// options: the writer's and the reader's per-call settings with their three value caches.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "utils/compress.hpp"
#include "utils/copy.hpp"
#include "utils/floats.hpp"

namespace zorbel {

namespace enc {
class Hook;  // a pack's `default=`, kept by the writer that calls it
}

/// Caches close at 255 entries, so an index byte never names entry 255.
inline constexpr unsigned kCacheCapacity = 255;
/// Integers below this magnitude already fit three varint bytes and are not worth a slot.
inline constexpr uint64_t kMinCachedIntMagnitude = 16384;
/// Longer strings are not kept.
inline constexpr size_t kMaxCachedStringBytes = 250;

constexpr bool int_admissible(int64_t value) noexcept {
    // -2^63 has no representable magnitude and is never admitted.
    if (value == INT64_MIN) return false;
    const uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
    return magnitude >= kMinCachedIntMagnitude;
}
inline bool float_admissible(double value) noexcept { return std::isfinite(value); }
constexpr bool string_admissible(size_t bytes) noexcept { return bytes <= kMaxCachedStringBytes; }

/// Key of the writer's float cache: hashed by bit pattern, compared numerically. Only finite,
/// non-zero floats become keys, and for those the two notions agree.
struct SafeFloat {
    double value;
    uint64_t bits() const noexcept { return std::bit_cast<uint64_t>(value); }
    bool operator==(const SafeFloat& other) const noexcept { return value == other.value; }
};

namespace detail {

/// Open-addressing table with twice as many slots as a cache can hold, so it never grows
/// or rehashes and a probe sequence always ends at an empty slot.
template <class Key>
class IndexTable {
  public:
    static constexpr size_t kSlots = 512;

    /// One probe for lookup and insert: the index stored for the key when it is there;
    /// otherwise -1, after storing the key with index `count` (then counted) while the
    /// cache is below its capacity.
    template <class Eq>
    int find_or_put(uint64_t hash, const Key& key, Eq&& equals, uint8_t& count) noexcept {
        // The first few entries are searched in a short list: a small value never pays for
        // clearing the table, which takes them over (with their indexes) when one more comes.
        if (!ready_) {
#pragma GCC unroll 8
            for (uint8_t i = 0; i < count; ++i)
                if (first_hashes_[i] == hash && equals(first_keys_[i])) return i;
            if (count < kFirst) {
                first_hashes_[count] = hash;
                first_keys_[count] = key;
                ++count;
                return -1;
            }
            take_over_first();
        }
        const bool open = count < kCacheCapacity;
        // A closed cache only answers lookups, and most of those miss: let the filter answer.
        if (!open && !may_hold(hash)) return -1;
        const size_t slot = probe(hash, equals);
        if (used_[slot]) return indexes_[slot];
        if (open) {
            put(slot, hash, key, count++);
            if (count == kCacheCapacity) fill_filter();
        }
        return -1;
    }

    /// The answers that need no full probe, once the table is in use: -1 when the key of
    /// `hash` is surely absent and the cache closed (nothing to probe, nothing to offer: most
    /// strings of a long stream), the index when the key sits in its own first slot and
    /// `same` recognises it (the commonest hit, the same object met again). Otherwise
    /// `kUndecided`, and the full probe decides.
    static constexpr int kUndecided = -2;
    template <class Same>
    int quick_answer(uint64_t hash, uint8_t count, Same&& same) const noexcept {
        if (!ready_) return kUndecided;
        if (count >= kCacheCapacity && !may_hold(hash)) return -1;
        const size_t slot = hash & (kSlots - 1);
        return used_[slot] && hashes_[slot] == hash && same(keys_[slot]) ? indexes_[slot] : kUndecided;
    }

  private:
    /// The slot where `key` is or would go.
    template <class Eq>
    size_t probe(uint64_t hash, Eq&& equals) const noexcept {
        size_t slot = hash & (kSlots - 1);
        while (used_[slot] && !(hashes_[slot] == hash && equals(keys_[slot]))) slot = (slot + 1) & (kSlots - 1);
        return slot;
    }
    /// False when no key with this hash was ever put: a miss answered without probing. Only
    /// for a closed cache, whose keys the filter holds (`fill_filter`). Most lookups on a busy
    /// stream miss, and a full table makes misses the longest probes.
    bool may_hold(uint64_t hash) const noexcept {
        const uint64_t bit = hash >> kFilterShift;  // bits the slot (the low ones) does not use
        return (filter_[bit >> 6] >> (bit & 63)) & 1;
    }
    void put(size_t slot, uint64_t hash, Key key, uint8_t index) noexcept {
        used_[slot] = true;
        hashes_[slot] = hash;
        keys_[slot] = key;
        indexes_[slot] = index;
    }

    /// Clears the table and puts the short list's entries in it, under their own indexes.
    [[gnu::noinline]] void take_over_first() noexcept {
        std::memset(used_, 0, sizeof used_);
        ready_ = true;
        for (uint8_t i = 0; i < kFirst; ++i) {
            size_t slot = first_hashes_[i] & (kSlots - 1);
            while (used_[slot]) slot = (slot + 1) & (kSlots - 1);  // the entries are distinct
            put(slot, first_hashes_[i], first_keys_[i], i);
        }
    }

    /// Sets the filter from the keys of the cache, which has just closed. Only a closed cache
    /// consults it, so a call that never fills the cache never clears or fills it.
    [[gnu::noinline]] void fill_filter() noexcept {
        std::memset(filter_, 0, sizeof filter_);
        for (size_t slot = 0; slot < kSlots; ++slot) {
            if (!used_[slot]) continue;
            const uint64_t bit = hashes_[slot] >> kFilterShift;
            filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
        }
    }

    static constexpr uint8_t kFirst = 8;
    uint64_t first_hashes_[kFirst];
    Key first_keys_[kFirst];
    bool ready_ = false;  // the table holds the entries; the short list is done
    // One bit per value of the hash's top 14 bits: with a full cache of 255 keys about 1.5 %
    // of absent keys find their bit set and need a probe.
    static constexpr unsigned kFilterShift = 50;
    uint64_t filter_[(uint64_t{1} << (64 - kFilterShift)) / 64];
    bool used_[kSlots];
    uint8_t indexes_[kSlots];
    uint64_t hashes_[kSlots];
    Key keys_[kSlots];
};

/// Spreads a key over the slot (low) and filter (high) bits: the first fold lets a float's
/// exponent and sign reach the low bits, the product carries every bit upwards, the last fold
/// brings the well-mixed high half back down to the slot bits.
constexpr uint64_t mix64(uint64_t x) noexcept {
    x ^= x >> 32;
    x *= 0x9e3779b97f4a7c15ULL;
    x ^= x >> 32;
    return x;
}

}  // namespace detail

/// The writer's state for one pack call.
class Options {
  public:
    Options(uint32_t max_depth, uint64_t string_length_limit, double float_limit) noexcept
        : max_depth(max_depth),
          deepest_level(max_depth != 0 ? max_depth : UINT32_MAX),
          string_length_limit(string_length_limit),
          float_limit(float_limit) {}
    ~Options() {
        for (uint8_t i = 0; i < string_count; ++i) Py_DECREF(held_[i]);
    }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    uint32_t max_depth;            // 0: no limit
    uint32_t deepest_level;        // the limit as one comparison: the largest level for none
    uint64_t string_length_limit;  // 0: never compress
    double float_limit;            // 0 or NaN: no optimized floats

    uint8_t string_count = 0;
    uint8_t float_count = 0;
    uint8_t int_count = 0;

    Compressor compressor;  // for the strings past the length limit; set up at the first
    // Where the call can put a string's form in later (`pack`), the strings past the length
    // limit may go to other cores; null otherwise.
    CompressionJobs* compression_jobs = nullptr;
    // A pack with `default=`: what it calls where an object of a type zorbel does not take
    // sits, and where it keeps the place of a failure that names one; null otherwise.
    enc::Hook* hook = nullptr;

    /// `float_limit / 10^places` (places 0 to 6), divided once per call instead of per float,
    /// at the call's first non-zero float (`prepare_float_limits`, which the float writer
    /// calls before any other use): a call without one never divides.
    double float_limit_over(unsigned places) const noexcept { return float_limit_over_[places]; }
    bool float_limits_ready() const noexcept { return float_limits_ready_; }
    void prepare_float_limits() noexcept {
        for (unsigned places = 0; places <= kMaxOptimizedPlaces; ++places)
            float_limit_over_[places] = float_limit / kPowersOfTen[places];
        float_limits_ready_ = true;
    }

    /// Lookup and offer in one probe, for a value the cache could admit (an admissible
    /// integer, a finite float, a string of at most 250 bytes): its index when the cache
    /// holds it; otherwise -1, with the value added while the cache is not yet closed.
    int find_or_add_int(int64_t value) noexcept {
        return ints_.find_or_put(
            detail::mix64(static_cast<uint64_t>(value)), value, [&](int64_t key) { return key == value; }, int_count);
    }
    /// What the quick answers below give when only the full lookup can tell.
    static constexpr int kUndecided = detail::IndexTable<int64_t>::kUndecided;
    /// The answer of `find_or_add_int` where it needs no full probe (a value surely absent
    /// from a closed cache, or one in its own first slot); otherwise `kUndecided`, and
    /// `find_or_add_int` decides.
    int quick_int(int64_t value) const noexcept {
        return ints_.quick_answer(detail::mix64(static_cast<uint64_t>(value)), int_count,
                                  [&](int64_t key) { return key == value; });
    }
    int find_or_add_float(double value) noexcept {
        const SafeFloat key{value};
        return floats_.find_or_put(
            detail::mix64(key.bits()), key, [&](const SafeFloat& other) { return other == key; }, float_count);
    }
    /// The answer of `find_or_add_float` where it needs no full probe (a value surely absent
    /// from a closed cache, most floats of a long stream, or one in its own first slot);
    /// otherwise `kUndecided`, and `find_or_add_float` decides.
    int quick_float(double value) const noexcept {
        const SafeFloat key{value};
        return floats_.quick_answer(detail::mix64(key.bits()), float_count,
                                    [&](const SafeFloat& other) { return other == key; });
    }
    /// `bytes` is the text of `str`, which the cache holds while it keeps the entry.
    int find_or_add_string(PyObject* str, std::string_view bytes, uint64_t hash) {
        const int quick = quick_string(bytes, hash);
        if (quick != kUndecided) return quick;
        return probe_string(str, bytes, hash);
    }
    /// The answer of `find_or_add_string` where it needs no full probe (a string met again as
    /// the same object in its own first slot, or one surely absent from a closed cache);
    /// otherwise `kUndecided`, and `probe_string` decides.
    int quick_string(std::string_view bytes, uint64_t hash) const noexcept {
        return strings_.quick_answer(hash, string_count,
                                     [&](const HeldText& held) { return held.data == bytes.data(); });
    }
    /// The full lookup and offer of a string. The string writer calls it from its own
    /// out-of-line part: most strings take the quick answer.
    int probe_string(PyObject* str, std::string_view bytes, uint64_t hash);

  private:
    bool float_limits_ready_ = false;
    double float_limit_over_[kMaxOptimizedPlaces + 1];
    detail::IndexTable<int64_t> ints_;
    detail::IndexTable<SafeFloat> floats_;
    // A string entry is the text of a str held by the cache, so that it stays put and
    // needs no copy; the same str again is found by the address of its text.
    struct HeldText {
        const char* data;
        size_t length;
    };
    detail::IndexTable<HeldText> strings_;
    PyObject* held_[kCacheCapacity];  // the strs of entries 0 to string_count - 1
};

inline int Options::probe_string(PyObject* str, std::string_view bytes, uint64_t hash) {
    const uint8_t before = string_count;
    const int index = strings_.find_or_put(
        hash, HeldText{bytes.data(), bytes.size()},
        [&](const HeldText& held) {
            // Equal texts in distinct objects are common (values read from JSON are not shared),
            // and most are short: compared without a library call.
            if (held.data == bytes.data()) return true;
            if (held.length != bytes.size()) return false;
            if (bytes.size() <= 16) return equal_short(held.data, bytes.data(), bytes.size());
            return std::memcmp(held.data, bytes.data(), bytes.size()) == 0;
        },
        string_count);
    if (string_count != before) held_[before] = Py_NewRef(str);
    return index;
}

/// Entries of a reader's cache in admission order, with room for a full cache: nothing is
/// allocated or cleared, so a call that admits nothing pays nothing.
template <class T>
class CacheEntries {
  public:
    CacheEntries() noexcept {}  // entries stay unset until admitted
    size_t size() const noexcept { return size_; }
    const T& operator[](size_t i) const noexcept { return entries_[i]; }
    void push_back(T value) noexcept { entries_[size_++] = value; }

  private:
    size_t size_ = 0;
    T entries_[kCacheCapacity];
};

/// The reader's (and tracer's) state for one call. The string cache is only counted here:
/// its texts stay where the reader put them (the tree of decoded values).
class DecodeOptions {
  public:
    explicit DecodeOptions(uint32_t max_depth) noexcept : max_depth(max_depth) {}
    DecodeOptions(const DecodeOptions&) = delete;
    DecodeOptions& operator=(const DecodeOptions&) = delete;

    uint32_t max_depth;  // 0: no limit

    CacheEntries<int64_t> integers;
    CacheEntries<double> floats;
    size_t strings = 0;         // string cache entries
    Decompressor decompressor;  // for the call's compressed strings, set up at the first

    /// Offers a value; the index it took, or kNotCached.
    int add_int(int64_t value) noexcept {
        if (integers.size() >= kCacheCapacity || !int_admissible(value)) return kNotCached;
        integers.push_back(value);
        return static_cast<int>(integers.size() - 1);
    }
    int add_float(double value) noexcept {
        if (floats.size() >= kCacheCapacity || !float_admissible(value)) return kNotCached;
        floats.push_back(value);
        return static_cast<int>(floats.size() - 1);
    }
    static constexpr int kNotCached = static_cast<int>(kCacheCapacity);
    /// Offers a text of `bytes` bytes; true when it took the next string index.
    bool add_string(size_t bytes) noexcept {
        if (strings >= kCacheCapacity || !string_admissible(bytes)) return false;
        ++strings;
        return true;
    }
};

}  // namespace zorbel
