#pragma once
// One event's slots in a thread's own small buffer, which stays in the core's cache: the slot decoder
// writes there, each word in place as it goes, and the event's lists then go to the batch in one pass
// of non-temporal stores. A batch larger than the caches is so written without its memory being read
// in first, which halves the traffic that bounds a decode on several cores.
#include "common/streaming_copy.hpp"
#include "parsing/event_slots.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace velk {

class StagedSlots {
  public:
    void shape(const SlotShape &shape, bool window_timing, bool event_timing) {
        shape_ = shape;
        window_timing_ = window_timing;
        event_timing_ = event_timing;
        data_.resize(shape.channels * shape.samples);
        time_.resize(shape.channels * shape.times);
        labels_.resize(shape.channels * shape.windows);
        timing_.resize(window_timing ? shape.channels * shape.windows : 0);
    }
    EventSlots slots() {
        return {data_.data(), time_.data(), labels_.data(), window_timing_ ? timing_.data() : nullptr,
                event_timing_ ? &event_timing_value_ : nullptr};
    }
    // The staged event into the batch's slots of one event.
    void copy_to(const EventSlots &out) const {
        streaming_copy(out.data, std::span<const float>(data_));
        streaming_copy(out.time, std::span<const std::uint16_t>(time_));
        streaming_copy(out.window_labels, std::span<const std::uint16_t>(labels_));
        if (window_timing_) streaming_copy(out.window_timing, std::span<const std::uint32_t>(timing_));
        if (event_timing_) *out.event_timing = event_timing_value_;
    }

  private:
    SlotShape shape_;
    bool window_timing_ = false, event_timing_ = false;
    std::vector<float> data_;
    std::vector<std::uint16_t> time_, labels_;
    std::vector<std::uint32_t> timing_;
    std::uint32_t event_timing_value_ = 0;
};

} // namespace velk
