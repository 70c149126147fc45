// module/binder: the one argument binder behind every module function. A function is a
// row of the table: its name, text signature, parameters with their conversion kinds and
// the typed work it calls with the converted values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/py.hpp"

namespace zorbel::module {

/// How an argument is converted before the work sees it.
enum class Kind : uint8_t {
    Object,         // the object itself, a new reference
    ByteVector,     // bytes read in place; an owned copy of a bytearray or a sequence of ints 0..255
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

/// One converted argument; the field used depends on the parameter's kind.
struct Arg {
    PyRef object;                    // Object; the bytes object behind a BorrowedBytes view
    std::vector<uint8_t> copy;       // ByteVector storage
    std::span<const uint8_t> bytes;  // ByteVector and BorrowedBytes contents
    int64_t i = 0;                   // U8, I32, Fd
    uint64_t u = 0;                  // U64
    double f = 0.0;                  // F64
};

inline constexpr size_t kMaxParams = 6;

/// The typed work of a function: takes the converted arguments in parameter order and
/// returns the result object or the failure to raise.
using Work = Result<PyRef> (*)(Arg* args);

struct Function {
    const char* name;
    const char* doc;  // text signature only, so `__doc__` is None
    std::span<const Param> params;
    Work work;
};

/// Binds the fast-call arguments to `fn`'s parameters, converts them, runs the work and
/// returns its result, or null with the exception set. No C++ exception escapes.
PyObject* call(const Function& fn, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;

}  // namespace zorbel::module
