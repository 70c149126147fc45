// enc/dispatch: the type table and the out-of-line part of the dispatch.
#include "constants/variant.hpp"
#include "enc/encode.hpp"

namespace zorbel::enc {
namespace {

[[gnu::noinline, gnu::cold]] Status unsupported(PyObject* obj) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) return fail_fetched();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!text) return fail_fetched();
    return fail(PyExc_AttributeError, "Unsupported type-" + std::string(text, static_cast<size_t>(size)));
}

// The levels between two counted ones must use less stack than the margin the interpreter
// keeps below its limit (16 KiB on 64 bits). A level takes a few hundred bytes; in a build
// with the address sanitizer it takes about 3 KiB, and every level is counted there.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kLevelsPerCount = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr uint32_t kLevelsPerCount = 1;
#else
constexpr uint32_t kLevelsPerCount = 8;
#endif
#else
constexpr uint32_t kLevelsPerCount = 8;
#endif

using ContainerWriter = Status (*)(PyObject* container, uint32_t depth, ByteSink& sink, Options& options,
                                   const PyTypesCmp& types);

/// A container's writer run as a level counted against the interpreter's limit of the native
/// stack, so that a very deep object fails with RecursionError instead of exhausting it.
template <ContainerWriter writer>
[[gnu::noinline]] Status counted(PyObject* container, uint32_t level, ByteSink& sink, Options& options,
                                 const PyTypesCmp& types) {
    const RecursionGuard guard(" while packing");
    if (!guard.entered()) return fail_fetched();
    return writer(container, level, sink, options, types);
}

/// One nesting level of a container: every `kLevelsPerCount`th is counted. The others go
/// straight to the writer, in a call that ends this function's own, so a level costs one
/// frame of the writer's and none of the dispatch's.
template <ContainerWriter writer>
[[gnu::always_inline]] inline Status nested(PyObject* container, uint32_t level, ByteSink& sink, Options& options,
                                            const PyTypesCmp& types) {
    if (level % kLevelsPerCount != 0) return writer(container, level, sink, options, types);
    return counted<writer>(container, level, sink, options, types);
}

[[gnu::noinline, gnu::cold]] Status depth_exceeded() { return fail_value("Depth exceeded maximum"); }

}  // namespace

// Borrowed: the built-in types are immortal, and the datetime types and the UTC zone are
// static objects of the datetime module, whose C interface the process keeps for good.
PyTypesCmp::PyTypesCmp(const PyDateTime_CAPI& datetime) noexcept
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
      utc(datetime.TimeZone_UTC) {}

Status encode_any(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options, const PyTypesCmp& types) {
    // The limit applies to every value, scalars included, before the object is looked at.
    if (options.max_depth != 0 && depth > options.max_depth) [[unlikely]]
        return depth_exceeded();

    // Within the limit `encode_at` has written the other scalars itself.
    PyTypeObject* type = Py_TYPE(obj);
    const uint32_t inner = depth + 1;
    if (type == types.list_type) return nested<encode_list>(obj, inner, sink, options, types);
    if (type == types.tuple_type) return nested<encode_tuple>(obj, inner, sink, options, types);
    if (type == types.set_type) return nested<encode_set>(obj, inner, sink, options, types);
    if (type == types.dict_type) return nested<encode_dict>(obj, inner, sink, options, types);
    if (type == types.datetime_type) return encode_datetime(obj, sink, options, types);
    return unsupported(obj);
}

}  // namespace zorbel::enc
