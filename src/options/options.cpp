// options: the writer's cache operations.
#include "options/options.hpp"

#include <cstring>

namespace zorbel {

int Options::probe_string(std::string_view bytes, uint64_t hash) {
    // The span names where the bytes will sit in the arena if they are stored.
    const uint8_t before = string_count;
    const int index = strings_.find_or_put(
        hash, Span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(bytes.size())},
        [&](const Span& span) {
            return span.length == bytes.size() &&
                   std::memcmp(arena_.data() + span.offset, bytes.data(), bytes.size()) == 0;
        },
        string_count);
    if (string_count != before) {
        if (arena_.empty()) arena_.reserve(1024);
        arena_.append(bytes);
    }
    return index;
}

}  // namespace zorbel
