#include "common/large_buffer.hpp"

#include <sys/mman.h>

#include <mutex>

namespace velk {
namespace {

// Enough for a batch of a few hundred thousand events; more stays with the system.
constexpr std::size_t kept_bytes_bound = std::size_t(512) << 20;

struct KeptBlocks {
    std::mutex mutex;
    std::vector<std::pair<void *, std::size_t>> blocks; // most recently freed last
    std::size_t bytes = 0;
};

KeptBlocks &kept() {
    static KeptBlocks *blocks = new KeptBlocks; // never destroyed: arrays may be freed during exit
    return *blocks;
}

} // namespace

void *take_large_block(std::size_t bytes) {
    {
        auto &k = kept();
        std::lock_guard lock(k.mutex);
        for (auto it = k.blocks.rbegin(); it != k.blocks.rend(); ++it) {
            if (it->second != bytes) continue;
            void *block = it->first;
            k.bytes -= bytes;
            k.blocks.erase(std::next(it).base());
            return block;
        }
    }
    using Sizes = LargeBufferAllocator<char>;
    const bool huge = bytes % Sizes::huge_page == 0;
    void *block = std::aligned_alloc(huge ? Sizes::huge_page : Sizes::page, bytes);
    if (!block) throw std::bad_alloc();
    if (huge) ::madvise(block, bytes, MADV_HUGEPAGE); // advice only: without huge pages the memory works the same
    return block;
}

void give_back_large_block(void *block, std::size_t bytes) noexcept {
    auto &k = kept();
    std::lock_guard lock(k.mutex);
    while (!k.blocks.empty() && k.bytes + bytes > kept_bytes_bound) {
        std::free(k.blocks.front().first);
        k.bytes -= k.blocks.front().second;
        k.blocks.erase(k.blocks.begin());
    }
    if (bytes > kept_bytes_bound) {
        std::free(block);
        return;
    }
    try {
        k.blocks.emplace_back(block, bytes);
        k.bytes += bytes;
    } catch (...) {
        std::free(block);
    }
}

} // namespace velk
