// utils/compress: zlib-format compression of whole strings, and the byte-string Adler-32.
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
/// stream", "failed to write whole buffer", "deflate decompression error...") or MemoryError
/// (out of memory, or inflated data that would outgrow the machine's memory).
Result<std::string> decompress(std::string_view payload);

/// Adler-32 of `bytes`, starting from 1.
uint32_t adler_bytes(std::span<const uint8_t> bytes) noexcept;

}  // namespace zorbel
