#include "common/large_buffer.hpp"
#include "common/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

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
    EXPECT_THROW(for_each_slice(10'000, 1000,
                                [](std::uint64_t begin, std::uint64_t, std::uint64_t) {
                                    if (begin > 0) throw std::runtime_error("slice");
                                }),
                 std::runtime_error);
}

TEST(LargeBuffer, FreedBlocksServeTheNextArrayOfTheSameSize) {
    const std::size_t large = 5 << 20, small = 1000; // from 4 MiB on, a buffer is large
    const void *first = nullptr;
    {
        LargeBuffer<std::uint8_t> buffer(large);
        buffer.back() = 7;
        first = buffer.data();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % LargeBufferAllocator<char>::huge_page, 0u);
    }
    LargeBuffer<std::uint8_t> again(large);
    EXPECT_EQ(again.data(), first);
    LargeBuffer<float> floats(small, 1.5f); // below the large size: plain memory, values as given
    EXPECT_EQ(floats[small - 1], 1.5f);
}
