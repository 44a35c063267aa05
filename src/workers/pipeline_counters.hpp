#pragma once
// What the recording path has done and lost, counted where it happens (atomics: no lock and no message on
// the path) and read by the status route without asking any worker, so a look at the run costs the run
// nothing.
#include "workers/event_bytes.hpp"
#include "workers/event_samples.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk {

enum class PipelineStage { Reader, Packager, Storage };

// The event stored last, with its index in the output acquisition: what a live view shows.
struct LatestEvent {
    std::uint64_t index = 0;
    EventBytes bytes;
};

struct StageError {
    std::string text;
    std::chrono::system_clock::time_point at;
};

class PipelineCounters {
  public:
    // Into the output acquisition since it was set.
    std::atomic<std::uint64_t> events_stored{0};
    std::atomic<std::uint64_t> bytes_stored{0};
    // Board bytes the readers took, since the server started.
    std::atomic<std::uint64_t> bytes_received{0};
    // Packages (events, answers or fragments) the packager cut from them: a stream that never cuts shows here.
    std::atomic<std::uint64_t> packages_cut{0};
    // The bytes the packager holds after the last package it cut, waiting for a stop word.
    std::atomic<std::uint64_t> bytes_awaiting_stop_word{0};
    // Lost, each by its cause, since the server started.
    std::atomic<std::uint64_t> bytes_before_format{0};
    std::atomic<std::uint64_t> events_without_output{0};
    std::atomic<std::uint64_t> malformed_datagrams{0};
    std::atomic<std::uint64_t> oversize_packages{0};
    std::atomic<std::uint64_t> oversize_bytes{0};
    std::atomic<std::uint64_t> events_dropped_by_storage{0};
    std::atomic<std::uint64_t> kernel_receive_drops{0};
    // The state of the path right now.
    std::atomic<bool> storage_failing{false};
    // Register reads answered, and those that got no answer in time, since the server started.
    std::atomic<std::uint64_t> reads_answered{0};
    std::atomic<std::uint64_t> reads_timed_out{0};
    // Stored events offered to the live statistics.
    mutable EventSamples samples;

    // Every loss counter by the name the status and the run records give it.
    using Losses = std::array<std::pair<std::string_view, std::uint64_t>, 7>;
    Losses losses() const;

    void record_error(PipelineStage stage, std::string text);
    std::optional<StageError> last_error(PipelineStage stage) const;
    void clear_error(PipelineStage stage);
    void publish_latest(LatestEvent event);
    std::optional<LatestEvent> latest() const;
    void forget_latest();

  private:
    mutable std::mutex mutex_;
    std::array<std::optional<StageError>, 3> errors_;
    std::optional<LatestEvent> latest_;
};

} // namespace velk
