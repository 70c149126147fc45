// enc/hook: packing with a hook (`default=`): the hook called where an object of a type
// zorbel does not take sits, and the place of a failure that names one.
#pragma once

#include <cstdint>
#include <vector>

#include "enc/encode.hpp"

namespace zorbel::enc {

/// One level of the way from the root to a value, as a failure's place shows it. Two words,
/// so that the writers pass it in registers.
struct Step {
    enum class Kind : uint8_t {
        Index,    // an item of a list or tuple: [k]
        SetItem,  // a member of a set, k-th in iteration order: <set item k>
        Key,      // the key of a dict's k-th pair: <key k>
        Value,    // the value under `key`: [repr(key)]
    };
    Kind kind;
    union {
        Py_ssize_t k;
        PyObject* key;  // Value: borrowed from a caller that holds it, taken only by a hook
    };

    static Step index(Py_ssize_t k) noexcept { return {Kind::Index, {.k = k}}; }
    static Step set_item(Py_ssize_t k) noexcept { return {Kind::SetItem, {.k = k}}; }
    static Step key_of(Py_ssize_t k) noexcept { return {Kind::Key, {.k = k}}; }
    static Step value(PyObject* key) noexcept { return {Kind::Value, {.key = key}}; }
};

/// A failure on its way out of a container, at `step` of it: in a pack with a hook, a failure
/// that names its place gets that step; otherwise nothing is looked at.
void at_step(Step step, Options& options);

/// `at_step` for the value under `key` in `dict`, which the writer holds. The key itself may
/// not be held: a hook may have taken it out of the dict (and freed it) while its value was
/// written, and then the dict has changed under its writer, which is the failure.
Status placed_value(Status failure, PyObject* dict, PyObject* key, Options& options);

/// `failure` of an integer outside the writer's range: in a pack with a hook, the failure
/// that names its place, with `number` as what could not be packed.
Status out_of_range(PyObject* number, Status failure, Options& options);

/// The hook of one pack, called with every object of a type zorbel does not take, in the
/// order the writer meets them; what it returns is written in the object's place, at the
/// object's depth. A result zorbel does not take either goes to the hook again, up to
/// kCalls calls in all, as the companion's rebuild of the value did before the writer took
/// the hook. Every set is rebuilt first, converted whole: the set written is the one Python
/// builds of the converted members, whose order (and number, where converted members are
/// equal) is that set's; a value with nothing to convert is packed as `pack` packs it, sets
/// in their own order. A dict is written as it is, its keys converted in place: where a
/// converted key equals another key the stream holds both pairs, and reads back as the dict
/// Python would build of them.
class Hook {
  public:
    /// A hook that gives up after this many calls for one place.
    static constexpr int kCalls = 101;

    /// `function` is borrowed for the pack; `shared` is the table with sets.
    Hook(PyObject* function, const PyTypesCmp& shared) noexcept : function_(function), shared_(shared) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    /// Writes `obj`, met as Shape::Other at `depth` within the depth limit against the hook's
    /// table `types`: a set rebuilt, anything else as the hook converts it.
    Status write_in_place_of(PyObject* obj, ByteSink& sink, uint32_t depth, Options& options, const PyTypesCmp& types);

    /// Marks `subject` as what could not be packed: from here on `failure` names its place,
    /// which the writers and the conversion complete on the way out.
    Status misfit(PyObject* subject, Status failure);
    /// True once a failure names its place.
    bool placing() const noexcept { return static_cast<bool>(subject_); }
    /// Adds the next step outwards to the failure's place.
    void add(Step step);
    /// Forgets the failure's place: the failure is another one.
    void abandon() noexcept;
    /// True when the value had nothing to convert, but a set was rebuilt in another order
    /// than its own: the value is then to be packed as `pack` packs it.
    bool to_pack_plainly() const noexcept { return !called_ && reordered_; }
    /// The failure's place and subject as the tuple (where, subject); `where` is "root"
    /// followed by the steps, outermost first.
    Result<PyRef> report() const;

  private:
    /// The first of `obj`, hook(obj), hook(hook(obj))... that zorbel takes.
    Result<PyRef> converted_by_hook(PyObject* obj);
    /// `obj` with the hook applied wherever it must be, rebuilt as the companion rebuilt it.
    Result<PyRef> convert(PyObject* obj);
    Result<PyRef> convert_items(PyObject* seq, bool tuple);
    Result<PyRef> convert_set(PyObject* set);
    Result<PyRef> convert_dict(PyObject* dict);
    /// True when `rebuilt` yields the very members of `set` in the same order.
    static bool same_order(PyObject* set, PyObject* rebuilt);
    /// `failure` on its way out of a container the conversion rebuilds, at `step` of it.
    std::unexpected<Error> here(Error failure, Step step);

    struct OwnedStep {
        Step::Kind kind;
        Py_ssize_t k;
        PyRef key;  // Value only
    };

    PyObject* function_;
    const PyTypesCmp& shared_;
    bool called_ = false;           // the hook has been called
    bool reordered_ = false;        // a rebuilt set iterates in another order than its original
    PyRef subject_;                 // what could not be packed, once a failure names its place
    std::vector<OwnedStep> steps_;  // the place, innermost first
};

}  // namespace zorbel::enc
