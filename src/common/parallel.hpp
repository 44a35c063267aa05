#pragma once
// Splits work over items 0 .. count - 1 into contiguous slices, one per thread, using at most the
// machine's cores and no more threads than the work is worth; or hands it out piece by piece to the
// threads as they come free.
#include "common/thread_team.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace velk {

// The cores this process may run on (a process confined to some cores, as by taskset or a container's
// CPU set, gains nothing from more threads than those), read once.
inline std::uint64_t available_cores() {
    static const std::uint64_t cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return std::uint64_t(CPU_COUNT(&set));
        return std::uint64_t(std::max(1u, std::thread::hardware_concurrency()));
    }();
    return cores;
}

// The number of slices: one per `items_per_thread` items, at least one, at most one per core.
inline std::uint64_t slice_count(std::uint64_t count, std::uint64_t items_per_thread) {
    const std::uint64_t cores = available_cores();
    return std::clamp<std::uint64_t>(count / std::max<std::uint64_t>(items_per_thread, 1), 1, cores);
}

// `run(thread)` once on each of `threads` threads, thread 0 being the calling one, the others kept
// between calls where they are free. An exception of a thread (such as std::bad_alloc) reaches the caller
// once every thread has ended.
template <class Run> void on_threads(std::uint64_t threads, Run &&run) {
    std::vector<std::exception_ptr> failures(threads);
    const auto guarded = [&](std::uint64_t thread) {
        try {
            run(thread);
        } catch (...) {
            failures[thread] = std::current_exception();
        }
    };
    if (threads < 2 || !run_on_kept_threads(threads - 1, guarded, [&] { guarded(0); })) {
        std::vector<std::jthread> others;
        others.reserve(threads - 1);
        for (std::uint64_t t = 1; t < threads; ++t) others.emplace_back(guarded, t);
        guarded(0);
    }
    for (const auto &failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// `work(begin, end, slice)` runs once per slice; slice 0 runs on the calling thread. An exception of a
// slice (such as std::bad_alloc) reaches the caller once every slice has ended.
template <class Work> void for_each_slice(std::uint64_t count, std::uint64_t items_per_thread, Work &&work) {
    const std::uint64_t slices = slice_count(count, items_per_thread);
    on_threads(slices, [&](std::uint64_t slice) {
        work(count * slice / slices, count * (slice + 1) / slices, slice);
    });
}

// The number of pieces of at most `items_per_piece` items that cover `count` items.
inline std::uint64_t piece_count(std::uint64_t count, std::uint64_t items_per_piece) {
    const std::uint64_t per_piece = std::max<std::uint64_t>(items_per_piece, 1);
    return count / per_piece + (count % per_piece != 0);
}

// The size of pieces of at most `items_per_piece` items that come out as the same number of pieces for
// each of `threads` threads (one fewer for some where the items do not divide so), so that each
// thread's home share (below) is about as long as the others'.
inline std::uint64_t even_piece_size(std::uint64_t count, std::uint64_t items_per_piece, std::uint64_t threads) {
    threads = std::max<std::uint64_t>(threads, 1);
    const std::uint64_t pieces_per_thread = std::max<std::uint64_t>(piece_count(count, threads * std::max<std::uint64_t>(items_per_piece, 1)), 1);
    return std::max<std::uint64_t>(piece_count(count, threads * pieces_per_thread), 1);
}

// `work(begin, end, piece, thread)` runs once per piece of `items_per_piece` items on one of `threads`
// threads (0 being the calling thread). Each thread has a home share of the pieces, the same from call
// to call (so that the kept thread doing it finds the data of the last such call in its core's caches),
// and goes through it in order; a thread whose share is done takes the next pieces of the others: on a
// machine shared with other work, a thread that is held up delays the whole by one piece rather than by
// its share. An exception of a piece (such as std::bad_alloc) stops its thread's work and reaches the
// caller once every thread has ended.
template <class Work>
void for_each_piece(std::uint64_t count, std::uint64_t items_per_piece, std::uint64_t threads, Work &&work) {
    const std::uint64_t per_piece = std::max<std::uint64_t>(items_per_piece, 1);
    const std::uint64_t pieces = piece_count(count, per_piece);
    threads = std::clamp<std::uint64_t>(threads, 1, std::max<std::uint64_t>(pieces, 1));
    // A line of its own for each share's next piece.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> next;
        std::uint64_t end;
    };
    std::vector<Share> shares(threads);
    for (std::uint64_t t = 0; t < threads; ++t) {
        shares[t].next.store(pieces * t / threads, std::memory_order_relaxed);
        shares[t].end = pieces * (t + 1) / threads;
    }
    on_threads(threads, [&](std::uint64_t thread) {
        for (std::uint64_t k = 0; k < threads; ++k) {
            Share &share = shares[(thread + k) % threads];
            for (std::uint64_t piece; (piece = share.next.fetch_add(1, std::memory_order_relaxed)) < share.end;) {
                work(piece * per_piece, std::min(count, (piece + 1) * per_piece), piece, thread);
            }
        }
    });
}

} // namespace velk
