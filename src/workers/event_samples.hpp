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
        if (room_.load(std::memory_order_relaxed) <= 0 || room_bytes_.load(std::memory_order_relaxed) <= 0) return;
        if (!take_room(room_, 1)) return;
        if (!take_room(room_bytes_, static_cast<std::int64_t>(bytes.size()))) {
            room_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::lock_guard lock(mutex_);
        taken_.push_back({index, Bytes(bytes.begin(), bytes.end())});
    }

    // From the consumer: what was copied since the last call, and room for `events` more of at most
    // `bytes` together (what the copies may hold until the next call).
    std::vector<SampledEvent> take(std::int64_t events, std::int64_t bytes) {
        std::vector<SampledEvent> out;
        {
            std::lock_guard lock(mutex_);
            out.swap(taken_);
        }
        room_.store(events, std::memory_order_relaxed);
        room_bytes_.store(bytes, std::memory_order_relaxed);
        return out;
    }
    // Nothing is wanted until the consumer asks again.
    void close() { room_.store(0, std::memory_order_relaxed); }

    std::uint64_t offered() const { return offered_.load(std::memory_order_relaxed); }

  private:
    static bool take_room(std::atomic<std::int64_t> &room, std::int64_t amount) {
        if (room.fetch_sub(amount, std::memory_order_relaxed) >= amount) return true;
        room.fetch_add(amount, std::memory_order_relaxed);
        return false;
    }

    std::atomic<std::int64_t> room_{0};
    std::atomic<std::int64_t> room_bytes_{0};
    std::atomic<std::uint64_t> offered_{0};
    std::mutex mutex_;
    std::vector<SampledEvent> taken_;
};

} // namespace velk
