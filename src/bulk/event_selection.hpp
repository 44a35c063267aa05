#pragma once
// Which events a bulk call reads: a progression (a range, or a slice once resolved against the length),
// or a list of indices in any order. A progression is checked against the acquisition's length by its
// ends alone, so a request for 10^9 or 2^62 events of a short acquisition is refused before a single
// index is made.
#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace velk {

// start, start + step, ... for `count` values, none of them negative.
struct EventProgression {
    std::uint64_t start = 0;
    std::int64_t step = 1;
    std::uint64_t count = 0;
};

// A slice as written: a missing part is nothing; negative start and stop count from the end.
struct EventSlice {
    std::optional<std::int64_t> start, stop;
    std::int64_t step = 1; // never 0
};

using EventSelection = std::variant<EventProgression, EventSlice, std::vector<std::uint64_t>>;

// The slice over `length` events, resolved and clipped as a sequence of that length resolves it.
EventProgression resolve(const EventSlice &slice, std::uint64_t length);

// The selected indices once every one is below `length`; otherwise the first index in request order
// that is not.
Result<std::vector<std::uint64_t>, std::uint64_t> indices_within(EventSelection selection, std::uint64_t length);

// The events [first, last) of the next batch of at most `step` events from `next`, up to `stop` or the
// `length` counted now, whichever is smaller; nothing once `next` has reached that end.
struct EventBatch {
    std::uint64_t first = 0, last = 0;
};
std::optional<EventBatch> next_batch(std::uint64_t next, std::uint64_t step, std::optional<std::uint64_t> stop,
                                     std::uint64_t length);

} // namespace velk
