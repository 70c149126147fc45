// dec/to_python: conversion of a decoded value tree into Python objects.
#include "dec/to_python.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dec/model.hpp"
#include "utils/copy.hpp"
#include "utils/pyapi.hpp"
#include "utils/stack.hpp"

namespace zorbel::dec {
namespace {

/// The fields of an aware datetime as `datetime.fromtimestamp(t, tz)` builds them for a
/// fixed-offset zone: the UTC time of `t`, then the offset added.
struct CivilTime {
    int year, month, day, hour, minute, second, microsecond;
};

/// Proleptic Gregorian date of day `z` counted from 1970-01-01 (Howard Hinnant's
/// days-to-civil): exact for every day of years 1 to 9999.
inline void civil_from_days(int64_t z, CivilTime& out) noexcept {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    out.year = static_cast<int>(yoe + era * 400 + (month <= 2));
    out.month = static_cast<int>(month);
    out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

/// Days from 1970-01-01 to the proleptic Gregorian date (Howard Hinnant's days-from-civil).
inline int64_t days_from_civil(int64_t year, int64_t month, int64_t day) noexcept {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// 0001-01-01 and 9999-12-31 23:59:59 UTC, with two days of slack each way for an offset or a
// local time's probes; the exact limits are checked on the dates made.
constexpr double kFirstSecond = -62135596800.0 - 2 * 86400.0;
constexpr double kLastSecond = 253402300799.0 + 2 * 86400.0;

/// Splits timestamp `t` into whole seconds and microseconds exactly as
/// `datetime.fromtimestamp` does (fraction scaled by 10^6 and rounded half to even).
/// False when `t` is not finite or its seconds lie well outside years 1 to 9999.
inline bool split_timestamp(double t, double& whole, double& micros) noexcept {
    if (!std::isfinite(t)) return false;
    // Kept in memory as Python keeps it, so no step is fused or held wider.
    volatile double fraction = std::modf(t, &whole);
    fraction = fraction * 1e6;
    double rounded = std::round(fraction);
    if (std::fabs(fraction - rounded) == 0.5) rounded = 2.0 * std::round(fraction / 2.0);
    if (rounded >= 1e6) {
        rounded -= 1e6;
        whole += 1.0;
    } else if (rounded < 0) {
        rounded += 1e6;
        whole -= 1.0;
    }
    micros = rounded;
    return whole >= kFirstSecond && whole <= kLastSecond;
}

/// The day, counted from 1970-01-01, of `seconds` since then (rounded down).
inline int64_t day_of(int64_t seconds) noexcept {
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

/// Fills `out` for timestamp `t` shifted by `offset` seconds, split as `datetime.fromtimestamp`
/// splits it. False when the timestamp is not finite or the UTC or the shifted date falls
/// outside years 1 to 9999: those are left to `fromtimestamp` itself, so that their errors
/// stay Python's own.
inline bool offset_fields(double t, int32_t offset, CivilTime& out) noexcept {
    double whole, micros;
    if (!split_timestamp(t, whole, micros)) return false;
    const auto utc = static_cast<int64_t>(whole);
    const int64_t days = day_of(utc);
    civil_from_days(days, out);
    if (out.year < 1 || out.year > 9999) return false;
    const int64_t local = utc + offset;
    const int64_t local_days = day_of(local);
    const int64_t in_day = local - local_days * 86400;
    if (local_days != days) {  // the same day (always for UTC) keeps the date just made
        civil_from_days(local_days, out);
        if (out.year < 1 || out.year > 9999) return false;
    }
    out.hour = static_cast<int>(in_day / 3600);
    out.minute = static_cast<int>(in_day / 60 % 60);
    out.second = static_cast<int>(in_day % 60);
    out.microsecond = static_cast<int>(micros);
    return true;
}

/// The local wall time of `when` as seconds of a UTC calendar (what the wall clock shows,
/// counted from 1970), from the C library's `localtime_r` as Python calls it. False when it
/// fails or the year is outside 1 to 9999, where Python raises instead.
inline bool local_wall_seconds(time_t when, struct tm& fields, int64_t& seconds) noexcept {
    if (!localtime_r(&when, &fields)) return false;
    const int year = fields.tm_year + 1900;
    if (year < 1 || year > 9999) return false;
    seconds =
        ((days_from_civil(year, fields.tm_mon + 1, fields.tm_mday) * 24 + fields.tm_hour) * 60 + fields.tm_min) * 60 +
        fields.tm_sec;
    return true;
}

/// Fills `out` and `fold` for the naive local time of timestamp `t` as `datetime.fromtimestamp`
/// makes it: the same split, the same `localtime_r` and the same probe a day earlier (and at
/// the transition it finds) to tell the second of two equal wall times. False for anything
/// out of the ordinary, which is left to `fromtimestamp` itself.
inline bool local_fields(double t, CivilTime& out, int& fold) noexcept {
    double whole, micros;
    if (!split_timestamp(t, whole, micros)) return false;
    constexpr int64_t kMaxFoldSeconds = 24 * 3600;
    const auto when = static_cast<time_t>(whole);
    struct tm fields;
    int64_t result = 0;
    int64_t probe = 0;
    if (!local_wall_seconds(when, fields, result)) return false;
    // Leap seconds a platform may report are not passed on.
    out = {fields.tm_year + 1900, fields.tm_mon + 1,           fields.tm_mday,          fields.tm_hour,
           fields.tm_min,         std::min(59, fields.tm_sec), static_cast<int>(micros)};
    result -= fields.tm_sec - out.second;
    if (!local_wall_seconds(when - kMaxFoldSeconds, fields, probe)) return false;
    const int64_t transition = result - probe - kMaxFoldSeconds;
    fold = 0;
    if (transition < 0) {
        if (!local_wall_seconds(static_cast<time_t>(when + transition), fields, probe)) return false;
        fold = probe == result ? 1 : 0;
    }
    return true;
}

/// True for the kinds whose values hold further values in the tree.
constexpr bool holds_values(ParsedData::Kind kind) noexcept { return kind >= ParsedData::List; }

/// A str for the String node `i`.
[[gnu::always_inline]] inline PyObject* new_text(const ParsedData& tree, size_t i) {
    const std::string_view bytes = tree.text(i);
    const auto n = static_cast<Py_ssize_t>(bytes.size());
    if (tree[i].ascii) {
        // One character is the interpreter's own string of it, made once for the process:
        // no allocation, and no page of memory per occurrence.
        if (n == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(bytes[0]));
        // Validated ASCII: copy straight into a compact string without decoding again.
        PyObject* str = PyUnicode_New(n, 127);
        if (!str) [[unlikely]]
            return nullptr;
        if (bytes.size() <= 16)
            copy_short(PyUnicode_DATA(str), bytes.data(), bytes.size());
        else
            std::memcpy(PyUnicode_DATA(str), bytes.data(), bytes.size());
        return str;
    }
    return PyUnicode_DecodeUTF8(bytes.data(), n, "strict");
}

/// A bytes object for the Bytes node `i`.
[[gnu::always_inline]] inline PyObject* new_bytes(const ParsedData& tree, size_t i) {
    const std::string_view bytes = tree.text(i);
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

/// New reference to a fresh object for the plain scalar node `i`, shared with no other
/// occurrence; null with an exception set.
PyObject* plain_scalar(const ParsedData& tree, size_t i) {
    const ParsedData::Node& node = tree[i];
    switch (node.kind) {
        case ParsedData::None: return Py_NewRef(Py_None);
        case ParsedData::True: return Py_NewRef(Py_True);
        case ParsedData::False: return Py_NewRef(Py_False);
        case ParsedData::EmptyBytes: return PyBytes_FromStringAndSize("", 0);
        case ParsedData::Bytes: return new_bytes(tree, i);
        case ParsedData::Int: return PyLong_FromLongLong(node.integer);
        case ParsedData::Float: return PyFloat_FromDouble(node.number);
        case ParsedData::String: return new_text(tree, i);
        default: break;
    }
    PyErr_SetString(PyExc_RuntimeError, "unknown decoded value kind");
    return nullptr;
}

/// One owned object per cache entry of a kind, made at the entry's first use, so that all
/// occurrences of an entry share it. Only the first `count` entries, those the stream filled,
/// are set up and released.
class SharedObjects {
    static_assert(kCacheCapacity <= ParsedData::kNoSlot, "every cache entry has a slot");

  public:
    explicit SharedObjects(size_t count) noexcept : count_(count) { std::fill_n(objects_, count_, nullptr); }
    ~SharedObjects() {
        for (size_t slot = 0; slot < count_; ++slot) Py_XDECREF(objects_[slot]);
    }
    SharedObjects(const SharedObjects&) = delete;
    SharedObjects& operator=(const SharedObjects&) = delete;

    /// Borrowed object of entry `slot`, made by `make()` at its first use; null with an
    /// exception set when making it fails.
    template <class Make>
    PyObject* get(uint8_t slot, Make&& make) {
        PyObject*& entry = objects_[slot];
        if (!entry) [[unlikely]]
            entry = make();
        return entry;
    }

    /// True once entry `slot` has its object.
    bool made(uint8_t slot) const noexcept { return objects_[slot] != nullptr; }

  private:
    size_t count_;
    PyObject* objects_[ParsedData::kNoSlot];
};

/// Short ASCII texts kept by their text for the rest of a call. Texts recur far more often
/// than the string cache's 255 entries can cover: once a call has made many texts of a kind,
/// the next ones are looked up by their text, so that each distinct text is made (and, as a
/// dict key, hashed) about once a call. A slot keeps the latest text that fell on it.
class KeptTexts {
  public:
    explicit KeptTexts(size_t max_bytes) noexcept : max_bytes_(max_bytes) {}
    ~KeptTexts() {
        if (slots_)
            for (size_t slot = 0; slot < kSlots; ++slot) Py_XDECREF(slots_[slot]);
    }
    KeptTexts(const KeptTexts&) = delete;
    KeptTexts& operator=(const KeptTexts&) = delete;

    /// A str for the String node `i`: the kept one of its text, or a new one.
    [[gnu::always_inline]] PyObject* get(const ParsedData& tree, size_t i) {
        return may_keep(tree, i) ? look_up(tree, i) : new_text(tree, i);
    }

    /// True when the String node `i` may be among the kept texts: `look_up` then finds it
    /// or makes it; otherwise it is made directly.
    [[gnu::always_inline]] bool may_keep(const ParsedData& tree, size_t i) const noexcept {
        // One character needs no keeping: it is the interpreter's own string already. A long
        // text's length field is a marker far above any limit here.
        const ParsedData::Node& node = tree[i];
        return node.ascii && size_t{node.length} - 2 <= max_bytes_ - 2 && !given_up_;
    }

    [[gnu::always_inline]] PyObject* look_up(const ParsedData& tree, size_t i) {
        if (!worth_looking()) return new_text(tree, i);
        const std::string_view bytes = tree.text(i);
        if (!slots_) slots_ = std::make_unique<PyObject*[]>(kSlots);  // all null
        PyObject*& kept = slots_[text_hash(bytes) >> (64 - kSlotBits)];
        if (kept && static_cast<size_t>(PyUnicode_GET_LENGTH(kept)) == bytes.size() &&
            std::memcmp(PyUnicode_DATA(kept), bytes.data(), bytes.size()) == 0) {
            ++hits_;
            return Py_NewRef(kept);
        }
        PyObject* str = new_text(tree, i);
        if (!str) [[unlikely]]
            return nullptr;
        Py_XSETREF(kept, Py_NewRef(str));
        return str;
    }

  private:
    /// False for the first texts of a call, which a small value makes directly, and for
    /// good once a stretch of lookups has found too few texts again: distinct texts would
    /// each pay for a lookup and an exchange of the slot's text.
    bool worth_looking() noexcept {
        if (++seen_ <= kBeforeKeeping) return false;
        if (seen_ % kStretch == 0) {
            given_up_ = hits_ < kStretch / 8;
            hits_ = 0;
        }
        return !given_up_;
    }

    /// A quick hash of a short text, eight bytes at a time; its high bits depend on every byte.
    static uint64_t text_hash(std::string_view bytes) noexcept {
        constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
        uint64_t h = bytes.size() * kMul;
        size_t k = 0;
        for (; k + 8 <= bytes.size(); k += 8) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + k, 8);
            h = (h ^ word) * kMul;
        }
        uint64_t tail = 0;
        std::memcpy(&tail, bytes.data() + k, bytes.size() - k);
        return (h ^ tail) * kMul;
    }

    static constexpr size_t kBeforeKeeping = 64;  // small values make their few texts directly
    static constexpr size_t kStretch = 1024;      // lookups between checks of the hit rate
    static constexpr unsigned kSlotBits = 10;
    static constexpr size_t kSlots = size_t{1} << kSlotBits;
    size_t max_bytes_;
    size_t seen_ = 0;
    size_t hits_ = 0;  // in the current stretch
    bool given_up_ = false;
    std::unique_ptr<PyObject*[]> slots_;  // owned str per slot, or null
};

class Converter {
  public:
    /// `caches` are the reader's, whose entries the tree's Int, Float and String nodes name;
    /// `state` gives the datetime interface and the zone class.
    explicit Converter(ParsedData& tree, size_t root, const DecodeOptions& caches, StateOf state) noexcept
        : state_(state),
          tree_(tree),
          next_(root),
          strings_(caches.strings),
          ints_(caches.integers.size()),
          floats_(caches.floats.size()) {}
    ~Converter() {
        // A failed conversion leaves its open containers and their pending keys.
        for (size_t k = 0; k < open_.size(); ++k) {
            Py_DECREF(open_[k].container);
            if (open_[k].key_owned) Py_XDECREF(open_[k].key);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    /// Converts the node at the cursor with its subtree and moves the cursor past them.
    /// Containers are built without recursion, on the converter's own stack of open
    /// containers, so no nesting can exhaust the native stack.
    Result<PyRef> convert() {
        PyRef value;
        // Released pages are faulted in again by the next call that reuses them: only a large
        // tree, whose memory matters more than that, is released as conversion goes.
        size_t release_at = tree_.size() >= kReleaseFrom ? next_ + kReleaseEvery : SIZE_MAX;
        for (;;) {
            if (next_ >= release_at) [[unlikely]] {
                release_behind();
                release_at = next_ + kReleaseEvery;
            }
            const ParsedData::Node& node = tree_[next_];
            if (holds_values(node.kind)) {
                PyRef container = new_container(node);
                if (!container) [[unlikely]]
                    return fail_fetched();
                if (node.count == 0) {
                    value = std::move(container);
                } else {
                    open_.push(
                        Open{container.get(), static_cast<Py_ssize_t>(node.count), 0, nullptr, node.kind, false});
                    container.release();  // the stack's now
                    if (!fill_scalars(open_.top())) [[unlikely]]
                        return fail_fetched();
                    if (!full(open_.top())) continue;
                    value = close();
                }
            } else {
                value = PyRef::steal(convert_scalar());
                if (!value) [[unlikely]]
                    return fail_fetched();
            }
            // The finished value goes into the innermost open container, which may fill up
            // and go into its own in turn.
            for (;;) {
                if (open_.empty()) return value;
                Open& top = open_.top();
                if (!place(top, std::move(value))) [[unlikely]]
                    return fail_fetched();
                if (!fill_scalars(top)) [[unlikely]]
                    return fail_fetched();
                if (!full(top)) break;
                value = close();
            }
        }
    }

  private:
    // The element paths work on raw new references with the interpreter's error indicator,
    // the way the C API does, so that the per-element path carries no result wrapper;
    // `convert` turns the outcome into a Result once, at the top.

    /// A container still taking elements: plain data, so that the stack moves it as bytes.
    /// The converter owns a reference to the container and, where `key_owned`, to the key.
    struct Open {
        PyObject* container;
        Py_ssize_t count;   // elements; pairs for dicts
        Py_ssize_t filled;  // elements (pairs) placed so far
        PyObject* key;      // dicts: the key waiting for its value, or null
        ParsedData::Kind kind;
        bool key_owned;  // the key was made here; a shared cached key is only lent
    };

    static bool full(const Open& open) noexcept { return open.filled == open.count; }

    /// Pops the innermost open container, which is full, and hands it over.
    PyRef close() noexcept {
        PyRef done = PyRef::steal(open_.top().container);
        open_.pop();
        return done;
    }

    PyObject* new_container_raw(const ParsedData::Node& node) {
        const auto n = static_cast<Py_ssize_t>(node.count);
        switch (node.kind) {
            case ParsedData::List: return PyList_New(n);
            case ParsedData::Tuple: return PyTuple_New(n);
            case ParsedData::Set: return PySet_New(nullptr);
            // Not sized ahead: the interpreter's presized dict has the general key layout even
            // for str keys, 50% larger per entry and slower to look up in; a dict filled from
            // empty gets the compact str-keyed layout, as every other way of building it does.
            default: return PyDict_New();
        }
    }
    /// An empty list or tuple of the node's size (its slots null until placed), set or dict.
    PyRef new_container(const ParsedData::Node& node) {
        PyRef made = PyRef::steal(new_container_raw(node));
        ++next_;
        return made;
    }

    /// Puts the finished `value` into `open`: the next slot, the set, or the dict's pending
    /// key or its value. False with an exception set on failure.
    static bool place(Open& open, PyRef value) {
        switch (open.kind) {
            case ParsedData::List: PyList_SET_ITEM(open.container, open.filled++, value.release()); return true;
            case ParsedData::Tuple: PyTuple_SET_ITEM(open.container, open.filled++, value.release()); return true;
            case ParsedData::Set:
                if (PySet_Add(open.container, value.get()) < 0) [[unlikely]]
                    return false;
                ++open.filled;
                return true;
            default: {
                if (!open.key) {
                    open.key = value.release();
                    open.key_owned = true;
                    return true;
                }
                return set_pending(open, value.get());
            }
        }
    }

    /// Stores `value` in the dict `open` under its pending key, which is then dropped. False
    /// with an exception set on failure.
    static bool set_pending(Open& open, PyObject* value) {
        const int status = PyDict_SetItem(open.container, open.key, value);
        if (open.key_owned) Py_DECREF(open.key);
        open.key = nullptr;
        open.key_owned = false;
        if (status < 0) [[unlikely]]
            return false;
        ++open.filled;
        return true;
    }

    /// `fill`, but without its call when there is nothing for it to place: `open` is full, or
    /// a value that holds values comes next (nested containers meet this at every level).
    [[gnu::always_inline]] bool fill_scalars(Open& open) {
        if (full(open) || holds_values(tree_[next_].kind)) return true;
        return fill(open);
    }

    /// Places the scalars that come next into `open`, in place and without a call per
    /// element, until it is full or a value that holds values comes. False with an
    /// exception set on failure.
    bool fill(Open& open) {
        switch (open.kind) {
            case ParsedData::List: return fill_slots(open, _PyList_CAST(open.container)->ob_item);
            case ParsedData::Tuple: return fill_slots(open, _PyTuple_CAST(open.container)->ob_item);
            case ParsedData::Set:
                while (open.filled < open.count && !holds_values(tree_[next_].kind)) {
                    PyRef item = PyRef::steal(convert_element());
                    if (!item || PySet_Add(open.container, item.get()) < 0) [[unlikely]]
                        return false;
                    ++open.filled;
                }
                return true;
            default: return fill_dict(open);
        }
    }

    /// `fill` for a list or tuple, whose item array is `items` (the container is new, and
    /// only this converter fills it). The count placed stays in a local: the calls that make
    /// the items would otherwise have it written and read back around each of them.
    [[gnu::always_inline]] bool fill_slots(Open& open, PyObject** items) {
        Py_ssize_t filled = open.filled;
        const Py_ssize_t count = open.count;
        bool made = true;
        while (filled < count && !holds_values(tree_[next_].kind)) {
            PyObject* item = convert_element();
            if (!item) [[unlikely]] {
                made = false;
                break;
            }
            items[filled++] = item;
        }
        open.filled = filled;
        return made;
    }

    bool fill_dict(Open& open) {
        while (open.filled < open.count) {
            if (!open.key) {
                const ParsedData::Node& at = tree_[next_];
                if (holds_values(at.kind)) return true;
                // A key from the string cache is the entry's shared str, lent to the dict
                // without a reference of its own; other keys are made and owned here.
                const bool lent = at.kind == ParsedData::String && at.cache_slot != ParsedData::kNoSlot;
                if (lent)
                    open.key = shared(at.cache_slot, next_++);
                else
                    open.key = at.kind == ParsedData::String ? key_text(next_++) : convert_element();
                if (!open.key) [[unlikely]]
                    return false;
                open.key_owned = !lent;
            }
            if (holds_values(tree_[next_].kind)) return true;
            PyObject* value = convert_element();
            if (!value) [[unlikely]]
                return false;
            const bool stored = set_pending(open, value);
            Py_DECREF(value);
            if (!stored) [[unlikely]]
                return false;
        }
        return true;
    }

    /// New reference to the object for the scalar or datetime node at the cursor, or null
    /// with an exception set.
    PyObject* convert_scalar() {
        const size_t i = next_++;
        const ParsedData::Node& node = tree_[i];
        switch (node.kind) {
            case ParsedData::Int: return integer(node);
            case ParsedData::Float: return number(node);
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
            default: return plain_scalar(tree_, i);
        }
    }

    /// `convert_scalar` for a container's element: the commonest scalars are made in place,
    /// without a call per element.
    [[gnu::always_inline]] PyObject* convert_element() {
        const ParsedData::Node& node = tree_[next_];
        switch (node.kind) {
            case ParsedData::Int: ++next_; return integer(node);
            case ParsedData::Float: ++next_; return number(node);
            case ParsedData::String: return text(next_++);
            case ParsedData::Bytes: return new_bytes(tree_, next_++);
            default: return convert_scalar();
        }
    }

    // Occurrences of one integer or float cache entry share one object, made at the first.
    [[gnu::always_inline]] PyObject* integer(const ParsedData::Node& node) {
        if (node.cache_slot == ParsedData::kNoSlot) [[likely]]
            return PyLong_FromLongLong(node.integer);
        PyObject* shared = ints_.get(node.cache_slot, [&] { return PyLong_FromLongLong(node.integer); });
        return shared ? Py_NewRef(shared) : nullptr;
    }
    [[gnu::always_inline]] PyObject* number(const ParsedData::Node& node) {
        if (node.cache_slot == ParsedData::kNoSlot) [[likely]]
            return PyFloat_FromDouble(node.number);
        PyObject* shared = floats_.get(node.cache_slot, [&] { return PyFloat_FromDouble(node.number); });
        return shared ? Py_NewRef(shared) : nullptr;
    }

    /// A str for a String node. Occurrences of one string cache entry share one object
    /// (strs are immutable), which keeps its hash for dict keys and saves building it again.
    [[gnu::always_inline]] PyObject* text(size_t i) {
        const uint8_t slot = tree_[i].cache_slot;
        if (slot == ParsedData::kNoSlot) return kept_values_.may_keep(tree_, i) ? kept_value(i) : new_text(tree_, i);
        PyObject* str = shared(slot, i);
        return str ? Py_NewRef(str) : nullptr;
    }

    /// Borrowed str of string cache entry `slot`, made from String node `i` at its first use.
    PyObject* shared(uint8_t slot, size_t i) {
        return strings_.get(slot, [&] { return new_text(tree_, i); });
    }

    /// A short text that is not a key, found among the kept ones or made and kept. Out of
    /// line: most such texts are given up on early.
    [[gnu::noinline]] PyObject* kept_value(size_t i) { return kept_values_.look_up(tree_, i); }

    /// A str for the String node `i`, a dict key.
    PyObject* key_text(size_t i) { return kept_keys_.get(tree_, i); }

    Result<PyRef> datetime(size_t i) {
        const ParsedData::Node& node = tree_[i];
        if (!api_) {
            ZORBEL_TRY_ASSIGN(found, state_.get().datetime_api());
            api_ = found;
        }
        PyDateTime_CAPI* const api = api_;
        PyObject* tz;
        if (node.kind == ParsedData::DateTimeNaive) {
            CivilTime at;
            int fold = 0;
            if (local_fields(node.number, at, fold)) {
                return made(api->DateTime_FromDateAndTimeAndFold(at.year, at.month, at.day, at.hour, at.minute,
                                                                 at.second, at.microsecond, Py_None, fold,
                                                                 api->DateTimeType));
            }
            tz = Py_None;
        } else if (node.kind == ParsedData::DateTimeOffset) {
            const int32_t seconds = node.seconds;
            ZORBEL_TRY_ASSIGN(zone, offset_zone(api, seconds));
            CivilTime at;
            if (offset_fields(node.number, seconds, at)) {
                return made(api->DateTime_FromDateAndTime(at.year, at.month, at.day, at.hour, at.minute, at.second,
                                                          at.microsecond, zone, api->DateTimeType));
            }
            tz = zone;
        } else {
            // The zone key is the String node right after the datetime's.
            ZORBEL_TRY_ASSIGN(zone, named_zone(api, next_++));
            CivilTime at;
            if (offset_fields(node.number, 0, at)) {
                // What fromtimestamp does for a zone: the UTC time carrying the zone, then
                // the zone's own fromutc.
                ZORBEL_TRY_ASSIGN(
                    utc, made(api->DateTime_FromDateAndTime(at.year, at.month, at.day, at.hour, at.minute, at.second,
                                                            at.microsecond, zone, api->DateTimeType)));
                ZORBEL_TRY_ASSIGN(name, state_.get().names());
                return made(PyObject_CallMethodOneArg(zone, name->fromutc, utc.get()));
            }
            tz = zone;
        }
        ZORBEL_TRY_ASSIGN(stamp, made(PyFloat_FromDouble(node.number)));
        ZORBEL_TRY_ASSIGN(args, made(PyTuple_Pack(2, stamp.get(), tz)));
        return made(api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(), nullptr));
    }

    // A stream's datetimes mostly share a few zones, so each distinct offset or key gets its
    // zone object once per call (both kinds are immutable). The lists stay short: past
    // kZoneMemory distinct zones the rest are made per value.
    static constexpr size_t kZoneMemory = 16;

    /// Borrowed `datetime.timezone` of `seconds` east of UTC (Python's UTC singleton for 0).
    Result<PyObject*> offset_zone(PyDateTime_CAPI* api, int32_t seconds) {
        for (auto& [offset, zone] : offsets_)
            if (offset == seconds) return zone.get();
        ZORBEL_TRY_ASSIGN(delta, made(api->Delta_FromDelta(0, seconds, 0, 1, api->DeltaType)));
        ZORBEL_TRY_ASSIGN(zone, made(api->TimeZone_FromTimeZone(delta.get(), nullptr)));
        return remember(offsets_, seconds, std::move(zone));
    }

    /// Releases the nodes behind the cursor, and the input and the copied payloads before the
    /// first payload of each still to be read. Only a text's first occurrence reads its bytes:
    /// later ones (which point back to them) share its object. The first node ahead that reads
    /// input, or a copy, bounds that release; none within reach, none this time.
    void release_behind() noexcept {
        tree_.release_before(next_);
        constexpr size_t kLookAhead = 4096;
        const size_t end = std::min(tree_.size(), next_ + kLookAhead);
        bool input_bound = false;
        bool copies_bound = false;
        for (size_t j = next_; j < end && !(input_bound && copies_bound); ++j) {
            const ParsedData::Node& node = tree_[j];
            // An empty text without a payload has none to bound anything (its `at` is 0).
            if ((node.kind != ParsedData::String && node.kind != ParsedData::Bytes) || node.at == 0 ||
                (node.cache_slot != ParsedData::kNoSlot && strings_.made(node.cache_slot)))
                continue;
            if (node.in_input && !input_bound) {
                tree_.release_input_before(node.at);
                input_bound = true;
            } else if (!node.in_input && !copies_bound) {
                tree_.release_copies_before(node.at);
                copies_bound = true;
            }
        }
    }

    /// Borrowed `zoneinfo.ZoneInfo` of the String node `key`.
    Result<PyObject*> named_zone(PyDateTime_CAPI* api, size_t key) {
        // A key from the string cache is read from the entry's shared str: its node points back
        // to the first occurrence's bytes, which conversion may have released.
        std::string_view text;
        if (const uint8_t slot = tree_[key].cache_slot; slot != ParsedData::kNoSlot) {
            PyObject* str = shared(slot, key);
            if (!str) [[unlikely]]
                return fail_fetched();
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
            if (!utf8) [[unlikely]]
                return fail_fetched();
            text = std::string_view(utf8, static_cast<size_t>(size));
        } else {
            text = tree_.text(key);
        }
        for (auto& [name, zone] : zones_)
            if (name == text) return zone.get();
        ZORBEL_TRY_ASSIGN(str, made(this->text(key)));
        ZORBEL_TRY_ASSIGN(cls, state_.get().zoneinfo_class());
        ZORBEL_TRY_ASSIGN(zone, made(PyObject_CallOneArg(cls, str.get())));
        if (!PyObject_TypeCheck(zone.get(), api->TZInfoType))
            return fail(PyExc_TypeError, "zoneinfo.ZoneInfo returned an object that is not a datetime.tzinfo");
        return remember(zones_, std::string(text), std::move(zone));
    }

    /// Keeps `zone` under `key` while there is room; otherwise parks it for the call's end.
    template <class Key>
    PyObject* remember(std::vector<std::pair<Key, PyRef>>& known, Key key, PyRef zone) {
        PyObject* borrowed = zone.get();
        if (known.size() < kZoneMemory) {
            known.emplace_back(std::move(key), std::move(zone));
        } else {
            spare_ = std::move(zone);  // alive until the next zone made past the limit is used
        }
        return borrowed;
    }

    StateOf state_;  // the datetime interface, the names and the zone class
    ParsedData& tree_;
    size_t next_;
    // How many nodes conversion passes between offers to release the ones behind it.
    static constexpr size_t kReleaseEvery = 16384;
    static constexpr size_t kReleaseFrom = size_t{1} << 20;  // nodes: 16 MiB of them
    PyDateTime_CAPI* api_ = nullptr;  // the datetime C interface, looked up at the first datetime
    SharedObjects strings_;           // string cache entries bound in the tree
    SharedObjects ints_;              // integer cache entries named by Int nodes
    SharedObjects floats_;            // float cache entries named by Float nodes
    // Keys recur most; of other texts, the short ones do (versions, kinds, codes).
    KeptTexts kept_keys_{64};
    KeptTexts kept_values_{16};
    // The open containers, innermost last. The first few levels live in the converter itself,
    // so a shallow value costs no allocation for them.
    InlineStack<Open, 16> open_;
    std::vector<std::pair<int32_t, PyRef>> offsets_;    // zones by offset
    std::vector<std::pair<std::string, PyRef>> zones_;  // zones by key
    PyRef spare_;                                       // a zone beyond the lists' room
};

}  // namespace

Result<PyRef> lone_scalar_into_pyobject(const ParsedData& tree, size_t root) { return made(plain_scalar(tree, root)); }

Result<PyRef> tree_into_pyobject(ParsedData& tree, size_t root, const DecodeOptions& caches, StateOf state) {
    return Converter(tree, root, caches, state).convert();
}

}  // namespace zorbel::dec
