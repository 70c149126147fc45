// utils/compress: zlib-format compression of whole strings, and Adler-32 checksums.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/py.hpp"

namespace zorbel {

/// The complete zlib stream (level 6) of `input`. Fails with OSError.
Result<std::string> compress(std::string_view input);

/// Everything the zlib stream `payload` inflates to. Fails with OSError ("corrupt deflate
/// stream", "failed to write whole buffer", "deflate decompression error...") or MemoryError.
Result<std::string> decompress(std::string_view payload);

/// Adler-32 of `bytes`, starting from 1.
uint32_t adler_bytes(std::span<const uint8_t> bytes) noexcept;

/// Adler-32 of the whole file behind `fd`, read in fixed chunks without moving its position.
Result<uint32_t> adler(int32_t fd);

}  // namespace zorbel
