#pragma once
// The event and byte rates of the recording over the last second, from samples of the stored counters
// taken a few times a second; the status reads the last figures without touching the recording path.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace velk {

struct Rates {
    double events_per_second = 0;
    double bytes_per_second = 0;
};

class RecordingRates {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto sample_period = std::chrono::milliseconds(250);

    // Takes the counters as they are at `now`; a drop of a counter (a new output) starts afresh.
    void sample(Clock::time_point now, std::uint64_t events, std::uint64_t bytes);
    // Over the second before the latest sample, or as much of it as was sampled.
    Rates rates() const;

  private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t events = 0;
        std::uint64_t bytes = 0;
    };
    static constexpr std::size_t kept = 5; // a second's worth of periods, and the sample before them

    mutable std::mutex mutex_;
    std::array<Sample, kept> samples_{};
    std::size_t count_ = 0; // samples taken, up to `kept`
    std::size_t newest_ = 0;
};

} // namespace velk
