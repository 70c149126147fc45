// enc/sinks: the file-like output sink shared by `packf` and `explain`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/sink.hpp"

namespace zorbel {

/// An 8192-byte buffered writer over a Python file-like object. Pieces go to `write()` as
/// `bytes`, or as `str` when the object is an `io.TextIOBase`. Release offers what is still
/// buffered once more and discards any failure of that attempt; it never flushes.
class FileSink final : public ByteSink {
  public:
    static constexpr size_t kBufferSize = 8192;
    /// Methods `open` can require, checked in this order.
    enum Require : unsigned { kRead = 1, kSeek = 2, kWrite = 4, kFileno = 8 };

    FileSink() noexcept;
    ~FileSink();

    /// Checks that `file` has the required methods and sets the text flag; keeps a reference.
    Status open(PyObject* file, unsigned requirements);
    /// Hands every buffered byte to the object.
    Status write_out();
    /// Calls the object's `flush()`.
    Status flush();

  private:
    static Status overflow(ByteSink& self, const uint8_t* bytes, size_t n);
    /// The argument for one `write()` call: `bytes`, or `str` decoded strictly in text mode.
    Result<PyRef> piece(const uint8_t* bytes, size_t n) const;
    /// Passes `n` bytes to `write()` until all are taken; `taken` counts those that were.
    Status write_all(const uint8_t* bytes, size_t n, const char* zero_message, size_t& taken);

    PyRef file_;
    bool text_ = false;
    bool retry_interrupted_ = true;  // false for the last offer made on release
    uint8_t buffer_[kBufferSize];
};

}  // namespace zorbel
