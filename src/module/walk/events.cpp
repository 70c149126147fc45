// module/walk/events: `_walk.events`, the event walk of a stream for the companion's tools,
// and the constants of the format those tools name (kinds of values, tag-only values).
#include "module/walk/events.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "module/binder.hpp"
#include "shadow/events.hpp"

namespace zorbel::module::walk {
namespace {

using shadow::Walk;

/// `bytes` holding `items` as they lie in memory.
template <class T>
Result<PyRef> column(std::span<const T> items) {
    return made(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(items.data()),
                                          static_cast<Py_ssize_t>(items.size_bytes())));
}
template <class T>
Result<PyRef> column(const std::vector<T>& items) {
    return column(std::span<const T>(items));
}
template <class T, size_t N>
Result<PyRef> column(const std::array<T, N>& items) {
    return column(std::span<const T>(items));
}

Result<PyRef> number(uint64_t value) { return made(PyLong_FromUnsignedLongLong(value)); }
Result<PyRef> signed_number(int64_t value) { return made(PyLong_FromLongLong(value)); }
template <class T>
Result<PyRef> optional_number(const std::optional<T>& value) {
    if (!value) return PyRef::borrow(Py_None);
    return number(*value);
}

/// Builds a tuple from `items`, each a Result<PyRef>, stopping at the first failure.
template <class... Items>
Result<PyRef> tuple(Items&&... items) {
    PyRef out = PyRef::steal(PyTuple_New(sizeof...(Items)));
    if (!out) return fail_fetched();
    Py_ssize_t k = 0;
    Status status;
    const auto put = [&](Result<PyRef>&& item) {
        if (!status) return;
        if (!item) {
            status = std::unexpected(std::move(item).error());
            return;
        }
        PyTuple_SET_ITEM(out.get(), k++, item->release());
    };
    (put(std::forward<Items>(items)), ...);
    if (!status) return std::unexpected(std::move(status).error());
    return out;
}

Status set_item(PyObject* dict, const char* key, Result<PyRef>&& value) {
    ZORBEL_TRY(value);
    if (PyDict_SetItemString(dict, key, value->get()) < 0) return fail_fetched();
    return {};
}

Result<PyRef> fault_of(const Walk& walk) {
    if (!walk.fault) return PyRef::borrow(Py_None);
    const shadow::WalkFault& fault = *walk.fault;
    return tuple(number(fault.offset),
                 made(PyUnicode_DecodeUTF8(fault.text.data(), static_cast<Py_ssize_t>(fault.text.size()), "replace")),
                 PyRef::borrow(fault.before_value ? Py_True : Py_False));
}

Result<PyRef> columns_of(const shadow::EventColumns& e) {
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return fail_fetched();
    PyObject* d = out.get();
    ZORBEL_TRY(set_item(d, "start", column(e.start)));
    ZORBEL_TRY(set_item(d, "end", column(e.end)));
    ZORBEL_TRY(set_item(d, "size", column(e.size)));
    ZORBEL_TRY(set_item(d, "parts", column(e.parts)));
    ZORBEL_TRY(set_item(d, "payload", column(e.payload)));
    ZORBEL_TRY(set_item(d, "value", column(e.value)));
    ZORBEL_TRY(set_item(d, "level", column(e.level)));
    ZORBEL_TRY(set_item(d, "tag", column(e.tag)));
    ZORBEL_TRY(set_item(d, "kind", column(e.kind)));
    ZORBEL_TRY(set_item(d, "flags", column(e.flags)));
    return out;
}

Result<PyRef> result_of(const Walk& walk) {
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return fail_fetched();
    PyObject* d = out.get();
    ZORBEL_TRY(set_item(d, "start", number(walk.start)));
    ZORBEL_TRY(set_item(d, "length", number(walk.length)));
    ZORBEL_TRY(set_item(d, "values", number(walk.values)));
    ZORBEL_TRY(set_item(d, "end", optional_number(walk.end)));
    ZORBEL_TRY(set_item(d, "last_start", optional_number(walk.last_start)));
    ZORBEL_TRY(set_item(d, "fault", fault_of(walk)));
    ZORBEL_TRY(set_item(d, "hits", tuple(number(walk.hits[0]), number(walk.hits[1]), number(walk.hits[2]))));
    ZORBEL_TRY(set_item(d, "compressed",
                        tuple(number(walk.compressed), number(walk.compressed_text), number(walk.compressed_stored),
                              signed_number(walk.compressed_saved))));
    const shadow::TagFigures& tags = walk.tags;
    ZORBEL_TRY(
        set_item(d, "tags", tuple(column(tags.count), column(tags.closed), column(tags.own), column(tags.first))));
    ZORBEL_TRY(set_item(d, "caches", tuple(column(walk.caches[0]), column(walk.caches[1]), column(walk.caches[2]))));
    ZORBEL_TRY(set_item(d, "columns", columns_of(walk.events)));
    return out;
}

Result<PyRef> events_impl(std::span<const uint8_t> data, uint64_t offset, int32_t max_depth, uint64_t limit) {
    ZORBEL_TRY_ASSIGN(walk, shadow::walk_events(data, offset, max_depth, limit));
    return result_of(walk);
}

constexpr Param kEvents[] = {
    {"buffer", Kind::ByteVector}, {"offset", Kind::U64}, {"max_depth", Kind::I32}, {"limit", Kind::U64}};
constexpr Function kEventsFunction = {
    "events", "events(buffer, offset, max_depth, limit)\n--\n\n", kEvents,
    [](Arg* a) { return events_impl(a[0].bytes, a[1].u, static_cast<int32_t>(a[2].i), a[3].u); }};

/// The texts of the values that are their tag alone, as Python writes them.
struct Fixed {
    Variant tag;
    const char* text;
};
constexpr Fixed kFixed[] = {
    {Variant::None, "None"},     {Variant::True, "True"},      {Variant::False, "False"},
    {Variant::FloatZero, "0.0"}, {Variant::EmptyString, "''"}, {Variant::EmptyList, "[]"},
    {Variant::EmptyTuple, "()"}, {Variant::EmptySet, "set()"}, {Variant::EmptyDict, "{}"},
    {Variant::IntZero, "0"},     {Variant::EmptyBytes, "b''"},
};

}  // namespace

PyObject* events(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return call<Kind::ByteVector, Kind::U64, Kind::I32, Kind::U64>(kEventsFunction, args, nargs, nullptr);
}

int add_event_constants(PyObject* module) {
    PyRef names = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shadow::kKindNames.size())));
    if (!names) return -1;
    for (size_t k = 0; k < shadow::kKindNames.size(); ++k) {
        const std::string_view name = shadow::kKindNames[k];
        PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (!text) return -1;
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(k), text);
    }
    if (PyModule_AddObjectRef(module, "KIND_NAMES", names.get()) < 0) return -1;

    char kinds[256];
    for (unsigned tag = 0; tag < 256; ++tag)
        kinds[tag] = static_cast<char>(shadow::kind_of_tag(static_cast<uint8_t>(tag)));
    PyRef table = PyRef::steal(PyBytes_FromStringAndSize(kinds, sizeof kinds));
    if (!table || PyModule_AddObjectRef(module, "KIND_OF_TAG", table.get()) < 0) return -1;

    PyRef fixed = PyRef::steal(PyDict_New());
    if (!fixed) return -1;
    for (const Fixed& f : kFixed) {
        PyRef key = PyRef::steal(PyLong_FromLong(code(f.tag)));
        PyRef text = PyRef::steal(PyUnicode_FromString(f.text));
        if (!key || !text || PyDict_SetItem(fixed.get(), key.get(), text.get()) < 0) return -1;
    }
    if (PyModule_AddObjectRef(module, "FIXED_VALUES", fixed.get()) < 0) return -1;

    // The caches in the order of the records' cache columns and of the hit counts.
    PyRef caches = PyRef::steal(Py_BuildValue("(sss)", "integer", "float", "string"));
    if (!caches || PyModule_AddObjectRef(module, "CACHE_NAMES", caches.get()) < 0) return -1;
    if (PyModule_AddIntConstant(module, "OPEN", shadow::kOpen) < 0 ||
        PyModule_AddIntConstant(module, "HAS_VALUE", shadow::kHasValue) < 0 ||
        PyModule_AddIntConstant(module, "COMPRESSED", shadow::kCompressed) < 0 ||
        PyModule_AddIntConstant(module, "UNKNOWN_KIND", static_cast<int>(shadow::ValueKind::Unknown)) < 0)
        return -1;
    return 0;
}

}  // namespace zorbel::module::walk
