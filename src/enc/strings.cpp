// enc/strings: the string and bytes writers.
#include <cstring>

#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/varint.hpp"
#include "utils/compress.hpp"
#include "utils/copy.hpp"

namespace zorbel::enc {
namespace {

constexpr size_t kMaxOptimizedStringBytes = 15;
// A compressed form is kept while it is less than this much longer than the text.
constexpr size_t kCompressionSlack = 3;

}  // namespace

namespace {

/// A string too long for the short form: compressed when that pays, otherwise as it is.
[[gnu::noinline]] Status encode_long_string(std::string_view text, ByteSink& sink, Options& options) {
    const size_t n = text.size();
    if (options.string_length_limit != 0 && n > options.string_length_limit) {
        ZORBEL_TRY_ASSIGN(packed, options.compressor.compress(text));
        if (packed.size() < n + kCompressionSlack) {
            ZORBEL_TRY(encode_tag_varint(code(Variant::CompressedString), packed.size(), sink));
            return sink.append(packed.data(), packed.size());
        }
    }
    ZORBEL_TRY(encode_tag_varint(code(Variant::String), n, sink));
    return sink.append(text.data(), n);
}

/// The hash of a str that has none yet; only a str subclass (a zone key's text) can fail.
[[gnu::noinline]] Py_hash_t hash_now(PyObject* str) { return PyObject_Hash(str); }

/// The whole string writer, kept in one piece so that the common cases (a cache hit, a miss
/// answered by the filter, a short text) run without further calls.
[[gnu::always_inline]] inline Status write_string(PyObject* str, std::string_view text, ByteSink& sink,
                                                  Options& options) {
    const size_t n = text.size();
    if (n == 0) return sink.push(code(Variant::EmptyString));

    // Strings the cache cannot admit are never in it: no hash, no probe, no offer.
    if (string_admissible(n)) {
        // Most strings carry their hash already (-1 marks one not yet computed); mixing
        // spreads it over the slot and filter bits. Only a str subclass (a zone key's text)
        // can fail to hash, through its own __hash__.
#ifdef Py_GIL_DISABLED
        const Py_hash_t str_hash = hash_now(str);
#else
        Py_hash_t str_hash = reinterpret_cast<PyASCIIObject*>(str)->hash;
        if (str_hash == -1) str_hash = hash_now(str);
#endif
        if (str_hash == -1) [[unlikely]]  // no hash is -1: it marks a failure
            return fail_fetched();
        const uint64_t hash = detail::mix64(static_cast<uint64_t>(str_hash));
        const int index = options.find_or_add_string(str, text, hash);
        if (index >= 0) {
            return sink.push_pair(code(Variant::CachedString), static_cast<uint8_t>(index));
        }
    }

    if (n > kMaxOptimizedStringBytes) return encode_long_string(text, sink, options);
    // Tag and text go out as one piece, built in place when the sink has room.
    const auto tag = static_cast<uint8_t>(kOptimizedStringBase + n);
    if (uint8_t* out = sink.reserve(1 + kMaxOptimizedStringBytes)) [[likely]] {
        out[0] = tag;
        copy_short(out + 1, text.data(), n);
        sink.commit(1 + n);
        return {};
    }
    uint8_t bytes[1 + kMaxOptimizedStringBytes];
    bytes[0] = tag;
    std::memcpy(bytes + 1, text.data(), n);
    return sink.append(bytes, 1 + n);
}

}  // namespace

Status encode_string(PyObject* str, std::string_view text, ByteSink& sink, Options& options) {
    return write_string(str, text, sink, options);
}

Status encode_pystr(PyObject* obj, ByteSink& sink, Options& options) {
    // A compact ASCII string is its own UTF-8: no call needed to find it.
    if (PyUnicode_IS_COMPACT_ASCII(obj)) [[likely]]
        return write_string(obj,
                            std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                             static_cast<size_t>(PyUnicode_GET_LENGTH(obj))),
                            sink, options);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!text) [[unlikely]]
        return fail_fetched();
    return encode_string(obj, std::string_view(text, static_cast<size_t>(size)), sink, options);
}

Status encode_bytes(std::string_view data, ByteSink& sink) {
    if (data.empty()) return sink.push(code(Variant::EmptyBytes));
    ZORBEL_TRY(encode_tag_varint(code(Variant::Bytes), data.size(), sink));
    return sink.append(data.data(), data.size());
}

}  // namespace zorbel::enc
