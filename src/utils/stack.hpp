// utils/stack: a stack of plain records whose first few live inside it, for the readers'
// stacks of open values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "utils/alloc.hpp"

namespace zorbel {

/// A stack of `T` (plain data, moved as bytes) whose first `N` entries live inside the object,
/// so that shallow nesting costs no allocation; deeper nesting moves them to one heap block
/// that doubles as it grows. Growing throws std::bad_alloc when memory runs out.
template <class T, size_t N>
class InlineStack {
    static_assert(std::is_trivially_copyable_v<T> && N > 0);

  public:
    InlineStack() noexcept = default;
    ~InlineStack() {
        if (items_ != inline_) mem::release(items_);
    }
    InlineStack(const InlineStack&) = delete;
    InlineStack& operator=(const InlineStack&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    T& top() noexcept { return items_[size_ - 1]; }
    T& operator[](size_t k) noexcept { return items_[k]; }
    void pop() noexcept { --size_; }
    [[gnu::always_inline]] void push(const T& item) {
        if (size_ == capacity_) [[unlikely]]
            grow();
        items_[size_++] = item;
    }

  private:
    [[gnu::noinline]] void grow() {
        const bool inline_items = items_ == inline_;
        // Nesting past the inline entries is mostly much deeper: the first block takes a few
        // pages at once rather than doubling, and copying, its way up from N.
        const size_t capacity = inline_items ? std::max(capacity_ * 2, kFirstBlockBytes / sizeof(T)) : capacity_ * 2;
        void* moved = mem::reallocate_n(inline_items ? nullptr : items_, capacity, sizeof(T));
        if (!moved) throw std::bad_alloc();
        if (inline_items) std::memcpy(moved, inline_, size_ * sizeof(T));
        items_ = static_cast<T*>(moved);
        capacity_ = capacity;
    }

    static constexpr size_t kFirstBlockBytes = 8192;

    T inline_[N];
    T* items_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

}  // namespace zorbel
