// enc/dispatch: the type table and the out-of-line part of the dispatch.
#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/nesting.hpp"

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

[[gnu::noinline, gnu::cold]] Status depth_exceeded() { return fail_value("Depth exceeded maximum"); }

}  // namespace

Status encode_any(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options, const PyTypesCmp& types) {
    // The limit applies to every value, scalars included, before the object is looked at.
    if (!within_depth_limit(depth, options)) [[unlikely]]
        return depth_exceeded();

    // Within the limit the caller (`encode_at`, or a container for its element) has written the
    // other scalars itself.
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
