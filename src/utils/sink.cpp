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

BytesBuffer::BytesBuffer(size_t first_block) noexcept
    : ByteSink(inline_, kInlineBytes, &BytesBuffer::grow), first_block_(first_block) {}

Status BytesBuffer::grow(ByteSink& self, const uint8_t* bytes, size_t n) {
    auto& buffer = static_cast<BytesBuffer&>(self);
    size_t needed = buffer.size_ + n;
    if (needed < buffer.size_) return fail(PyExc_MemoryError, "output buffer size overflow");
    const bool inline_bytes = buffer.data_ == buffer.inline_;
    const size_t capacity =
        grown_capacity(inline_bytes ? std::max<size_t>(buffer.first_block_, kInlineBytes) : buffer.capacity_, needed);
    // A `bytes` object holds at most PY_SSIZE_T_MAX bytes with its header: memory runs out
    // long before, and past that point it is reported the same way.
    if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX) / 2) return fail_no_memory();
    const auto size = static_cast<Py_ssize_t>(capacity);
    if (inline_bytes) {
        buffer.storage_ = PyRef::steal(PyBytes_FromStringAndSize(nullptr, size));
        if (!buffer.storage_) {
            PyErr_Clear();
            return fail_no_memory();
        }
        std::memcpy(PyBytes_AS_STRING(buffer.storage_.get()), buffer.inline_, buffer.size_);
    } else {
        // The only reference is the buffer's: the object may be moved, and is freed on failure.
        PyObject* grown = buffer.storage_.release();
        if (_PyBytes_Resize(&grown, size) < 0) {
            PyErr_Clear();
            return fail_no_memory();
        }
        buffer.storage_ = PyRef::steal(grown);
    }
    buffer.data_ = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(buffer.storage_.get()));
    buffer.capacity_ = capacity;
    std::memcpy(buffer.data_ + buffer.size_, bytes, n);
    buffer.size_ += n;
    return {};
}

Result<PyRef> BytesBuffer::take() {
    const auto size = static_cast<Py_ssize_t>(size_);
    if (data_ == inline_) {
        PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(inline_), size));
        if (!bytes) return fail_fetched();
        return bytes;
    }
    PyObject* contents = storage_.release();
    data_ = inline_;  // spent: nothing points into the object handed out
    capacity_ = kInlineBytes;
    size_ = 0;
    if (_PyBytes_Resize(&contents, size) < 0) return fail_fetched();
    return PyRef::steal(contents);
}

}  // namespace zorbel
