// dec/to_python: conversion of a decoded value tree into Python objects.
#include "dec/to_python.hpp"

#include <cstring>

#include "dec/core.hpp"
#include "utils/pyapi.hpp"

namespace zorbel::dec {
namespace {

class Converter {
  public:
    explicit Converter(const ParsedData& tree, size_t root) noexcept : tree_(tree), next_(root) {}

    /// Converts the node at the cursor with its subtree and moves the cursor past them.
    Result<PyRef> convert() {
        const size_t i = next_++;
        const ParsedData::Node& node = tree_[i];
        switch (node.kind) {
            case ParsedData::None: return PyRef::borrow(Py_None);
            case ParsedData::True: return PyRef::borrow(Py_True);
            case ParsedData::False: return PyRef::borrow(Py_False);
            case ParsedData::EmptyBytes: return made(PyBytes_FromStringAndSize("", 0));
            case ParsedData::Bytes: {
                const std::string_view bytes = tree_.text(i);
                return made(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
            }
            case ParsedData::Int: return made(PyLong_FromLongLong(node.integer));
            case ParsedData::Float: return made(PyFloat_FromDouble(node.number));
            case ParsedData::String: return text(i);
            case ParsedData::DateTimeNaive:
            case ParsedData::DateTimeOffset:
            case ParsedData::DateTimeIana: return datetime(i);
            case ParsedData::List:
            case ParsedData::Tuple:
            case ParsedData::Set:
            case ParsedData::Dict: {
                NestingGuard guard;
                if (!guard.ok()) return fail_fetched();
                return container(node);
            }
        }
        return fail_internal("unknown decoded value kind");
    }

  private:
    static Result<PyRef> made(PyObject* obj) {
        if (!obj) [[unlikely]]
            return fail_fetched();
        return PyRef::steal(obj);
    }

    Result<PyRef> text(size_t i) const {
        const std::string_view bytes = tree_.text(i);
        const auto n = static_cast<Py_ssize_t>(bytes.size());
        if (tree_[i].ascii) {
            // Validated ASCII: copy straight into a compact string without decoding again.
            PyObject* str = PyUnicode_New(n, 127);
            if (!str) return fail_fetched();
            if (n) std::memcpy(PyUnicode_DATA(str), bytes.data(), bytes.size());
            return PyRef::steal(str);
        }
        return made(PyUnicode_DecodeUTF8(bytes.data(), n, "strict"));
    }

    Result<PyRef> container(const ParsedData::Node& node) {
        const auto n = static_cast<Py_ssize_t>(node.count);
        switch (node.kind) {
            case ParsedData::List: {
                ZORBEL_TRY_ASSIGN(list, made(PyList_New(n)));
                for (Py_ssize_t k = 0; k < n; ++k) {
                    ZORBEL_TRY_ASSIGN(item, convert());
                    PyList_SET_ITEM(list.get(), k, item.release());
                }
                return list;
            }
            case ParsedData::Tuple: {
                ZORBEL_TRY_ASSIGN(tuple, made(PyTuple_New(n)));
                for (Py_ssize_t k = 0; k < n; ++k) {
                    ZORBEL_TRY_ASSIGN(item, convert());
                    PyTuple_SET_ITEM(tuple.get(), k, item.release());
                }
                return tuple;
            }
            case ParsedData::Set: {
                ZORBEL_TRY_ASSIGN(set, made(PySet_New(nullptr)));
                for (Py_ssize_t k = 0; k < n; ++k) {
                    ZORBEL_TRY_ASSIGN(item, convert());
                    if (PySet_Add(set.get(), item.get()) < 0) return fail_fetched();
                }
                return set;
            }
            default: {
                ZORBEL_TRY_ASSIGN(dict, made(PyDict_New()));
                for (Py_ssize_t k = 0; k < n; ++k) {
                    ZORBEL_TRY_ASSIGN(key, convert());
                    ZORBEL_TRY_ASSIGN(value, convert());
                    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return fail_fetched();
                }
                return dict;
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
            ZORBEL_TRY_ASSIGN(key, text(next_++));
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
};

}  // namespace

Result<PyRef> into_pyobject(const ParsedData& tree, size_t root) { return Converter(tree, root).convert(); }

}  // namespace zorbel::dec
