// enc/containers: the list, tuple, set and dict writers.
#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/hook.hpp"
#include "enc/nesting.hpp"
#include "enc/varint.hpp"

namespace zorbel::enc {
namespace {

constexpr size_t kMaxOptimizedListItems = 10;
constexpr size_t kMinOptimizedTupleItems = 2;
constexpr size_t kMaxOptimizedTupleItems = 5;

/// Writes one element of a container; `depth` is its level and `within` the depth limit's
/// answer for it. The scalars and the nested containers are told apart by one
/// classification, so that a nested level calls its writer directly. Unless `kept` (a tuple's items, or a reference the
/// caller owns), an element is held by a reference of its own whenever writing it may run Python code (a custom tzinfo,
/// a file's `write()`, a hook) that could change the container and free it.
template <bool kept>
[[gnu::always_inline]] inline Status encode_element(PyObject* item, uint32_t depth, bool within, ByteSink& sink,
                                                    Options& options, const PyTypesCmp& types) {
    if (!within) [[unlikely]]
        return depth_exceeded();
    // Asked only of strs and bytes, so that numbers do not wait for it.
    const auto plain_text = [&] { return kept || !sink.runs_python_code(); };
    switch (classify(Py_TYPE(item), types)) {
        // A float or int is read before anything is written, None and the booleans are immortal.
        case Shape::Float: return encode_float(PyFloat_AS_DOUBLE(item), sink, options);
        case Shape::Int: return encode_pylong(item, sink, options);
        case Shape::Str: {
            if (plain_text()) return encode_pystr(item, sink, options);
            const PyRef hold = PyRef::borrow(item);
            return encode_pystr(item, sink, options);
        }
        case Shape::List: {
            const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
            return nested<encode_list>(item, depth + 1, sink, options, types);
        }
        case Shape::Dict: {
            const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
            return nested<encode_dict>(item, depth + 1, sink, options, types);
        }
        case Shape::None: return sink.push(code(Variant::None));
        case Shape::Bool: return sink.push(item == Py_True ? code(Variant::True) : code(Variant::False));
        case Shape::Bytes: {
            if (plain_text()) return encode_pybytes(item, sink);
            const PyRef hold = PyRef::borrow(item);
            return encode_pybytes(item, sink);
        }
        case Shape::Tuple: {
            const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
            return nested<encode_tuple>(item, depth + 1, sink, options, types);
        }
        case Shape::DateTime: {
            const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
            return encode_datetime(item, sink, options, types);
        }
        case Shape::Set: {
            const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
            return nested<encode_set>(item, depth + 1, sink, options, types);
        }
        case Shape::Other: break;
    }
    const PyRef hold = kept ? PyRef() : PyRef::borrow(item);
    return encode_other(item, sink, depth, options, types);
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
    Status status = with_depth_answer(depth, options, [&](auto within) -> Status {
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
    });
    // A failure is the item's at `i`, whose place it names where it names one; the loop
    // itself keeps nothing for it.
    if (!status) [[unlikely]] {
        at_step(Step::index(i), options);
        return status;
    }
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
    Py_ssize_t i = 0;
    Status status = with_depth_answer(depth, options, [&](auto within) -> Status {
        for (; i < n; ++i)
            ZORBEL_TRY(encode_element<true>(PyTuple_GET_ITEM(tuple, i), depth, within, sink, options, types));
        return {};
    });
    if (!status) [[unlikely]]
        at_step(Step::index(i), options);
    return status;
}

Status encode_set(PyObject* set, uint32_t depth, ByteSink& sink, Options& options, const PyTypesCmp& types) {
    const Py_ssize_t n = PySet_GET_SIZE(set);
    if (n == 0) return sink.push(code(Variant::EmptySet));
    ZORBEL_TRY(encode_tag_varint(code(Variant::Set), static_cast<uint64_t>(n), sink));
    PyRef iterator = PyRef::steal(PyObject_GetIter(set));
    if (!iterator) return fail_fetched();
    Py_ssize_t written = 0;
    Status status = with_depth_answer(depth, options, [&](auto within) -> Status {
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
    });
    // Only a member's failure can name its place.
    if (!status) [[unlikely]] {
        at_step(Step::set_item(written - 1), options);
        return status;
    }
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
        // cannot see the dict change, and the value's writer holds it as it needs. The key is
        // classified once, for that question and for its writing.
        const Shape key_shape = classify<Shape::Str>(Py_TYPE(key), types);
#ifdef Py_GIL_DISABLED
        const bool plain_key = false;  // other threads may change it whatever runs here
#else
        const bool plain_key = !sink.runs_python_code() && is_plain_scalar(key_shape);
#endif
        const auto write_key = [&](PyObject* held) -> Status {
            if (!within) [[unlikely]]
                return depth_exceeded();
            Status status = encode_shaped(held, key_shape, sink, depth, options, types);
            if (!status) [[unlikely]]
                at_step(Step::key_of(pairs), options);
            return status;
        };
        if (plain_key) {
            ZORBEL_TRY(write_key(key));
            Status status = encode_element<false>(value, depth, within, sink, options, types);
            if (!status) [[unlikely]]
                return placed_value(std::move(status), dict, key,
                                    options);  // looked at only with a hook, which holds it
        } else {
            PyRef held_key = PyRef::borrow(key);
            PyRef held_value = PyRef::borrow(value);
            ZORBEL_TRY(write_key(held_key.get()));
            Status status = encode_element<true>(held_value.get(), depth, within, sink, options, types);
            if (!status) [[unlikely]]
                return placed_value(std::move(status), dict, held_key.get(), options);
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
