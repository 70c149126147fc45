// enc/dispatch: the type table and the out-of-line part of the dispatch.
#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/hook.hpp"
#include "enc/nesting.hpp"

namespace zorbel::enc {
namespace {

// The message names the type by its bare name, so an instance of a class Point gives "Unsupported
// type-Point". If the name cannot be read, that Python error is returned instead.
[[gnu::noinline, gnu::cold]] Status unsupported(PyObject* obj) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) return fail_fetched();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!text) return fail_fetched();
    return fail(PyExc_AttributeError, "Unsupported type-" + std::string(text, static_cast<size_t>(size)));
}

}  // namespace

Status depth_exceeded() { return fail_value("Depth exceeded maximum"); }

// The shape is tested at compile time, so each instantiation keeps a single call. Another shape
// would match no branch and leave nothing to return: use it for the four containers alone.
template <Shape shape>
Status encode_nested(PyObject* container, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types) {
    if constexpr (shape == Shape::List) return nested<encode_list>(container, depth, sink, options, types);
    if constexpr (shape == Shape::Tuple) return nested<encode_tuple>(container, depth, sink, options, types);
    if constexpr (shape == Shape::Set) return nested<encode_set>(container, depth, sink, options, types);
    if constexpr (shape == Shape::Dict) return nested<encode_dict>(container, depth, sink, options, types);
}

// The header only declares the template, so other source files link against these instantiations.
// A new container shape needs a branch above and a line here.
template Status encode_nested<Shape::List>(PyObject*, uint32_t, ByteSink&, Options&, const PyTypesCmp&);
template Status encode_nested<Shape::Tuple>(PyObject*, uint32_t, ByteSink&, Options&, const PyTypesCmp&);
template Status encode_nested<Shape::Set>(PyObject*, uint32_t, ByteSink&, Options&, const PyTypesCmp&);
template Status encode_nested<Shape::Dict>(PyObject*, uint32_t, ByteSink&, Options&, const PyTypesCmp&);

// `depth` is the object's own level, not its elements': what the hook returns is written at that
// same level.
Status encode_other(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options, const PyTypesCmp& types) {
    if (options.hook == nullptr) [[likely]]
        return unsupported(obj);
    return options.hook->write_in_place_of(obj, sink, depth, options, types);
}

}  // namespace zorbel::enc
