// module/binder: binding, argument conversion and the call into the work.
#include "module/binder.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <string>

namespace zorbel::module {
namespace {

static_assert(sizeof(long) == sizeof(int64_t), "PyLong_AsLong must cover signed 64-bit");

constexpr Py_ssize_t kMaxReserve = Py_ssize_t{1} << 20;
constexpr const char* kRangeMessage = "out of range integral type conversion attempted";

/// "a {what} is required, not '{type}'" as a TypeError, in CPython's own wording.
std::unexpected<Error> required(const char* what, PyObject* obj) {
    // Built by appending: g++ 12 misreports operator+ chains on strings (-Wrestrict).
    std::string text = "a ";
    text.append(what).append(" is required, not '").append(type_name(Py_TYPE(obj))).append("'");
    return fail(PyExc_TypeError, std::move(text));
}

Result<int64_t> to_long(PyObject* obj) {
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return fail_fetched();
    return value;
}

Result<int64_t> to_ranged(PyObject* obj, int64_t lo, int64_t hi) {
    ZORBEL_TRY_ASSIGN(value, to_long(obj));
    if (value < lo || value > hi) return fail(PyExc_OverflowError, kRangeMessage);
    return value;
}

/// True for the format of one unsigned byte in native mode: "B", "@B", or none, which means "B".
bool is_unsigned_byte_format(const char* format) noexcept {
    if (!format) return true;
    if (format[0] == '@') ++format;
    return format[0] == 'B' && format[1] == '\0';
}

/// Copies the contents of `obj` into `copy` at once when it exports them as one C-contiguous
/// run of unsigned bytes (a memoryview or an array of format 'B', a memory map); false, with
/// nothing set, for any other object. Those are read item by item, as their items need not be
/// the bytes behind them: a view of signed bytes, of chars or of ints, a strided view.
bool copy_unsigned_bytes(PyObject* obj, std::vector<uint8_t>& copy) {
    if (!PyObject_CheckBuffer(obj)) return false;
    BufferExport buffer;
    if (!buffer.acquire(obj, PyBUF_FULL_RO)) {
        // A released memoryview, a closed memory map: read item by item, they fail as they
        // always did.
        PyErr_Clear();
        return false;
    }
    const Py_buffer& view = buffer.view();
    if (view.ndim != 1 || view.itemsize != 1 || !is_unsigned_byte_format(view.format) ||
        !PyBuffer_IsContiguous(&view, 'C'))
        return false;
    const auto* data = static_cast<const uint8_t*>(view.buf);
    copy.assign(data, data + view.len);
    return true;
}

/// Copies the items of the sequence `obj` one by one, each an integer of 0 to 255.
Status copy_items(PyObject* obj, std::vector<uint8_t>& copy) {
    PyRef iter = PyRef::steal(PyObject_GetIter(obj));
    if (!iter) return fail_fetched();
    const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
    if (hint < 0) return fail_fetched();
    // A length hint is only a hint: a sequence may claim far more items than it yields.
    copy.reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, kMaxReserve)));
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        ZORBEL_TRY_ASSIGN(byte, to_ranged(item.get(), 0, UINT8_MAX));
        copy.push_back(static_cast<uint8_t>(byte));
    }
    if (PyErr_Occurred()) return fail_fetched();
    return {};
}

Status to_byte_vector(PyObject* obj, Arg& arg, ByteCopy& storage) {
    if (PyBytes_Check(obj)) {
        arg.borrow_bytes(obj);
        return {};
    }
    std::vector<uint8_t>& copy = storage.emplace();
    if (PyByteArray_Check(obj)) {
        const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
        copy.assign(data, data + PyByteArray_GET_SIZE(obj));
    } else if (PyUnicode_Check(obj)) {
        // A str is a sequence too, but of characters, never of byte values.
        return required("bytes-like object", obj);
    } else if (!copy_unsigned_bytes(obj, copy)) {
        if (!PySequence_Check(obj)) return required("bytes-like object", obj);
        ZORBEL_TRY(copy_items(obj, copy));
    }
    arg.bytes = copy;
    return {};
}

}  // namespace

namespace detail {

Status convert(PyObject* obj, Kind kind, Arg& arg, ByteCopy& copy) {
    switch (kind) {
        case Kind::Object: arg.object = obj; return {};
        case Kind::ByteVector: return to_byte_vector(obj, arg, copy);
        case Kind::BorrowedBytes:
            if (!PyBytes_Check(obj)) return required("bytes object", obj);
            arg.borrow_bytes(obj);
            return {};
        case Kind::U8:
        case Kind::I32:
        case Kind::Fd: {
            const IntegerRange range = integer_range(kind);
            ZORBEL_TRY_ASSIGN(value, to_ranged(obj, range.lo, range.hi));
            arg.i = value;
            return {};
        }
        case Kind::U64: {
            ZORBEL_TRY_ASSIGN(value, to_u64(obj));
            arg.u = value;
            return {};
        }
        case Kind::F64: {
            const double value = PyFloat_AsDouble(obj);
            if (value == -1.0 && PyErr_Occurred()) return fail_fetched();
            arg.f = value;
            return {};
        }
    }
    return fail_internal("unknown argument kind");
}

void raise_with_note(Error error, const char* name) {
    PyRef exc = error.to_exception();
    if (!exc) return;
    const std::string note = std::string("while processing '") + name + "'";
    PyRef done = PyRef::steal(PyObject_CallMethod(exc.get(), "add_note", "s", note.c_str()));
    if (!done) return;  // the failure of add_note is what the caller sees
    PyErr_SetRaisedException(exc.release());
}

}  // namespace detail

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += names.size() == 2 ? " and " : k + 1 == names.size() ? ", and " : ", ";
        out += "'";
        out += names[k];
        out += "'";
    }
    return out;
}

}  // namespace

namespace detail {

bool bind_general(const Function& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
    const size_t count = fn.params.size();
    const std::string fname = std::string(fn.name) + "()";
    std::fill_n(bound, count, nullptr);
    if (static_cast<size_t>(nargs) > count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", fname.c_str(), count, nargs,
                     nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t k = 0; k < nargs; ++k) bound[k] = args[k];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        size_t slot = 0;
        while (slot < count && !PyUnicode_EqualToUTF8(keyword, fn.params[slot].name)) ++slot;
        if (slot == count) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", fname.c_str(), keyword);
            return false;
        }
        if (bound[slot]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", fname.c_str(),
                         fn.params[slot].name);
            return false;
        }
        bound[slot] = args[nargs + k];
    }

    std::vector<const char*> missing;
    for (size_t slot = 0; slot < count; ++slot)
        if (!bound[slot]) missing.push_back(fn.params[slot].name);
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", fname.c_str(), missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", quoted_list(missing).c_str());
        return false;
    }
    return true;
}

PyObject* finish(const Function& fn, Result<PyRef>&& result) {
    if (!result) {
        std::move(result).error().raise();
        return nullptr;
    }
    if (!*result && !PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "%s returned no result", fn.name);
    return result->release();
}

void raise_current_exception(const Function& fn) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    } catch (const std::exception& exc) {
        PyErr_Format(PyExc_RuntimeError, "internal failure in %s(): %s", fn.name, exc.what());
    } catch (...) {
        PyErr_Format(PyExc_RuntimeError, "internal failure in %s()", fn.name);
    }
}

}  // namespace detail

}  // namespace zorbel::module
