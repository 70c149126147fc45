// enc/pack: placeholder entry points until the encoder is in place.
#include "enc/pack.hpp"

namespace zorbel::enc {

Result<PyRef> pack(PyObject*, uint8_t, int32_t, double, int32_t) {
    return fail(PyExc_NotImplementedError, "pack is not available yet");
}

Status pack_to_file(PyObject*, PyObject*, uint8_t, int32_t, double, int32_t) {
    return fail(PyExc_NotImplementedError, "packf is not available yet");
}

Result<PyRef> encode_float_bytes(double) {
    return fail(PyExc_NotImplementedError, "encode_float is not available yet");
}

}  // namespace zorbel::enc
