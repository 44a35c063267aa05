#include "common/large_buffer.hpp"
#include "common/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace velk;

TEST(ForEachSlice, CoversEveryItemOnceAndReportsAFailingSlice) {
    for (std::uint64_t count : {0u, 1u, 7u, 10'000u}) {
        std::vector<std::atomic<int>> seen(count);
        for_each_slice(count, 1000, [&](std::uint64_t begin, std::uint64_t end, std::uint64_t slice) {
            EXPECT_LT(slice, slice_count(count, 1000));
            for (auto i = begin; i < end; ++i) ++seen[i];
        });
        for (const auto &times : seen) EXPECT_EQ(times, 1);
    }
    // The last slice fails, whether it runs on a thread of its own or is the only one (one allowed core).
    EXPECT_THROW(for_each_slice(10'000, 1000,
                                [](std::uint64_t, std::uint64_t end, std::uint64_t) {
                                    if (end == 10'000) throw std::runtime_error("slice");
                                }),
                 std::runtime_error);
}

// The threads kept between calls serve one caller at a time: a second caller at once, or a call made from
// one of them, runs on threads of its own, and every call still covers its items once and reports its
// failure.
TEST(OnThreads, KeptThreadsServeNestedAndConcurrentCallers) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> outer_runs = 0, inner_runs = 0;
        std::vector<std::jthread> callers;
        for (int caller = 0; caller < 3; ++caller) {
            callers.emplace_back([&] {
                on_threads(4, [&](std::uint64_t) {
                    ++outer_runs;
                    on_threads(3, [&](std::uint64_t) { ++inner_runs; });
                });
            });
        }
        callers.clear();
        EXPECT_EQ(outer_runs, 3 * 4);
        EXPECT_EQ(inner_runs, 3 * 4 * 3);
    }
    EXPECT_THROW(on_threads(6, [](std::uint64_t thread) { if (thread == 5) throw std::runtime_error("kept"); }),
                 std::runtime_error);
    std::atomic<int> after = 0;
    on_threads(6, [&](std::uint64_t) { ++after; });
    EXPECT_EQ(after, 6) << "a failed call leaves the kept threads serving";
}

// Calls of many sizes one right after the other, and some after a pause long enough for the kept threads
// to have gone to sleep: each call runs the work of each of its threads once, and none of another call's.
TEST(OnThreads, EveryCallRunsEachThreadsWorkOnceWhetherTheKeptThreadsWaitOrSleep) {
    for (int call = 0; call < 2000; ++call) {
        if (call % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::uint64_t threads = 2 + call % 9;
        std::vector<std::atomic<int>> runs(threads);
        on_threads(threads, [&](std::uint64_t thread) { ++runs.at(thread); });
        for (std::uint64_t t = 0; t < threads; ++t) ASSERT_EQ(runs[t], 1) << "call " << call << ", thread " << t;
    }
}

TEST(ForEachPiece, CoversEveryItemOnceInPiecesOfTheGivenSize) {
    struct Case {
        std::uint64_t count, per_piece, threads, pieces;
    };
    // The last number is count divided by per_piece, rounded up: 10'000 / 7 is 1428 with 4 items
    // left over, so 1429 pieces. The final case has more threads than pieces.
    const Case cases[] = {{0, 10, 2, 0}, {1, 10, 2, 1}, {10, 10, 2, 1}, {11, 10, 2, 2}, {10'000, 7, 2, 1429}, {5, 1, 8, 5}};
    for (const auto &c : cases) {
        EXPECT_EQ(piece_count(c.count, c.per_piece), c.pieces) << c.count;
        std::vector<std::atomic<int>> seen(c.count), pieces(c.pieces);
        for_each_piece(c.count, c.per_piece, c.threads, [&](auto begin, auto end, auto piece, auto thread) {
            EXPECT_EQ(begin, piece * c.per_piece);
            EXPECT_EQ(end, std::min(c.count, begin + c.per_piece));
            EXPECT_LT(thread, c.threads);
            // at() throws on a piece number past the expected count, where [] would write outside
            // the vector.
            ++pieces.at(piece);
            for (auto i = begin; i < end; ++i) ++seen[i];
        });
        for (const auto &times : seen) EXPECT_EQ(times, 1) << c.count;
        for (const auto &times : pieces) EXPECT_EQ(times, 1) << c.count;
    }
    EXPECT_THROW(for_each_piece(10'000, 100, 2,
                                [](auto begin, auto, auto, auto) {
                                    // 5000 is a multiple of 100, so exactly one piece, number 50,
                                    // starts there and throws.
                                    if (begin == 5000) throw std::runtime_error("piece");
                                }),
                 std::runtime_error);
}

// Each thread starts on a home share of its own; a thread held up at its first piece leaves the rest of
// its share to the others.
TEST(ForEachPiece, AThreadHeldUpLeavesItsShareToTheOthers) {
    std::vector<std::atomic<int>> seen(40), by_thread(4);
    for_each_piece(40, 1, 4, [&](auto begin, auto, auto, auto thread) {
        if (thread == 1 && by_thread[1] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++by_thread[thread];
        ++seen[begin];
    });
    for (const auto &times : seen) EXPECT_EQ(times, 1);
    EXPECT_LE(by_thread[1], 1) << "the held-up thread kept its share";
}

TEST(ForEachPiece, EvenPiecesGiveEveryThreadAsManyPiecesAndStayWithinTheBound) {
    struct Case {
        std::uint64_t count, most, threads, size;
    };
    // 40,000 in pieces of at most 1,024 on 15 threads: 45 pieces of 889, three each.
    const Case cases[] = {{40'000, 1024, 15, 889}, {1000, 1024, 15, 67}, {10, 4, 3, 4}, {0, 1024, 4, 1}, {5, 1024, 1, 5}, {9, 1, 4, 1}};
    for (const auto &c : cases) {
        const auto size = even_piece_size(c.count, c.most, c.threads);
        EXPECT_EQ(size, c.size) << c.count << " on " << c.threads;
        EXPECT_LE(size, c.most);
        const auto pieces = piece_count(c.count, size);
        EXPECT_LE(pieces, c.threads * piece_count(c.count, c.threads * c.most));
    }
}

TEST(LargeBuffer, FreedBlocksServeTheNextArrayOfTheSameSize) {
    // From 64 KiB on a buffer's block is kept when freed; from 4 MiB on it is whole huge pages.
    for (const std::size_t large : {std::size_t(200) << 10, std::size_t(5) << 20}) {
        const void *first = nullptr;
        {
            LargeBuffer<std::uint8_t> buffer(large);
            buffer.back() = 7;
            first = buffer.data();
            const std::size_t alignment = large >= (std::size_t(4) << 20) ? LargeBufferAllocator<char>::huge_page : 4096;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % alignment, 0u) << large;
        }
        LargeBuffer<std::uint8_t> again(large);
        EXPECT_EQ(again.data(), first) << large;
    }
    const std::size_t small = 1000;
    LargeBuffer<float> floats(small, 1.5f); // below the kept size: plain memory, values as given
    EXPECT_EQ(floats[small - 1], 1.5f);
}
