// enc/ints: the integer writer.
#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/varint.hpp"

namespace zorbel::enc {

// The largest folded constant, 1000, is far below the cache's least magnitude.
static_assert(optimized_int_code(1000) != 0 && !int_admissible(1000) && !int_admissible(-1000));

Status encode_int(int64_t value, ByteSink& sink, Options& options) {
    // Every folded constant is below the cache's least magnitude, so each value takes one
    // of two disjoint paths: the folded constants, which never cost a probe, or the cache.
    if (int_admissible(value)) {
        const int index = options.find_or_add_int(value);
        if (index >= 0) {
            return sink.push_pair(code(Variant::CachedInt), static_cast<uint8_t>(index));
        }
    } else {
        if (value == 0) return sink.push(code(Variant::IntZero));
        if (const uint8_t folded = optimized_int_code(value)) return sink.push(folded);
    }
    if (value > 0) return encode_tag_varint(code(Variant::PositiveInt), static_cast<uint64_t>(value), sink);
    return encode_tag_varint(code(Variant::NegativeInt), 0 - static_cast<uint64_t>(value), sink);
}

}  // namespace zorbel::enc
