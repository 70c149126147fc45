// dec/unpack: placeholder entry points until the decoder is in place.
#include "dec/unpack.hpp"

namespace zorbel::dec {

Result<Unpacked> unpack(std::span<const uint8_t>, uint64_t, int32_t) {
    return fail(PyExc_NotImplementedError, "unpack is not available yet");
}

Result<Unpacked> unpack_from_file(int32_t, uint64_t, int32_t) {
    return fail(PyExc_NotImplementedError, "unpackf is not available yet");
}

}  // namespace zorbel::dec
