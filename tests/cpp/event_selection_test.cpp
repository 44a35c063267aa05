// Selections of events checked against an acquisition's length before any index is made.
#include "bulk/event_selection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using velk::EventProgression;
using velk::EventSelection;
using velk::EventSlice;
using velk::indices_within;

TEST(EventSelection, ProgressionsAndListsWithinTheLength) {
    struct Case {
        const char *name;
        EventSelection selection;
        std::vector<std::uint64_t> indices;
    };
    // A progression holds start, step and count; with count 0 even a start of 500 passes, as it
    // yields no index. A slice holds start, stop and step: against length 30, -3 becomes 27 and
    // 1000 is cut to 30. With step -10, a start of 100 drops to 29 and a stop of -31 lies before
    // index 0, so 9 is still included.
    const Case cases[] = {
        {"a range", EventProgression{2, 3, 4}, {2, 5, 8, 11}},
        {"backwards to 0", EventProgression{29, -1, 30}, [] {
             std::vector<std::uint64_t> all;
             // Comparing before decrementing gives the body 29 down to 0 and ends the loop without
             // needing a negative value.
             for (std::uint64_t i = 30; i-- > 0;) all.push_back(i);
             return all;
         }()},
        {"empty", EventProgression{500, 1, 0}, {}},
        {"a list with repeats", std::vector<std::uint64_t>{29, 0, 29}, {29, 0, 29}},
        {"a slice from the end", EventSlice{-3, std::nullopt, 1}, {27, 28, 29}},
        {"a slice clipped", EventSlice{25, 1000, 2}, {25, 27, 29}},
        {"a slice reversed", EventSlice{std::nullopt, 26, -1}, {29, 28, 27}},
        {"a slice reversed from past the end", EventSlice{100, -31, -10}, {29, 19, 9}},
        {"an empty slice", EventSlice{5, 2, 1}, {}},
    };
    for (const auto &c : cases) {
        auto indices = indices_within(c.selection, 30);
        ASSERT_TRUE(indices.ok()) << c.name;
        EXPECT_EQ(*indices, c.indices) << c.name;
    }
}

TEST(EventSelection, TheFirstIndexPastTheEndIsNamedWithoutMakingTheIndices) {
    struct Case {
        const char *name;
        EventSelection selection;
        std::uint64_t named;
    };
    // Made in full, the first two would take 8 GB and 2^65 bytes.
    const Case cases[] = {
        {"range(10**9)", EventProgression{0, 1, 1'000'000'000}, 30},
        {"range(2**62)", EventProgression{0, 1, 1ull << 62}, 30},
        {"a step past the end", EventProgression{4, 7, 5}, 32},
        {"a start past the end", EventProgression{30, -1, 31}, 30},
        {"the largest step", EventProgression{29, INT64_MAX, 2}, 29 + static_cast<std::uint64_t>(INT64_MAX)},
        {"a list", std::vector<std::uint64_t>{1, 31, 40}, 31},
    };
    for (const auto &c : cases) {
        auto indices = indices_within(c.selection, 30);
        ASSERT_FALSE(indices.ok()) << c.name;
        EXPECT_EQ(indices.error(), c.named) << c.name;
    }
}

TEST(EventSelection, BatchesEndAtStopOrTheLengthCountedNow) {
    struct Case {
        const char *name;
        std::uint64_t next, step;
        std::optional<std::uint64_t> stop;
        std::uint64_t length;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> batch;
    };
    // A batch runs from next up to, but not including, the smallest of next + step, stop and
    // length: 20 + 10 = 30 is cut to 25.
    const Case cases[] = {
        {"a whole step", 0, 10, std::nullopt, 25, std::pair{0, 10}},
        {"the last, shorter", 20, 10, std::nullopt, 25, std::pair{20, 25}},
        {"the end", 25, 10, std::nullopt, 25, std::nullopt},
        {"grown since", 25, 10, std::nullopt, 31, std::pair{25, 31}},
        {"stop before the length", 0, 10, 4, 25, std::pair{0, 4}},
        {"stop past the length", 20, 10, 1000, 25, std::pair{20, 25}},
    };
    for (const auto &c : cases) {
        auto batch = velk::next_batch(c.next, c.step, c.stop, c.length);
        ASSERT_EQ(batch.has_value(), c.batch.has_value()) << c.name;
        if (batch) {
            EXPECT_EQ(std::pair(batch->first, batch->last), *c.batch) << c.name;
        }
    }
}

} // namespace
