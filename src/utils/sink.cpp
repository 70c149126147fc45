// utils/sink: the growable buffer.
#include "utils/sink.hpp"

#include <algorithm>
#include <utility>

namespace zorbel {

GrowableBuffer::GrowableBuffer(size_t first_block) noexcept
    : ByteSink(inline_, kInlineBytes, &GrowableBuffer::grow), first_block_(first_block) {}

GrowableBuffer::~GrowableBuffer() { Py_XDECREF(storage_); }

Status GrowableBuffer::grow(ByteSink& self, const uint8_t* bytes, size_t n) {
    auto& buffer = static_cast<GrowableBuffer&>(self);
    constexpr size_t kLargest = static_cast<size_t>(PY_SSIZE_T_MAX);
    const size_t needed = buffer.size_ + n;
    if (needed < buffer.size_) return fail(PyExc_MemoryError, "output buffer size overflow");
    if (needed >= kLargest) return fail_no_memory();  // no bytes object can be that long
    const bool inline_bytes = buffer.storage_ == nullptr;
    size_t capacity = inline_bytes ? std::max<size_t>(buffer.first_block_, kInlineBytes) : buffer.capacity_;
    while (capacity <= needed) {
        if (capacity > kLargest / 2) {
            capacity = needed + 1;
            break;
        }
        capacity *= 2;
    }
    if (inline_bytes) {
        buffer.storage_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        if (!buffer.storage_) {
            PyErr_Clear();
            return fail_no_memory();
        }
        std::memcpy(PyBytes_AS_STRING(buffer.storage_), buffer.inline_, buffer.size_);
    } else if (_PyBytes_Resize(&buffer.storage_, static_cast<Py_ssize_t>(capacity)) < 0) {
        // The resize has released the object and with it the contents: the call fails.
        PyErr_Clear();
        buffer.data_ = buffer.inline_;
        buffer.size_ = 0;
        buffer.capacity_ = kInlineBytes;
        return fail_no_memory();
    }
    buffer.data_ = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(buffer.storage_));
    buffer.capacity_ = capacity;
    std::memcpy(buffer.data_ + buffer.size_, bytes, n);
    buffer.size_ += n;
    return {};
}

PyObject* GrowableBuffer::take_bytes() {
    const auto size = static_cast<Py_ssize_t>(size_);
    if (!storage_) return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(inline_), size);
    PyObject* bytes = std::exchange(storage_, nullptr);
    data_ = inline_;
    size_ = 0;
    capacity_ = kInlineBytes;
    // Shrinking to the length written; the object is the result as it stands.
    if (_PyBytes_Resize(&bytes, size) < 0) return nullptr;
    return bytes;
}

PyObject* GrowableBuffer::to_str() const {
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data_), static_cast<Py_ssize_t>(size_), nullptr);
}

}  // namespace zorbel
