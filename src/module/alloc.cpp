// module/alloc: every C++ allocation of the module goes through mimalloc. The library's
// own operator new is C code that aborts the process when memory runs out; these throw
// std::bad_alloc instead, which the module turns into MemoryError.
// With the system allocator the C++ runtime's operators stay: they already use malloc and
// throw std::bad_alloc, and a sanitizer replaces them with checked ones.
#include "utils/alloc.hpp"

#if !ZORBEL_SYSTEM_ALLOC

#include <cstddef>
#include <new>

namespace {

namespace mem = zorbel::mem;

void* allocate(std::size_t n) {
    for (;;) {
        if (void* p = mem::allocate(n)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* allocate(std::size_t n, std::align_val_t align) {
    for (;;) {
        if (void* p = mem::allocate_aligned(n, static_cast<std::size_t>(align))) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

template <class... A>
void* allocate_nothrow(A... args) noexcept {
    try {
        return allocate(args...);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_nothrow(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_nothrow(n, a);
}

void operator delete(void* p) noexcept { zorbel::mem::release(p); }
void operator delete[](void* p) noexcept { zorbel::mem::release(p); }
void operator delete(void* p, std::size_t) noexcept { zorbel::mem::release(p); }
void operator delete[](void* p, std::size_t) noexcept { zorbel::mem::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { zorbel::mem::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { zorbel::mem::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { zorbel::mem::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { zorbel::mem::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { zorbel::mem::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { zorbel::mem::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { zorbel::mem::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { zorbel::mem::release(p); }

#endif  // !ZORBEL_SYSTEM_ALLOC
