// utils/file: whole-file reads from a borrowed descriptor, and the file Adler-32.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/py.hpp"

namespace zorbel {

/// The whole current contents of the file behind `fd`, read with positioned reads from
/// byte 0, so the descriptor's position never moves and a file shortened meanwhile cannot
/// fault the process. -1 is an internal failure ("fd != -1"); system errors are OSError
/// (or its matching subclass) with the system's description.
Result<std::vector<uint8_t>> read_whole_file(int32_t fd);

/// Adler-32 of the whole file behind `fd`, read in fixed chunks without moving its position.
Result<uint32_t> adler(int32_t fd);

}  // namespace zorbel
