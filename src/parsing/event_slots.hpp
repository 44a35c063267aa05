#pragma once
// Decoding straight into places the caller has made for a known shape: many events of one acquisition
// that share their lists' lengths (a stacked batch) are decoded without a list per channel in between,
// each output written once. A model's slot decoder takes only events of the form it knows to decode
// exactly as the model's decoder does; for any other event it declines, and the caller decodes that
// event the general way, which also says what is wrong with it.
#include <cstdint>
#include <span>

namespace velk {

// The common lengths of every channel's lists.
struct SlotShape {
    std::uint64_t channels = 0, samples = 0, times = 0, windows = 0;
};

// Channel c's lists start at data + c × samples, time + c × times, window_labels + c × windows (and
// window_timing likewise, for the models that time windows).
struct EventSlots {
    float *data;
    std::uint16_t *time;
    std::uint16_t *window_labels;
    std::uint32_t *window_timing; // null for models that do not time windows
    std::uint32_t *event_timing;  // null for models that do not time events
};

} // namespace velk
