// enc/datetime: the datetime writer (naive, fixed-offset or zone-keyed).
#include <string>
#include <vector>

#include "constants/variant.hpp"
#include "enc/encode.hpp"

namespace zorbel::enc {
namespace {

/// The UTF-8 text of a zone key and a `str` of the same text (the string cache is keyed
/// by the `str`'s hash).
struct KeyText {
    PyRef str;
    std::string_view view;
};

/// A `str` holding `utf8` (valid UTF-8), with its text.
Result<KeyText> key_from_utf8(std::string_view utf8) {
    KeyText out;
    out.str = PyRef::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
    if (!out.str) return fail_fetched();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(out.str.get(), &size);
    if (!text) return fail_fetched();
    out.view = std::string_view(text, static_cast<size_t>(size));
    return out;
}

/// `str(key)` as UTF-8, each lone surrogate replaced by U+FFFD; a failing `str()` is
/// reported to the unraisable hook and replaced by a placeholder.
Result<KeyText> key_text(PyObject* key) {
    KeyText out;
    out.str = PyRef::steal(PyObject_Str(key));
    if (!out.str) {
        PyErr_WriteUnraisable(key);
        PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(key)));
        const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (!utf8) {
            PyErr_Clear();
            return key_from_utf8("<unprintable object>");
        }
        return key_from_utf8(std::string("<unprintable ") + utf8 + " object>");
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(out.str.get(), &size)) {
        out.view = std::string_view(utf8, static_cast<size_t>(size));
        return out;
    }
    // Only lone surrogates lack a UTF-8 form: each one becomes U+FFFD.
    PyErr_Clear();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(out.str.get());
    const int kind = PyUnicode_KIND(out.str.get());
    const void* data = PyUnicode_DATA(out.str.get());
    std::vector<Py_UCS4> repaired(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        repaired[static_cast<size_t>(i)] = Py_UNICODE_IS_SURROGATE(c) ? Py_UCS4{0xFFFD} : c;
    }
    KeyText fixed;
    fixed.str = PyRef::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, repaired.data(), length));
    if (!fixed.str) return fail_fetched();
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(fixed.str.get(), &size)) {
        fixed.view = std::string_view(utf8, static_cast<size_t>(size));
        return fixed;
    }
    return fail_fetched();
}

/// The UTC offset in whole seconds from `tzinfo.utcoffset(None)`.
Result<int64_t> utc_offset(PyObject* tzinfo, const Names& names, const PyTypesCmp& types) {
    PyRef delta = PyRef::steal(PyObject_CallMethodOneArg(tzinfo, names.utcoffset, Py_None));
    if (!delta) return fail_fetched();
    if (!PyObject_TypeCheck(delta.get(), types.delta_type)) {
        if (delta.get() == Py_None) return fail(PyExc_TypeError, "'None' is not an instance of 'timedelta'");
        PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(delta.get())));
        if (!qualname) return fail_fetched();
        const char* text = PyUnicode_AsUTF8(qualname.get());
        if (!text) return fail_fetched();
        return fail(PyExc_TypeError, std::string("'") + text + "' object is not an instance of 'timedelta'");
    }
    // Microseconds of the offset are not carried.
    return int64_t{PyDateTime_DELTA_GET_DAYS(delta.get())} * 86400 + PyDateTime_DELTA_GET_SECONDS(delta.get());
}

}  // namespace

Status encode_datetime(PyObject* value, ByteSink& sink, Options& options, const PyTypesCmp& types) {
    ZORBEL_TRY_ASSIGN(names, zorbel::names());
    // Everything that can fail or run user code happens before the tag is written.
    PyRef stamp = PyRef::steal(PyObject_CallMethodNoArgs(value, names->timestamp));
    if (!stamp) return fail_fetched();
    const double timestamp = PyFloat_AsDouble(stamp.get());
    if (timestamp == -1.0 && PyErr_Occurred()) return fail_fetched();

    // The object's own field: a tzinfo cannot hide behind an attribute lookup.
    PyRef tzinfo = PyRef::borrow(PyDateTime_DATE_GET_TZINFO(value));
    if (tzinfo.get() == Py_None) {
        ZORBEL_TRY(sink.push(code(Variant::DateTimeNaive)));
        return encode_float(timestamp, sink, options);
    }

    PyObject* key = nullptr;
    if (PyObject_GetOptionalAttr(tzinfo.get(), names->key, &key) > 0) {
        PyRef held_key = PyRef::steal(key);
        ZORBEL_TRY_ASSIGN(text, key_text(held_key.get()));
        ZORBEL_TRY(sink.push(code(Variant::DateTimeIana)));
        ZORBEL_TRY(encode_float(timestamp, sink, options));
        return encode_string(text.str.get(), text.view, sink, options);
    }
    PyErr_Clear();  // any failure of the `key` lookup sends us to the offset form

    ZORBEL_TRY_ASSIGN(offset, utc_offset(tzinfo.get(), *names, types));
    ZORBEL_TRY(sink.push(code(Variant::DateTimeOffset)));
    ZORBEL_TRY(encode_float(timestamp, sink, options));
    return encode_int(offset, sink, options);
}

}  // namespace zorbel::enc
