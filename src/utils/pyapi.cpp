// utils/pyapi: once-only creation of the process-wide objects.
#include "utils/pyapi.hpp"

#include <atomic>

namespace zorbel {
namespace {

/// A value created once per process. The creating thread holds a PyMutex, whose waiters
/// detach from the interpreter while they block, so the creator can run Python code.
template <class T>
class ProcessWide {
  public:
    template <class Create>
    Result<T> get(Create&& create) {
        if (ready_.load(std::memory_order_acquire)) return value_;
        PyMutex_Lock(&mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            Result<T> made = create();
            if (!made) {
                PyMutex_Unlock(&mutex_);
                return made;
            }
            value_ = *made;
            ready_.store(true, std::memory_order_release);
        }
        PyMutex_Unlock(&mutex_);
        return value_;
    }

  private:
    PyMutex mutex_ = {};
    std::atomic<bool> ready_ = false;
    T value_{};
};

Result<PyObject*> import_attribute(const char* module, const char* attribute) {
    PyObject* found = PyImport_ImportModuleAttrString(module, attribute);
    if (!found) return fail_fetched();
    return found;  // kept for the life of the process
}

}  // namespace

Result<PyDateTime_CAPI*> datetime_api() {
    static ProcessWide<PyDateTime_CAPI*> api;
    return api.get([]() -> Result<PyDateTime_CAPI*> {
        auto* capsule = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
        if (capsule) return capsule;
        Error cause = Error::fetch();
        return fail_internal("failed to import `datetime` C API: " + cause.message());
    });
}

Result<PyObject*> text_io_base_class() {
    static ProcessWide<PyObject*> cls;
    return cls.get([] { return import_attribute("io", "TextIOBase"); });
}

Result<PyObject*> zoneinfo_class() {
    static ProcessWide<PyObject*> cls;
    return cls.get([] { return import_attribute("zoneinfo", "ZoneInfo"); });
}

Result<const Names*> names() {
    static ProcessWide<const Names*> table;
    return table.get([]() -> Result<const Names*> {
        static Names made{};
        const std::pair<PyObject**, const char*> entries[] = {
            {&made.write, "write"}, {&made.flush, "flush"},         {&made.read, "read"},
            {&made.seek, "seek"},   {&made.fileno, "fileno"},       {&made.timestamp, "timestamp"},
            {&made.key, "key"},     {&made.utcoffset, "utcoffset"}, {&made.fromutc, "fromutc"},
        };
        for (auto& [slot, text] : entries) {
            *slot = PyUnicode_InternFromString(text);
            if (!*slot) return fail_fetched();
        }
        return &made;
    });
}

}  // namespace zorbel
