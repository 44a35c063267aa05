// The sample of stored events the live view takes: only what room was granted for is copied, by count
// and by bytes, and everything offered is counted.
#include "workers/event_samples.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(EventSamples, CopiesOnlyWhatRoomWasGrantedForByCountAndBytes) {
    velk::EventSamples samples;
    const std::vector<std::uint8_t> small(100, 1), large(1000, 2);
    samples.offer(0, small);
    EXPECT_TRUE(samples.take(3, 1200).empty()) << "no room before the first grant";
    for (std::uint64_t i = 1; i <= 5; ++i) samples.offer(i, small);
    auto taken = samples.take(2, 1000);
    ASSERT_EQ(taken.size(), 3u) << "three of the five fit the grant of three events";
    EXPECT_EQ(taken[0].index, 1u);
    EXPECT_EQ(taken[2].bytes, small);
    samples.offer(6, large);
    samples.offer(7, large); // past the bytes granted: only counted
    samples.offer(8, small); // past the events granted
    taken = samples.take(0, 0);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].index, 6u);
    EXPECT_EQ(samples.offered(), 9u);
}

} // namespace
