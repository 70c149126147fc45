// utils/pyapi: first-use creation of the module state's objects, and their release.
#include "utils/pyapi.hpp"

#include <utility>

namespace zorbel {
namespace {

Result<PyObject*> import_attribute(const char* module, const char* attribute) {
    PyObject* found = PyImport_ImportModuleAttrString(module, attribute);
    if (!found) return fail_fetched();
    return found;
}

constexpr std::pair<PyObject * Names::*, const char*> kNameEntries[] = {
    {&Names::write, "write"}, {&Names::flush, "flush"},         {&Names::timestamp, "timestamp"},
    {&Names::key, "key"},     {&Names::utcoffset, "utcoffset"}, {&Names::fromutc, "fromutc"},
};

}  // namespace

// Borrowed: the built-in types are immortal; the datetime types and the UTC zone come with the
// state's datetime interface.
PyTypesCmp::PyTypesCmp(const PyDateTime_CAPI& datetime, const Names& names) noexcept
    : bool_type(&PyBool_Type),
      datetime_type(datetime.DateTimeType),
      int_type(&PyLong_Type),
      float_type(&PyFloat_Type),
      none_type(Py_TYPE(Py_None)),
      str_type(&PyUnicode_Type),
      bytes_type(&PyBytes_Type),
      list_type(&PyList_Type),
      tuple_type(&PyTuple_Type),
      set_type(&PySet_Type),
      dict_type(&PyDict_Type),
      delta_type(datetime.DeltaType),
      timezone_type(Py_TYPE(datetime.TimeZone_UTC)),
      utc(datetime.TimeZone_UTC),
      names(&names) {}

// No type object is null, so nothing classifies as a set against this table.
PyTypesCmp::PyTypesCmp(const PyTypesCmp& shared, LeavingOutSets) noexcept
    : bool_type(shared.bool_type),
      datetime_type(shared.datetime_type),
      int_type(shared.int_type),
      float_type(shared.float_type),
      none_type(shared.none_type),
      str_type(shared.str_type),
      bytes_type(shared.bytes_type),
      list_type(shared.list_type),
      tuple_type(shared.tuple_type),
      set_type(nullptr),
      dict_type(shared.dict_type),
      delta_type(shared.delta_type),
      timezone_type(shared.timezone_type),
      utc(shared.utc),
      names(shared.names) {}

Result<const DatetimeInterface*> ModuleState::import_datetime() {
    // The interpreter's own `datetime.datetime_CAPI`: what PyCapsule_Import finds, but kept
    // with the capsule in the state rather than in datetime.h's per-file static.
    PyObject* capsule = PyImport_ImportModuleAttrString("datetime", "datetime_CAPI");
    auto* api =
        capsule ? static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule, PyDateTime_CAPSULE_NAME)) : nullptr;
    if (api) return new DatetimeInterface{capsule, api};
    Error cause = Error::fetch();
    Py_XDECREF(capsule);
    return fail_internal("failed to import `datetime` C API: " + cause.message());
}

Result<PyObject*> ModuleState::import_text_io_base() { return import_attribute("io", "TextIOBase"); }

Result<PyObject*> ModuleState::import_zoneinfo() { return import_attribute("zoneinfo", "ZoneInfo"); }

Result<const Names*> ModuleState::intern_names() {
    auto* table = new Names{};
    for (const auto& [field, text] : kNameEntries) {
        table->*field = PyUnicode_InternFromString(text);
        if (!(table->*field)) {
            Error cause = Error::fetch();
            drop_names(table);
            return std::unexpected(std::move(cause));
        }
    }
    return table;
}

Result<const PyTypesCmp*> ModuleState::make_pack_types() {
    ZORBEL_TRY_ASSIGN(datetime, datetime_api());
    ZORBEL_TRY_ASSIGN(table, names());
    return new PyTypesCmp(*datetime, *table);
}

void ModuleState::drop_datetime(const DatetimeInterface* datetime) noexcept {
    Py_DECREF(datetime->capsule);
    delete datetime;
}

void ModuleState::drop_reference(PyObject* obj) noexcept { Py_DECREF(obj); }

void ModuleState::drop_names(const Names* table) noexcept {
    for (const auto& [field, text] : kNameEntries) Py_XDECREF(table->*field);
    delete table;
}

void ModuleState::drop_pack_types(const PyTypesCmp* types) noexcept { delete types; }

void ModuleState::make_ahead() {
    // The type table brings the datetime interface and the names with it.
    static_cast<void>(pack_types());
    static_cast<void>(text_io_base_class());
}

int ModuleState::traverse(visitproc visit, void* arg) const {
    if (const DatetimeInterface* datetime = datetime_.peek()) Py_VISIT(datetime->capsule);
    Py_VISIT(text_io_base_.peek());
    Py_VISIT(zoneinfo_.peek());
    // The interned names are strings, which refer to nothing.
    return 0;
}

void ModuleState::clear() noexcept {
    // The type table first: it borrows from the datetime interface and the names.
    if (const PyTypesCmp* types = pack_types_.take()) drop_pack_types(types);
    if (const DatetimeInterface* datetime = datetime_.take()) drop_datetime(datetime);
    if (PyObject* cls = text_io_base_.take()) drop_reference(cls);
    if (PyObject* cls = zoneinfo_.take()) drop_reference(cls);
    if (const Names* table = names_.take()) drop_names(table);
}

}  // namespace zorbel
