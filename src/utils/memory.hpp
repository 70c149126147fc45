// utils/memory: the bound on what one buffer of the module may grow to.
#pragma once

#include <cstdint>

namespace zorbel {

/// The most bytes the machine could ever hold at once: its memory and swap. The allocator
/// reserves address space without committing it, so a larger request would not fail at
/// once; filling it would then exhaust the machine until the process is killed.
/// UINT64_MAX when the system gives no figures.
uint64_t memory_capacity() noexcept;

/// Whether `size` bytes could ever be held at once (see `memory_capacity`).
inline bool fits_in_memory(uint64_t size) noexcept { return size <= memory_capacity(); }

}  // namespace zorbel
