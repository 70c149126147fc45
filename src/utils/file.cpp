// utils/file: whole-file reads from a borrowed descriptor, and the file Adler-32. Reads are
// positioned (pread) from byte 0, so the descriptor's position is never used nor moved, and a
// file that shrinks meanwhile only ends the read early.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "utils/file.hpp"
#include "utils/memory.hpp"

namespace zorbel {
namespace {

// checksum_file reads in pieces of this size, so its memory use does not depend on the file.
constexpr size_t kChunk = size_t{1} << 16;
// Linux moves at most this much in one read; larger requests come back short anyway.
constexpr size_t kMaxRead = 0x7ffff000;

std::unexpected<Error> fail_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    return fail_fetched();
}

/// The size the system reports for the file behind `fd`.
Result<uint64_t> file_size(int32_t fd) {
    if (fd == -1) return fail_internal("fd != -1");
    struct stat info;
    if (fstat(fd, &info) != 0) return fail_errno();
    return info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

/// Reads up to `want` bytes at `offset` into `out`; fewer only when the file ends first.
/// At least one read is made even when `want` is 0, so a descriptor that cannot be read
/// (write-only, closed, a pipe) fails here.
Result<size_t> read_at(int32_t fd, uint8_t* out, size_t want, uint64_t offset) {
    size_t got = 0;
    do {
        uint8_t probe;
        uint8_t* target = want == 0 ? &probe : out + got;
        const size_t ask = want == 0 ? 1 : std::min(want - got, kMaxRead);
        const ssize_t n = pread(fd, target, ask, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (n == 0 || want == 0) break;
        got += static_cast<size_t>(n);
    } while (got < want);
    return got;
}

}  // namespace

Result<std::vector<uint8_t>> read_whole_file(int32_t fd) {
    ZORBEL_TRY_ASSIGN(size, file_size(fd));
    if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX) || !fits_in_memory(size)) return fail_no_memory();
    std::vector<uint8_t> data;
    try {
        data.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return fail_no_memory();
    }
    ZORBEL_TRY_ASSIGN(got, read_at(fd, data.data(), data.size(), 0));
    data.resize(got);
    return data;
}

Result<uint32_t> adler(int32_t fd) {
    ZORBEL_TRY_ASSIGN(size, file_size(fd));
    std::vector<uint8_t> chunk;
    try {
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
    } catch (const std::bad_alloc&) {
        return fail_no_memory();
    }
    uLong sum = adler32_z(0, nullptr, 0);
    uint64_t pos = 0;
    do {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - pos, chunk.size()));
        ZORBEL_TRY_ASSIGN(got, read_at(fd, chunk.data(), want, pos));
        sum = adler32_z(sum, chunk.data(), got);
        pos += got;
        if (got < want) break;  // the file shrank since its size was taken
    } while (pos < size);
    return static_cast<uint32_t>(sum);
}

}  // namespace zorbel
