#pragma once
// Decoding straight into places the caller has made for a known shape: many events of one acquisition
// that share their lists' lengths (a stacked batch) are decoded without a list per channel in between,
// each output written once. A model's slot decoder takes only events of the form it knows to decode
// exactly as the model's decoder does; for any other event it declines, and the caller decodes that
// event the general way, which also says what is wrong with it.
#include "parsing/samples.hpp"

#include <algorithm>
#include <array>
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

// Fills the slots window by window in the order a decoder meets them, each channel's next window after
// its last; `add` refuses a channel past the slots or one that would get more windows than they hold,
// and `complete` tells whether every channel got exactly as many as they hold: otherwise the event does
// not stack, and the caller declines it.
class SlotFiller {
  public:
    static constexpr std::uint64_t max_channels = 64;

    // Only the channels' own counts are cleared: a few plain stores, which the first reads of the counts
    // take straight from the store queue rather than waiting for earlier stores to reach memory.
    SlotFiller(const SlotShape &shape, const EventSlots &slots) : shape_(shape), slots_(slots) {
        for (std::uint64_t c = 0; c < std::min(shape.channels, max_channels); ++c) filled_[c] = 0;
    }

    // One window of `channel`: its label and its samples, masked and shifted as `put_samples` does.
    bool add(std::uint64_t channel, std::uint16_t label, Words samples, std::uint16_t mask = 0xFFFF,
             std::uint16_t shift = 0) {
        if (channel >= shape_.channels || channel >= max_channels) return false;
        const std::uint64_t window = filled_[channel];
        if (window >= shape_.windows || (window + 1) * samples.size() > shape_.samples) return false;
        put_samples(slots_.data + channel * shape_.samples + window * samples.size(), samples, mask, shift);
        slots_.window_labels[channel * shape_.windows + window] = label;
        ++filled_[channel];
        return true;
    }
    // The slot of the timing of `channel`'s last window added.
    std::uint32_t &last_window_timing(std::uint64_t channel) {
        return slots_.window_timing[channel * shape_.windows + filled_[channel] - 1];
    }
    // Every channel got all its windows, and `samples` per window fill its samples exactly.
    bool complete(std::uint64_t samples_per_window) const {
        if (shape_.channels > max_channels || shape_.windows * samples_per_window != shape_.samples) return false;
        for (std::uint64_t c = 0; c < shape_.channels; ++c) {
            if (filled_[c] != shape_.windows) return false;
        }
        return true;
    }
    std::span<const std::uint16_t> labels(std::uint64_t channel) const {
        return std::span(slots_.window_labels + channel * shape_.windows, shape_.windows);
    }

  private:
    SlotShape shape_;
    EventSlots slots_;
    std::array<std::uint64_t, max_channels> filled_; // windows added per channel, of the first `channels`
};

} // namespace velk
