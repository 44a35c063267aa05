/*
 * Turns a request for events into the indices to read. A slice is first resolved against the
 * length into a progression; a progression is then checked by arithmetic and a list by scanning
 * it, and indices come back just when they all lie inside. Cutting batches is separate and keeps
 * no state: the position comes in with the call.
 */
#include "bulk/event_selection.hpp"

#include <algorithm>

namespace velk {
namespace {

// The first value of the progression at or past `length`, when there is one.
std::optional<std::uint64_t> first_outside(const EventProgression &p, std::uint64_t length) {
    if (p.count == 0) return std::nullopt;
    if (p.start >= length) return p.start;
    // Descending from a start inside, every value stays inside (none is negative).
    if (p.step <= 0) return std::nullopt;
    const auto step = static_cast<std::uint64_t>(p.step);
    // With start 2, step 3 and length 10 this is (10 - 1 - 2) / 3 + 1 = 3: 2, 5 and 8 are inside,
    // and 11 is the first value outside.
    const std::uint64_t inside = (length - 1 - p.start) / step + 1; // values below `length`
    if (inside >= p.count) return std::nullopt;
    return p.start + inside * step; // below length + step: no overflow
}

std::int64_t clip(std::int64_t value, std::int64_t low, std::int64_t high) { return std::clamp(value, low, high); }

} // namespace

EventProgression resolve(const EventSlice &slice, std::uint64_t length) {
    const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(length, INT64_MAX));
    const auto bound = [&](std::optional<std::int64_t> value, std::int64_t missing) {
        if (!value) return missing;
        std::int64_t v = *value < 0 ? *value + n : *value;
        // Going down, -1 stands for just before event 0, so that a stop there still lets event 0
        // in.
        return slice.step > 0 ? clip(v, 0, n) : clip(v, -1, n - 1);
    };
    const std::int64_t start = bound(slice.start, slice.step > 0 ? 0 : n - 1);
    const std::int64_t stop = bound(slice.stop, slice.step > 0 ? n : -1);
    // A descending start can be -1, as when the length is 0. It would wrap as unsigned; the count
    // stays 0 in that case.
    EventProgression progression{static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0)), slice.step, 0};
    if (slice.step > 0 && start < stop) {
        progression.count = static_cast<std::uint64_t>((stop - start - 1) / slice.step + 1);
    } else if (slice.step < 0 && stop < start) {
        // -step fits: step is never INT64_MIN after a slice is read, and is at most the length here.
        progression.count = static_cast<std::uint64_t>((start - stop - 1) / (-slice.step) + 1);
    }
    return progression;
}

Result<std::vector<std::uint64_t>, std::uint64_t> indices_within(EventSelection selection, std::uint64_t length) {
    if (const auto *slice = std::get_if<EventSlice>(&selection)) selection = resolve(*slice, length);
    if (auto *list = std::get_if<std::vector<std::uint64_t>>(&selection)) {
        auto outside = std::find_if(list->begin(), list->end(), [&](std::uint64_t i) { return i >= length; });
        if (outside != list->end()) return fail(*outside);
        return std::move(*list);
    }
    const auto &p = std::get<EventProgression>(selection);
    if (auto outside = first_outside(p, length)) return fail(*outside);
    std::vector<std::uint64_t> indices(p.count);
    for (std::uint64_t k = 0; k < p.count; ++k) {
        indices[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.start) + p.step * static_cast<std::int64_t>(k));
    }
    return indices;
}

std::optional<EventBatch> next_batch(std::uint64_t next, std::uint64_t step, std::optional<std::uint64_t> stop,
                                     std::uint64_t length) {
    const std::uint64_t end = std::min(stop.value_or(length), length);
    if (next >= end || step == 0) return std::nullopt;
    // The minimum is taken before adding, so a huge step cannot overflow: from 90 with step 100
    // and end 95, the batch is [90, 95).
    return EventBatch{next, next + std::min(step, end - next)};
}

} // namespace velk
