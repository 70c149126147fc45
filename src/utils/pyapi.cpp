// utils/pyapi: first-use creation of the process-wide objects.
#include "utils/pyapi.hpp"

#include <utility>

namespace zorbel {
namespace {

Result<PyObject*> import_attribute(const char* module, const char* attribute) {
    PyObject* found = PyImport_ImportModuleAttrString(module, attribute);
    if (!found) return fail_fetched();
    return found;
}

void drop_reference(PyObject* obj) { Py_DECREF(obj); }

constinit ProcessWide<PyDateTime_CAPI> g_datetime_api;
constinit ProcessWide<PyObject> g_text_io_base;
constinit ProcessWide<PyObject> g_zoneinfo;
constinit ProcessWide<const Names> g_names;

}  // namespace

Result<PyDateTime_CAPI*> datetime_api() {
    return g_datetime_api.get(
        []() -> Result<PyDateTime_CAPI*> {
            auto* capsule = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
            if (capsule) return capsule;
            Error cause = Error::fetch();
            return fail_internal("failed to import `datetime` C API: " + cause.message());
        },
        [](PyDateTime_CAPI*) {});  // the capsule's memory belongs to the datetime module
}

Result<PyObject*> text_io_base_class() {
    return g_text_io_base.get([] { return import_attribute("io", "TextIOBase"); }, drop_reference);
}

Result<PyObject*> zoneinfo_class() {
    return g_zoneinfo.get([] { return import_attribute("zoneinfo", "ZoneInfo"); }, drop_reference);
}

Result<const Names*> names() {
    constexpr std::pair<PyObject * Names::*, const char*> kEntries[] = {
        {&Names::write, "write"}, {&Names::flush, "flush"},         {&Names::timestamp, "timestamp"},
        {&Names::key, "key"},     {&Names::utcoffset, "utcoffset"}, {&Names::fromutc, "fromutc"},
    };
    const auto drop = [&](const Names* table) {
        for (const auto& [field, text] : kEntries) Py_XDECREF(table->*field);
        delete table;
    };
    return g_names.get(
        [&]() -> Result<const Names*> {
            auto* table = new Names{};
            for (const auto& [field, text] : kEntries) {
                table->*field = PyUnicode_InternFromString(text);
                if (!(table->*field)) {
                    Error cause = Error::fetch();
                    drop(table);
                    return std::unexpected(std::move(cause));
                }
            }
            return table;
        },
        drop);
}

}  // namespace zorbel
