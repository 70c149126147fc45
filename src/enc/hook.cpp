// enc/hook: packing with a hook (`default=`): the hook called where an object of a type
// zorbel does not take sits, and the place of a failure that names one.
#include "enc/hook.hpp"

#include "enc/nesting.hpp"

namespace zorbel::enc {

// Called as a failure travels outward, so steps arrive innermost first.
[[gnu::noinline, gnu::cold]] void at_step(Step step, Options& options) {
    if (Hook* hook = options.hook; hook != nullptr && hook->placing()) hook->add(step);
}

// Adds the step of a dict value to the failure's place and hands the failure back unchanged,
// unless the key is no longer found in the dict.
[[gnu::noinline, gnu::cold]] Status placed_value(Status failure, PyObject* dict, PyObject* key, Options& options) {
    Hook* hook = options.hook;
    if (hook == nullptr || !hook->placing()) return failure;
    // The key is compared by identity only, never looked at, until it is found in the dict.
    Py_ssize_t position = 0;
    PyObject* present = nullptr;
    while (PyDict_Next(dict, &position, &present, nullptr)) {
        if (present == key) {
            hook->add(Step::value(key));
            return failure;
        }
    }
    // The place can no longer be completed, so subject and steps go before the internal error
    // replaces the failure.
    hook->abandon();
    return fail_internal("dictionary keys changed during iteration");
}

// With a hook, the number becomes the subject of a new place; the failure itself is the same
// either way.
[[gnu::noinline, gnu::cold]] Status out_of_range(PyObject* number, Status failure, Options& options) {
    if (options.hook != nullptr) return options.hook->misfit(number, std::move(failure));
    return failure;
}

// Starts a new place: steps left from an earlier failure would otherwise be joined to this
// subject's path. The enclosing containers add theirs afterwards.
Status Hook::misfit(PyObject* subject, Status failure) {
    subject_ = PyRef::borrow(subject);
    steps_.clear();
    return failure;
}

void Hook::abandon() noexcept {
    subject_ = PyRef();
    steps_.clear();
}

// A value step carries its key and no number; the other kinds carry a number and no key.
void Hook::add(Step step) {
    if (step.kind == Step::Kind::Value)
        steps_.push_back({step.kind, 0, PyRef::borrow(step.key)});
    else
        steps_.push_back({step.kind, step.k, PyRef()});
}

// Builds the pair (path, subject). Steps were added from the inside out, so they are read
// backwards: for x in {"a": [1, x]} they are index 1, then key 'a', and the path is
// "root['a'][1]".
Result<PyRef> Hook::report() const {
    PyRef parts = PyRef::steal(PyList_New(0));
    if (!parts) return fail_fetched();
    // Takes over the reference to `part` and accepts null, so a failed string creation and a
    // failed append end in the same error path.
    const auto append = [&](PyObject* part) -> Status {
        PyRef owned = PyRef::steal(part);
        if (!owned || PyList_Append(parts.get(), owned.get()) < 0) return fail_fetched();
        return {};
    };
    ZORBEL_TRY(append(PyUnicode_FromString("root")));
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        switch (step->kind) {
            case Step::Kind::Index: ZORBEL_TRY(append(PyUnicode_FromFormat("[%zd]", step->k))); break;
            case Step::Kind::SetItem: ZORBEL_TRY(append(PyUnicode_FromFormat("<set item %zd>", step->k))); break;
            case Step::Kind::Key: ZORBEL_TRY(append(PyUnicode_FromFormat("<key %zd>", step->k))); break;
            // %R runs the key's `__repr__`, which may raise; the report then fails with that
            // error.
            case Step::Kind::Value: ZORBEL_TRY(append(PyUnicode_FromFormat("[%R]", step->key.get()))); break;
        }
    }
    PyRef empty = PyRef::steal(PyUnicode_FromString(""));
    if (!empty) return fail_fetched();
    ZORBEL_TRY_ASSIGN(where, made(PyUnicode_Join(empty.get(), parts.get())));
    return made(PyTuple_Pack(2, where.get(), subject_.get()));
}

// Feeds each result back to the hook until its exact type is one the table knows, for at most
// kCalls calls. Only the outer type is tested: a returned list may still hold objects for the
// hook.
Result<PyRef> Hook::converted_by_hook(PyObject* obj) {
    PyRef current = PyRef::borrow(obj);
    for (int calls = 0; calls < kCalls; ++calls) {
        // The hook is Python code, entered from as deep in the native stack as the value sits.
        const RecursionGuard guard(" while packing");
        if (!guard.entered()) return fail_fetched();
        // Set before the call, so a hook that raises counts as called too.
        called_ = true;
        ZORBEL_TRY_ASSIGN(result, made(PyObject_CallOneArg(function_, current.get())));
        if (classify(Py_TYPE(result.get()), shared_) != Shape::Other) return result;
        current = std::move(result);
    }
    // The subject is the hook's last result, not the object it was first given.
    return std::unexpected(misfit(current.get(), fail(PyExc_TypeError, "the hook returned no packable value")).error());
}

// Compares members by identity, in iteration order. A non-empty tuple is rebuilt as a new object
// by convert, so a set holding one counts as different even if its contents stayed the same.
bool Hook::same_order(PyObject* set, PyObject* rebuilt) {
    // Set iterators run no Python code; they cannot fail on sets that do not change.
    PyRef first = PyRef::steal(PyObject_GetIter(set));
    PyRef second = PyRef::steal(PyObject_GetIter(rebuilt));
    if (!first || !second) {
        PyErr_Clear();
        return false;
    }
    for (;;) {
        PyObject* a = nullptr;
        PyObject* b = nullptr;
        const int got_a = PyIter_NextItem(first.get(), &a);
        const int got_b = PyIter_NextItem(second.get(), &b);
        const PyRef held_a = PyRef::steal(a);
        const PyRef held_b = PyRef::steal(b);
        if (got_a < 0 || got_b < 0) {
            PyErr_Clear();
            return false;
        }
        // At least one iterator has ended: the orders match only if both ended together.
        if (got_a == 0 || got_b == 0) return got_a == got_b;
        if (a != b) return false;
    }
}

Status Hook::write_in_place_of(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options,
                               const PyTypesCmp& types) {
    // The table callers pass may leave sets out, which brings them here; shared_ has the set type.
    if (Py_TYPE(obj) == shared_.set_type) {
        ZORBEL_TRY_ASSIGN(rebuilt, convert(obj));
        // Once set, the flag stays, and later sets skip the comparison.
        if (!reordered_ && !same_order(obj, rebuilt.get())) reordered_ = true;
        // Nothing in it is left for the hook.
        return nested<encode_set>(rebuilt.get(), depth + 1, sink, options, shared_);
    }
    // The result is written with the caller's table, so unsupported objects and sets inside it
    // come back to this method.
    ZORBEL_TRY_ASSIGN(result, converted_by_hook(obj));
    return encode(result.get(), sink, depth, options, types);
}

// Returns a form of `obj` with no unsupported object left at any depth. Containers are rebuilt and
// the original is left alone; scalars are returned as they are.
Result<PyRef> Hook::convert(PyObject* obj) {
    switch (classify(Py_TYPE(obj), shared_)) {
        case Shape::Int: {
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (value == -1 && PyErr_Occurred()) return fail_fetched();
            // -2^63 fits a long long but is refused as well, since encode_int does not take it.
            if (overflow != 0 || value == INT64_MIN)
                return std::unexpected(misfit(obj, fail(PyExc_OverflowError, "integer out of range")).error());
            return PyRef::borrow(obj);
        }
        case Shape::List: return convert_items(obj, false);
        case Shape::Tuple: return convert_items(obj, true);
        case Shape::Set: return convert_set(obj);
        case Shape::Dict: return convert_dict(obj);
        case Shape::Other: {
            // The result is of a known type but may contain unsupported objects, hence the second
            // pass.
            ZORBEL_TRY_ASSIGN(result, converted_by_hook(obj));
            return convert(result.get());
        }
        default: return PyRef::borrow(obj);  // the other scalars and datetimes stay as they are
    }
}

Result<PyRef> Hook::convert_items(PyObject* seq, bool tuple) {
    const RecursionGuard guard(" while packing");
    if (!guard.entered()) return fail_fetched();
    ZORBEL_TRY_ASSIGN(items, made(PyList_New(0)));
    // A list is read as it is at each step, as Python's iteration does; a tuple cannot change.
    for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
        // The item is held because convert may run the hook, which can change the list.
        PyRef item = PyRef::borrow(tuple ? PyTuple_GET_ITEM(seq, i) : PyList_GET_ITEM(seq, i));
        Result<PyRef> done = convert(item.get());
        if (!done) return here(std::move(done).error(), Step::index(i));
        if (PyList_Append(items.get(), done->get()) < 0) return fail_fetched();
    }
    if (tuple) return made(PyList_AsTuple(items.get()));
    return items;
}

Result<PyRef> Hook::convert_set(PyObject* set) {
    const RecursionGuard guard(" while packing");
    if (!guard.entered()) return fail_fetched();
    ZORBEL_TRY_ASSIGN(members, made(PySet_New(nullptr)));
    ZORBEL_TRY_ASSIGN(iterator, made(PyObject_GetIter(set)));
    // A set has no indexes, so `k` is the position in iteration order and serves only the
    // failure's place.
    for (Py_ssize_t k = 0;; ++k) {
        PyObject* raw = nullptr;
        const int got = PyIter_NextItem(iterator.get(), &raw);
        if (got < 0) return fail_fetched();
        if (got == 0) return members;
        const PyRef member = PyRef::steal(raw);
        Result<PyRef> done = convert(member.get());
        if (!done) return here(std::move(done).error(), Step::set_item(k));
        // Members converted to equal values merge: if the hook turns both members into 1, the
        // result is {1}. An unhashable result, such as a list, fails here.
        if (PySet_Add(members.get(), done->get()) < 0) return fail_fetched();
    }
}

Result<PyRef> Hook::convert_dict(PyObject* dict) {
    const RecursionGuard guard(" while packing");
    if (!guard.entered()) return fail_fetched();
    ZORBEL_TRY_ASSIGN(pairs, made(PyDict_New()));
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    Py_ssize_t position = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    for (Py_ssize_t k = 0; PyDict_Next(dict, &position, &raw_key, &raw_value); ++k) {
        // Both are held across the conversions, since the hook may remove the entry from the dict.
        const PyRef key = PyRef::borrow(raw_key);
        const PyRef value = PyRef::borrow(raw_value);
        Result<PyRef> new_key = convert(key.get());
        if (!new_key) return here(std::move(new_key).error(), Step::key_of(k));
        Result<PyRef> new_value = convert(value.get());
        // The step names the original key, not its converted form, so the path fits the caller's
        // own dict.
        if (!new_value) return here(std::move(new_value).error(), Step::value(key.get()));
        // When two keys convert to equal ones, the later value replaces the earlier.
        if (PyDict_SetItem(pairs.get(), new_key->get(), new_value->get()) < 0) return fail_fetched();
        // As Python's own iteration of the dict refuses it.
        if (PyDict_GET_SIZE(dict) != n) return fail(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return pairs;
}

// Adds one container's step on the way out and passes the error on unchanged.
std::unexpected<Error> Hook::here(Error failure, Step step) {
    if (placing()) add(step);
    return std::unexpected(std::move(failure));
}

}  // namespace zorbel::enc
