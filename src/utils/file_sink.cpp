// utils/file_sink: the file-like output sink.
#include "utils/file_sink.hpp"

#include <cstring>
#include <string>

namespace zorbel {

FileSink::FileSink() noexcept : ByteSink(buffer_, kBufferSize, &FileSink::overflow, true) {}

Status FileSink::open(ModuleState& state, PyObject* file) {
    ZORBEL_TRY_ASSIGN(names, state.names());
    PyObject* found = nullptr;
    const int has = PyObject_GetOptionalAttr(file, names->write, &found);
    Py_XDECREF(found);
    if (has < 0) return fail_fetched();
    if (has == 0) return fail(PyExc_TypeError, "Object does not have a .write() method.");
    ZORBEL_TRY_ASSIGN(text_base, state.text_io_base_class());
    const int is_text = PyObject_IsInstance(file, text_base);
    if (is_text < 0) return fail_fetched();
    text_ = is_text != 0;
    names_ = names;
    file_ = PyRef::borrow(file);
    return {};
}

Status FileSink::write_out() {
    size_t taken = 0;
    Status status = write_all(buffer_, size_, "failed to write the buffered data", taken);
    // What the object took is gone from the buffer, even when a later piece failed.
    std::memmove(buffer_, buffer_ + taken, size_ - taken);
    size_ -= taken;
    return status;
}

Status FileSink::flush() {
    PyRef result = PyRef::steal(PyObject_CallMethodNoArgs(file_.get(), names_->flush));
    if (!result) return fail_fetched();
    return {};
}

void FileSink::release() noexcept {
    try {
        if (file_ && size_ != 0) {
            // A single attempt: an InterruptedError ends it, as the signal that might have
            // stopped a retry loop may already have been handled by the failed call.
            retry_interrupted_ = false;
            Status ignored = write_out();
            (void)ignored;
        }
    } catch (...) {
        // Memory ran out while the attempt's own failure was being kept: dropped all the same.
        PyErr_Clear();
    }
    size_ = 0;
    file_ = PyRef();
}

Status FileSink::overflow(ByteSink& self, const uint8_t* bytes, size_t n) {
    auto& sink = static_cast<FileSink&>(self);
    if (n > sink.capacity_ - sink.size_) ZORBEL_TRY(sink.write_out());
    if (n >= kBufferSize) {
        size_t taken = 0;
        return sink.write_all(bytes, n, "failed to write whole buffer", taken);
    }
    std::memcpy(sink.buffer_ + sink.size_, bytes, n);
    sink.size_ += n;
    return {};
}

Result<PyRef> FileSink::piece(const uint8_t* bytes, size_t n) const {
    const auto* text = reinterpret_cast<const char*>(bytes);
    if (!text_) {
        PyRef made = PyRef::steal(PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(n)));
        if (!made) return fail_fetched();
        return made;
    }
    PyRef made = PyRef::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "strict"));
    if (made) return made;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return fail_fetched();
    const Error cause = Error::fetch();
    return fail_internal("Tried to write non-utf8 data to a TextIO object. " + cause.message());
}

Status FileSink::write_all(const uint8_t* bytes, size_t n, const char* zero_message, size_t& taken) {
    if (!file_) return fail_internal("write to a file sink that is not open");
    taken = 0;
    if (n == 0) return {};
    // The whole run is offered first. What the object leaves is offered as a view of that same
    // immutable object: a write() that takes a few bytes at a time then costs no copy per call,
    // and it may keep what it was given.
    ZORBEL_TRY_ASSIGN(whole, piece(bytes, n));
    PyRef view;
    while (taken < n) {
        const size_t offered = n - taken;
        PyRef rest;
        PyObject* argument = whole.get();
        if (taken != 0) {
            if (!view) {
                view = PyRef::steal(PyMemoryView_FromObject(whole.get()));
                if (!view) return fail_fetched();
            }
            rest = PyRef::steal(
                PySequence_GetSlice(view.get(), static_cast<Py_ssize_t>(taken), static_cast<Py_ssize_t>(n)));
            if (!rest) return fail_fetched();
            argument = rest.get();
        }
        PyRef result;
        for (;;) {
            result = PyRef::steal(PyObject_CallMethodOneArg(file_.get(), names_->write, argument));
            if (result) break;
            if (!retry_interrupted_ || !PyErr_ExceptionMatches(PyExc_InterruptedError)) return fail_fetched();
            PyErr_Clear();
            // As the interpreter's own I/O does on EINTR: a signal handler may want to stop us.
            if (PyErr_CheckSignals() < 0) return fail_fetched();
        }
        if (result.get() == Py_None)
            return fail(PyExc_OSError, "write() returned None, expected number of bytes written");
        ZORBEL_TRY_ASSIGN(count, to_u64(result.get()));
        if (count == 0) return fail(PyExc_OSError, zero_message);
        if (text_) {
            // A text stream counts characters: any non-zero answer means the whole piece.
            taken = n;
            break;
        }
        if (count > offered)
            return fail_internal("write() reported " + std::to_string(count) + " bytes written but was given " +
                                 std::to_string(offered));
        taken += static_cast<size_t>(count);
    }
    return {};
}

}  // namespace zorbel
