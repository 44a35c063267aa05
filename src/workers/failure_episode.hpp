#pragma once
// One episode of failing writes in the storage loop: logged once when it starts and once when storing
// works again, with what it cost; the attempts in between log nothing, so a long outage costs two
// records. Between attempts the loop waits a pause that grows from the first to the last value.
#include "acquisition/acquisition_error.hpp"
#include "common/log_span.hpp"
#include "workers/pipeline_counters.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velk {

class FailureEpisode {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration first_retry_pause = std::chrono::milliseconds(100);
    static constexpr Clock::duration last_retry_pause = std::chrono::seconds(2);

    FailureEpisode(const LogSpan &span, PipelineCounters &counters) : span_(span), counters_(counters) {}

    bool failing() const { return attempts_ > 0; }
    bool retry_due() const { return Clock::now() >= retry_at_; }
    Clock::duration until_retry() const;

    // An attempt failed with `error` while `held` events wait.
    void failed(const AcquisitionError &error, std::size_t held);
    // An event was dropped because the held events reached their bound.
    void dropped();
    void succeeded();

  private:
    const LogSpan &span_;
    PipelineCounters &counters_;
    std::uint64_t attempts_ = 0;
    std::uint64_t dropped_ = 0;
    Clock::time_point started_{};
    Clock::time_point retry_at_{};
    Clock::duration pause_ = first_retry_pause;
};

} // namespace velk
