// enc/pack: the pack entry points behind `pack`, `packf` and `encode_float`.
#include "enc/pack.hpp"

#include <vector>

#include "enc/encode.hpp"
#include "enc/hook.hpp"
#include "utils/file_sink.hpp"

namespace zorbel::enc {
namespace {

constexpr size_t kInitialCapacity = 4096;

/// Negative limits mean the same as 0 (no depth limit, no compression, no optimized floats);
/// a NaN float limit is kept, and it optimizes nothing either.
Options clamped_options(int32_t max_depth, double float_limit, int32_t string_length_limit) {
    return Options(max_depth > 0 ? static_cast<uint32_t>(max_depth) : 0,
                   string_length_limit > 0 ? static_cast<uint64_t>(string_length_limit) : 0,
                   float_limit < 0.0 ? 0.0 : float_limit);
}

/// The protocol byte and the encoded `data`, into `sink`; inlined, as the short messages
/// that make most calls are written in fewer instructions than a call costs. `jobs`, where
/// given, may take the compression of long strings.
[[gnu::always_inline]] inline Status write_value(ModuleState& state, ByteSink& sink, PyObject* data,
                                                 uint8_t protocol_version, int32_t max_depth, double float_limit,
                                                 int32_t string_length_limit, CompressionJobs* jobs = nullptr) {
    ZORBEL_TRY(sink.push(protocol_version));
    ZORBEL_TRY_ASSIGN(types, state.pack_types());
    Options options = clamped_options(max_depth, float_limit, string_length_limit);
    options.compression_jobs = jobs;
    return encode(data, sink, 1, options, *types);
}

/// The contents of `buffer` with the forms of the compression jobs' strings in their places.
[[gnu::noinline]] Result<PyRef> joined_with_jobs(const BytesBuffer& buffer, CompressionJobs& jobs) {
    ZORBEL_TRY(jobs.finish());
    struct Head {
        uint8_t bytes[kMaxLongStringHead];
    };
    const size_t count = jobs.count();
    std::vector<Head> heads(count);
    std::vector<BytesBuffer::Insert> inserts(count);
    for (size_t k = 0; k < count; ++k) {
        const CompressionJobs::Job& job = jobs.job(k);
        std::string_view body;
        const size_t head_size = long_string_form(job.text, job.packed, heads[k].bytes, body);
        inserts[k] = {job.at, std::string_view(reinterpret_cast<const char*>(heads[k].bytes), head_size), body};
    }
    return made(buffer.to_bytes(inserts));
}

}  // namespace

Result<PyRef> pack(ModuleState& state, PyObject* data, uint8_t protocol_version, int32_t max_depth, double float_limit,
                   int32_t string_length_limit) {
    CompressionJobs jobs;  // nothing is set up until enough text to compress has come
    BytesBuffer buffer(kInitialCapacity);
    ZORBEL_TRY(write_value(state, buffer, data, protocol_version, max_depth, float_limit, string_length_limit, &jobs));
    if (jobs.any()) [[unlikely]]
        return joined_with_jobs(buffer, jobs);
    return made(buffer.to_bytes());
}

Result<PyRef> pack_with_hook(ModuleState& state, PyObject* data, uint8_t protocol_version, int32_t max_depth,
                             double float_limit, int32_t string_length_limit, PyObject* function) {
    CompressionJobs jobs;
    // The hook's Python code runs only for the objects it converts, which their writers hold
    // meanwhile, as they hold those whose datetime writer may run a tzinfo's code.
    BytesBuffer buffer(kInitialCapacity);
    ZORBEL_TRY(buffer.push(protocol_version));
    ZORBEL_TRY_ASSIGN(shared, state.pack_types());
    const PyTypesCmp types(*shared, PyTypesCmp::LeavingOutSets{});
    Hook hook(function, *shared);
    Options options = clamped_options(max_depth, float_limit, string_length_limit);
    options.compression_jobs = &jobs;
    options.hook = &hook;
    Status status = encode(data, buffer, 1, options, types);
    if (!status) {
        if (hook.placing()) return hook.report();
        return std::unexpected(std::move(status).error());
    }
    // Rare: a set whose own order is not its rebuilt one, in a value that needed no hook.
    if (hook.to_pack_plainly()) [[unlikely]]
        return pack(state, data, protocol_version, max_depth, float_limit, string_length_limit);
    if (jobs.any()) [[unlikely]]
        return joined_with_jobs(buffer, jobs);
    return made(buffer.to_bytes());
}

Status pack_to_file(ModuleState& state, PyObject* py_file, PyObject* data, uint8_t protocol_version, int32_t max_depth,
                    double float_limit, int32_t string_length_limit) {
    // The sink is checked before `data` is looked at.
    // On success the whole stream has been handed to the object and flushed; a failed encode
    // leaves what it buffered for the release.
    return with_file_sink(state, py_file, [&](FileSink& sink) -> Status {
        ZORBEL_TRY(write_value(state, sink, data, protocol_version, max_depth, float_limit, string_length_limit));
        ZORBEL_TRY(sink.write_out());
        return sink.flush();
    });
}

Result<PyRef> encode_float_bytes(double value) {
    BytesBuffer buffer(16);
    Options options(1000, 100, 268435455.0);
    ZORBEL_TRY(encode_float(value, buffer, options));
    return made(buffer.to_bytes());
}

}  // namespace zorbel::enc
