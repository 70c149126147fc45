// utils/py: owned Python references, the error value every operation returns,
// and the Result type that carries either a value or that error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "utils/compat.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace zorbel {

/// Owns one strong reference (or nothing). Moves transfer it; destruction drops it.
class PyRef {
  public:
    PyRef() noexcept = default;
    /// Takes over a new reference (may be null).
    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    /// Takes a new reference to a borrowed object (may be null).
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    /// Gives up ownership; the caller now holds the reference.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

  private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

/// Holds one level of the interpreter's recursion check for its lifetime, so that every
/// path out of a nested writer, C++ exceptions included, gives the level back.
class RecursionGuard {
  public:
    /// Enters one level; `entered()` is false (with RecursionError set) when the native
    /// stack is too deep. `where` ends the error's message.
    explicit RecursionGuard(const char* where) noexcept : entered_(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    bool entered() const noexcept { return entered_; }

  private:
    bool entered_;
};

/// Holds one export of an object's buffer and gives it back on every path out of its scope.
class BufferExport {
  public:
    BufferExport() noexcept = default;
    ~BufferExport() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferExport(const BufferExport&) = delete;
    BufferExport& operator=(const BufferExport&) = delete;

    /// Asks `obj` for its buffer as `flags` describe it; false, with the exporter's exception
    /// set, when it refuses.
    bool acquire(PyObject* obj, int flags) noexcept {
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        return held_;
    }
    /// The exported buffer (only after a successful `acquire`).
    const Py_buffer& view() const noexcept { return view_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

/// A failure on its way to the interpreter. Format errors stay a (type, text) pair
/// until raised, so the reading stage builds no Python object for them; failures
/// that come from Python code are kept as the exception object itself.
class Error {
  public:
    /// A failure of `type` (a borrowed built-in exception class) with `message`.
    Error(PyObject* type, std::string message);
    /// Takes the exception currently set in the interpreter (one must be set).
    static Error fetch();
    /// Wraps an exception instance.
    static Error from_exception(PyRef exc);

    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;

    /// Sets this failure as the interpreter's current exception.
    void raise() &&;
    /// The text `str()` gives for the exception.
    std::string message() const;
    /// The exception class.
    PyObject* type() const;
    /// Materialises the exception instance (new reference), or null with an exception set.
    PyRef to_exception() const;

  private:
    struct State {
        PyObject* type = nullptr;  // borrowed built-in class; unused when exc is set
        std::string message;       // text of a not yet materialised failure
        PyRef exc;                 // a failure that already is a Python exception
    };
    Error() = default;
    // One pointer keeps every Result small on the success path.
    std::unique_ptr<State> state_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(PyObject* type, std::string message) {
    return std::unexpected<Error>(std::in_place, type, std::move(message));
}
inline std::unexpected<Error> fail_value(std::string message) { return fail(PyExc_ValueError, std::move(message)); }
/// The module's internal failure: a condition the call cannot recover from.
inline std::unexpected<Error> fail_internal(std::string message) {
    return fail(PyExc_RuntimeError, std::move(message));
}
/// The exception currently set in the interpreter, as a failure.
inline std::unexpected<Error> fail_fetched() { return std::unexpected<Error>(Error::fetch()); }

/// A new reference from a C-API call, or the failure it left set in the interpreter.
inline Result<PyRef> made(PyObject* obj) {
    if (!obj) [[unlikely]]
        return fail_fetched();
    return PyRef::steal(obj);
}

/// The text of the MemoryError for an allocation that failed or a buffer the module refused
/// to grow.
inline constexpr const char kOutOfMemory[] = "out of memory";
inline std::unexpected<Error> fail_no_memory() { return fail(PyExc_MemoryError, kOutOfMemory); }

/// Runs `work` (which returns a Result), turning memory running out in it into that MemoryError
/// failure. An exception still set in the interpreter then (memory ran out while it was being
/// kept) is dropped.
template <class Work>
auto failing_on_no_memory(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
        return fail_no_memory();
    }
}

/// The `__name__` of `type`, or its C-level name when that cannot be had.
std::string type_name(PyTypeObject* type);

/// The interpreter's conversion of an integer-like object (`__index__`) to unsigned 64 bits:
/// its TypeError for a non-integer, its OverflowError for a negative or too large value.
Result<uint64_t> to_u64(PyObject* obj);

}  // namespace zorbel

/// Evaluates a Result expression; on failure returns its error from the enclosing function.
#define ZORBEL_TRY(expr)                                                   \
    do {                                                                   \
        auto&& zorbel_try_result_ = (expr);                                \
        if (!zorbel_try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(zorbel_try_result_).error()); \
    } while (0)

/// Declares `var` from a Result expression, returning its error on failure.
#define ZORBEL_TRY_ASSIGN(var, expr)                              \
    auto var##_result_ = (expr);                                  \
    if (!var##_result_) [[unlikely]]                              \
        return std::unexpected(std::move(var##_result_).error()); \
    auto var = std::move(*var##_result_)
