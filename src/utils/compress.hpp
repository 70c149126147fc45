// utils/compress: zlib-format compression of whole strings, and the byte-string Adler-32.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "utils/py.hpp"

namespace zorbel {

/// A zlib compressor (level 6) for many strings in one call: its state and output buffer
/// are made at the first string and reset for each next one, which gives the same bytes
/// as a fresh compressor without allocating and clearing a new state every time.
class Compressor {
  public:
    Compressor() noexcept = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    /// The complete zlib stream of `input`, valid until the next call. Fails with OSError.
    Result<std::string_view> compress(std::string_view input);

  private:
    struct State;
    // Out of line, where the state is complete; a call that compresses nothing never calls it.
    struct Drop {
        void operator()(State* state) const noexcept;
    };
    std::unique_ptr<State, Drop> state_;
};

/// Everything the zlib stream `payload` inflates to. Fails with OSError ("corrupt deflate
/// stream", "failed to write whole buffer", "deflate decompression error...") or MemoryError
/// (out of memory, or inflated data that would outgrow the machine's memory).
Result<std::string> decompress(std::string_view payload);

/// Adler-32 of `bytes`, starting from 1.
uint32_t adler_bytes(std::span<const uint8_t> bytes) noexcept;

}  // namespace zorbel
