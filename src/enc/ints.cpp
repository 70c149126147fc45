// enc/ints: the integer writer.
#include "constants/variant.hpp"
#include "enc/encode.hpp"
#include "enc/varint.hpp"

namespace zorbel::enc {

Status encode_int(int64_t value, ByteSink& sink, Options& options) {
    // The folded constants come first: they never cost a cache probe.
    if (value == 0) return sink.push(code(Variant::IntZero));
    if (const uint8_t folded = optimized_int_code(value)) return sink.push(folded);
    // Values the cache never admits cannot be in it, so their probe is skipped as well.
    if (int_admissible(value)) {
        const int index = options.find_or_add_int(value);
        if (index >= 0) {
            const uint8_t bytes[2] = {code(Variant::CachedInt), static_cast<uint8_t>(index)};
            return sink.append(bytes, sizeof bytes);
        }
    }
    if (value > 0) return encode_tag_varint(code(Variant::PositiveInt), static_cast<uint64_t>(value), sink);
    return encode_tag_varint(code(Variant::NegativeInt), 0 - static_cast<uint64_t>(value), sink);
}

}  // namespace zorbel::enc
