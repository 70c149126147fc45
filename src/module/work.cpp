// module/work: the work of the checksum, float and varint functions.
#include "module/work.hpp"

#include "dec/policy.hpp"
#include "dec/varint.hpp"
#include "enc/varint.hpp"
#include "utils/compress.hpp"
#include "utils/file.hpp"
#include "utils/sink.hpp"

namespace zorbel::module {
namespace {

// Wraps core results as Python objects: a failure in the core returns early through the
// `ZORBEL_TRY` macros, and a null from the C API becomes `fail_fetched()`. Checksums and both
// halves of a decoded varint pass through this helper.
Result<PyRef> unsigned_int(uint64_t value) {
    PyRef obj = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!obj) return fail_fetched();
    return obj;
}

}  // namespace

Result<PyRef> checksum(std::span<const uint8_t> bytes) { return unsigned_int(adler_bytes(bytes)); }

Result<PyRef> checksum_file(int32_t fd) {
    ZORBEL_TRY_ASSIGN(sum, adler(fd));
    return unsigned_int(sum);
}

Result<PyRef> encode_varint(uint64_t number) {
    BytesBuffer buffer(kMaxVarintBytes + 1);
    // The qualifier selects the core's encoder; the bare name would find the function being
    // defined here.
    ZORBEL_TRY(zorbel::encode_varint(number, buffer));
    return made(buffer.to_bytes());
}

Result<PyRef> decode_varint(std::span<const uint8_t> buffer, uint64_t offset) {
    dec::Silent policy;
    ZORBEL_TRY_ASSIGN(read, zorbel::decode_varint(buffer.data(), buffer.size(), offset, policy));
    ZORBEL_TRY_ASSIGN(value, unsigned_int(read.value));
    ZORBEL_TRY_ASSIGN(count, unsigned_int(read.count));
    // PyTuple_Pack takes its own references, so `value` and `count` still release theirs on
    // return.
    PyRef pair = PyRef::steal(PyTuple_Pack(2, value.get(), count.get()));
    if (!pair) return fail_fetched();
    return pair;
}

}  // namespace zorbel::module
