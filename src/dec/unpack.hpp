// dec/unpack: the unpack entry points behind `unpack` and `unpackf`.
#pragma once

#include <cstdint>
#include <span>

#include "utils/py.hpp"
#include "utils/pyapi.hpp"

namespace zorbel::dec {

struct Unpacked {
    PyRef value;
    uint64_t end;  // offset just past the value: always the data length on success
};

/// Reads the one value at `offset`, which must end exactly at the end of `data`; datetimes
/// are made with the objects of `state`.
Result<Unpacked> unpack(StateOf state, std::span<const uint8_t> data, uint64_t offset, int32_t max_depth);

/// As `unpack`, over the whole file behind `fd` (read without moving its position).
Result<Unpacked> unpack_from_file(StateOf state, int32_t fd, uint64_t offset, int32_t max_depth);

}  // namespace zorbel::dec
