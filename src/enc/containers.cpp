// enc/containers: the list, tuple, set and dict writers.
#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/nesting.hpp"
#include "enc/varint.hpp"

namespace zorbel::enc {
namespace {

constexpr size_t kMaxOptimizedListItems = 10;
constexpr size_t kMinOptimizedTupleItems = 2;
constexpr size_t kMaxOptimizedTupleItems = 5;

/// True for the scalars whose value is taken before anything is written (a float or int) or
/// that cannot go away (None and the booleans are immortal).
inline bool taken_at_once(PyTypeObject* type, const PyTypesCmp& types) noexcept {
    return type == types.float_type || type == types.int_type || type == types.none_type || type == types.bool_type;
}

/// True for the scalars whose writing runs no Python code: their writers read them and
/// append to the sink, and nothing else.
inline bool is_plain_scalar(PyTypeObject* type, const PyTypesCmp& types) noexcept {
    // Dict keys are mostly strs: they are asked about first.
    return type == types.str_type || taken_at_once(type, types) || type == types.bytes_type;
}

/// Writes one element of a container; `depth` is its level and `within` the depth limit's
/// answer for it. The scalars and the nested lists, dicts and tuples are told apart in one
/// pass, so that a nested level calls its writer directly rather than through `encode_any`.
/// Unless `kept` (a tuple's items, or a reference the caller owns), an element is held by a
/// reference of its own whenever writing it may run Python code (a custom tzinfo, a file's
/// `write()`) that could change the container and free it.
template <bool kept>
[[gnu::always_inline]] inline Status encode_element(PyObject* item, uint32_t depth, bool within, ByteSink& sink,
                                                    Options& options, const PyTypesCmp& types) {
    PyTypeObject* type = Py_TYPE(item);
    if (within) [[likely]] {
        // A float or int is read before anything is written, None and the booleans are immortal.
        if (type == types.float_type) return encode_float(PyFloat_AS_DOUBLE(item), sink, options);
        if (type == types.int_type) return encode_pylong(item, sink, options);
        const bool plain_text = kept || !sink.runs_python_code();
        if (type == types.str_type && plain_text) return encode_pystr(item, sink, options);
        // Nested lists and dicts come before the rarer scalars: a level of nesting then costs
        // as few tests as a number.
        if (type == types.list_type) {
            const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
            return nested<encode_list>(item, depth + 1, sink, options, types);
        }
        if (type == types.dict_type) {
            const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
            return nested<encode_dict>(item, depth + 1, sink, options, types);
        }
        if (type == types.none_type) return sink.push(code(Variant::None));
        if (type == types.bool_type) return sink.push(item == Py_True ? code(Variant::True) : code(Variant::False));
        if (type == types.bytes_type && plain_text) return encode_pybytes(item, sink);
        const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
        if (type == types.tuple_type) return nested<encode_tuple>(item, depth + 1, sink, options, types);
        if (type == types.datetime_type) return encode_datetime(item, sink, options, types);
        // A str or bytes for a sink that runs Python code, held now.
        if (type == types.str_type) return encode_pystr(item, sink, options);
        if (type == types.bytes_type) return encode_pybytes(item, sink);
        return encode_any(item, sink, depth, options, types);  // sets and the unsupported
    }
    const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
    return encode_any(item, sink, depth, options, types);
}

/// Runs a container's `loop` with the depth limit's answer for its elements' level as a
/// constant: the elements share one level, so each loop is made for one answer and tests it
/// for no element.
template <class Loop>
[[gnu::always_inline]] inline Status with_depth_answer(uint32_t depth, const Options& options, Loop&& loop) {
    if (within_depth_limit(depth, options)) [[likely]]
        return loop(std::true_type{});
    return loop(std::false_type{});
}

/// The failure of a container that changed while it was written, kept out of the writers so
/// that their frames do not carry the message's construction.
[[gnu::noinline, gnu::cold]] Status changed_while_written(const char* message) { return fail_internal(message); }

}  // namespace

// Each level of a nested list runs this writer's whole path once, and the time it takes moves
// by a fifth with where that path falls against the lines of the instruction cache (the
// 200-deep list: 1.9 µs at a line's start or middle, 2.3 to 2.9 µs a quarter in). Starting it
// on a line keeps the time from moving with whatever code the linker puts before it.
[[gnu::aligned(64)]] Status encode_list(PyObject* list, uint32_t depth, ByteSink& sink, Options& options,
                                        const PyTypesCmp& types) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return sink.push(code(Variant::EmptyList));
    if (static_cast<size_t>(n) <= kMaxOptimizedListItems)
        ZORBEL_TRY(sink.push(static_cast<uint8_t>(kOptimizedListBase + n)));
    else
        ZORBEL_TRY(encode_tag_varint(code(Variant::List), static_cast<uint64_t>(n), sink));
    Py_ssize_t i = 0;
    ZORBEL_TRY(with_depth_answer(depth, options, [&](auto within) -> Status {
        for (; i < n && i < PyList_GET_SIZE(list); ++i) {
#ifdef Py_GIL_DISABLED
            // Without the interpreter lock another thread may drop the item between reading
            // the slot and taking a reference: take it in one step.
            PyRef item = PyRef::steal(PyList_GetItemRef(list, i));
            if (!item) {
                PyErr_Clear();  // the list shrank meanwhile
                break;
            }
            ZORBEL_TRY(encode_element<true>(item.get(), depth, within, sink, options, types));
#else
            ZORBEL_TRY(encode_element<false>(PyList_GET_ITEM(list, i), depth, within, sink, options, types));
#endif
        }
        return {};
    }));
    // The count is already written: fewer items would leave a stream that lies about its size.
    if (i < n) return changed_while_written("list changed size during iteration");
    return {};
}

Status encode_tuple(PyObject* tuple, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types) {
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (n == 0) return sink.push(code(Variant::EmptyTuple));
    const auto count = static_cast<size_t>(n);
    if (count >= kMinOptimizedTupleItems && count <= kMaxOptimizedTupleItems)
        ZORBEL_TRY(sink.push(static_cast<uint8_t>(kOptimizedTupleBase + count)));
    else
        ZORBEL_TRY(encode_tag_varint(code(Variant::Tuple), count, sink));
    // A tuple cannot change, and it is kept alive by whoever holds it here, so are its items.
    return with_depth_answer(depth, options, [&](auto within) -> Status {
        for (Py_ssize_t i = 0; i < n; ++i)
            ZORBEL_TRY(encode_element<true>(PyTuple_GET_ITEM(tuple, i), depth, within, sink, options, types));
        return {};
    });
}

Status encode_set(PyObject* set, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types) {
    const Py_ssize_t n = PySet_GET_SIZE(set);
    if (n == 0) return sink.push(code(Variant::EmptySet));
    ZORBEL_TRY(encode_tag_varint(code(Variant::Set), static_cast<uint64_t>(n), sink));
    PyRef iterator = PyRef::steal(PyObject_GetIter(set));
    if (!iterator) return fail_fetched();
    Py_ssize_t written = 0;
    ZORBEL_TRY(with_depth_answer(depth, options, [&](auto within) -> Status {
        for (;;) {
            PyObject* raw = nullptr;
            const int got = PyIter_NextItem(iterator.get(), &raw);
            if (got < 0) {
                const Error cause = Error::fetch();
                return fail_internal("set iteration should be infallible: " + cause.message());
            }
            if (got == 0) return {};
            PyRef member = PyRef::steal(raw);
            // A set changed but kept its size: the iterator may yield members twice or skip
            // them, and a member count other than the one written would corrupt the stream.
            if (++written > n) return changed_while_written("set changed during iteration");
            ZORBEL_TRY(encode_element<true>(member.get(), depth, within, sink, options, types));
        }
    }));
    if (written != n) return changed_while_written("set changed during iteration");
    return {};
}

namespace {

/// The pairs of `dict`, whose count `n` is already written; `within` is the depth limit's
/// answer for them.
template <bool within>
Status encode_pairs(PyObject* dict, Py_ssize_t n, uint32_t depth, ByteSink& sink, Options& options,
                    const PyTypesCmp& types) {
    Py_ssize_t position = 0;
    Py_ssize_t pairs = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        // The value is written after the key, so it needs its own reference before the key is
        // written whenever that may run code; with a sink that runs none, a plain scalar key
        // cannot see the dict change, and the value's writer holds it as it needs.
#ifdef Py_GIL_DISABLED
        const bool plain_key = false;  // other threads may change it whatever runs here
#else
        const bool plain_key = !sink.runs_python_code() && is_plain_scalar(Py_TYPE(key), types);
#endif
        if (plain_key) {
            ZORBEL_TRY(encode_at(key, sink, depth, within, options, types));
            ZORBEL_TRY(encode_element<false>(value, depth, within, sink, options, types));
        } else {
            PyRef held_key = PyRef::borrow(key);
            PyRef held_value = PyRef::borrow(value);
            ZORBEL_TRY(encode_at(held_key.get(), sink, depth, within, options, types));
            ZORBEL_TRY(encode_element<true>(held_value.get(), depth, within, sink, options, types));
        }
        if (PyDict_GET_SIZE(dict) != n) return changed_while_written("dictionary changed size during iteration");
        if (++pairs > n) return changed_while_written("dictionary keys changed during iteration");
    }
    // Same size but a rebuilt table (keys added and removed by a nested writer) can end the
    // walk early; fewer pairs than the count already written would leave a corrupt stream.
    if (pairs != n) return changed_while_written("dictionary keys changed during iteration");
    return {};
}

}  // namespace

Status encode_dict(PyObject* dict, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types) {
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    if (n == 0) return sink.push(code(Variant::EmptyDict));
    ZORBEL_TRY(encode_tag_varint(code(Variant::Dict), static_cast<uint64_t>(n), sink));
    // Without the interpreter lock the walk holds the dict's lock, so another thread cannot
    // free a key or value between reading it and taking a reference; with the lock this
    // section is an empty block. Nothing returns from inside it.
    Status status;
    Py_BEGIN_CRITICAL_SECTION(dict);
    status = with_depth_answer(depth, options, [&](auto within) {
        return encode_pairs<decltype(within)::value>(dict, n, depth, sink, options, types);
    });
    Py_END_CRITICAL_SECTION();
    return status;
}

}  // namespace zorbel::enc
