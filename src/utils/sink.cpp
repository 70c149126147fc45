// utils/sink: the growable buffer.
#include "utils/sink.hpp"

#include "utils/alloc.hpp"

namespace zorbel {

GrowableBuffer::GrowableBuffer(size_t initial_capacity)
    : ByteSink(static_cast<uint8_t*>(mem::allocate(initial_capacity)), initial_capacity, &GrowableBuffer::grow) {
    // A failed first allocation leaves a zero-capacity buffer; the first append then retries.
    if (!data_) capacity_ = 0;
}

GrowableBuffer::~GrowableBuffer() { mem::release(data_); }

Status GrowableBuffer::grow(ByteSink& self, const uint8_t* bytes, size_t n) {
    auto& buffer = static_cast<GrowableBuffer&>(self);
    size_t needed = buffer.size_ + n;
    if (needed < buffer.size_) return fail(PyExc_MemoryError, "output buffer size overflow");
    size_t capacity = buffer.capacity_ ? buffer.capacity_ : 64;
    while (capacity <= needed) {
        if (capacity > SIZE_MAX / 2) {
            capacity = needed + 1;
            break;
        }
        capacity *= 2;
    }
    auto* data = static_cast<uint8_t*>(mem::reallocate(buffer.data_, capacity));
    if (!data) return fail_no_memory();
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
