// utils/memory: the machine's memory as the system reports it.
#include "utils/memory.hpp"

#include <sys/sysinfo.h>

namespace zorbel {

uint64_t memory_capacity() noexcept {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return UINT64_MAX;  // no figures: let the allocation decide
    const unsigned __int128 total = (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * info.mem_unit;
    return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

}  // namespace zorbel
