// utils/pyapi: the Python objects the module keeps, one set per interpreter, in its module
// state. Each interpreter has its own modules and classes: an object made by one must never
// be used by another, nor after its own interpreter is gone, so none is kept in a C static.
// Each object is made on first use; no lock is held while one is made: racing first uses each
// make their own and all but the first published drop theirs.
#pragma once

#include <atomic>

#include "utils/py.hpp"

// datetime.h keeps its C interface in a per-file static, which would be shared by every
// interpreter; nothing here uses it: the interface comes from the module state.
#include <datetime.h>

namespace zorbel {

/// A value of the module state, made on first use and kept until the state is cleared.
/// Making it runs Python code (an import), which may call back into the module (an audit
/// hook, a signal handler) or wait for another thread, so no lock is held meanwhile: every
/// caller that finds it missing makes its own, the first to finish publishes it, and the
/// others drop theirs.
template <class T>
class FirstUse {
  public:
    template <class Make, class Drop>
    Result<T*> get(Make&& make, Drop&& drop) {
        if (T* seen = value_.load(std::memory_order_acquire)) [[likely]]
            return seen;
        ZORBEL_TRY_ASSIGN(made, make());
        T* published = nullptr;
        if (value_.compare_exchange_strong(published, made, std::memory_order_acq_rel, std::memory_order_acquire))
            return made;
        drop(made);
        return published;
    }

    /// The value, or null while none has been made.
    T* peek() const noexcept { return value_.load(std::memory_order_acquire); }
    /// Takes the value out for its owner to drop; the next use makes a new one.
    T* take() noexcept { return value_.exchange(nullptr, std::memory_order_acq_rel); }

  private:
    std::atomic<T*> value_ = nullptr;
};

/// Interned attribute names (owned by the state).
struct Names {
    PyObject* write;
    PyObject* flush;
    PyObject* timestamp;
    PyObject* key;
    PyObject* utcoffset;
    PyObject* fromutc;
};

/// The `datetime` module's C interface and the capsule it came in, which the state keeps.
struct DatetimeInterface {
    PyObject* capsule;
    PyDateTime_CAPI* api;
};

/// The eleven type objects the encoder classifies against, by identity, in this order, and the
/// objects its datetime writer compares with and calls by name.
/// Borrowed: the built-in types are immortal, and the rest belong to the module state that
/// keeps this table, which also keeps the datetime interface and the names it borrows from.
class PyTypesCmp {
  public:
    PyTypesCmp(const PyDateTime_CAPI& datetime, const Names& names) noexcept;
    /// The table of a pack with a hook, made for that call: `shared` without sets, which then
    /// classify as Shape::Other and reach the hook's place, where they are rebuilt with their
    /// members converted before anything of them is written. A pack without a hook pays
    /// nothing for it.
    struct LeavingOutSets {};
    PyTypesCmp(const PyTypesCmp& shared, LeavingOutSets) noexcept;
    PyTypesCmp(const PyTypesCmp&) = delete;
    PyTypesCmp& operator=(const PyTypesCmp&) = delete;

    PyTypeObject* bool_type;
    PyTypeObject* datetime_type;
    PyTypeObject* int_type;
    PyTypeObject* float_type;
    PyTypeObject* none_type;
    PyTypeObject* str_type;
    PyTypeObject* bytes_type;
    PyTypeObject* list_type;
    PyTypeObject* tuple_type;
    PyTypeObject* set_type;
    PyTypeObject* dict_type;
    PyTypeObject* delta_type;     // what `utcoffset()` must return (a subclass will do)
    PyTypeObject* timezone_type;  // `datetime.timezone`: a fixed offset, no `key`, methods not overridable
    PyObject* utc;                // `datetime.timezone.utc`
    const Names* names;
};

/// The state of a module built from these sources (`zorbel`, `zorbelkit._walk`): the objects
/// of its interpreter that calls use. The module's execution slot makes those that every call
/// may meet (`make_ahead`); one that cannot be made then, and `zoneinfo.ZoneInfo`, waits for
/// the first call that needs it. The module's clear slot drops them all.
class ModuleState {
  public:
    /// The `datetime` module's C interface. Fails with the internal failure
    /// "failed to import `datetime` C API: ..." when it cannot be imported.
    Result<PyDateTime_CAPI*> datetime_api() {
        ZORBEL_TRY_ASSIGN(datetime, datetime_.get(import_datetime, drop_datetime));
        return datetime->api;
    }
    /// The class `io.TextIOBase` (borrowed from the state).
    Result<PyObject*> text_io_base_class() { return text_io_base_.get(import_text_io_base, drop_reference); }
    /// The class `zoneinfo.ZoneInfo` (borrowed from the state).
    Result<PyObject*> zoneinfo_class() { return zoneinfo_.get(import_zoneinfo, drop_reference); }
    /// Interned attribute names (borrowed from the state).
    Result<const Names*> names() { return names_.get(intern_names, drop_names); }
    /// The encoder's type table, with the datetime interface and the names it needs.
    Result<const PyTypesCmp*> pack_types() {
        return pack_types_.get([this] { return make_pack_types(); }, drop_pack_types);
    }

    /// Makes the objects that calls meet without asking for anything optional, while the module
    /// is executed, where importing is safe: a call nested in another one (from a signal handler
    /// or an audit hook) then never finds one half made. A failure is dropped with its
    /// exception: the first call that needs the object tries again and says why.
    void make_ahead();

    /// Visits every object the state owns (the module's traverse slot).
    int traverse(visitproc visit, void* arg) const;
    /// Drops every object the state owns; a later use makes them again.
    void clear() noexcept;

  private:
    // The making and dropping, out of line: the calls find their objects made.
    [[gnu::noinline]] static Result<const DatetimeInterface*> import_datetime();
    [[gnu::noinline]] static Result<PyObject*> import_text_io_base();
    [[gnu::noinline]] static Result<PyObject*> import_zoneinfo();
    [[gnu::noinline]] static Result<const Names*> intern_names();
    [[gnu::noinline]] Result<const PyTypesCmp*> make_pack_types();
    static void drop_datetime(const DatetimeInterface* datetime) noexcept;
    static void drop_reference(PyObject* obj) noexcept;
    static void drop_names(const Names* table) noexcept;
    static void drop_pack_types(const PyTypesCmp* types) noexcept;

    FirstUse<const DatetimeInterface> datetime_;
    FirstUse<PyObject> text_io_base_;
    FirstUse<PyObject> zoneinfo_;
    FirstUse<const Names> names_;
    FirstUse<const PyTypesCmp> pack_types_;  // borrows from datetime_ and names_
};

/// The state of a module, looked up when first needed: the lookup is a call into the
/// interpreter, and most values are read without the state's objects (datetimes need them).
class StateOf {
  public:
    /// `module` is borrowed: the module a function is bound to, alive for the whole call.
    explicit StateOf(PyObject* module) noexcept : module_(module) {}
    ModuleState& get() const noexcept { return *static_cast<ModuleState*>(PyModule_GetState(module_)); }

  private:
    PyObject* module_;
};

}  // namespace zorbel
