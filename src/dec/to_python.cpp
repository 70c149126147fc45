// dec/to_python: conversion of a decoded value tree into Python objects.
#include "dec/to_python.hpp"

#include <array>
#include <cstring>

#include "dec/core.hpp"
#include "utils/pyapi.hpp"

namespace zorbel::dec {
namespace {

class Converter {
  public:
    explicit Converter(const ParsedData& tree, size_t root) noexcept : tree_(tree), next_(root) {}
    ~Converter() {
        for (PyObject* str : shared_) Py_XDECREF(str);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    /// Converts the node at the cursor with its subtree and moves the cursor past them.
    Result<PyRef> convert() {
        PyObject* obj = convert_raw();
        if (!obj) [[unlikely]]
            return fail_fetched();
        return PyRef::steal(obj);
    }

  private:
    // The walk works on raw new references with the interpreter's error indicator, the way
    // the C API does, so that the per-element path carries no result wrapper; `convert`
    // turns the outcome into a Result once, at the top.

    /// New reference to the object for the node at the cursor, or null with an exception set.
    PyObject* convert_raw() {
        const size_t i = next_++;
        const ParsedData::Node& node = tree_[i];
        switch (node.kind) {
            case ParsedData::None: return Py_NewRef(Py_None);
            case ParsedData::True: return Py_NewRef(Py_True);
            case ParsedData::False: return Py_NewRef(Py_False);
            case ParsedData::EmptyBytes: return PyBytes_FromStringAndSize("", 0);
            case ParsedData::Bytes: {
                const std::string_view bytes = tree_.text(i);
                return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
            }
            case ParsedData::Int: return PyLong_FromLongLong(node.integer);
            case ParsedData::Float: return PyFloat_FromDouble(node.number);
            case ParsedData::String: return text(i);
            case ParsedData::DateTimeNaive:
            case ParsedData::DateTimeOffset:
            case ParsedData::DateTimeIana: {
                Result<PyRef> made = datetime(i);
                if (!made) [[unlikely]] {
                    std::move(made).error().raise();
                    return nullptr;
                }
                return made->release();
            }
            case ParsedData::List:
            case ParsedData::Tuple:
            case ParsedData::Set:
            case ParsedData::Dict: {
                NestingGuard guard;
                if (!guard.ok()) return nullptr;
                return container(node);
            }
        }
        PyErr_SetString(PyExc_RuntimeError, "unknown decoded value kind");
        return nullptr;
    }

    static Result<PyRef> made(PyObject* obj) {
        if (!obj) [[unlikely]]
            return fail_fetched();
        return PyRef::steal(obj);
    }

    /// A str for a String node. Occurrences of one string cache entry share one object
    /// (strs are immutable), which keeps its hash for dict keys and saves building it again.
    PyObject* text(size_t i) {
        const uint8_t slot = tree_[i].cache_slot;
        if (slot == ParsedData::kNoSlot) return new_text(i);
        if (!shared_[slot]) {
            shared_[slot] = new_text(i);
            if (!shared_[slot]) return nullptr;
        }
        return Py_NewRef(shared_[slot]);
    }

    PyObject* new_text(size_t i) const {
        const std::string_view bytes = tree_.text(i);
        const auto n = static_cast<Py_ssize_t>(bytes.size());
        if (tree_[i].ascii) {
            // Validated ASCII: copy straight into a compact string without decoding again.
            PyObject* str = PyUnicode_New(n, 127);
            if (str && n) std::memcpy(PyUnicode_DATA(str), bytes.data(), bytes.size());
            return str;
        }
        return PyUnicode_DecodeUTF8(bytes.data(), n, "strict");
    }

    PyObject* container(const ParsedData::Node& node) {
        const auto n = static_cast<Py_ssize_t>(node.count);
        switch (node.kind) {
            case ParsedData::List: {
                PyObject* list = PyList_New(n);
                if (!list) return nullptr;
                for (Py_ssize_t k = 0; k < n; ++k) {
                    PyObject* item = convert_raw();
                    if (!item) [[unlikely]] {
                        Py_DECREF(list);  // unfilled slots are null, which the list allows
                        return nullptr;
                    }
                    PyList_SET_ITEM(list, k, item);
                }
                return list;
            }
            case ParsedData::Tuple: {
                PyObject* tuple = PyTuple_New(n);
                if (!tuple) return nullptr;
                for (Py_ssize_t k = 0; k < n; ++k) {
                    PyObject* item = convert_raw();
                    if (!item) [[unlikely]] {
                        Py_DECREF(tuple);
                        return nullptr;
                    }
                    PyTuple_SET_ITEM(tuple, k, item);
                }
                return tuple;
            }
            case ParsedData::Set: {
                PyRef set = PyRef::steal(PySet_New(nullptr));
                if (!set) return nullptr;
                for (Py_ssize_t k = 0; k < n; ++k) {
                    PyRef item = PyRef::steal(convert_raw());
                    if (!item || PySet_Add(set.get(), item.get()) < 0) [[unlikely]]
                        return nullptr;
                }
                return set.release();
            }
            default: {
                PyRef dict = PyRef::steal(PyDict_New());
                if (!dict) return nullptr;
                for (Py_ssize_t k = 0; k < n; ++k) {
                    PyRef key = PyRef::steal(convert_raw());
                    if (!key) [[unlikely]]
                        return nullptr;
                    PyRef value = PyRef::steal(convert_raw());
                    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) [[unlikely]]
                        return nullptr;
                }
                return dict.release();
            }
        }
    }

    Result<PyRef> datetime(size_t i) {
        const ParsedData::Node& node = tree_[i];
        ZORBEL_TRY_ASSIGN(api, datetime_api());
        PyRef tz;
        if (node.kind == ParsedData::DateTimeNaive) {
            tz = PyRef::borrow(Py_None);
        } else if (node.kind == ParsedData::DateTimeOffset) {
            // Offsets are whole seconds in 32 bits; a wider value keeps its low 32 bits.
            const auto seconds = static_cast<int32_t>(static_cast<uint32_t>(node.seconds));
            ZORBEL_TRY_ASSIGN(delta, made(api->Delta_FromDelta(0, seconds, 0, 1, api->DeltaType)));
            ZORBEL_TRY_ASSIGN(zone, made(api->TimeZone_FromTimeZone(delta.get(), nullptr)));
            tz = std::move(zone);
        } else {
            // The zone key is the String node right after the datetime's.
            ZORBEL_TRY_ASSIGN(key, made(text(next_++)));
            ZORBEL_TRY_ASSIGN(cls, zoneinfo_class());
            ZORBEL_TRY_ASSIGN(zone, made(PyObject_CallOneArg(cls, key.get())));
            if (!PyObject_TypeCheck(zone.get(), api->TZInfoType))
                return fail(PyExc_TypeError, "zoneinfo.ZoneInfo returned an object that is not a datetime.tzinfo");
            tz = std::move(zone);
        }
        ZORBEL_TRY_ASSIGN(stamp, made(PyFloat_FromDouble(node.number)));
        ZORBEL_TRY_ASSIGN(args, made(PyTuple_Pack(2, stamp.get(), tz.get())));
        return made(api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(), nullptr));
    }

    const ParsedData& tree_;
    size_t next_;
    std::array<PyObject*, ParsedData::kNoSlot> shared_{};  // owned; one per string cache entry
};

}  // namespace

Result<PyRef> into_pyobject(const ParsedData& tree, size_t root) { return Converter(tree, root).convert(); }

}  // namespace zorbel::dec
