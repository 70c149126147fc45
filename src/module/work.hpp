// module/work: the work of the checksum, float and varint functions.
#pragma once

#include <cstdint>
#include <span>

#include "utils/py.hpp"

namespace zorbel::module {

/// Adler-32 of `bytes` as an int.
Result<PyRef> checksum(std::span<const uint8_t> bytes);

/// Adler-32 of the whole file behind `fd` as an int; the descriptor is neither moved nor closed.
Result<PyRef> checksum_file(int32_t fd);

/// The varint of `number` as bytes.
Result<PyRef> encode_varint(uint64_t number);

/// The varint at `offset` in `buffer` as (value, bytes read).
Result<PyRef> decode_varint(std::span<const uint8_t> buffer, uint64_t offset);

}  // namespace zorbel::module
