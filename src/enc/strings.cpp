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
constexpr size_t kCompressionSlack = 3;
static_assert(kMaxLongStringHead == 1 + kMaxVarintBytes);

}  // namespace

size_t long_string_form(std::string_view text, std::string_view packed, uint8_t* head,
                        std::string_view& body) noexcept {
    // A compressed form is kept while it is less than kCompressionSlack bytes longer than the text.
    const bool pays = packed.size() < text.size() + kCompressionSlack;
    head[0] = pays ? code(Variant::CompressedString) : code(Variant::String);
    body = pays ? packed : text;
    return 1 + put_varint(head + 1, body.size());
}

namespace {

/// A string too long for the short form: compressed when that pays, otherwise as it is. With
/// compression jobs running, its form is settled when its job is done, and put in its place;
/// the job keeps `str`, whose text it is, alive until then.
[[gnu::noinline]] Status encode_long_string(PyObject* str, std::string_view text, ByteSink& sink, Options& options) {
    const size_t n = text.size();
    if (options.string_length_limit != 0 && n > options.string_length_limit) {
        if (CompressionJobs* jobs = options.compression_jobs; jobs && jobs->takes(n, options.compressor))
            return jobs->add(str, text, sink.written());
        ZORBEL_TRY_ASSIGN(packed, options.compressor.compress(text));
        uint8_t head[kMaxLongStringHead];
        std::string_view body;
        const size_t head_size = long_string_form(text, packed, head, body);
        ZORBEL_TRY(sink.append(head, head_size));
        return sink.append(body.data(), body.size());
    }
    ZORBEL_TRY(encode_tag_varint(code(Variant::String), n, sink));
    return sink.append(text.data(), n);
}

/// The hash of a str that has none yet; only a str subclass (a zone key's text) can fail.
[[gnu::noinline]] Py_hash_t hash_now(PyObject* str) { return PyObject_Hash(str); }

/// A short string's tag and text when the sink may have no room for them in place.
[[gnu::noinline]] Status append_short(std::string_view text, ByteSink& sink) {
    uint8_t bytes[1 + kMaxOptimizedStringBytes];
    bytes[0] = static_cast<uint8_t>(kOptimizedStringBase + text.size());
    std::memcpy(bytes + 1, text.data(), text.size());
    return sink.append(bytes, 1 + text.size());
}

/// A string's tag and text (the UTF-8 of `str`), once the cache has no entry for it.
[[gnu::always_inline]] inline Status write_text(PyObject* str, std::string_view text, ByteSink& sink,
                                                Options& options) {
    const size_t n = text.size();
    if (n > kMaxOptimizedStringBytes) return encode_long_string(str, text, sink, options);
    // Tag and text go out as one piece, built in place when the sink has room.
    if (uint8_t* out = sink.reserve(1 + kMaxOptimizedStringBytes)) [[likely]] {
        out[0] = static_cast<uint8_t>(kOptimizedStringBase + n);
        copy_short(out + 1, text.data(), n);
        sink.commit(1 + n);
        return {};
    }
    return append_short(text, sink);
}

/// The cache's entry of a string, or its text.
[[gnu::always_inline]] inline Status write_indexed(int index, PyObject* str, std::string_view text, ByteSink& sink,
                                                   Options& options) {
    if (index >= 0) return sink.push_pair(code(Variant::CachedString), static_cast<uint8_t>(index));
    return write_text(str, text, sink, options);
}

/// The whole string writer: `text` (not empty) is the UTF-8 of `str`. Strings the cache
/// cannot admit are never in it: no hash, no probe, no offer. Most strings carry their hash
/// already (-1 marks one not yet computed); mixing spreads it over the slot and filter bits.
/// Only a str subclass (a zone key's text) can fail to hash, through its own __hash__.
[[gnu::always_inline]] inline Status write_string(PyObject* str, std::string_view text, ByteSink& sink,
                                                  Options& options) {
    if (!string_admissible(text.size())) return write_text(str, text, sink, options);
#ifdef Py_GIL_DISABLED
    const Py_hash_t str_hash = hash_now(str);
#else
    Py_hash_t str_hash = reinterpret_cast<PyASCIIObject*>(str)->hash;
    if (str_hash == -1) str_hash = hash_now(str);
#endif
    if (str_hash == -1) [[unlikely]]  // no hash is -1: it marks a failure
        return fail_fetched();
    const uint64_t hash = detail::mix64(static_cast<uint64_t>(str_hash));
    return write_indexed(options.find_or_add_string(str, text, hash), str, text, sink, options);
}

/// The text of a compact ASCII str, which is its own UTF-8.
inline std::string_view ascii_text(PyObject* str) noexcept {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
}

/// The rest of the writing of a compact ASCII str when the cache's quick answer for its
/// (mixed) hash is undecided: the full probe and offer, then the entry or the text.
[[gnu::noinline]] Status write_probed(PyObject* str, uint64_t hash, ByteSink& sink, Options& options) {
    const std::string_view text = ascii_text(str);
    return write_indexed(options.probe_string(str, text, hash), str, text, sink, options);
}

/// A str that is not compact ASCII: its UTF-8 comes from the interpreter.
[[gnu::noinline]] Status encode_other_str(PyObject* obj, ByteSink& sink, Options& options) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!text) [[unlikely]]
        return fail_fetched();
    if (size == 0) return sink.push(code(Variant::EmptyString));
    return write_string(obj, std::string_view(text, static_cast<size_t>(size)), sink, options);
}

}  // namespace

// Out of line: the string writer's common paths call it only for a string without a hash.
[[gnu::noinline]] Status encode_string(PyObject* str, std::string_view text, ByteSink& sink, Options& options) {
    if (text.empty()) return sink.push(code(Variant::EmptyString));
    return write_string(str, text, sink, options);
}

Status encode_pystr(PyObject* obj, ByteSink& sink, Options& options) {
    // A compact ASCII string is its own UTF-8: no call needed to find it.
    if (!PyUnicode_IS_COMPACT_ASCII(obj)) [[unlikely]]
        return encode_other_str(obj, sink, options);
    const std::string_view text = ascii_text(obj);
    if (text.empty()) return sink.push(code(Variant::EmptyString));
#ifndef Py_GIL_DISABLED
    // The common cases (a cache hit on the same object, a string surely absent from a closed
    // cache, then a short text) are answered here, with no call that needs this function to
    // keep its own registers: everything else goes on in a call that ends this one.
    const Py_hash_t str_hash = reinterpret_cast<PyASCIIObject*>(obj)->hash;
    if (string_admissible(text.size()) && str_hash != -1) {
        const uint64_t hash = detail::mix64(static_cast<uint64_t>(str_hash));
        const int quick = options.quick_string(text, hash);
        if (quick == Options::kUndecided) return write_probed(obj, hash, sink, options);
        return write_indexed(quick, obj, text, sink, options);
    }
#endif
    return encode_string(obj, text, sink, options);
}

namespace {

/// `encode_bytes` where the sink may have no room for the whole value in place.
[[gnu::noinline]] Status append_bytes(std::string_view data, ByteSink& sink) {
    ZORBEL_TRY(encode_tag_varint(code(Variant::Bytes), data.size(), sink));
    return sink.append(data.data(), data.size());
}

}  // namespace

Status encode_bytes(std::string_view data, ByteSink& sink) {
    if (data.empty()) return sink.push(code(Variant::EmptyBytes));
    const size_t n = data.size();
    // Tag, length and payload in place when they fit: counted first, so that the copy is the
    // last thing done and nothing waits on it.
    if (n < SIZE_MAX / 2) {
        if (uint8_t* out = sink.reserve(1 + kMaxVarintBytes + n)) [[likely]] {
            out[0] = code(Variant::Bytes);
            const size_t head = 1 + put_varint(out + 1, n);
            sink.commit(head + n);
            std::memcpy(out + head, data.data(), n);
            return {};
        }
    }
    return append_bytes(data, sink);
}

}  // namespace zorbel::enc
