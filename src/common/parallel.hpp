#pragma once
// Splits work over items 0 .. count - 1 into contiguous slices, one per thread, using at most the
// machine's cores and no more threads than the work is worth.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace velk {

// The number of slices: one per `items_per_thread` items, at least one, at most one per core.
inline std::uint64_t slice_count(std::uint64_t count, std::uint64_t items_per_thread) {
    const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::uint64_t>(count / std::max<std::uint64_t>(items_per_thread, 1), 1, cores);
}

// `work(begin, end, slice)` runs once per slice; slice 0 runs on the calling thread. An exception of a
// slice (such as std::bad_alloc) reaches the caller once every slice has ended.
template <class Work> void for_each_slice(std::uint64_t count, std::uint64_t items_per_thread, Work &&work) {
    const std::uint64_t slices = slice_count(count, items_per_thread);
    std::vector<std::exception_ptr> failures(slices);
    const auto run = [&](std::uint64_t slice) {
        try {
            work(count * slice / slices, count * (slice + 1) / slices, slice);
        } catch (...) {
            failures[slice] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(slices - 1);
        for (std::uint64_t s = 1; s < slices; ++s) threads.emplace_back(run, s);
        run(0);
    }
    for (const auto &failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

} // namespace velk
