#pragma once
// Vectors for arrays of many kilobytes or megabytes that are filled at once: their memory is asked for in
// huge pages where the system offers them (a page fault per 2 MiB rather than per 4 KiB), blocks freed
// recently are kept for the next arrays of the same size (a program that reads an acquisition batch
// after batch then neither maps nor clears memory per batch, nor takes the page faults that serialise
// threads filling fresh memory), and growing them leaves the new elements uninitialised, since every
// one is written before it is read.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velk {

// Blocks of whole pages (aligned to huge pages when they are whole huge pages), the recently freed ones
// kept up to a bound.
void *take_large_block(std::size_t bytes);
void give_back_large_block(void *block, std::size_t bytes) noexcept;

template <class T> struct LargeBufferAllocator {
    using value_type = T;
    static constexpr std::size_t huge_page = std::size_t(2) << 20;
    static constexpr std::size_t page = 4096;
    // Below this the allocator's own free lists serve as well.
    static constexpr std::size_t kept_from_bytes = std::size_t(64) << 10;

    LargeBufferAllocator() = default;
    template <class U> LargeBufferAllocator(const LargeBufferAllocator<U> &) noexcept {}

    static bool is_large(std::size_t n) { return n * sizeof(T) >= kept_from_bytes; }

    T *allocate(std::size_t n) {
        if (!is_large(n)) return std::allocator<T>().allocate(n);
        return static_cast<T *>(take_large_block(block_bytes(n)));
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (!is_large(n)) return std::allocator<T>().deallocate(p, n);
        give_back_large_block(p, block_bytes(n));
    }
    // Whole huge pages from two of them, whole pages below.
    static std::size_t block_bytes(std::size_t n) {
        const std::size_t unit = n * sizeof(T) >= 2 * huge_page ? huge_page : page;
        return (n * sizeof(T) + unit - 1) / unit * unit;
    }
    template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <class U, class... Args> void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const LargeBufferAllocator &, const LargeBufferAllocator &) { return true; }
};

template <class T> using LargeBuffer = std::vector<T, LargeBufferAllocator<T>>;

} // namespace velk
