// shadow/decode: the tracer's walk, the reading core instantiated with the tracer's policy.
#pragma once

#include <cstdint>

#include "dec/core.hpp"
#include "shadow/tracer.hpp"

namespace zorbel::shadow {

using Reader = dec::Reader<Tracer>;

/// Reads and traces the value whose tag stands at `offset`, at nesting level 1.
inline Result<dec::Read> decode(Reader& r, uint64_t offset) { return dec::decode(r, offset); }

}  // namespace zorbel::shadow
