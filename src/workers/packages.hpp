#pragma once
// Cutting the board's byte stream into packages at the stop words. A package is everything from the
// end of the previous package up to and including its stop word; short packages ending in the answer
// stop word are answers, longer ones ending in the event stop word are events.
#include "common/bytes.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk {

struct PackagerConfig {
    std::string model;
    Bytes event_stop_word;
    Bytes answer_stop_word;

    // "PackagerConfig { model: "x", event_stop_word: [250, 206], answer_stop_word: [202, 254] }"
    std::string debug() const;
};

struct Packages {
    std::vector<Bytes> answers;
    std::vector<Bytes> events;
    std::size_t end = 0; // buffer bytes consumed: the end of the last package found
};

// The same cut as positions in the buffer: each package is [first, second).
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

// Answers are at most 16 bytes long, events at least 17 (counting the answer stop word's length, as
// the boards frame them).
constexpr std::size_t max_answer_length = 16;

// Scans from a little before `resume` (the buffer length at the previous cut) so that a stop word split
// between two reads is found, while each byte is scanned about once.
Packages packages(std::span<const std::uint8_t> buffer, const PackagerConfig &config, std::size_t resume);
PackageRanges package_ranges(std::span<const std::uint8_t> buffer, const PackagerConfig &config, std::size_t resume);
// The same scan over the positions [from, to) of `buffer` only, with the package under way beginning at
// `start` (negative: that many bytes before the buffer). When `carried`, the caller holds that package's
// bytes elsewhere: its end is reported as `carried_end`, and `end` stays 0 until it has ended.
PackageRanges package_ranges_within(std::span<const std::uint8_t> buffer, const PackagerConfig &config,
                                    std::size_t from, std::size_t to, std::ptrdiff_t start, bool carried);
// A copy of each package of `ranges`.
std::vector<Bytes> copy_packages(std::span<const std::uint8_t> buffer, const std::vector<PackageRange> &ranges);

// "[1, 2, 255]"
std::string bytes_debug(const Bytes &bytes);

} // namespace velk
