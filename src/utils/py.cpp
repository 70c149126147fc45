// utils/py: the error value and its conversion to a raised Python exception.
#include "utils/py.hpp"

namespace zorbel {

Error::Error(PyObject* type, std::string message) : state_(std::make_unique<State>()) {
    state_->type = type;
    state_->message = std::move(message);
}

// PyErr_GetRaisedException hands over its reference and clears the interpreter's indicator, so the
// failure then lives only in this Error until `raise` puts it back.
Error Error::fetch() {
    Error error;
    error.state_ = std::make_unique<State>();
    error.state_->exc = PyRef::steal(PyErr_GetRaisedException());
    if (!error.state_->exc) {
        // Callers fetch only after a failed API call; guard against one that forgot to set.
        error.state_->type = PyExc_SystemError;
        error.state_->message = "error return without exception set";
    }
    return error;
}

// `exc` must not be null: with neither `exc` nor `type` set, `to_exception` would call a null
// class.
Error Error::from_exception(PyRef exc) {
    Error error;
    error.state_ = std::make_unique<State>();
    error.state_->exc = std::move(exc);
    return error;
}

PyObject* Error::type() const {
    if (state_->exc) return reinterpret_cast<PyObject*>(Py_TYPE(state_->exc.get()));
    return state_->type;
}

PyRef Error::to_exception() const {
    if (state_->exc) return PyRef::borrow(state_->exc.get());
    // Calling the class without arguments leaves the exception's `args` as `()` rather than
    // `('',)`.
    if (state_->message.empty()) return PyRef::steal(PyObject_CallNoArgs(state_->type));
    // With "replace", malformed UTF-8 in the message turns into U+FFFD instead of a decoding error
    // that would hide the real failure.
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(state_->message.data(), static_cast<Py_ssize_t>(state_->message.size()), "replace"));
    if (!text) return {};
    return PyRef::steal(PyObject_CallOneArg(state_->type, text.get()));
}

void Error::raise() && {
    PyRef exc = to_exception();
    // A null `exc` means building the exception failed, and the exception from that is already
    // set, so it stands in for this one.
    if (exc) PyErr_SetRaisedException(exc.release());
}

std::string Error::message() const {
    if (!state_->exc) return state_->message;
    PyRef text = PyRef::steal(PyObject_Str(state_->exc.get()));
    if (!text) {
        PyErr_Clear();
        return "<exception str() failed>";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!utf8) {
        PyErr_Clear();
        return "<exception str() failed>";
    }
    // The explicit size keeps text after an embedded NUL.
    return std::string(utf8, static_cast<size_t>(size));
}

std::string type_name(PyTypeObject* type) {
    PyRef name = PyRef::steal(PyType_GetName(type));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return type->tp_name;
    }
    // `text` points into the string `name` owns; the returned std::string is copied from it before
    // `name` is dropped.
    return text;
}

Result<uint64_t> to_u64(PyObject* obj) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return fail_fetched();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // 18446744073709551615 is a valid result and equals the error marker, so only a set exception
    // tells them apart; none may be pending on entry.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_fetched();
    return static_cast<uint64_t>(value);
}

}  // namespace zorbel
