// shadow/explain: the trace driver over a memory sink (`explains`) or a file sink (`explain`).
#include "shadow/explain.hpp"

#include <string>

#include "options/options.hpp"
#include "shadow/decode.hpp"
#include "shadow/tracer.hpp"
#include "utils/file.hpp"
#include "utils/file_sink.hpp"
#include "utils/sink.hpp"

namespace zorbel::shadow {
namespace {

Status append(ByteSink& sink, const std::string& line) { return sink.append(line.data(), line.size()); }

/// The walk over the whole value; running out of memory ends it like a fault of the stream.
Result<dec::Read> walk(Reader& reader, uint64_t offset) {
    return failing_on_no_memory([&] { return decode(reader, offset); });
}

/// Writes the whole trace of the value at `offset`. Faults of the stream, and failures to
/// append inside the walk, end the walk with the error line; only a failure to append the
/// start line or a closing line is returned.
Status trace(std::span<const uint8_t> data, uint64_t offset, int32_t max_depth, ByteSink& sink) {
    DecodeOptions options(max_depth > 0 ? static_cast<uint32_t>(max_depth) : 0);
    const std::string length = std::to_string(data.size());
    ZORBEL_TRY(append(sink, "Parsing started at offset " + std::to_string(offset) + ", total length " + length + "\n"));

    Tracer tracer(sink);
    dec::ParsedData tree(data.data());  // the walk's values, dropped with the call
    Reader reader{data.data(), data.size(), options, tracer, tree};
    auto walked = walk(reader, offset);
    if (!walked) return append(sink, "[ERROR] Parsing stopped: " + stop_reason(walked.error()) + "\n");
    const uint64_t end = walked->next;
    std::string closing = "Parsing stopped at offset " + std::to_string(end) + "\n";
    if (end < data.size()) closing += "[ERROR] " + dec::unparsed_text(end, data.size()) + "\n";
    return append(sink, closing);
}

/// Everything of `explain` after the sink is open: on success the whole trace has been handed
/// to the object and flushed; a failure may leave lines buffered for the release.
Status trace_file(int32_t fd, uint64_t offset, int32_t max_depth, FileSink& sink) {
    // Read rather than mapped: a file shortened by another process cannot fault the walk.
    ZORBEL_TRY_ASSIGN(data, read_whole_file(fd));
    ZORBEL_TRY(trace(data, offset, max_depth, sink));
    ZORBEL_TRY(sink.write_out());
    return sink.flush();
}

}  // namespace

Result<PyRef> explains(std::span<const uint8_t> buffer, uint64_t offset, int32_t max_depth) {
    GrowableBuffer sink;
    ZORBEL_TRY(trace(buffer, offset, max_depth, sink));
    // Every text in the trace was validated as UTF-8 when it was read.
    PyRef text = PyRef::steal(sink.to_str());
    if (!text) return fail_fetched();
    return text;
}

Status explain(ModuleState& state, int32_t fd, PyObject* py_file, uint64_t offset, int32_t max_depth) {
    return with_file_sink(state, py_file, [&](FileSink& sink) { return trace_file(fd, offset, max_depth, sink); });
}

}  // namespace zorbel::shadow
