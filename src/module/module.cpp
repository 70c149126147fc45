// module: the extension's entry point, its function table and the execution slot that
// adds the functions to the module.
#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <utility>

#include "dec/unpack.hpp"
#include "enc/pack.hpp"
#include "module/binder.hpp"
#include "module/state.hpp"
#include "module/work.hpp"
#include "shadow/explain.hpp"

namespace zorbel::module {
namespace {

// The result of `packf` and `explain`, whose work reports only success or failure.
Result<PyRef> none() { return PyRef::borrow(Py_None); }

/// The (value, end offset) tuple of a successful unpack. Inlined into the entry point, so that
/// the unpacked value goes straight from the reader's result into the tuple.
[[gnu::always_inline]] inline Result<PyRef> pair(Result<dec::Unpacked> read) {
    if (!read) [[unlikely]]
        return std::unexpected(std::move(read).error());
    dec::Unpacked& unpacked = *read;
    // Both objects are made before either goes into the tuple, so no step can fail once ownership
    // starts to move. On an early return the value still belongs to `read` and is released with
    // it.
    PyRef end = PyRef::steal(PyLong_FromUnsignedLongLong(unpacked.end));
    if (!end) return fail_fetched();
    PyRef tuple = PyRef::steal(PyTuple_New(2));
    if (!tuple) return fail_fetched();
    // PyTuple_SET_ITEM takes over the reference it is given, hence the release() on both.
    PyTuple_SET_ITEM(tuple.get(), 0, unpacked.value.release());
    PyTuple_SET_ITEM(tuple.get(), 1, end.release());
    return tuple;
}

// The order of a parameter table is the positional order and also the index into `a` in the
// function's work below, so a reordered row needs its lambda changed too. The names are matched
// against keywords and appear in error messages.
constexpr Param kChecksum[] = {{"bts", Kind::BorrowedBytes}};
// Conversion refuses a descriptor outside the 32-bit range, so the casts to int32_t in the work
// lose nothing: 4294967297 raises OverflowError instead of being cut to descriptor 1.
constexpr Param kChecksumFile[] = {{"fd", Kind::Fd}};
constexpr Param kDecodeVarint[] = {{"buffer", Kind::ByteVector}, {"offset", Kind::U64}};
constexpr Param kEncodeVarint[] = {{"number", Kind::U64}};
constexpr Param kEncodeFloat[] = {{"value", Kind::F64}};
constexpr Param kPack[] = {{"data", Kind::Object},
                           {"protocol_version", Kind::U8},
                           {"max_depth", Kind::I32},
                           {"float_limit", Kind::F64},
                           {"string_length_limit", Kind::I32}};
// Six parameters, exactly kMaxParams; a seventh would need that limit raised first.
constexpr Param kPackf[] = {{"py_file", Kind::Object}, {"data", Kind::Object},     {"protocol_version", Kind::U8},
                            {"max_depth", Kind::I32},  {"float_limit", Kind::F64}, {"string_length_limit", Kind::I32}};
constexpr Param kUnpack[] = {{"buffer", Kind::ByteVector}, {"offset", Kind::U64}, {"max_depth", Kind::I32}};
constexpr Param kUnpackf[] = {{"fd", Kind::Fd}, {"offset", Kind::U64}, {"max_depth", Kind::I32}};
constexpr Param kExplains[] = {{"buffer", Kind::ByteVector}, {"offset", Kind::U64}, {"max_depth", Kind::I32}};
constexpr Param kExplain[] = {
    {"file_descriptor", Kind::Fd}, {"py_file", Kind::Object}, {"offset", Kind::U64}, {"max_depth", Kind::I32}};

// In the order the functions are added to the module (and listed in `__all__`).
constexpr Function kFunctions[] = {
    {"checksum", "checksum(bts)\n--\n\n", kChecksum, [](PyObject*, Arg* a) { return checksum(a[0].bytes); }},
    {"checksum_file", "checksum_file(fd)\n--\n\n", kChecksumFile,
     [](PyObject*, Arg* a) { return checksum_file(static_cast<int32_t>(a[0].i)); }},
    {"decode_varint", "decode_varint(buffer, offset)\n--\n\n", kDecodeVarint,
     [](PyObject*, Arg* a) { return decode_varint(a[0].bytes, a[1].u); }},
    {"encode_varint", "encode_varint(number)\n--\n\n", kEncodeVarint,
     [](PyObject*, Arg* a) { return encode_varint(a[0].u); }},
    {"encode_float", "encode_float(value)\n--\n\n", kEncodeFloat,
     [](PyObject*, Arg* a) { return enc::encode_float_bytes(a[0].f); }},
    {"pack", "pack(data, protocol_version, max_depth, float_limit, string_length_limit)\n--\n\n", kPack,
     [](PyObject* module, Arg* a) {
         // Each argument must be read through the union field its kind sets: `i` for U8 and I32,
         // `f` for F64, `object` for Object. The narrowing casts keep the value because the
         // conversion has checked the range; a protocol_version of 300 has already raised
         // OverflowError.
         return enc::pack(state_of(module), a[0].object, static_cast<uint8_t>(a[1].i), static_cast<int32_t>(a[2].i),
                          a[3].f, static_cast<int32_t>(a[4].i));
     }},
    {"packf", "packf(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)\n--\n\n", kPackf,
     [](PyObject* module, Arg* a) -> Result<PyRef> {
         ZORBEL_TRY(enc::pack_to_file(state_of(module), a[0].object, a[1].object, static_cast<uint8_t>(a[2].i),
                                      static_cast<int32_t>(a[3].i), a[4].f, static_cast<int32_t>(a[5].i)));
         return none();
     }},
    {"unpack", "unpack(buffer, offset, max_depth)\n--\n\n", kUnpack,
     [](PyObject* module, Arg* a) {
         // The bytes behind a[0] lie in the caller's object or in the binder's copy, and both
         // outlast this call.
         return pair(dec::unpack(StateOf(module), a[0].bytes, a[1].u, static_cast<int32_t>(a[2].i)));
     }},
    {"unpackf", "unpackf(fd, offset, max_depth)\n--\n\n", kUnpackf,
     [](PyObject* module, Arg* a) {
         return pair(dec::unpack_from_file(StateOf(module), static_cast<int32_t>(a[0].i), a[1].u,
                                           static_cast<int32_t>(a[2].i)));
     }},
    {"explains", "explains(buffer, offset, max_depth)\n--\n\n", kExplains,
     [](PyObject*, Arg* a) { return shadow::explains(a[0].bytes, a[1].u, static_cast<int32_t>(a[2].i)); }},
    {"explain", "explain(file_descriptor, py_file, offset, max_depth)\n--\n\n", kExplain,
     [](PyObject* module, Arg* a) -> Result<PyRef> {
         ZORBEL_TRY(shadow::explain(state_of(module), static_cast<int32_t>(a[0].i), a[1].object, a[2].u,
                                    static_cast<int32_t>(a[3].i)));
         return none();
     }},
};
// Sizes the method definitions and drives their generation, so a new row in kFunctions gets its
// entry point and is added to the module without further edits.
constexpr size_t kFunctionCount = std::size(kFunctions);
// The binder's fixed argument arrays hold every function's parameters.
static_assert(std::ranges::all_of(kFunctions, [](const Function& fn) { return fn.params.size() <= kMaxParams; }));

template <size_t I, size_t... slots>
PyObject* call_with_kinds(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                          std::index_sequence<slots...>) {
    return call<kFunctions[I].params[slots].kind...>(kFunctions[I], module, args, nargsf, kwnames);
}

/// A function's entry point; `module` is the module it is bound to, which holds the state.
template <size_t I>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // One index per parameter of the row, so the kinds compiled in cannot differ from the table.
    return call_with_kinds<I>(module, args, nargsf, kwnames, std::make_index_sequence<kFunctions[I].params.size()>{});
}

// Makes one definition per row, in table order. The flags must match the signature of `entry`:
// with them CPython passes the keyword names as a tuple or null, and the keyword values after the
// positional ones in `args`. No null entry ends the array, as the definitions are added one at a
// time and not through m_methods.
template <size_t... I>
std::array<PyMethodDef, sizeof...(I)> method_defs(std::index_sequence<I...>) {
    // The detour through a plain function pointer type is how CPython stores every
    // fast-call-with-keywords function in a PyMethodDef.
    return {PyMethodDef{kFunctions[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<I>)),
                        METH_FASTCALL | METH_KEYWORDS, kFunctions[I].doc}...};
}

// The function objects keep pointers to their definitions for the life of the process.
std::array<PyMethodDef, kFunctionCount> g_method_defs = method_defs(std::make_index_sequence<kFunctionCount>{});

Status add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    // The module becomes the function's `self`, which is how `entry` receives it and the work
    // finds its state.
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name));
    if (!function) return fail_fetched();
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return fail_fetched();

    PyObject* all_raw = nullptr;
    // A missing attribute is no error here: the call returns 0 and leaves `all_raw` null. Only a
    // failing lookup is negative.
    if (PyObject_GetOptionalAttrString(module, "__all__", &all_raw) < 0) return fail_fetched();
    PyRef all = PyRef::steal(all_raw);
    // The first function added creates the list; later ones find it on the module and append to
    // it.
    if (!all) {
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fail_fetched();
    }
    if (!PyList_Check(all.get())) return fail(PyExc_TypeError, "module '__all__' must be a list");
    if (PyList_Append(all.get(), name.get()) < 0) return fail_fetched();
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return fail_fetched();
    return {};
}

int exec_module_unguarded(PyObject* module) {
    // Checked first, as the state and name lookups below need a real module object.
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "zorbel can only be executed in a module object");
        return -1;
    }
    // The state comes before the functions, which reach it through the module as soon as they are
    // called. On failure the exception is already set.
    if (start_state(module) < 0) return -1;
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef& def : g_method_defs) {
        Status status = add_function(module, module_name.get(), &def);
        if (!status) {
            // A Status holds its error apart from the interpreter, so it must be raised before -1
            // is returned.
            std::move(status).error().raise();
            return -1;
        }
    }
    return 0;
}

// Stops C++ exceptions from unwinding into the interpreter's C code, turning them into Python
// ones.
int exec_module(PyObject* module) {
    try {
        return exec_module_unguarded(module);
    } catch (const std::bad_alloc&) {
        // This handler has to precede the next one, since std::bad_alloc derives from
        // std::exception.
        PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    } catch (const std::exception& exc) {
        PyErr_Format(PyExc_RuntimeError, "internal failure while adding the functions: %s", exc.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal failure while adding the functions");
    }
    return -1;
}

// Each interpreter gets its own module and state, so the module may be loaded in isolated
// interpreters with their own GIL.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The method table is null because the execution slot adds the functions. The size makes the
// interpreter allocate a state per module object.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "zorbel", "", kStateSize, nullptr, g_slots, traverse_state, clear_state, free_state,
};

}  // namespace
}  // namespace zorbel::module

// Returns the definition rather than a module: the import machinery creates the module from it and
// then runs the execution slot. The symbol must be PyInit_ followed by the module's name.
PyMODINIT_FUNC PyInit_zorbel(void) { return PyModuleDef_Init(&zorbel::module::g_module); }
