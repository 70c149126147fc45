// utils/alloc: the allocator behind every buffer the module allocates itself. mimalloc in
// the regular build; the system allocator when ZORBEL_SYSTEM_ALLOC is defined, so that an
// address sanitizer, which only watches malloc and operator new, guards these buffers too.
#pragma once

#include <cstddef>
#include <cstdint>

#if ZORBEL_SYSTEM_ALLOC
#include <cstdlib>
#else
#include <mimalloc.h>
#endif

namespace zorbel::mem {

#if ZORBEL_SYSTEM_ALLOC

/// A block of `n` bytes, or null.
inline void* allocate(std::size_t n) noexcept { return std::malloc(n); }
/// A block of `n` bytes aligned to `align` (a power of two), or null.
inline void* allocate_aligned(std::size_t n, std::size_t align) noexcept {
    // aligned_alloc wants a size that is a multiple of the alignment
    std::size_t rounded = (n + align - 1) & ~(align - 1);
    return rounded < n ? nullptr : std::aligned_alloc(align, rounded ? rounded : align);
}
/// `count` elements of `size` bytes, or null when the product overflows.
inline void* allocate_n(std::size_t count, std::size_t size) noexcept {
    return size && count > SIZE_MAX / size ? nullptr : std::malloc(count * size);
}
/// The block moved to `count` elements of `size` bytes, or null (the old block then stays).
inline void* reallocate_n(void* p, std::size_t count, std::size_t size) noexcept {
    if (size && count > SIZE_MAX / size) return nullptr;
    // realloc to 0 bytes would free the block; mimalloc keeps a minimal one instead
    std::size_t n = count * size;
    return std::realloc(p, n ? n : 1);
}
inline void* reallocate(void* p, std::size_t n) noexcept { return reallocate_n(p, n, 1); }
inline void release(void* p) noexcept { std::free(p); }

#else

inline void* allocate(std::size_t n) noexcept { return mi_malloc(n); }
inline void* allocate_aligned(std::size_t n, std::size_t align) noexcept { return mi_malloc_aligned(n, align); }
inline void* allocate_n(std::size_t count, std::size_t size) noexcept { return mi_mallocn(count, size); }
inline void* reallocate_n(void* p, std::size_t count, std::size_t size) noexcept { return mi_reallocn(p, count, size); }
inline void* reallocate(void* p, std::size_t n) noexcept { return mi_realloc(p, n); }
inline void release(void* p) noexcept { mi_free(p); }

#endif

}  // namespace zorbel::mem
