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

Status GrowableBuffer::grow(ByteSink& self, const uint8_t* bytes, size_t n) {
    auto& buffer = static_cast<GrowableBuffer&>(self);
    size_t needed = buffer.size_ + n;
    if (needed < buffer.size_) return fail(PyExc_MemoryError, "output buffer size overflow");
    const bool inline_bytes = buffer.data_ == buffer.inline_;
    size_t capacity = inline_bytes ? std::max<size_t>(buffer.first_block_, kInlineBytes) : buffer.capacity_;
    while (capacity <= needed) {
        if (capacity > SIZE_MAX / 2) {
            capacity = needed + 1;
            break;
        }
        capacity *= 2;
    }
    auto* data = static_cast<uint8_t*>(mem::reallocate(inline_bytes ? nullptr : buffer.data_, capacity));
    if (!data) return fail_no_memory();
    if (inline_bytes) std::memcpy(data, buffer.inline_, buffer.size_);
    buffer.data_ = data;
    buffer.capacity_ = capacity;
    std::memcpy(buffer.data_ + buffer.size_, bytes, n);
    buffer.size_ += n;
    return {};
}

PyObject* GrowableBuffer::to_bytes() const {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data_), static_cast<Py_ssize_t>(size_));
}

PyObject* GrowableBuffer::to_str() const {
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data_), static_cast<Py_ssize_t>(size_), nullptr);
}

}  // namespace zorbel
