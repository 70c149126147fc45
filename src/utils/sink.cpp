// utils/sink: the growable buffer.
#include "utils/sink.hpp"

#include <algorithm>

#include "utils/alloc.hpp"

namespace zorbel {

GrowableBuffer::GrowableBuffer(size_t first_block) noexcept
    : ByteSink(inline_, kInlineBytes, &GrowableBuffer::grow), first_block_(first_block) {}

GrowableBuffer::~GrowableBuffer() {
    if (data_ != inline_) mem::release(data_);
}

namespace {

/// The capacity after growth for `needed` bytes (more than `capacity`): doubled as often as it
/// takes, or exactly what is needed past the point where doubling would overflow.
size_t grown_capacity(size_t capacity, size_t needed) noexcept {
    while (capacity <= needed) {
        if (capacity > SIZE_MAX / 2) return needed + 1;
        capacity *= 2;
    }
    return capacity;
}

}  // namespace

Status GrowableBuffer::grow(ByteSink& self, const uint8_t* bytes, size_t n) {
    auto& buffer = static_cast<GrowableBuffer&>(self);
    size_t needed = buffer.size_ + n;
    if (needed < buffer.size_) return fail(PyExc_MemoryError, "output buffer size overflow");
    const bool inline_bytes = buffer.data_ == buffer.inline_;
    const size_t capacity =
        grown_capacity(inline_bytes ? std::max<size_t>(buffer.first_block_, kInlineBytes) : buffer.capacity_, needed);
    auto* data = static_cast<uint8_t*>(mem::reallocate(inline_bytes ? nullptr : buffer.data_, capacity));
    if (!data) return fail_no_memory();
    if (inline_bytes) std::memcpy(data, buffer.inline_, buffer.size_);
    buffer.data_ = data;
    buffer.capacity_ = capacity;
    std::memcpy(buffer.data_ + buffer.size_, bytes, n);
    buffer.size_ += n;
    return {};
}

PyObject* GrowableBuffer::to_str() const {
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data_), static_cast<Py_ssize_t>(size_), nullptr);
}

void BytesBuffer::release_blocks() noexcept {
    // The first filled block is the inline one.
    for (size_t i = 1; i < full_count_; ++i) mem::release(full_[i].data);
    mem::release(data_);
}

Status BytesBuffer::grow(ByteSink& self, const uint8_t* bytes, size_t n) {
    auto& buffer = static_cast<BytesBuffer&>(self);
    const size_t before = buffer.written();
    if (before + n < before) return fail(PyExc_MemoryError, "output buffer size overflow");
    // The current block is filled to its end, and the rest goes to a new one with room to spare.
    const size_t fits = buffer.capacity_ - buffer.size_;
    const size_t rest = n - fits;
    const size_t size = grown_capacity(buffer.next_block_, rest);
    if (buffer.full_count_ == kMaxBlocks) return fail_no_memory();
    auto* block = static_cast<uint8_t*>(mem::allocate(size));
    if (!block) return fail_no_memory();
    std::memcpy(buffer.data_ + buffer.size_, bytes, fits);
    buffer.full_[buffer.full_count_++] = Block{buffer.data_, buffer.capacity_};
    buffer.earlier_ += buffer.capacity_;
    std::memcpy(block, bytes + fits, rest);
    buffer.data_ = block;
    buffer.size_ = rest;
    buffer.capacity_ = size;
    buffer.next_block_ = size > SIZE_MAX / 2 ? size : size * 2;
    return {};
}

PyObject* BytesBuffer::joined_bytes(std::span<const Insert> inserts) const {
    const size_t kept = written();
    size_t total = kept;
    for (const Insert& insert : inserts) {
        const size_t more = insert.head.size() + insert.body.size();
        if (total + more < total) return PyErr_NoMemory();
        total += more;
    }
    if (total > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (!bytes) return nullptr;
    char* out = PyBytes_AS_STRING(bytes);
    // The blocks are read in order, each up to the next insert's place or its own end.
    size_t block = 0;
    size_t in_block = 0;
    size_t copied = 0;  // of the blocks' bytes
    auto copy_until = [&](size_t end) {
        end = std::min(end, kept);  // a place is never past the end: the loop ends all the same
        while (copied < end) {
            const bool current = block == full_count_;
            const uint8_t* data = current ? data_ : full_[block].data;
            const size_t size = current ? size_ : full_[block].size;
            const size_t n = std::min(size - in_block, end - copied);
            std::memcpy(out, data + in_block, n);
            out += n;
            copied += n;
            in_block += n;
            if (in_block == size && !current) {
                ++block;
                in_block = 0;
            }
        }
    };
    for (const Insert& insert : inserts) {
        copy_until(insert.at);
        std::memcpy(out, insert.head.data(), insert.head.size());
        out += insert.head.size();
        std::memcpy(out, insert.body.data(), insert.body.size());
        out += insert.body.size();
    }
    copy_until(kept);
    return bytes;
}

}  // namespace zorbel
