#pragma once
// Stored events handed to the live statistics as a sample: the storage loop offers every event it has
// stored, and copies one only while the consumer has granted room, so the recording never waits on the
// live view and never pins a receive buffer for it. What finds no room is only counted.
#include "common/bytes.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace velk {

struct SampledEvent {
    std::uint64_t index = 0; // in the output acquisition
    Bytes bytes;
};

class EventSamples {
  public:
    // From the storage loop: a copy when room was granted, else a count.
    void offer(std::uint64_t index, std::span<const std::uint8_t> bytes) {
        offered_.fetch_add(1, std::memory_order_relaxed);
        // A cheap look first: at full rate almost every event finds no room.
        if (room_.load(std::memory_order_relaxed) == 0) return;
        if (room_.fetch_sub(1, std::memory_order_relaxed) <= 0) {
            room_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::lock_guard lock(mutex_);
        taken_.push_back({index, Bytes(bytes.begin(), bytes.end())});
    }

    // From the consumer: what was copied since the last call, and room for `events` more.
    std::vector<SampledEvent> take(std::int64_t events) {
        std::vector<SampledEvent> out;
        {
            std::lock_guard lock(mutex_);
            out.swap(taken_);
        }
        room_.store(events, std::memory_order_relaxed);
        return out;
    }
    // Nothing is wanted until the consumer asks again.
    void close() { room_.store(0, std::memory_order_relaxed); }

    std::uint64_t offered() const { return offered_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> room_{0};
    std::atomic<std::uint64_t> offered_{0};
    std::mutex mutex_;
    std::vector<SampledEvent> taken_;
};

} // namespace velk
