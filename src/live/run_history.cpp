/*
 * Keeps the latest samples in a ring under a mutex, so one task can record while others read
 * copies, and turns a sample into JSON with its loss causes and warnings by name.
 */
#include "live/run_history.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

namespace velk {

const char *loss_cause_name(LossCause cause) {
    switch (cause) {
    case LossCause::BeforeDataFormat: return "bytes_before_data_format";
    case LossCause::MalformedDatagrams: return "malformed_datagrams";
    case LossCause::OversizePackages: return "oversize_packages";
    case LossCause::DroppedByStorage: return "events_dropped_by_storage";
    // Leaves the switch for the return at the end, which gives every path a value without a
    // `default` case.
    case LossCause::KernelReceiveDrops: break;
    }
    return "kernel_receive_drops";
}

void RunHistory::record(const HistorySample &sample) {
    std::lock_guard lock(mutex_);
    // While the ring grows, `next_` equals its size; at capacity it wraps to 0, the oldest sample,
    // which is the next one overwritten.
    if (ring_.size() < capacity) {
        ring_.push_back(sample);
    } else {
        ring_[next_] = sample;
    }
    next_ = (next_ + 1) % capacity;
}

std::vector<HistorySample> RunHistory::last(std::size_t seconds) const {
    std::lock_guard lock(mutex_);
    const auto count = std::min(seconds, ring_.size());
    std::vector<HistorySample> out;
    out.reserve(count);
    // The newest sample sits just before `next_`.
    for (std::size_t i = count; i > 0; --i) out.push_back(ring_[(next_ + capacity - i) % capacity]);
    return out;
}

boost::json::object history_json(const HistorySample &sample) {
    boost::json::object lost;
    for (std::size_t cause = 0; cause < loss_causes; ++cause) {
        lost[loss_cause_name(static_cast<LossCause>(cause))] = sample.lost[cause];
    }
    boost::json::array warnings;
    for (std::size_t kind = 0; kind < stream_warning_kinds.size(); ++kind) {
        // A mask of 5 has bits 0 and 2 set and lists "no_events_cut" and "model_mismatch".
        if (sample.warnings & (1u << kind)) warnings.emplace_back(stream_warning_kinds[kind]);
    }
    return {{"time", sample.time},
            {"events", sample.events},
            {"bytes", sample.bytes},
            {"lost", std::move(lost)},
            {"free_bytes", sample.free_bytes ? boost::json::value(*sample.free_bytes) : boost::json::value(nullptr)},
            {"warnings", std::move(warnings)}};
}

} // namespace velk
