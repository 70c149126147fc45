// module/walk/pack: `zorbelkit._walk.pack`, packing with a hook; bound as `zorbel.pack` is,
// with the hook as a sixth argument.
#include "module/walk/pack.hpp"

#include "enc/pack.hpp"
#include "module/binder.hpp"
#include "module/state.hpp"

namespace zorbel::module::walk {
namespace {

// Binds Python arguments to the core's hooked packer: `kParams` names the six arguments, `kPack`
// ties them to the lambda that does the work, and `pack` hands it to the shared binder. The table,
// the lambda's indexes and the template list in `pack` follow one order, so a change to one needs
// the other two.
constexpr Param kParams[] = {{"data", Kind::Object},     {"protocol_version", Kind::U8},     {"max_depth", Kind::I32},
                             {"float_limit", Kind::F64}, {"string_length_limit", Kind::I32}, {"default", Kind::Object}};

constexpr Function kPack = {"pack", kPackDoc, kParams, [](PyObject* module, Arg* a) {
                                // Integer arguments arrive in the shared field `i` and are
                                // narrowed to the width of their kind.
                                return enc::pack_with_hook(state_of(module), a[0].object, static_cast<uint8_t>(a[1].i),
                                                           static_cast<int32_t>(a[2].i), a[3].f,
                                                           static_cast<int32_t>(a[4].i), a[5].object);
                            }};

}  // namespace

PyObject* pack(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return call<Kind::Object, Kind::U8, Kind::I32, Kind::F64, Kind::I32, Kind::Object>(kPack, module, args, nargsf,
                                                                                       kwnames);
}

}  // namespace zorbel::module::walk
