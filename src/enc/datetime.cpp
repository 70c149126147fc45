// enc/datetime: the datetime writer (naive, fixed-offset or zone-keyed).
#include <string>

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

/// A `str` decoded from `utf8`, with its text. With `errors` "replace", each maximal invalid
/// subpart becomes U+FFFD (an encoded surrogate, ED A0..BF xx, becomes three).
Result<KeyText> key_from_utf8(std::string_view utf8, const char* errors = "strict") {
    KeyText out;
    out.str = PyRef::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), errors));
    if (!out.str) return fail_fetched();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(out.str.get(), &size);
    if (!text) return fail_fetched();
    out.view = std::string_view(text, static_cast<size_t>(size));
    return out;
}

/// `str(key)` as UTF-8, repaired when it holds lone surrogates; a failing `str()` is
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
    if (!PyUnicode_CheckExact(out.str.get())) {
        // `__str__` gave a str subclass, whose own `__hash__` may fail: that ends the call here,
        // before the tag is written. The cache then keys its plain text like any other string.
        if (PyObject_Hash(out.str.get()) == -1) return fail_fetched();
        out.str = PyRef::steal(PyUnicode_FromObject(out.str.get()));
        if (!out.str) return fail_fetched();
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(out.str.get(), &size)) {
        out.view = std::string_view(utf8, static_cast<size_t>(size));
        return out;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return fail_fetched();
    PyErr_Clear();
    PyRef raw = PyRef::steal(PyUnicode_AsEncodedString(out.str.get(), "utf-8", "surrogatepass"));
    if (!raw) return fail_fetched();
    // The lossy reading of the surrogate-passing encoding: the usual repair of such text.
    return key_from_utf8(
        std::string_view(PyBytes_AS_STRING(raw.get()), static_cast<size_t>(PyBytes_GET_SIZE(raw.get()))), "replace");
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

/// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017 &&
              days_from_civil(1, 1, 1) == -719162 && days_from_civil(9999, 12, 31) == 2932896);

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kExactDoubleLimit = int64_t{1} << 53;

/// A datetime whose tzinfo is exactly `datetime.timezone`: its offset is fixed, it has no `key`,
/// and neither `timestamp()` nor `utcoffset()` can be overridden, so both are computed here.
/// `timestamp()` of an aware datetime is its exact microsecond distance from the epoch divided
/// by 10^6, correctly rounded; below 2^53 both operands are exact doubles and one IEEE division
/// rounds the same way. Larger distances (centuries away) still ask the method.
Status encode_fixed_zone(PyObject* value, PyObject* tzinfo, ByteSink& sink, Options& options, const PyTypesCmp& types,
                         const Names& names) {
    int64_t offset_seconds = 0;
    int64_t offset_micros = 0;
    if (tzinfo != types.utc) {
        PyRef delta = PyRef::steal(PyObject_CallMethodOneArg(tzinfo, names.utcoffset, Py_None));
        if (!delta) return fail_fetched();
        offset_seconds =
            int64_t{PyDateTime_DELTA_GET_DAYS(delta.get())} * 86400 + PyDateTime_DELTA_GET_SECONDS(delta.get());
        offset_micros = PyDateTime_DELTA_GET_MICROSECONDS(delta.get());
    }
    const int64_t local_seconds =
        days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value)) * 86400 +
        PyDateTime_DATE_GET_HOUR(value) * 3600 + PyDateTime_DATE_GET_MINUTE(value) * 60 +
        PyDateTime_DATE_GET_SECOND(value);
    const int64_t micros =
        (local_seconds - offset_seconds) * kMicrosPerSecond + PyDateTime_DATE_GET_MICROSECOND(value) - offset_micros;
    double timestamp;
    if (micros > -kExactDoubleLimit && micros < kExactDoubleLimit) [[likely]] {
        timestamp = static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
    } else {
        PyRef stamp = PyRef::steal(PyObject_CallMethodNoArgs(value, names.timestamp));
        if (!stamp) return fail_fetched();
        timestamp = PyFloat_AsDouble(stamp.get());
        if (timestamp == -1.0 && PyErr_Occurred()) return fail_fetched();
    }
    ZORBEL_TRY(sink.push(code(Variant::DateTimeOffset)));
    ZORBEL_TRY(encode_float(timestamp, sink, options));
    return encode_int(offset_seconds, sink, options);
}

}  // namespace

Status encode_datetime(PyObject* value, ByteSink& sink, Options& options, const PyTypesCmp& types) {
    const Names* const names = types.names;
    if (PyObject* zone = PyDateTime_DATE_GET_TZINFO(value); Py_TYPE(zone) == types.timezone_type) [[likely]]
        return encode_fixed_zone(value, zone, sink, options, types, *names);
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
