// module/walk/events: `_walk.events`, the event walk of a stream for the companion's tools,
// and the constants of the format those tools name (kinds of values, tag-only values).
#include "module/walk/events.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "enc/varint.hpp"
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

/// Asks the system to back the whole 2 MiB blocks of `data` with large pages: a column of a
/// large stream is written once from start to end, and its first writes cost a page fault
/// per 4 KiB page otherwise, which takes longer than the walk itself. Advice only.
void prefer_large_pages(char* data, size_t n) noexcept {
    constexpr uintptr_t kLarge = uintptr_t{1} << 21;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + n) & ~(kLarge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// The columns of the records, filled in place: one bytes object each, made with room for
/// every value the walk may record and cut to what it recorded.
class ColumnStore {
  public:
    static constexpr std::array<const char*, 10> kNames = {"start", "end",   "size", "parts", "payload",
                                                           "value", "level", "tag",  "kind",  "flags"};
    static constexpr std::array<size_t, 10> kWidths = {8, 8, 8, 8, 8, 8, 4, 1, 1, 1};

    /// Room for `n` values, or the failure to allocate it.
    Status make(size_t n) {
        for (size_t k = 0; k < kNames.size(); ++k) {
            objects_[k] = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * kWidths[k])));
            if (!objects_[k]) return fail_fetched();
            prefer_large_pages(PyBytes_AS_STRING(objects_[k].get()), n * kWidths[k]);
        }
        columns_.start = span<uint64_t>(0, n);
        columns_.end = span<uint64_t>(1, n);
        columns_.size = span<uint64_t>(2, n);
        columns_.parts = span<uint64_t>(3, n);
        columns_.payload = span<uint64_t>(4, n);
        columns_.value = span<uint64_t>(5, n);
        columns_.level = span<uint32_t>(6, n);
        columns_.tag = span<uint8_t>(7, n);
        columns_.kind = span<uint8_t>(8, n);
        columns_.flags = span<uint8_t>(9, n);
        columns_.capacity = n;
        return {};
    }
    const shadow::EventColumns& columns() const noexcept { return columns_; }

    /// The columns as a dict of bytes, cut to the `count` values recorded.
    Result<PyRef> finish(size_t count) {
        PyRef out = PyRef::steal(PyDict_New());
        if (!out) return fail_fetched();
        for (size_t k = 0; k < kNames.size(); ++k) {
            PyObject* bytes = objects_[k].release();
            // Shrinks in place: the pages past the records were never touched.
            if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(count * kWidths[k])) < 0) return fail_fetched();
            objects_[k] = PyRef::steal(bytes);
            if (PyDict_SetItemString(out.get(), kNames[k], bytes) < 0) return fail_fetched();
        }
        return out;
    }

  private:
    template <class T>
    std::span<T> span(size_t k, size_t n) {
        return {reinterpret_cast<T*>(PyBytes_AS_STRING(objects_[k].get())), n};
    }

    std::array<PyRef, 10> objects_;
    shadow::EventColumns columns_;
};

Result<PyRef> result_of(const Walk& walk, ColumnStore& store) {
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
    ZORBEL_TRY(set_item(d, "columns", store.finish(walk.events.count)));
    return out;
}

/// The numbers of `column` (8 bytes each, as they lie in memory) as one varint each: their
/// differences from the one before when `delta`, and only those whose entry in `kinds` is
/// among `wanted` when `kinds` is not empty.
Result<PyRef> varints_impl(std::span<const uint8_t> column, bool delta, std::span<const uint8_t> kinds,
                           std::span<const uint8_t> wanted) {
    const size_t count = column.size() / sizeof(uint64_t);
    if (column.size() % sizeof(uint64_t) != 0 || (!kinds.empty() && kinds.size() != count))
        return fail_value("varints: the column holds no whole numbers, or not one per kind");
    std::array<bool, 256> take{};
    for (const uint8_t kind : wanted) take[kind] = true;
    std::vector<uint8_t> out(count * kMaxVarintBytes);
    size_t used = 0;
    uint64_t before = 0;
    for (size_t k = 0; k < count; ++k) {
        uint64_t value;
        std::memcpy(&value, column.data() + k * sizeof value, sizeof value);
        const uint64_t written = delta ? value - before : value;
        before = value;
        if (kinds.empty() || take[kinds[k]]) used += put_varint(out.data() + used, written);
    }
    return made(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(used)));
}

Result<PyRef> events_impl(std::span<const uint8_t> data, uint64_t offset, int32_t max_depth, uint64_t limit) {
    // Each value recorded has a byte of its own from `offset` on.
    const uint64_t possible = offset < data.size() ? data.size() - offset : 0;
    ColumnStore store;
    ZORBEL_TRY(store.make(static_cast<size_t>(std::min(limit, possible))));
    ZORBEL_TRY_ASSIGN(walk, shadow::walk_events(data, offset, max_depth, store.columns()));
    return result_of(walk, store);
}

constexpr Param kEvents[] = {
    {"buffer", Kind::ByteVector}, {"offset", Kind::U64}, {"max_depth", Kind::I32}, {"limit", Kind::U64}};
constexpr Function kEventsFunction = {
    "events", "events(buffer, offset, max_depth, limit)\n--\n\n", kEvents,
    [](PyObject*, Arg* a) { return events_impl(a[0].bytes, a[1].u, static_cast<int32_t>(a[2].i), a[3].u); }};

constexpr Param kVarints[] = {
    {"column", Kind::ByteVector}, {"delta", Kind::U8}, {"kinds", Kind::ByteVector}, {"wanted", Kind::ByteVector}};
constexpr Function kVarintsFunction = {
    "varints", "varints(column, delta, kinds, wanted)\n--\n\n", kVarints,
    [](PyObject*, Arg* a) { return varints_impl(a[0].bytes, a[1].i != 0, a[2].bytes, a[3].bytes); }};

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

PyObject* events(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    return call<Kind::ByteVector, Kind::U64, Kind::I32, Kind::U64>(kEventsFunction, module, args, nargs, nullptr);
}

PyObject* varints(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    return call<Kind::ByteVector, Kind::U8, Kind::ByteVector, Kind::ByteVector>(kVarintsFunction, module, args, nargs,
                                                                                nullptr);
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
    PyRef cache_tags = PyRef::steal(
        Py_BuildValue("(iii)", code(Variant::CachedInt), code(Variant::CachedFloat), code(Variant::CachedString)));
    if (!cache_tags || PyModule_AddObjectRef(module, "CACHE_TAGS", cache_tags.get()) < 0) return -1;
    if (PyModule_AddIntConstant(module, "OPEN", shadow::kOpen) < 0 ||
        PyModule_AddIntConstant(module, "HAS_VALUE", shadow::kHasValue) < 0 ||
        PyModule_AddIntConstant(module, "COMPRESSED", shadow::kCompressed) < 0 ||
        PyModule_AddIntConstant(module, "UNKNOWN_KIND", static_cast<int>(shadow::ValueKind::Unknown)) < 0)
        return -1;
    return 0;
}

}  // namespace zorbel::module::walk
