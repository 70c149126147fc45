// enc/strings: the string and bytes writers.
#include <cstring>

#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/varint.hpp"
#include "utils/compress.hpp"

namespace zorbel::enc {
namespace {

constexpr size_t kMaxOptimizedStringBytes = 15;
// A compressed form is kept while it is less than this much longer than the text.
constexpr size_t kCompressionSlack = 3;

}  // namespace

Status encode_string(std::string_view text, ByteSink& sink, Options& options) {
    const size_t n = text.size();
    if (n == 0) return sink.push(code(Variant::EmptyString));

    // Strings the cache cannot admit are never in it: no hash, no probe, no offer.
    if (string_admissible(n)) {
        const uint64_t hash = string_hash(text);
        if (options.string_count != 0) {
            const int index = options.find_string(text, hash);
            if (index >= 0) {
                const uint8_t bytes[2] = {code(Variant::CachedString), static_cast<uint8_t>(index)};
                return sink.append(bytes, sizeof bytes);
            }
        }
        options.add_string(text, hash);
    }

    if (n <= kMaxOptimizedStringBytes) {
        uint8_t bytes[1 + kMaxOptimizedStringBytes];
        bytes[0] = static_cast<uint8_t>(kOptimizedStringBase + n);
        std::memcpy(bytes + 1, text.data(), n);
        return sink.append(bytes, 1 + n);
    }

    if (options.string_length_limit != 0 && n > options.string_length_limit) {
        ZORBEL_TRY_ASSIGN(packed, compress(text));
        if (packed.size() < n + kCompressionSlack) {
            ZORBEL_TRY(encode_tag_varint(code(Variant::CompressedString), packed.size(), sink));
            return sink.append(packed.data(), packed.size());
        }
    }

    ZORBEL_TRY(encode_tag_varint(code(Variant::String), n, sink));
    return sink.append(text.data(), n);
}

Status encode_bytes(std::string_view data, ByteSink& sink) {
    if (data.empty()) return sink.push(code(Variant::EmptyBytes));
    ZORBEL_TRY(encode_tag_varint(code(Variant::Bytes), data.size(), sink));
    return sink.append(data.data(), data.size());
}

}  // namespace zorbel::enc
