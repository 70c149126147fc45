// utils/file_sink: the file-like output sink shared by `packf` and `explain`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/pyapi.hpp"
#include "utils/sink.hpp"

namespace zorbel {

/// An 8192-byte buffered writer over a Python file-like object. Pieces go to `write()` as
/// `bytes`, or as `str` when the object is an `io.TextIOBase`. Every call that opens one ends
/// with `release` (see `with_file_sink`); destruction itself runs no Python code.
class FileSink final : public ByteSink {
  public:
    static constexpr size_t kBufferSize = 8192;

    FileSink() noexcept;

    /// Checks that `file` has a `write` method and sets the text flag; keeps a reference. The
    /// names and the class asked about come from `state`, which outlives the sink.
    Status open(ModuleState& state, PyObject* file);
    /// Hands every buffered byte to the object.
    Status write_out();
    /// Calls the object's `flush()`.
    Status flush();
    /// The last step of every call that opened the sink. Bytes still buffered (the call failed
    /// while encoding or writing out) are offered once more, and whatever that attempt raises
    /// is dropped: the call already fails with its own exception. Never flushes. Then the
    /// reference to the object is dropped.
    void release() noexcept;

  private:
    static Status overflow(ByteSink& self, const uint8_t* bytes, size_t n);
    /// The argument for one `write()` call: `bytes`, or `str` decoded strictly in text mode.
    Result<PyRef> piece(const uint8_t* bytes, size_t n) const;
    /// Passes `n` bytes to `write()` until all are taken; `taken` counts those that were.
    Status write_all(const uint8_t* bytes, size_t n, const char* zero_message, size_t& taken);

    PyRef file_;
    const Names* names_ = nullptr;  // the state's, set by `open`
    bool text_ = false;
    bool retry_interrupted_ = true;  // false for the last offer made on release
    uint8_t buffer_[kBufferSize];
};

/// Opens a file sink on `file`, runs `body(sink)` and then releases the sink, whatever the
/// outcome: running out of memory in `body` is its failure like any other, so the release
/// happens on this path too rather than in a destructor while the exception unwinds.
template <class Body>
Status with_file_sink(ModuleState& state, PyObject* file, Body&& body) {
    FileSink sink;
    ZORBEL_TRY(sink.open(state, file));
    Status status = failing_on_no_memory([&]() -> Status { return body(sink); });
    sink.release();
    return status;
}

}  // namespace zorbel
