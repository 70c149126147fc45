// options: the writer's cache operations.
#include "options/options.hpp"

#include <cstring>

namespace zorbel {

uint64_t string_hash(std::string_view bytes) noexcept {
    // FNV-1a over 8-byte words, finished with a 64-bit mixer: fast for the short strings
    // that dominate the cache, and well spread in the low bits the table uses.
    uint64_t h = 0xcbf29ce484222325ULL ^ bytes.size();
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0x100000001b3ULL;
        p += 8;
        n -= 8;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * 0x100000001b3ULL;
    return detail::mix64(h);
}

int Options::find_int(int64_t value) const noexcept {
    const uint64_t hash = detail::mix64(static_cast<uint64_t>(value));
    if (!ints_.may_hold(hash)) return -1;
    const size_t slot = ints_.probe(hash, [&](int64_t key) { return key == value; });
    return ints_.used(slot) ? ints_.index(slot) : -1;
}

void Options::add_int(int64_t value) noexcept {
    if (int_count >= kCacheCapacity || !int_admissible(value)) return;
    const uint64_t hash = detail::mix64(static_cast<uint64_t>(value));
    const size_t slot = ints_.probe(hash, [&](int64_t key) { return key == value; });
    if (ints_.used(slot)) return;
    ints_.put(slot, hash, value, int_count++);
}

int Options::find_float(double value) const noexcept {
    const SafeFloat key{value};
    const uint64_t hash = detail::mix64(key.bits());
    if (!floats_.may_hold(hash)) return -1;
    const size_t slot = floats_.probe(hash, [&](const SafeFloat& other) { return other == key; });
    return floats_.used(slot) ? floats_.index(slot) : -1;
}

void Options::add_float(double value) noexcept {
    if (float_count >= kCacheCapacity || !float_admissible(value)) return;
    const SafeFloat key{value};
    const uint64_t hash = detail::mix64(key.bits());
    const size_t slot = floats_.probe(hash, [&](const SafeFloat& other) { return other == key; });
    if (floats_.used(slot)) return;
    floats_.put(slot, hash, key, float_count++);
}

int Options::find_string(std::string_view bytes, uint64_t hash) const noexcept {
    if (!strings_.may_hold(hash)) return -1;
    const size_t slot = strings_.probe(hash, [&](const Span& span) {
        return span.length == bytes.size() && std::memcmp(arena_.data() + span.offset, bytes.data(), bytes.size()) == 0;
    });
    return strings_.used(slot) ? strings_.index(slot) : -1;
}

void Options::add_string(std::string_view bytes, uint64_t hash) {
    if (string_count >= kCacheCapacity || !string_admissible(bytes.size())) return;
    const size_t slot = strings_.probe(hash, [&](const Span& span) {
        return span.length == bytes.size() && std::memcmp(arena_.data() + span.offset, bytes.data(), bytes.size()) == 0;
    });
    if (strings_.used(slot)) return;
    if (arena_.empty()) arena_.reserve(1024);
    const Span span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(bytes.size())};
    arena_.append(bytes);
    strings_.put(slot, hash, span, string_count++);
}

}  // namespace zorbel
