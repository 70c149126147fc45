// module/binder: the one argument binder behind every module function. A function is a
// row of the table: its name, text signature, parameters with their conversion kinds and
// the typed work it calls with the converted values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "utils/py.hpp"

namespace zorbel::module {

/// How an argument is converted before the work sees it.
enum class Kind : uint8_t {
    Object,         // the object itself, borrowed
    ByteVector,     // bytes read in place; an owned copy of a bytearray, a buffer of unsigned bytes or a
                    // sequence of ints 0..255
    BorrowedBytes,  // a view into a `bytes` object, no copy
    U8,             // unsigned 8-bit integer
    I32,            // signed 32-bit integer
    U64,            // unsigned 64-bit integer
    F64,            // binary64 float
    Fd,             // a descriptor: taken as signed 64-bit, refused outside the 32-bit range
};

struct Param {
    const char* name;
    Kind kind;
};

/// The owned copy behind a ByteVector argument that is not a `bytes` object; a call has one,
/// made only when such an argument comes (no function takes two).
using ByteCopy = std::optional<std::vector<uint8_t>>;

/// One converted argument; the field used depends on the parameter's kind, and only that
/// one is set: nothing is cleared beforehand, so that a call pays nothing for the others.
/// Objects are borrowed: the caller keeps its arguments alive until the call returns, so
/// they cannot go away while the work runs, whatever Python code it calls.
struct Arg {
    Arg() noexcept {}  // set by the conversion
    union {
        PyObject* object;                // Object
        std::span<const uint8_t> bytes;  // ByteVector and BorrowedBytes contents
        int64_t i;                       // U8, I32, Fd
        uint64_t u;                      // U64
        double f;                        // F64
    };

    /// Reads a `bytes` object in place: it cannot change, and the caller's reference keeps
    /// its storage alive.
    void borrow_bytes(PyObject* obj) {
        bytes = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<size_t>(PyBytes_GET_SIZE(obj))};
    }
};

/// The values an integer parameter of `kind` (U8, I32 or Fd) accepts; a descriptor outside
/// the 32-bit range is refused rather than cut to its low bits.
struct IntegerRange {
    int64_t lo;
    int64_t hi;
};
constexpr IntegerRange integer_range(Kind kind) noexcept {
    return kind == Kind::U8 ? IntegerRange{0, UINT8_MAX} : IntegerRange{INT32_MIN, INT32_MAX};
}

inline constexpr size_t kMaxParams = 6;

/// The typed work of a function: takes the module the function is bound to (whose state it
/// may use) and the converted arguments in parameter order, and returns the result object or
/// the failure to raise.
using Work = Result<PyRef> (*)(PyObject* module, Arg* args);

struct Function {
    const char* name;
    const char* doc;  // text signature only, so `__doc__` is None
    std::span<const Param> params;
    Work work;
};

namespace detail {

/// Binds calls with keywords or with too few or too many positional arguments into `bound`
/// (one slot per parameter); raises a TypeError and returns false when the arguments do not
/// fit the parameters.
bool bind_general(const Function& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);
/// Converts one argument of any kind, with every check and message.
Status convert(PyObject* obj, Kind kind, Arg& arg, ByteCopy& copy);
/// Raises `error` with the note naming the parameter whose conversion failed.
void raise_with_note(Error error, const char* name);
/// Raises the failure of the work, or turns its result into the return value (`call` takes
/// a result object itself, in place).
PyObject* finish(const Function& fn, Result<PyRef>&& result);
/// Raises the C++ exception being handled as a Python exception.
void raise_current_exception(const Function& fn) noexcept;

/// `convert` with the commonest arguments taken in place: a `bytes` buffer, an exact float,
/// a small exact int in range. Everything else, failures included, goes the general way.
template <Kind kind>
[[gnu::always_inline]] inline Status convert_inline(PyObject* obj, Arg& arg, ByteCopy& copy) {
    if constexpr (kind == Kind::Object) {
        arg.object = obj;
        return {};
    } else if constexpr (kind == Kind::ByteVector || kind == Kind::BorrowedBytes) {
        if (PyBytes_CheckExact(obj)) [[likely]] {
            arg.borrow_bytes(obj);
            return {};
        }
    } else if constexpr (kind == Kind::F64) {
        if (PyFloat_CheckExact(obj)) [[likely]] {
            arg.f = PyFloat_AS_DOUBLE(obj);
            return {};
        }
    } else {
        auto* const number = reinterpret_cast<PyLongObject*>(obj);
        if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(number)) [[likely]] {
            const Py_ssize_t value = PyUnstable_Long_CompactValue(number);
            if constexpr (kind == Kind::U64) {
                if (value >= 0) {
                    arg.u = static_cast<uint64_t>(value);
                    return {};
                }
            } else {
                constexpr IntegerRange range = integer_range(kind);
                if (value >= range.lo && value <= range.hi) {
                    arg.i = value;
                    return {};
                }
            }
        }
    }
    return convert(obj, kind, arg, copy);
}

/// Converts argument `slot`; false with the exception raised (and noted) when it fails.
template <Kind kind>
[[gnu::always_inline]] inline bool convert_slot(const Function& fn, size_t slot, PyObject* obj, Arg& arg,
                                                ByteCopy& copy) {
    Status status = convert_inline<kind>(obj, arg, copy);
    if (status) [[likely]]
        return true;
    raise_with_note(std::move(status).error(), fn.params[slot].name);
    return false;
}

template <Kind... kinds, size_t... slots>
[[gnu::always_inline]] inline bool convert_all(const Function& fn, PyObject* const* bound, Arg* converted,
                                               ByteCopy& copy, std::index_sequence<slots...>) {
    // In parameter order, stopping at the first failure.
    return (convert_slot<kinds>(fn, slots, bound[slots], converted[slots], copy) && ...);
}

}  // namespace detail

/// Binds the fast-call arguments to `fn`'s parameters, whose kinds are `kinds`, converts them,
/// runs the work with `module` and returns its result, or null with the exception set. No C++
/// exception escapes. Inlined into each function's entry point, so that the conversions are
/// straight-line code for that function's parameter kinds and the work is a direct call.
template <Kind... kinds>
[[gnu::always_inline]] inline PyObject* call(const Function& fn, PyObject* module, PyObject* const* args,
                                             Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    constexpr size_t N = sizeof...(kinds);
    static_assert(N <= kMaxParams);
    try {
        // The common call passes every argument by position, already in parameter order.
        PyObject* const* bound = args;
        PyObject* slots[N];
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (kwnames || static_cast<size_t>(nargs) != N) [[unlikely]] {
            if (!detail::bind_general(fn, args, nargs, kwnames, slots)) return nullptr;
            bound = slots;
        }
        ByteCopy copy;  // outlives the arguments, which may view it
        Arg converted[N];
        if (!detail::convert_all<kinds...>(fn, bound, converted, copy, std::make_index_sequence<N>{})) return nullptr;
        Result<PyRef> result = fn.work(module, converted);
        if (result && *result) [[likely]]
            return result->release();
        return detail::finish(fn, std::move(result));
    } catch (...) {
        detail::raise_current_exception(fn);
        return nullptr;
    }
}

}  // namespace zorbel::module
