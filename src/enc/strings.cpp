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

Status encode_string(PyObject* str, std::string_view text, ByteSink& sink, Options& options) {
    const size_t n = text.size();
    if (n == 0) return sink.push(code(Variant::EmptyString));

    // Strings the cache cannot admit are never in it: no hash, no probe, no offer.
    if (string_admissible(n)) {
        // Most strings carry their hash already (-1 marks one not yet computed); mixing
        // spreads it over the slot and filter bits. Only a str subclass (a zone key's text)
        // can fail to hash, through its own __hash__.
#ifdef Py_GIL_DISABLED
        const Py_hash_t str_hash = PyObject_Hash(str);
#else
        Py_hash_t str_hash = reinterpret_cast<PyASCIIObject*>(str)->hash;
        if (str_hash == -1) str_hash = PyObject_Hash(str);
#endif
        if (str_hash == -1) [[unlikely]]  // no hash is -1: it marks a failure
            return fail_fetched();
        const uint64_t hash = detail::mix64(static_cast<uint64_t>(str_hash));
        const int index = options.find_or_add_string(text, hash);
        if (index >= 0) {
            const uint8_t bytes[2] = {code(Variant::CachedString), static_cast<uint8_t>(index)};
            return sink.append(bytes, sizeof bytes);
        }
    }

    if (n <= kMaxOptimizedStringBytes) {
        // Tag and text go out as one piece, built in place when the sink has room.
        const auto tag = static_cast<uint8_t>(kOptimizedStringBase + n);
        if (uint8_t* out = sink.reserve(1 + kMaxOptimizedStringBytes)) [[likely]] {
            out[0] = tag;
            std::memcpy(out + 1, text.data(), n);
            sink.commit(1 + n);
            return {};
        }
        uint8_t bytes[1 + kMaxOptimizedStringBytes];
        bytes[0] = tag;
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
