#pragma once
// Cutting the board's byte stream into packages at the stop words. A package is everything from the
// end of the previous package up to and including its stop word; short packages ending in the answer
// stop word are answers, longer ones ending in the event stop word are events.
#include "common/bytes.hpp"
#include "workers/data_format.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace velk {

// A cut as positions in the buffer: each package is [first, second).
using PackageRange = std::pair<std::size_t, std::size_t>;
struct PackageRanges {
    std::vector<PackageRange> answers;
    std::vector<PackageRange> events;
    std::size_t end = 0;
    // When the scan began inside a package (`package_ranges_within`) and found its end: where that
    // package ends in the buffer and whether it is an event. It is in neither list.
    struct CarriedEnd {
        std::size_t end;
        bool is_event;
    };
    std::optional<CarriedEnd> carried_end;
};

// Scans the positions [from, to) of `buffer`, with the package under way beginning at `start`
// (negative: that many bytes before the buffer). When `carried`, the caller holds that package's bytes
// elsewhere: its end is reported as `carried_end`, and `end` stays 0 until it has ended.
PackageRanges package_ranges_within(std::span<const std::uint8_t> buffer, const PackagerConfig &config,
                                    std::size_t from, std::size_t to, std::ptrdiff_t start, bool carried);
} // namespace velk
