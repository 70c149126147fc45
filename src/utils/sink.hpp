// utils/sink: the byte sink every writer appends to, and the growable buffer behind `pack`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "utils/py.hpp"

namespace zorbel {

/// The one output operation of the encoder and the tracer: append a run of bytes.
/// A run that fits the free space is copied inline; anything else goes to the sink's
/// overflow function (grow the buffer, or hand bytes to a Python file-like object),
/// which is the only place an append can fail.
class ByteSink {
  public:
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    Status append(const void* bytes, size_t n) {
        if (n < capacity_ - size_) [[likely]] {
            std::memcpy(data_ + size_, bytes, n);
            size_ += n;
            return {};
        }
        return overflow_(*this, static_cast<const uint8_t*>(bytes), n);
    }
    Status push(uint8_t byte) { return append(&byte, 1); }
    /// Appends a tag and its one-byte operand, written in place when there is room.
    Status push_pair(uint8_t first, uint8_t second) {
        if (uint8_t* out = reserve(2)) [[likely]] {
            out[0] = first;
            out[1] = second;
            commit(2);
            return {};
        }
        const uint8_t bytes[2] = {first, second};
        return append(bytes, sizeof bytes);
    }
    /// Room to write up to `max` bytes in place, or null when they might not fit (then
    /// use `append`). Bytes written there count only after `commit`. A short value built
    /// straight in the buffer avoids a local copy and the stalled wide reload of it.
    uint8_t* reserve(size_t max) noexcept { return max < capacity_ - size_ ? data_ + size_ : nullptr; }
    void commit(size_t n) noexcept { size_ += n; }
    /// True when an append may run Python code (a file-like object's `write()`), which may
    /// change or free any object the writer has not taken a reference to.
    bool runs_python_code() const noexcept { return runs_python_code_; }
    /// The bytes appended so far, in a sink that keeps them all (`BytesBuffer`); a sink that
    /// hands them on counts those it holds.
    size_t written() const noexcept { return earlier_ + size_; }

  protected:
    /// Called when `n` bytes do not fit below `capacity_`; must take all of them or fail.
    using Overflow = Status (*)(ByteSink& self, const uint8_t* bytes, size_t n);
    ByteSink(uint8_t* data, size_t capacity, Overflow overflow, bool runs_python_code = false) noexcept
        : data_(data), capacity_(capacity), overflow_(overflow), runs_python_code_(runs_python_code) {}
    ~ByteSink() = default;

    uint8_t* data_;
    size_t size_ = 0;
    size_t earlier_ = 0;  // bytes kept in blocks before `data_`
    size_t capacity_;
    Overflow overflow_;
    bool runs_python_code_;
};

/// An owned byte vector that grows geometrically; its appends fail only when memory runs out.
/// It starts in bytes of its own, so a short output allocates nothing; the first growth
/// moves it to a heap block of at least `first_block` bytes.
class GrowableBuffer final : public ByteSink {
  public:
    explicit GrowableBuffer(size_t first_block = 4096) noexcept;
    ~GrowableBuffer();

    /// A new `str` object decoded from the contents as UTF-8, or null with an exception set.
    PyObject* to_str() const;

  private:
    static Status grow(ByteSink& self, const uint8_t* bytes, size_t n);

    static constexpr size_t kInlineBytes = 256;
    size_t first_block_;
    uint8_t inline_[kInlineBytes];
};

/// A sink whose contents become a `bytes` object. A short output stays in bytes of its own;
/// a longer one goes on in a chain of heap blocks, the first of at least `first_block` bytes
/// and each twice the last, so that growth copies nothing. Taking the contents copies each
/// byte once, into a `bytes` object of the exact size: every call makes one allocation of
/// the interpreter's of that size, which the allocator reuses from call to call, while the
/// blocks are the module's own and stay with its allocator.
class BytesBuffer final : public ByteSink {
  public:
    explicit BytesBuffer(size_t first_block) noexcept
        : ByteSink(inline_, kInlineBytes, &BytesBuffer::grow), next_block_(std::max(first_block, kInlineBytes)) {}
    ~BytesBuffer() {
        // Only a buffer that has grown holds blocks of its own.
        if (data_ != inline_) [[unlikely]]
            release_blocks();
    }

    /// A new `bytes` object holding the contents, or null with an exception set.
    PyObject* to_bytes() const {
        if (full_count_ == 0) [[likely]]
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data_), static_cast<Py_ssize_t>(size_));
        return joined_bytes({});
    }

    /// Bytes that go into the contents when they are taken, before the byte at `at`.
    struct Insert {
        size_t at;
        std::string_view head;
        std::string_view body;
    };
    /// `to_bytes` with `inserts` (in order of `at`) put in at their places.
    PyObject* to_bytes(std::span<const Insert> inserts) const { return joined_bytes(inserts); }

  private:
    static Status grow(ByteSink& self, const uint8_t* bytes, size_t n);
    void release_blocks() noexcept;
    /// The filled blocks and the current one joined, with `inserts` put in at their places.
    PyObject* joined_bytes(std::span<const Insert> inserts) const;

    struct Block {
        uint8_t* data;
        size_t size;
    };
    static constexpr size_t kInlineBytes = 256;
    // Each block at least doubles, so this many cover any size_t total.
    static constexpr size_t kMaxBlocks = 64;
    size_t next_block_;  // the least size of the next heap block
    size_t full_count_ = 0;
    Block full_[kMaxBlocks];  // the filled blocks before the current one, in order
    uint8_t inline_[kInlineBytes];
};

}  // namespace zorbel
